#include "zeph_com_send_queue.h"

#include <cerrno>
#include <cstdint>

#include <ace/Guard_T.h>
#include <ace/OS_NS_sys_socket.h>

namespace {

// The intake's value while the queue is deactivated: never a block.
ACE_Message_Block* const kClosed = reinterpret_cast<ACE_Message_Block*>(static_cast<uintptr_t>(1));

// What ACE's queue counts for a frame (its capacity).
size_t FrameBytes(const ACE_Message_Block* frame) { return frame->total_size(); }

}  // namespace

Zeph_Send_Queue::Zeph_Send_Queue(size_t water_mark)
    : ACE_Message_Queue<ACE_MT_SYNCH>(water_mark, water_mark), high_mark_(water_mark) {}

Zeph_Send_Queue::~Zeph_Send_Queue() {
  {
    // ACE's destructor flushes only the queue itself: the intake and the
    // rest go into it first.
    ACE_GUARD(ACE_Thread_Mutex, hold, this->lock_);
    drain_i();
    unpark_i();
  }
  if (first_ != nullptr) first_->release();
  if (retired_fd_ != ACE_INVALID_HANDLE) ACE_OS::closesocket(retired_fd_);
}

// ------------------------------------------------------------------ intake

int Zeph_Send_Queue::put(ACE_Message_Block* frame, bool head, ACE_Time_Value* deadline,
                         const ACE_Time_Value* wait) {
  if (frame == nullptr) return -1;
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
        wake_taker();
        want_taker();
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
    const int rc = head ? this->enqueue_head_i(frame) : this->enqueue_tail_i(frame);
    queue_bytes_.store(this->cur_bytes_, std::memory_order_relaxed);
    publish_idle_i();
    if (rc == -1) return -1;
  }
  this->notify();
  want_taker();
  return 0;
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
    ++count;
    bytes += FrameBytes(oldest);
    if (head)
      this->enqueue_head_i(oldest);
    else
      this->enqueue_tail_i(oldest);
    oldest = next;
  }
  intake_count_.fetch_sub(count, std::memory_order_relaxed);
  intake_bytes_.fetch_sub(bytes, std::memory_order_relaxed);
  queue_bytes_.store(this->cur_bytes_, std::memory_order_relaxed);
}

void Zeph_Send_Queue::unpark_i() {
  if (rest_ == nullptr) return;
  rest_->rd_ptr(rest_->base());
  this->enqueue_head_i(rest_);
  rest_ = nullptr;
  queue_bytes_.store(this->cur_bytes_, std::memory_order_relaxed);
}

bool Zeph_Send_Queue::idle_i() {
  return this->state_ == ACE_Message_Queue_Base::ACTIVATED && link_fd_ != ACE_INVALID_HANDLE &&
         generation_ != failed_generation_ && held_fd_ == ACE_INVALID_HANDLE && first_ == nullptr &&
         rest_ == nullptr && intake_count_.load(std::memory_order_relaxed) == 0 &&
         this->is_empty_i();
}

// ------------------------------------------------------------ inline write

bool Zeph_Send_Queue::claim(Link& link) {
  if (!idle_hint_.load(std::memory_order_relaxed)) return false;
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
    others[i]->rd_ptr(others[i]->base());
    this->enqueue_head_i(others[i]);
  }
  if (rest != nullptr) {
    if (link.generation == generation_ && link_fd_ == link.fd) {
      rest_ = rest;
    } else {
      // That connection is gone: the frame goes again in full on the next.
      rest->rd_ptr(rest->base());
      this->enqueue_head_i(rest);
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
    if (linked && free && (first_ != nullptr || rest_ != nullptr || !this->is_empty_i())) break;
    // Woken by every enqueue under the lock, by link_up / link_down, by
    // deactivation and, while a connection is up, by a sender that finds it
    // asleep or an inline writer that lets go and leaves work. Frames put
    // while no connection is up wait in the intake without waking it.
    if (linked) {
      taker_sleeps_.store(true, std::memory_order_seq_cst);
      ACE_Message_Block* top = intake_.load(std::memory_order_seq_cst);
      if (free && top != nullptr && top != kClosed) {
        taker_sleeps_.store(false, std::memory_order_relaxed);
        continue;
      }
    }
    this->not_empty_cond_.wait(nullptr);
    taker_sleeps_.store(false, std::memory_order_relaxed);
  }
  link.fd = link_fd_;
  link.generation = generation_;
  link.first = first_;
  first_ = nullptr;
  held_fd_ = link_fd_;
  idle_hint_.store(false, std::memory_order_relaxed);

  int taken = 0;
  size_t bytes = 0;
  if (rest_ != nullptr && max > 0) {
    out[taken++] = rest_;
    bytes += rest_->length();
    rest_ = nullptr;
  }
  while (taken < max && bytes < max_bytes && !this->is_empty_i()) {
    if (this->dequeue_head_i(out[taken]) == -1) break;
    if (out[taken] != nullptr) {
      out[taken]->rd_ptr(out[taken]->base());
      bytes += out[taken]->length();
    }
    ++taken;
  }
  queue_bytes_.store(this->cur_bytes_, std::memory_order_relaxed);
  return taken;
}

