#include "zeph_com_send_queue.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>

#include <ace/Guard_T.h>
#include <ace/OS_NS_sys_socket.h>

#include "zeph_com_mgr_send_block.h"

using zeph_send::FramesIn;
using zeph_send::IsPack;
using zeph_send::PackFrames;

namespace {

// Room of a connection's first pack, and the most any pack gets: a pack
// grows (doubling) while senders fill it before the send thread takes it, and
// is sized after what the send thread last took otherwise, so a connection
// whose send thread keeps up holds small packs and a deep queue costs little
// more than its frames' bytes.
const size_t kPackFirst = 2048;
const size_t kPackMost = 64 * 1024;

long long NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The intake's value while the queue is deactivated: never a block.
ACE_Message_Block* const kClosed = reinterpret_cast<ACE_Message_Block*>(static_cast<uintptr_t>(1));

// What ACE's queue counts for a frame (its capacity).
size_t FrameBytes(const ACE_Message_Block* frame) { return frame->total_size(); }

}  // namespace

Zeph_Send_Queue::Zeph_Send_Queue(size_t water_mark)
    : ACE_Message_Queue<ACE_MT_SYNCH>(water_mark, water_mark),
      high_mark_(water_mark),
      pack_capacity_(kPackFirst) {}

Zeph_Send_Queue::~Zeph_Send_Queue() {
  {
    // ACE's destructor flushes only the queue itself: the intake, the open
    // pack and the rest go into it first.
    ACE_GUARD(ACE_Thread_Mutex, hold, this->lock_);
    seal_open_i();
    unpark_i();
  }
  if (first_ != nullptr) first_->release();
  if (retired_fd_ != ACE_INVALID_HANDLE) ACE_OS::closesocket(retired_fd_);
}

// ------------------------------------------------------------------ intake

int Zeph_Send_Queue::put(ACE_Message_Block* frame, bool head, ACE_Time_Value* deadline,
                         const ACE_Time_Value* wait) {
  if (frame == nullptr) return -1;
  // A frame for the tail goes behind the frames packed so far.
  if (!head && open_frames_.load(std::memory_order_relaxed) != 0) {
    std::lock_guard<Zeph_Pack_Lock> hold(pack_lock_);
    close_open_locked();
  }
  const size_t bytes = FrameBytes(frame);
  // A queue with a notification strategy (ACE's hook, called after each
  // enqueue) takes the locked path, which calls it.
  if (this->notification_strategy_ == nullptr &&
      queue_bytes_.load(std::memory_order_relaxed) + intake_bytes_.load(std::memory_order_relaxed) <
          high_mark_.load(std::memory_order_relaxed)) {
    // Counted before it can be seen, so message_count() never misses it.
    intake_count_.fetch_add(1, std::memory_order_relaxed);
    intake_bytes_.fetch_add(bytes, std::memory_order_relaxed);
    frame->msg_priority(head ? 1 : 0);  // where the drain puts it
    ACE_Message_Block* top = intake_.load(std::memory_order_relaxed);
    while (top != kClosed) {
      frame->next(top);
      if (intake_.compare_exchange_weak(top, frame, std::memory_order_seq_cst,
                                        std::memory_order_relaxed)) {
        if (idle_hint_.load(std::memory_order_relaxed))
          idle_hint_.store(false, std::memory_order_relaxed);
        notify_writer();
        return 0;
      }
    }
    frame->next(nullptr);
    frame->msg_priority(0);
    intake_count_.fetch_sub(1, std::memory_order_relaxed);
    intake_bytes_.fetch_sub(bytes, std::memory_order_relaxed);
  }
  // Deactivated, or at the high water mark: ACE's enqueue under the lock,
  // behind whatever the intake holds.
  {
    ACE_GUARD_RETURN(ACE_Thread_Mutex, hold, this->lock_, -1);
    if (this->state_ == ACE_Message_Queue_Base::DEACTIVATED) {
      errno = ESHUTDOWN;
      return -1;
    }
    drain_i();
    ACE_Time_Value until;
    if (deadline == nullptr && wait != nullptr) {
      until = this->gettimeofday() + *wait;  // the queue's own clock, as its waits read it
      deadline = &until;
    }
    if (this->wait_not_full_cond(deadline) == -1) return -1;
    frame->next(nullptr);
    frame->msg_priority(0);
    enqueue_frame_i(frame, head);
    queue_bytes_.store(this->cur_bytes_, std::memory_order_relaxed);
    publish_idle_i();
  }
  this->notify();
  notify_writer();
  return 0;
}

