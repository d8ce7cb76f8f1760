// Zeph_Processor_Queue: the queue of a message processor. A worker takes a
// chain of frames under one lock instead of one lock per frame; the frames
// it holds still count in message_count (so the dispatchers' 15000-frame
// limit sees them) until it has processed them, and a frame put at the head
// while it holds a chain is taken before the rest of the chain.
//
// The queue keeps ACE's list of blocks and, beside it, where each chain put
// at the tail begins and ends and what it counts: a chain goes in and comes
// out under the lock in constant time, without touching its blocks, which
// were last written on another core (a walk under the lock waits for each
// in turn while the event loop waits for the lock). A queued block's prev()
// is not the block before it but a hint: the block HINT_AHEAD places later
// in its chain, which a worker asks for while it serves this one. ACE's
// inserts and removals that need prev() (by priority, deadline, at the
// tail; none of them used by the library) get the links made first.
#ifndef ZEPH_COM_PROCESSOR_QUEUE_H
#define ZEPH_COM_PROCESSOR_QUEUE_H

#include <atomic>
#include <cstddef>
#include <cstdint>

#include <ace/Message_Queue.h>
#include <ace/Synch.h>

class Zeph_Processor_Queue : public ACE_Message_Queue<ACE_MT_SYNCH> {
 public:
  // The most frames a worker takes at once when it splits the queue with
  // other workers (a slow process_message) or cuts a long chain.
  static constexpr size_t BATCH = 128;
  // The longest chain a worker takes whole when frames are fast to process
  // (the event loop hands over at most 1024 frames at once).
  static constexpr size_t WHOLE_CHAIN = 1024;

  Zeph_Processor_Queue();
  // Waits for a producer still signalling a worker after its enqueue_chain.
  ~Zeph_Processor_Queue() override;

  // The number of workers that take from this queue (set before they start).
  void workers(size_t n) { workers_ = n == 0 ? 1 : n; }

  // Waits as dequeue_head does (timeout null: for ever; a worker that has
  // just processed frames first polls for up to spin_ns, see spin) until a
  // frame is queued, then takes frames from the head, in queue order, as a
  // chain linked through next() (the last one's next() is null): the frames
  // put at the head first; then, when frames are fast to process, whole
  // chains as they were put (one at least, up to WHOLE_CHAIN frames), else up
  // to BATCH and no more than a share of the queue among the workers awake or
  // being woken, so that those workers get frames too. The frames stay
  // counted until done() for them. Returns how many were taken (first is
  // set); -1 with errno ESHUTDOWN once deactivated, EWOULDBLOCK after the
  // time-out.
  int take_chain(ACE_Message_Block*& first, bool just_worked, ACE_Time_Value* timeout);

  // True when a frame was put at the head and no worker has taken it yet
  // (any thread, no lock: a hint that take_head_frame confirms).
  bool head_frame_waiting() const { return head_waiting_.load(std::memory_order_acquire) != 0; }
  // Takes the frame at the head if it was put there with enqueue_head and
  // is still waiting; null otherwise. Counted until done().
  ACE_Message_Block* take_head_frame();

  // n frames taken with take_chain or take_head_frame were processed or
  // released. A worker says so every BATCH frames and at the end of a
  // chain: a frame processed early counts as queued until then.
  void done(size_t n = 1) { in_hand_.fetch_sub(n, std::memory_order_release); }

  // A worker spent nanoseconds on frames frames: sets how many queued
  // frames are worth waking one more worker for.
  void note_cost(uint64_t nanoseconds, size_t frames);

  // How long a worker that has just processed frames polls for more before
  // it sleeps (0: it sleeps at once). One worker per queue polls at a time;
  // a worker that finds nothing in that time sleeps until woken.
  void spin(uint64_t nanoseconds) { spin_ns_.store(nanoseconds, std::memory_order_relaxed); }

  // Workers asleep waiting for a frame (not those polling).
  size_t sleeping();

  // Queued frames and the frames the workers hold.
  size_t message_count() override;
  // Bytes of the frames queued (not those the workers hold), without the
  // lock: the dispatcher looks at it for every frame.
  size_t queued_bytes() const { return queued_bytes_.load(std::memory_order_acquire); }

  // Puts count frames chained through next() (head first) at the tail under
  // one lock, as enqueue_tail puts one, and wakes at most one sleeping
  // worker: one
  // when no worker is awake or about to take, or when the frames queued
  // are more than those awake keep busy for a wake-up's time. The queue's
  // count, or -1 (errno ESHUTDOWN once deactivated; the chain is then not
  // queued). Never waits: see is_full_i.
  int enqueue_chain(ACE_Message_Block* head);

