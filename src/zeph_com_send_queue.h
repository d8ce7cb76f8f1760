// The send queue of a connection handler, and the socket as its writers see
// it.
//
// The queue is ACE's message queue plus the "link": the descriptor of the
// current connection, its generation (one more for every connection the
// handler opens) and the first frame that connection must carry (the
// registration of an outbound connection). All of it is guarded by the
// queue's own lock, so the send thread waits in one place for frames, for a
// connection and for the end.
//
// Intake: senders put frames without the lock into a lock-free list in front
// of the queue (put). Whoever takes the lock next (the send thread before it
// takes a batch, a reader of the queue, deactivation) moves the list into the
// queue in arrival order, priority frames to the head and the others to the
// tail, as if each had been enqueued when it was put. Frames in the intake
// count in message_count() and message_bytes(). A sender wakes the send
// thread only when that thread sleeps.
//
// Packs: a small frame that is not for the head is copied by its sender
// into the connection's open pack (append), one buffer that takes frame after
// frame, so that a stream costs no block, no queue entry and no free per
// frame, and the send thread writes long runs of bytes. The open pack stands
// behind everything queued: a sender that queues a frame of its own at the
// tail first closes it into the intake, and the send thread takes it (all of
// it, under the pack lock, after the intake) when the queue has nothing else
// for its batch. A pack counts as the frames it holds, everywhere a frame is
// counted.
//
// Inline write: a sender that finds the connection idle (nothing in the
// intake or the queue, no first frame or unwritten rest waiting, nobody
// writing) holds the link like the send thread does (claim) and writes its
// frame without waiting for room; what the socket did not take stays with the
// queue as the "rest", written first by the next writer on the same
// connection (park). So there is one writer at a time, frames keep their
// order, and a connection never carries part of a frame and then another.
//
// Flusher: once a connection has a flush hook (flush_on_demand), a sender
// that leaves a frame waiting schedules the connection on the process's send
// flusher (zeph_com_send_flusher.h) instead of waking or starting the send
// thread; the flusher takes the waiting frames with try_take and writes them
// without waiting. A writer that finds the socket full (mark_full) hands the
// connection to its send thread until that thread has written everything
// waiting; meanwhile senders wake the send thread as without a hook.
//
// Descriptor ownership: the event loop publishes a connection (link_up) and
// takes it back on a loss (link_down). A writer holds the descriptor from
// take() or claim() until release(); a descriptor taken back while it is
// held is closed by the holder when it lets go, otherwise by link_down at
// once. So a descriptor number never passes to a new socket while a write
// through it may still be under way, and a batch taken for one generation is
// never written to the socket of another.
#ifndef ZEPH_COM_SEND_QUEUE_H
#define ZEPH_COM_SEND_QUEUE_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>

#include <ace/Message_Queue.h>
#include <ace/Synch.h>
#include <ace/Synch_Traits.h>

#include "zeph_com_cpu_relax.h"

// The lock of a connection's open pack: held for the copy of one small
// frame, so a thread that finds it taken spins a little, then yields.
class Zeph_Pack_Lock {
 public:
  void lock() {
    while (held_.exchange(true, std::memory_order_acquire)) {
      for (int spins = 0; held_.load(std::memory_order_relaxed);) {
        if (++spins < 100) {
          ZephCpuRelax();
        } else {
          std::this_thread::yield();
          spins = 0;
        }
      }
    }
  }
  void unlock() { held_.store(false, std::memory_order_release); }

 private:
  std::atomic<bool> held_{false};
};

class Zeph_Send_Queue : public ACE_Message_Queue<ACE_MT_SYNCH> {
 public:
  typedef ACE_Message_Queue<ACE_MT_SYNCH> Base;

  // What a writer writes one batch to.
  struct Link {
    ACE_HANDLE fd = ACE_INVALID_HANDLE;
    unsigned long generation = 0;
    ACE_Message_Block* first = nullptr;  // to be written ahead of the batch, or null
  };

  explicit Zeph_Send_Queue(size_t water_mark);
  ~Zeph_Send_Queue() override;