int Zeph_Send_Queue::append(const void* head, size_t head_len, const void* body, size_t body_len) {
  const size_t bytes = head_len + body_len;
  if (bytes > kPackFrameMax || this->notification_strategy_ != nullptr ||
      queue_bytes_.load(std::memory_order_relaxed) + intake_bytes_.load(std::memory_order_relaxed) +
              open_bytes_.load(std::memory_order_relaxed) >=
          high_mark_.load(std::memory_order_relaxed))
    return 1;
  {
    std::lock_guard<Zeph_Pack_Lock> hold(pack_lock_);
    if (pack_closed_) {
      errno = ESHUTDOWN;
      return -1;
    }
    ACE_Message_Block* pack = open_;
    if (pack == nullptr || pack->space() < bytes || PackFrames(pack) >= kPackFramesMost) {
      if (pack != nullptr) {
        // Filled before the send thread came for it: the next one is larger,
        // or, filled by its count of frames, as large as this one's frames.
        const size_t used = pack->length();
        const bool by_count = PackFrames(pack) >= kPackFramesMost;
        close_open_locked();
        pack_capacity_ = by_count ? std::min(kPackMost, std::max(kPackFirst, used))
                                  : std::min(kPackMost, pack_capacity_ * 2);
      }
      pack = zeph_send::NewPackBlock(std::max(pack_capacity_, bytes));
      if (pack == nullptr) return 1;  // the block path says ENOMEM
      open_ = pack;
      open_bytes_.store(FrameBytes(pack), std::memory_order_relaxed);
    }
    char* at = pack->wr_ptr();
    std::memcpy(at, head, head_len);
    if (body_len != 0) std::memcpy(at + head_len, body, body_len);
    pack->wr_ptr(bytes);
    const uint32_t frames = ++PackFrames(pack);
    // Pairs with take(): it says it sleeps, then looks at this count.
    open_frames_.store(frames, std::memory_order_seq_cst);
    if (idle_hint_.load(std::memory_order_relaxed)) idle_hint_.store(false, std::memory_order_relaxed);
  }
  notify_writer();
  return 0;
}

bool Zeph_Send_Queue::push_intake(ACE_Message_Block* block, size_t frames) {
  const size_t bytes = FrameBytes(block);
  // Counted before it can be seen, so message_count() never misses it.
  intake_count_.fetch_add(frames, std::memory_order_relaxed);
  intake_bytes_.fetch_add(bytes, std::memory_order_relaxed);
  block->msg_priority(0);
  ACE_Message_Block* top = intake_.load(std::memory_order_relaxed);
  while (top != kClosed) {
    block->next(top);
    if (intake_.compare_exchange_weak(top, block, std::memory_order_seq_cst,
                                      std::memory_order_relaxed))
      return true;
  }
  block->next(nullptr);
  intake_count_.fetch_sub(frames, std::memory_order_relaxed);
  intake_bytes_.fetch_sub(bytes, std::memory_order_relaxed);
  return false;
}

void Zeph_Send_Queue::detach_open_locked() {
  open_ = nullptr;
  open_frames_.store(0, std::memory_order_relaxed);
  open_bytes_.store(0, std::memory_order_relaxed);
}

void Zeph_Send_Queue::close_open_locked() {
  ACE_Message_Block* pack = open_;
  if (pack == nullptr) return;
  const size_t frames = PackFrames(pack);
  // Into the intake before it stops counting as open: counted twice for a
  // moment, never missed.
  if (frames != 0 && push_intake(pack, frames)) {
    detach_open_locked();
    return;
  }
  // Empty. (The intake is never closed while packing is open: both close
  // under the pack lock.)
  detach_open_locked();
  pack->release();
}

void Zeph_Send_Queue::seal_open_i() {
  std::lock_guard<Zeph_Pack_Lock> hold(pack_lock_);
  seal_open_locked_i();
}

void Zeph_Send_Queue::seal_open_locked_i() {
  drain_i();  // what was closed into the intake goes ahead of the open pack
  ACE_Message_Block* pack = open_;
  if (pack == nullptr) return;
  detach_open_locked();
  if (PackFrames(pack) == 0) {
    pack->release();
    return;
  }
  enqueue_frame_i(pack, false);
  queue_bytes_.store(this->cur_bytes_, std::memory_order_relaxed);
}