void Zeph_Send_Queue::release(const Link& link) {
  ACE_HANDLE close_fd = ACE_INVALID_HANDLE;
  {
    ACE_GUARD(ACE_Thread_Mutex, hold, this->lock_);
    if (held_fd_ == link.fd) held_fd_ = ACE_INVALID_HANDLE;
    if (retired_fd_ == link.fd) {
      close_fd = retired_fd_;
      retired_fd_ = ACE_INVALID_HANDLE;
    }
    publish_idle_i();
    // An inline writer lets go while the send thread waits for the link.
    if (taker_sleeps_.load(std::memory_order_relaxed) &&
        (rest_ != nullptr || first_ != nullptr || !this->is_empty_i() ||
         intake_count_.load(std::memory_order_relaxed) != 0))
      this->not_empty_cond_.signal();
  }
  if (close_fd != ACE_INVALID_HANDLE) ACE_OS::closesocket(close_fd);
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
         intake_count_.load(std::memory_order_relaxed) == 0;
}

// ------------------------------------------------------------ ACE's queue

size_t Zeph_Send_Queue::message_count() {
  ACE_GUARD_RETURN(ACE_Thread_Mutex, hold, this->lock_, 0);
  return this->cur_count_ + intake_count_.load(std::memory_order_relaxed) + (rest_ != nullptr ? 1 : 0);
}

size_t Zeph_Send_Queue::message_bytes() {
  ACE_GUARD_RETURN(ACE_Thread_Mutex, hold, this->lock_, 0);
  return this->cur_bytes_ + intake_bytes_.load(std::memory_order_relaxed) +
         (rest_ != nullptr ? FrameBytes(rest_) : 0);
}

bool Zeph_Send_Queue::is_empty() {
  ACE_GUARD_RETURN(ACE_Thread_Mutex, hold, this->lock_, false);
  return this->is_empty_i() && rest_ == nullptr &&
         intake_count_.load(std::memory_order_relaxed) == 0;
}

int Zeph_Send_Queue::dequeue_head(ACE_Message_Block*& first_item, ACE_Time_Value* timeout) {
  {
    ACE_GUARD_RETURN(ACE_Thread_Mutex, hold, this->lock_, -1);
    drain_i();
  }
  const int rc = Base::dequeue_head(first_item, timeout);
  if (rc != -1) {
    ACE_GUARD_RETURN(ACE_Thread_Mutex, hold, this->lock_, rc);
    queue_bytes_.store(this->cur_bytes_, std::memory_order_relaxed);
  }
  return rc;
}

int Zeph_Send_Queue::peek_dequeue_head(ACE_Message_Block*& first_item, ACE_Time_Value* timeout) {
  {
    ACE_GUARD_RETURN(ACE_Thread_Mutex, hold, this->lock_, -1);
    drain_i();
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
  if (pulse == 0) move_i(intake_.exchange(kClosed, std::memory_order_acquire));
  const int previous = Base::deactivate_i(pulse);
  publish_idle_i();
  return previous;
}

int Zeph_Send_Queue::activate_i() {
  ACE_Message_Block* closed = kClosed;
  intake_.compare_exchange_strong(closed, nullptr, std::memory_order_relaxed);
  const int previous = Base::activate_i();
  publish_idle_i();
  return previous;
}

int Zeph_Send_Queue::flush_i() {
  drain_i();
  int flushed = 0;
  if (rest_ != nullptr) {
    rest_->release();
    rest_ = nullptr;
    ++flushed;
  }
  flushed += Base::flush_i();
  queue_bytes_.store(this->cur_bytes_, std::memory_order_relaxed);
  publish_idle_i();
  return flushed;
}