  // ---- senders (any thread) ----
  // Queues frame, at the head when head is true. Lock-free while the queue
  // is active and below its high water mark; otherwise it waits for room
  // until deadline (absolute; null: no limit) as ACE's enqueue does. 0, or
  // -1 (errno ESHUTDOWN once deactivated, EWOULDBLOCK when the deadline
  // passed); the frame is not taken on failure. With deadline null, wait
  // (when not null) is the longest wait, counted from when it begins: the
  // lock-free path reads no clock.
  int put(ACE_Message_Block* frame, bool head, ACE_Time_Value* deadline,
          const ACE_Time_Value* wait = nullptr);
  // Copies a frame (head_len header bytes, then body_len body bytes) at the
  // tail, into the open pack. 0 queued; -1 with errno ESHUTDOWN once the
  // queue is deactivated; 1 not taken here (too large for a pack, the queue
  // at its high water mark or with a notification strategy, or no memory):
  // the caller queues it as a block with put.
  int append(const void* head, size_t head_len, const void* body, size_t body_len);
  // Frames of at most this many bytes go into packs.
  static constexpr size_t kPackFrameMax = 4096;
  // A pack holds at most this many frames: no more than a send thread's
  // batch takes, so a batch held in a write is never more frames than that.
  static constexpr uint32_t kPackFramesMost = 512;
  // Holds the link for an inline write when the connection is up and has
  // been idle (nothing waiting, nobody writing) for at least gap_ns. False
  // (nothing held) otherwise; no clock is read unless it is idle.
  bool claim(Link& link, long long gap_ns = 0);
  // After an inline or a batch write that the socket did not take whole:
  // rest (may be null) is the frame cut short, its read pointer at the first
  // byte not written; the next writer on the same generation writes it
  // first. The count frames of others (may be 0) go back to the head in
  // their order, in full. False (nothing taken) once the queue is
  // deactivated.
  bool park(const Link& link, ACE_Message_Block* rest, ACE_Message_Block** others, int count);

  // The queue's taker is started on demand: the next frame queued (put, or
  // parked by an inline writer) calls start(owner) once, on the thread that
  // queued it, after the frame is in. A start that fails asks again.
  void take_on_demand(void (*start)(void*), void* owner);

  // From now on a frame left waiting calls hook(owner) (on the thread that
  // queued it, at most once until flush_begin), which is true when the
  // flusher took the connection; false: the send thread is woken instead.
  void flush_on_demand(bool (*hook)(void*), void* owner);
  // The flusher is about to take what waits: a frame queued from now on
  // schedules the connection again.
  void flush_begin();
  // Like take, without waiting: the count taken with the link, or -1 (errno
  // ESHUTDOWN once deactivated, EWOULDBLOCK when no connection is up, the
  // link is held, the socket was found full or nothing waits).
  int try_take(ACE_Message_Block** out, int max, size_t max_bytes, Link& link);
  // A writer that does not wait found the socket full: the send thread
  // writes this connection until nothing waits (call before park).
  void mark_full();

  // ---- event loop side ----
  // A new connection on fd; first (may be null) goes out ahead of every frame
  // still queued. The generation of the new connection.
  unsigned long link_up(ACE_HANDLE fd, ACE_Message_Block* first);
  // The connection on fd has ended (the caller has shut it down and removed
  // it from the reactor). Closes fd unless a writer holds it, which then
  // closes it itself. A first frame not yet taken is released.
  void link_down(ACE_HANDLE fd);
  // The generation of the current connection, 0 while there is none.
  unsigned long current_generation();
  // True until the first link_up.
  bool never_linked();

  // ---- send thread side ----
  // Waits until a connection is up that has not failed a write, nobody else
  // holds the link and a frame (or its first frame) is waiting, then takes
  // the first frame and up to max - 1 further ones (a pack counting as the
  // frames it holds; stopping once max_bytes are taken) together with the
  // link. Returns the count of blocks taken (0 when only link.first is to be
  // written), or -1 with errno ESHUTDOWN once the queue is deactivated. A
  // rest parked on this generation is out[0], its read pointer where its
  // write stopped; every other block starts at its first frame.
  int take(ACE_Message_Block** out, int max, size_t max_bytes, Link& link);
  // The holder (send thread or inline writer) is done with link.fd.
  void release(const Link& link);
  // A write on generation failed: no more frames are taken for it, and the
  // send thread waits for the next connection.
  void write_failed(unsigned long generation);
  // Puts count frames back at the head, in their order, in full. False
  // (nothing put back) once the queue is deactivated.
  bool put_back(ACE_Message_Block** blocks, int count);
  // No frame waits in the intake or the queue and nobody holds the link:
  // every frame queued so far has been written or dropped (any thread).
  bool drained();

  // ---- ACE's queue, with the intake counted and moved in first ----
  // A frame of a pack is given out as a block of its own (a copy), so a
  // reader of the queue sees one frame per block as before. The open pack
  // is moved in at the tail first.
  size_t message_count() override;
  size_t message_bytes() override;
  bool is_empty() override;
  int dequeue_head(ACE_Message_Block*& first_item, ACE_Time_Value* timeout = 0) override;
  int peek_dequeue_head(ACE_Message_Block*& first_item, ACE_Time_Value* timeout = 0) override;
  int enqueue_head(ACE_Message_Block* new_item, ACE_Time_Value* timeout = 0) override;
  int enqueue_tail(ACE_Message_Block* new_item, ACE_Time_Value* timeout = 0) override;
  using Base::high_water_mark;
  void high_water_mark(size_t hwm) override;  // also seen by put's lock-free check