void Zeph_Send_Queue::enqueue_frame_i(ACE_Message_Block* block, bool head) {
  if (head)
    this->enqueue_head_i(block);
  else
    this->enqueue_tail_i(block);
  if (IsPack(block)) pack_extra_ += PackFrames(block) - 1;
}

int Zeph_Send_Queue::dequeue_frame_i(ACE_Message_Block*& block) {
  const int rc = this->dequeue_head_i(block);
  if (rc != -1 && block != nullptr && IsPack(block)) pack_extra_ -= PackFrames(block) - 1;
  return rc;
}

void Zeph_Send_Queue::unpack_head_i() {
  ACE_Message_Block* pack = this->head_;
  if (pack == nullptr || !IsPack(pack) || PackFrames(pack) == 0) return;
  const size_t bytes = zeph_send::FrameSizeAt(pack->rd_ptr());
  ACE_Message_Block* frame = zeph_send::NewFrameBlock(bytes);
  if (frame == nullptr) return;  // the pack is given out whole
  frame->copy(pack->rd_ptr(), bytes);
  ACE_Message_Block* taken = nullptr;
  dequeue_frame_i(taken);
  pack->rd_ptr(bytes);
  if (--PackFrames(pack) != 0)
    enqueue_frame_i(pack, true);
  else
    pack->release();
  enqueue_frame_i(frame, true);
  queue_bytes_.store(this->cur_bytes_, std::memory_order_relaxed);
}

void Zeph_Send_Queue::publish_idle_i() {
  const bool idle = idle_i();
  if (idle && !idle_hint_.load(std::memory_order_relaxed))
    idle_since_ns_.store(NowNs(), std::memory_order_relaxed);
  idle_hint_.store(idle, std::memory_order_relaxed);
}

void Zeph_Send_Queue::wake_taker() {
  // Pairs with take(): it says it sleeps, then looks at the intake once more
  // (both sequentially consistent), so either it sees this frame or this
  // sees it sleeping. One sender of many does the waking.
  if (!taker_sleeps_.load(std::memory_order_seq_cst)) return;
  if (!taker_sleeps_.exchange(false, std::memory_order_seq_cst)) return;
  ACE_GUARD(ACE_Thread_Mutex, hold, this->lock_);
  this->not_empty_cond_.signal();
}

void Zeph_Send_Queue::notify_writer() {
  // Pairs with flush_begin: the flusher clears the flag, then looks for
  // frames (both sequentially consistent), so either it sees this frame or
  // this sees the flag cleared and schedules it again.
  // The owner is written before the hook, and read after it.
  bool (*const hook)(void*) = flush_hook_.load(std::memory_order_acquire);
  if (hook != nullptr && !full_.load(std::memory_order_seq_cst)) {
    if (flush_scheduled_.load(std::memory_order_seq_cst)) return;
    if (flush_scheduled_.exchange(true, std::memory_order_seq_cst)) return;
    if (hook(flush_owner_.load(std::memory_order_relaxed))) return;
    flush_scheduled_.store(false, std::memory_order_seq_cst);  // no flusher: the send thread
  }
  wake_taker();
  want_taker();
}

void Zeph_Send_Queue::flush_on_demand(bool (*hook)(void*), void* owner) {
  ACE_GUARD(ACE_Thread_Mutex, hold, this->lock_);
  // A connecting handler's next connection sets the same again, while its
  // queue takes frames: left as it is, unwritten.
  if (flush_hook_.load(std::memory_order_relaxed) == hook &&
      flush_owner_.load(std::memory_order_relaxed) == owner)
    return;
  flush_owner_.store(owner, std::memory_order_relaxed);
  flush_hook_.store(hook, std::memory_order_release);
}

void Zeph_Send_Queue::flush_begin() { flush_scheduled_.store(false, std::memory_order_seq_cst); }

void Zeph_Send_Queue::mark_full() { full_.store(true, std::memory_order_seq_cst); }

bool Zeph_Send_Queue::work_i() {
  return first_ != nullptr || rest_ != nullptr || !this->is_empty_i() ||
         open_frames_.load(std::memory_order_seq_cst) != 0;
}