 protected:
  int enqueue_tail_i(ACE_Message_Block* block) override;
  int enqueue_head_i(ACE_Message_Block* block) override;
  int dequeue_head_i(ACE_Message_Block*& block) override;
  // Inserts and removals elsewhere than at the ends (not used by the
  // library): done by ACE, then the chains are counted again.
  int enqueue_i(ACE_Message_Block* block) override;
  int enqueue_deadline_i(ACE_Message_Block* block) override;
  int dequeue_tail_i(ACE_Message_Block*& block) override;
  int dequeue_prio_i(ACE_Message_Block*& block) override;
  int dequeue_deadline_i(ACE_Message_Block*& block) override;
  int flush_i() override;
  // Never full for ACE's enqueues, which would wait for room: the
  // dispatchers decide with ZephComFlowFull before they queue a frame (and
  // drop it, or stop reading its connection), so that nothing waits on the
  // event loop, and a connection under receive backpressure still queues the
  // frames it had read.
  bool is_full_i() override { return false; }
  int deactivate_i(int pulse = 0) override;
  int activate_i() override;
  // Counts the workers that sleep and the wake-ups under way (under lock_).
  int wait_not_empty_cond(ACE_Time_Value* timeout) override;
  // Wakes sleeping workers for frames put with enqueue_tail or enqueue_head
  // (under lock_): as wake_count says.
  int signal_dequeue_waiters() override;

 private:
  // A run of frames put at the tail together, in ACE's list.
  struct Chain {
    ACE_Message_Block* first;
    ACE_Message_Block* last;
    size_t count;
    size_t bytes;
    size_t length;
  };
  static constexpr size_t CHAINS = 64;  // chains kept apart; later ones join the last
 public:
  // How far ahead in its chain a queued block's prev() points (a hint for
  // prefetching; null near the chain's end, and not to be followed).
  static constexpr size_t HINT_AHEAD = 8;

 private:

  // Counts a chain linked through next() and sets its prefetch hints.
  static Chain count_chain(ACE_Message_Block* head);
  // Links a chain at the tail of ACE's list and records it (under lock_).
  void link_tail_i(const Chain& chain);
  // Takes the first n frames of the first chain (n < its count) by walking them.
  ACE_Message_Block* cut_front_i(size_t n, ACE_Message_Block*& last);
  // Counts the chains again from ACE's list (after an insert or removal
  // elsewhere than at the ends).
  void recount_i();
  // Makes every prev() name the block before, as ACE's inserts and removals
  // elsewhere than at the ends need (in this queue prev() otherwise holds
  // prefetch hints: the block HINT_AHEAD places later in its chain).
  void relink_i();
  // Sleeping workers to wake for the frames now queued (under lock_): one
  // when no worker is awake or coming, and one more per frames_per_wake_
  // frames beyond those the awake ones keep busy; at most most.
  size_t wake_count_i(size_t most);
  // Polls for a frame for up to spin_ns_ (no lock); true when one came.
  bool spin_for_frame();
  void publish_queued_i() {
    queued_.store(this->cur_count_, std::memory_order_release);
    queued_bytes_.store(this->cur_bytes_, std::memory_order_release);
  }

  Chain chains_[CHAINS];
  size_t chain_first_ = 0;  // index of the oldest chain
  size_t chain_n_ = 0;      // chains recorded
  size_t heads_ = 0;        // frames put at the head, ahead of every chain (under lock_)
  size_t workers_ = 1;
  std::atomic<uint64_t> spin_ns_{0};  // may change while workers run

  // Workers waiting for a frame, and those signalled that have not yet run (under lock_).
  size_t sleepers_ = 0;
  size_t wakes_pending_ = 0;

  // Written by the workers once per chain; apart from what the producer writes.
  alignas(64) std::atomic<size_t> in_hand_;  // frames taken by workers and not yet done
  // Written under lock_ by the producer and the workers, read by spinners.
  alignas(64) std::atomic<size_t> queued_{0};      // cur_count_
  std::atomic<size_t> queued_bytes_{0};            // cur_bytes_
  std::atomic<size_t> head_waiting_;               // frames put at the head still queued
  std::atomic<int> spinners_{0};                   // workers polling for a frame (0 or 1)
  std::atomic<bool> active_{true};                 // state_ is ACTIVATED
  // Threads signalling not_empty_cond_ after they released lock_ (raised under lock_).
  std::atomic<int> signalling_{0};
  // Frames worth one more worker awake: the frames a worker processes in
  // the time a wake-up costs (WAKE_COST_NS), from 1 (a slow process_message:
  // every queued frame gets a worker, as many as there are) to WHOLE_CHAIN (a
  // fast one: a read's frames are not split among workers that would only
  // contend for them). 1 until the first chain is measured. Read-mostly.
  alignas(64) std::atomic<size_t> frames_per_wake_{1};
  static constexpr uint64_t WAKE_COST_NS = 50000;
};

#endif
