// Zeph_Processor_Queue: the queue of a message processor. A worker takes a
// batch of frames under one lock instead of one lock per frame; the frames
// it holds still count in message_count (so the dispatchers' 15000-frame
// limit sees them) until it has processed each, and a frame put at the head
// while it holds a batch is taken before the rest of the batch.
#ifndef ZEPH_COM_PROCESSOR_QUEUE_H
#define ZEPH_COM_PROCESSOR_QUEUE_H

#include <atomic>
#include <cstddef>
#include <cstdint>

#include <ace/Message_Queue.h>
#include <ace/Synch.h>

class Zeph_Processor_Queue : public ACE_Message_Queue<ACE_MT_SYNCH> {
 public:
  // The most frames a worker takes under one lock.
  static constexpr size_t BATCH = 128;

  Zeph_Processor_Queue();

  // Waits as dequeue_head does (timeout null: for ever) until a frame is
  // queued, then moves frames from the head, in queue order, into batch: up
  // to max, and no more than a share of the queue among the workers awake or
  // being woken (at least one), so that those workers get frames too. The
  // frames stay counted until done() for each. Returns how many were taken;
  // -1 with errno ESHUTDOWN once deactivated, EWOULDBLOCK after the time-out.
  int take_batch(ACE_Message_Block** batch, size_t max, size_t workers, ACE_Time_Value* timeout);

  // True when a frame was put at the head and no worker has taken it yet
  // (any thread, no lock: a hint that take_head_frame confirms).
  bool head_frame_waiting() const { return head_waiting_.load(std::memory_order_acquire) != 0; }
  // Takes the frame at the head if it was put there with enqueue_head and
  // is still waiting; null otherwise. Counted until done().
  ACE_Message_Block* take_head_frame();

  // n frames taken with take_batch or take_head_frame were processed or
  // released. A worker says so once per batch: one write of the shared
  // count per batch instead of per frame (a frame processed early in a
  // batch counts as queued until the batch is done).
  void done(size_t n = 1) { in_hand_.fetch_sub(n, std::memory_order_release); }

  // A worker spent nanoseconds on frames frames: sets how many queued
  // frames are worth waking one more worker for.
  void note_cost(uint64_t nanoseconds, size_t frames);

  // Queued frames and the frames the workers hold.
  size_t message_count() override;

  // Puts count frames chained through next() (head first) at the tail under
  // one lock, as enqueue_tail puts one (waiting until timeout while the
  // queue is full by bytes), and wakes as many sleeping workers as the
  // frames keep busy. The queue's count, or -1 (errno ESHUTDOWN once
  // deactivated, EWOULDBLOCK after the time-out; the chain is then not queued).
  int enqueue_chain(ACE_Message_Block* head, ACE_Time_Value* timeout);

 protected:
  int enqueue_head_i(ACE_Message_Block* block) override;
  int dequeue_head_i(ACE_Message_Block*& block) override;
  int flush_i() override;
  // Counts the workers that sleep and the wake-ups under way (under lock_).
  int wait_not_empty_cond(ACE_Time_Value* timeout) override;
  // Wakes a sleeping worker only when the workers already woken are too few
  // for the queued frames (one per frames_per_wake_ of them), instead of
  // every worker for every frame.
  int signal_dequeue_waiters() override;

 private:
  // Frames taken by workers and not yet done (any thread, atomic; raised under lock_).
  std::atomic<size_t> in_hand_;
  // Frames put at the head that are still queued (changed under lock_).
  std::atomic<size_t> head_waiting_;
  // Workers waiting for a frame, and those signalled that have not yet run (under lock_).
  size_t sleepers_ = 0;
  size_t wakes_pending_ = 0;
  // Frames worth one more worker awake: the frames a worker processes in
  // the time a wake-up costs (WAKE_COST_NS), from 1 (a slow process_message:
  // every queued frame gets a worker, as many as there are) to BATCH (a fast
  // one: a read's frames are not split among workers that would only
  // contend for them). 1 until the first batch is measured.
  std::atomic<size_t> frames_per_wake_{1};
  static constexpr uint64_t WAKE_COST_NS = 50000;
};

#endif