int Zeph_Send_Queue::try_take(ACE_Message_Block** out, int max, size_t max_bytes, Link& link) {
  ACE_GUARD_RETURN(ACE_Thread_Mutex, hold, this->lock_, -1);
  if (this->state_ == ACE_Message_Queue_Base::DEACTIVATED) {
    errno = ESHUTDOWN;
    return -1;
  }
  drain_i();
  if (link_fd_ == ACE_INVALID_HANDLE || generation_ == failed_generation_ ||
      held_fd_ != ACE_INVALID_HANDLE || full_.load(std::memory_order_seq_cst) || !work_i()) {
    errno = EWOULDBLOCK;
    return -1;
  }
  return grab_i(out, max, max_bytes, link);
}

void Zeph_Send_Queue::take_on_demand(void (*start)(void*), void* owner) {
  start_taker_ = start;
  taker_owner_ = owner;
  taker_wanted_.store(true, std::memory_order_release);
}

void Zeph_Send_Queue::want_taker() {
  if (!taker_wanted_.load(std::memory_order_acquire)) return;
  if (taker_wanted_.exchange(false, std::memory_order_acq_rel)) start_taker_(taker_owner_);
}

void Zeph_Send_Queue::drain_i() {
  ACE_Message_Block* top = intake_.load(std::memory_order_relaxed);
  if (top == nullptr || top == kClosed) return;
  move_i(intake_.exchange(nullptr, std::memory_order_acquire));
}

void Zeph_Send_Queue::move_i(ACE_Message_Block* top) {
  if (top == nullptr || top == kClosed) return;
  // Newest first: turned round into arrival order.
  ACE_Message_Block* oldest = nullptr;
  while (top != nullptr) {
    ACE_Message_Block* next = top->next();
    top->next(oldest);
    oldest = top;
    top = next;
  }
  size_t count = 0;
  size_t bytes = 0;
  while (oldest != nullptr) {
    ACE_Message_Block* next = oldest->next();
    oldest->next(nullptr);
    const bool head = oldest->msg_priority() != 0;
    oldest->msg_priority(0);
    count += FramesIn(oldest);
    bytes += FrameBytes(oldest);
    enqueue_frame_i(oldest, head);
    oldest = next;
  }
  intake_count_.fetch_sub(count, std::memory_order_relaxed);
  intake_bytes_.fetch_sub(bytes, std::memory_order_relaxed);
  queue_bytes_.store(this->cur_bytes_, std::memory_order_relaxed);
}

void Zeph_Send_Queue::unpark_i() {
  if (rest_ == nullptr) return;
  zeph_send::RewindFrames(rest_);
  enqueue_frame_i(rest_, true);
  rest_ = nullptr;
  rest_frames_ = 0;
  queue_bytes_.store(this->cur_bytes_, std::memory_order_relaxed);
}

bool Zeph_Send_Queue::idle_i() {
  return this->state_ == ACE_Message_Queue_Base::ACTIVATED && link_fd_ != ACE_INVALID_HANDLE &&
         generation_ != failed_generation_ && held_fd_ == ACE_INVALID_HANDLE && first_ == nullptr &&
         rest_ == nullptr && intake_count_.load(std::memory_order_relaxed) == 0 &&
         open_frames_.load(std::memory_order_relaxed) == 0 && this->is_empty_i();
}

// ------------------------------------------------------------ inline write

bool Zeph_Send_Queue::claim(Link& link, long long gap_ns) {
  if (!idle_hint_.load(std::memory_order_relaxed)) return false;
  // Idle for a while: the frame before this one was written at least gap_ns ago.
  if (gap_ns > 0 && NowNs() - idle_since_ns_.load(std::memory_order_relaxed) < gap_ns) return false;
  ACE_GUARD_RETURN(ACE_Thread_Mutex, hold, this->lock_, false);
  if (!idle_i()) {
    idle_hint_.store(false, std::memory_order_relaxed);
    return false;
  }
  link.fd = link_fd_;
  link.generation = generation_;
  link.first = nullptr;
  held_fd_ = link_fd_;
  idle_hint_.store(false, std::memory_order_relaxed);
  return true;
}