 protected:
  int deactivate_i(int pulse = 0) override;  // the intake closes with the queue
  int activate_i() override;
  int flush_i() override;  // releases the intake's frames too

 private:
  // The lock is held by the callers of the _i members.
  void drain_i();            // intake into the queue
  // ACE's queue with frames counted: ACE counts a pack as one block, and
  // pack_extra_ holds the frames its packs hold beyond that.
  void enqueue_frame_i(ACE_Message_Block* block, bool head);
  int dequeue_frame_i(ACE_Message_Block*& block);
  // The intake, then the open pack go into the queue (the tail); the
  // second with the pack lock held already.
  void seal_open_i();
  void seal_open_locked_i();
  // The open pack goes into the intake (pack lock held).
  void close_open_locked();
  bool push_intake(ACE_Message_Block* block, size_t frames);  // lock-free push; false if closed
  void detach_open_locked();  // forgets the open pack (pack lock held)
  void move_i(ACE_Message_Block* top);  // a list taken from the intake into the queue
  void unpark_i();           // the rest goes back in full to the head
  bool idle_i();             // nothing waits and nobody writes
  void publish_idle_i();     // idle_hint_ (and when it became true) from idle_i()
  void unpack_head_i();      // a pack at the head gives its first frame a block of its own
  void wake_taker();         // after a put: wakes the send thread if it sleeps
  void notify_writer();      // after a frame is queued: the flusher, or the send thread
  bool work_i();             // a frame, first frame or rest waits
  // The batch for a writer that holds the link now (lock held).
  int grab_i(ACE_Message_Block** out, int max, size_t max_bytes, Link& link);
  void want_taker();         // after a frame is queued: starts the taker if asked to

  ACE_HANDLE link_fd_ = ACE_INVALID_HANDLE;    // current connection; invalid while down
  unsigned long generation_ = 0;               // of the current (or last) connection
  unsigned long failed_generation_ = 0;        // a write failed on this generation
  ACE_Message_Block* first_ = nullptr;         // first frame of the current connection
  ACE_Message_Block* rest_ = nullptr;          // frame cut short on the current connection
  ACE_HANDLE held_fd_ = ACE_INVALID_HANDLE;    // descriptor a writer holds
  ACE_HANDLE retired_fd_ = ACE_INVALID_HANDLE; // taken back while held: closed on release

  // Intake: a list pushed at its top (newest first); kClosed while the queue
  // is deactivated. Any thread, atomic.
  std::atomic<ACE_Message_Block*> intake_{nullptr};
  std::atomic<size_t> intake_count_{0};   // frames in the intake (raised before the push)
  std::atomic<size_t> intake_bytes_{0};   // their sizes as ACE counts them
  std::atomic<size_t> queue_bytes_{0};    // the queue's bytes, as of the last change under the lock
  std::atomic<bool> taker_sleeps_{false}; // the send thread waits (or is about to) for the condition
  std::atomic<bool> idle_hint_{false};    // idle_i() as of the last change; checked under the lock
  std::atomic<size_t> high_mark_;         // the high water mark
  // take_on_demand: set until the next frame queued has called start_taker_.
  std::atomic<bool> taker_wanted_{false};
  void (*start_taker_)(void*) = nullptr;  // written before taker_wanted_ is set
  void* taker_owner_ = nullptr;
  std::atomic<long long> idle_since_ns_{0};  // steady clock when idle_hint_ last became true
  // The flush hook and its argument (flush_on_demand; any thread, atomic:
  // senders read them without the lock).
  std::atomic<bool (*)(void*)> flush_hook_{nullptr};
  std::atomic<void*> flush_owner_{nullptr};
  std::atomic<bool> flush_scheduled_{false};  // the flusher has the connection in its list
  std::atomic<bool> full_{false};             // the send thread writes until nothing waits
  size_t rest_frames_ = 0;                // frames rest_ stands for
  size_t pack_extra_ = 0;                 // frames of queued packs beyond one per pack; under the lock

  // The open pack and what the senders' lock-free checks see of it. The pack
  // lock is a leaf: nothing under it waits or takes the queue's lock.
  Zeph_Pack_Lock pack_lock_;
  ACE_Message_Block* open_ = nullptr;      // guarded by pack_lock_
  bool pack_closed_ = false;               // deactivated; guarded by pack_lock_
  size_t pack_capacity_ = 0;               // next pack's room; guarded by pack_lock_
  std::atomic<size_t> open_frames_{0};     // frames in the open pack
  std::atomic<size_t> open_bytes_{0};      // its size as ACE counts it
};

#endif