bool Zeph_Send_Queue::park(const Link& link, ACE_Message_Block* rest, ACE_Message_Block** others,
                           int count) {
  ACE_GUARD_RETURN(ACE_Thread_Mutex, hold, this->lock_, false);
  if (this->state_ == ACE_Message_Queue_Base::DEACTIVATED) return false;
  for (int i = count - 1; i >= 0; --i) {
    zeph_send::RewindFrames(others[i]);
    enqueue_frame_i(others[i], true);
  }
  if (rest != nullptr) {
    if (link.generation == generation_ && link_fd_ == link.fd) {
      rest_ = rest;
      rest_frames_ = FramesIn(rest);
    } else {
      // That connection is gone: the frame goes again in full on the next.
      zeph_send::RewindFrames(rest);
      enqueue_frame_i(rest, true);
    }
  }
  queue_bytes_.store(this->cur_bytes_, std::memory_order_relaxed);
  hold.release();
  want_taker();
  return true;
}

// --------------------------------------------------------------- the link

unsigned long Zeph_Send_Queue::link_up(ACE_HANDLE fd, ACE_Message_Block* first) {
  ACE_GUARD_RETURN(ACE_Thread_Mutex, hold, this->lock_, 0);
  if (first_ != nullptr) first_->release();
  unpark_i();
  first_ = first;
  link_fd_ = fd;
  ++generation_;
  publish_idle_i();
  // A new connection has carried no frame yet: its first may go inline at once.
  idle_since_ns_.store(0, std::memory_order_relaxed);
  this->not_empty_cond_.broadcast();
  return generation_;
}

void Zeph_Send_Queue::link_down(ACE_HANDLE fd) {
  if (fd == ACE_INVALID_HANDLE) return;
  bool close_now = true;
  {
    ACE_GUARD(ACE_Thread_Mutex, hold, this->lock_);
    if (link_fd_ == fd) {
      link_fd_ = ACE_INVALID_HANDLE;
      if (first_ != nullptr) first_->release();
      first_ = nullptr;
      unpark_i();
    }
    if (held_fd_ == fd) {
      retired_fd_ = fd;
      close_now = false;
    }
    publish_idle_i();
    this->not_empty_cond_.broadcast();
  }
  if (close_now) ACE_OS::closesocket(fd);
}

unsigned long Zeph_Send_Queue::current_generation() {
  ACE_GUARD_RETURN(ACE_Thread_Mutex, hold, this->lock_, 0);
  return link_fd_ == ACE_INVALID_HANDLE ? 0 : generation_;
}

bool Zeph_Send_Queue::never_linked() {
  ACE_GUARD_RETURN(ACE_Thread_Mutex, hold, this->lock_, false);
  return generation_ == 0;
}

// ------------------------------------------------------------ send thread

int Zeph_Send_Queue::take(ACE_Message_Block** out, int max, size_t max_bytes, Link& link) {
  ACE_GUARD_RETURN(ACE_Thread_Mutex, hold, this->lock_, -1);
  for (;;) {
    if (this->state_ == ACE_Message_Queue_Base::DEACTIVATED) {
      errno = ESHUTDOWN;
      return -1;
    }
    drain_i();
    const bool linked = link_fd_ != ACE_INVALID_HANDLE && generation_ != failed_generation_;
    const bool free = held_fd_ == ACE_INVALID_HANDLE;
    if (linked && free && work_i()) break;
    // Nothing left for this connection: a socket found full is the
    // flusher's again from the next frame on.
    if (linked && free) full_.store(false, std::memory_order_seq_cst);
    // Woken by every enqueue under the lock, by link_up / link_down, by
    // deactivation and, while a connection is up, by a sender that finds it
    // asleep or an inline writer that lets go and leaves work. Frames put
    // while no connection is up wait in the intake without waking it.
    if (linked) {
      taker_sleeps_.store(true, std::memory_order_seq_cst);
      ACE_Message_Block* top = intake_.load(std::memory_order_seq_cst);
      if (free && ((top != nullptr && top != kClosed) ||
                   open_frames_.load(std::memory_order_seq_cst) != 0)) {
        taker_sleeps_.store(false, std::memory_order_relaxed);
        continue;
      }
    }
    this->not_empty_cond_.wait(nullptr);
    taker_sleeps_.store(false, std::memory_order_relaxed);
  }
  return grab_i(out, max, max_bytes, link);
}

int Zeph_Send_Queue::grab_i(ACE_Message_Block** out, int max, size_t max_bytes, Link& link) {
  link.fd = link_fd_;
  link.generation = generation_;
  link.first = first_;
  first_ = nullptr;
  held_fd_ = link_fd_;
  idle_hint_.store(false, std::memory_order_relaxed);

  int taken = 0;
  size_t bytes = 0;
  size_t rest_frames_taken = 0;
  if (rest_ != nullptr && max > 0) {
    out[taken++] = rest_;
    bytes += rest_->length();
    rest_frames_taken = rest_frames_;
    rest_ = nullptr;
    rest_frames_ = 0;
  }
  // Frames taken: a pack counts as its frames, so a batch is at most max
  // frames (a pack never holds more than kPackFramesMost).
  size_t frames = rest_frames_taken;
  const size_t most = static_cast<size_t>(max);
  for (;;) {
    while (frames < most && bytes < max_bytes && !this->is_empty_i()) {
      // The next block must fit the count, unless the batch is empty.
      if (frames != 0 && frames + FramesIn(this->head_) > most) break;
      if (dequeue_frame_i(out[taken]) == -1) break;
      if (out[taken] != nullptr) {
        // A pack in the queue starts at a frame boundary already.
        if (!IsPack(out[taken])) out[taken]->rd_ptr(out[taken]->base());
        bytes += out[taken]->length();
        frames += FramesIn(out[taken]);
      }
      ++taken;
    }
    if (frames >= most || bytes >= max_bytes || open_frames_.load(std::memory_order_relaxed) == 0 ||
        !this->is_empty_i())
      break;
    // Room left: the open pack comes last, after whatever was closed into
    // the intake ahead of it meanwhile.
    std::lock_guard<Zeph_Pack_Lock> hold(pack_lock_);
    drain_i();
    if (!this->is_empty_i()) continue;
    ACE_Message_Block* pack = open_;
    if (pack != nullptr && PackFrames(pack) != 0 &&
        (frames == 0 || frames + PackFrames(pack) <= most)) {
      detach_open_locked();
      // The next pack is sized after what the senders put in this one.
      pack_capacity_ = std::min(kPackMost, std::max(kPackFirst, 2 * pack->length()));
      out[taken++] = pack;
      bytes += pack->length();
    }
    break;
  }
  queue_bytes_.store(this->cur_bytes_, std::memory_order_relaxed);
  return taken;
}

void Zeph_Send_Queue::release(const Link& link) {
  ACE_HANDLE close_fd = ACE_INVALID_HANDLE;
  bool reschedule = false;
  {
    ACE_GUARD(ACE_Thread_Mutex, hold, this->lock_);
    if (held_fd_ == link.fd) held_fd_ = ACE_INVALID_HANDLE;
    if (retired_fd_ == link.fd) {
      close_fd = retired_fd_;
      retired_fd_ = ACE_INVALID_HANDLE;
    }
    publish_idle_i();
    // What the writer left (frames queued meanwhile, or not written): the
    // flusher's, or the send thread's when the socket was found full (or
    // there is no flusher).
    const bool left = link_fd_ != ACE_INVALID_HANDLE &&
                      (work_i() || intake_count_.load(std::memory_order_relaxed) != 0);
    if (left && flush_hook_.load(std::memory_order_acquire) != nullptr &&
        !full_.load(std::memory_order_seq_cst))
      reschedule = true;
    else if (taker_sleeps_.load(std::memory_order_relaxed) && left)
      this->not_empty_cond_.signal();
  }
  if (close_fd != ACE_INVALID_HANDLE) ACE_OS::closesocket(close_fd);
  if (reschedule) notify_writer();
}

void Zeph_Send_Queue::write_failed(unsigned long generation) {
  ACE_GUARD(ACE_Thread_Mutex, hold, this->lock_);
  failed_generation_ = generation;
  publish_idle_i();
}

bool Zeph_Send_Queue::put_back(ACE_Message_Block** blocks, int count) {
  Link none;
  none.generation = 0;  // never a live generation: nothing is kept as a rest
  return park(none, nullptr, blocks, count);
}

bool Zeph_Send_Queue::drained() {
  ACE_GUARD_RETURN(ACE_Thread_Mutex, hold, this->lock_, false);
  return this->is_empty_i() && held_fd_ == ACE_INVALID_HANDLE && rest_ == nullptr &&
         intake_count_.load(std::memory_order_relaxed) == 0 &&
         open_frames_.load(std::memory_order_relaxed) == 0;
}

// ------------------------------------------------------------ ACE's queue

size_t Zeph_Send_Queue::message_count() {
  ACE_GUARD_RETURN(ACE_Thread_Mutex, hold, this->lock_, 0);
  return this->cur_count_ + pack_extra_ + intake_count_.load(std::memory_order_relaxed) + rest_frames_ +
         open_frames_.load(std::memory_order_relaxed);
}

size_t Zeph_Send_Queue::message_bytes() {
  ACE_GUARD_RETURN(ACE_Thread_Mutex, hold, this->lock_, 0);
  return this->cur_bytes_ + intake_bytes_.load(std::memory_order_relaxed) +
         (rest_ != nullptr ? FrameBytes(rest_) : 0) + open_bytes_.load(std::memory_order_relaxed);
}

bool Zeph_Send_Queue::is_empty() {
  ACE_GUARD_RETURN(ACE_Thread_Mutex, hold, this->lock_, false);
  return this->is_empty_i() && rest_ == nullptr &&
         intake_count_.load(std::memory_order_relaxed) == 0 &&
         open_frames_.load(std::memory_order_relaxed) == 0;
}

int Zeph_Send_Queue::dequeue_head(ACE_Message_Block*& first_item, ACE_Time_Value* timeout) {
  {
    ACE_GUARD_RETURN(ACE_Thread_Mutex, hold, this->lock_, -1);
    seal_open_i();
    unpack_head_i();
  }
  const int rc = Base::dequeue_head(first_item, timeout);
  if (rc != -1) {
    ACE_GUARD_RETURN(ACE_Thread_Mutex, hold, this->lock_, rc);
    // A pack given out whole (no memory for its first frame's copy).
    if (first_item != nullptr && IsPack(first_item)) pack_extra_ -= PackFrames(first_item) - 1;
    queue_bytes_.store(this->cur_bytes_, std::memory_order_relaxed);
  }
  return rc;
}

int Zeph_Send_Queue::peek_dequeue_head(ACE_Message_Block*& first_item, ACE_Time_Value* timeout) {
  {
    ACE_GUARD_RETURN(ACE_Thread_Mutex, hold, this->lock_, -1);
    seal_open_i();
    unpack_head_i();
  }
  return Base::peek_dequeue_head(first_item, timeout);
}

int Zeph_Send_Queue::enqueue_head(ACE_Message_Block* new_item, ACE_Time_Value* timeout) {
  return put(new_item, true, timeout) == -1 ? -1 : static_cast<int>(message_count());
}

int Zeph_Send_Queue::enqueue_tail(ACE_Message_Block* new_item, ACE_Time_Value* timeout) {
  return put(new_item, false, timeout) == -1 ? -1 : static_cast<int>(message_count());
}

void Zeph_Send_Queue::high_water_mark(size_t hwm) {
  Base::high_water_mark(hwm);
  high_mark_.store(hwm, std::memory_order_relaxed);
}

int Zeph_Send_Queue::deactivate_i(int pulse) {
  // The intake closes in the same step as its frames move into the queue,
  // so no sender's frame lands in it afterwards.
  if (pulse == 0) {
    // The open pack follows the intake, and no sender packs a frame after
    // it: both close in one step under the pack lock.
    std::lock_guard<Zeph_Pack_Lock> hold(pack_lock_);
    move_i(intake_.exchange(kClosed, std::memory_order_acquire));
    seal_open_locked_i();
    pack_closed_ = true;
  }
  const int previous = Base::deactivate_i(pulse);
  publish_idle_i();
  return previous;
}

int Zeph_Send_Queue::activate_i() {
  ACE_Message_Block* closed = kClosed;
  intake_.compare_exchange_strong(closed, nullptr, std::memory_order_relaxed);
  {
    std::lock_guard<Zeph_Pack_Lock> hold(pack_lock_);
    pack_closed_ = false;
  }
  const int previous = Base::activate_i();
  publish_idle_i();
  return previous;
}

int Zeph_Send_Queue::flush_i() {
  seal_open_i();
  // Frames, not blocks: a pack is as many frames as it holds.
  int flushed = static_cast<int>(this->cur_count_ + pack_extra_ + rest_frames_);
  if (rest_ != nullptr) {
    rest_->release();
    rest_ = nullptr;
    rest_frames_ = 0;
  }
  Base::flush_i();
  pack_extra_ = 0;
  queue_bytes_.store(this->cur_bytes_, std::memory_order_relaxed);
  publish_idle_i();
  return flushed;
}
