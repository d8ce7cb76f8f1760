// Zeph_Processor_Queue: batch taking for a processor's workers on top of
// ACE's queue, under the queue's own lock and conditions.
#include "zeph_com_processor_queue.h"

#include <algorithm>
#include <cerrno>

namespace {
// Marks a block put at the head until it leaves the queue.
const ACE_Message_Block::Message_Flags HEAD_MARK = ACE_Message_Block::USER_FLAGS;
}  // namespace

Zeph_Processor_Queue::Zeph_Processor_Queue() : in_hand_(0), head_waiting_(0) {}

int Zeph_Processor_Queue::take_batch(ACE_Message_Block** batch, size_t max, size_t workers,
                                     ACE_Time_Value* timeout) {
  ACE_GUARD_RETURN(ACE_Thread_Mutex, hold, this->lock_, -1);
  if (this->state_ == ACE_Message_Queue_Base::DEACTIVATED) {
    errno = ESHUTDOWN;
    return -1;
  }
  if (this->wait_not_empty_cond(timeout) == -1) return -1;
  // As many workers awake (or being woken) as the queued frames keep busy,
  // and a share of the frames for each of them.
  const size_t per_wake = frames_per_wake_.load(std::memory_order_relaxed);
  const size_t needed = std::min(workers, std::max<size_t>(1, (this->cur_count_ + per_wake - 1) / per_wake));
  const size_t asleep = sleepers_ > wakes_pending_ ? sleepers_ - wakes_pending_ : 0;
  size_t awake = workers > asleep ? workers - asleep : 1;
  for (; awake < needed && sleepers_ > wakes_pending_; ++awake) {
    ++wakes_pending_;
    this->not_empty_cond_.signal();
  }
  const size_t share = std::max<size_t>(1, this->cur_count_ / awake);
  const size_t wanted = std::min(max, share);
  size_t taken = 0;
  while (taken < wanted && this->head_ != nullptr && this->dequeue_head_i(batch[taken]) != -1) ++taken;
  // Under the lock, as message_count reads it: the count never dips.
  in_hand_.fetch_add(taken, std::memory_order_relaxed);
  return static_cast<int>(taken);
}

ACE_Message_Block* Zeph_Processor_Queue::take_head_frame() {
  ACE_GUARD_RETURN(ACE_Thread_Mutex, hold, this->lock_, nullptr);
  if (this->head_ == nullptr || (this->head_->self_flags() & HEAD_MARK) == 0) return nullptr;
  ACE_Message_Block* block = nullptr;
  if (this->dequeue_head_i(block) == -1) return nullptr;
  in_hand_.fetch_add(1, std::memory_order_relaxed);
  return block;
}

size_t Zeph_Processor_Queue::message_count() {
  ACE_GUARD_RETURN(ACE_Thread_Mutex, hold, this->lock_, 0);
  return this->cur_count_ + in_hand_.load(std::memory_order_acquire);
}

void Zeph_Processor_Queue::note_cost(uint64_t nanoseconds, size_t frames) {
  if (frames == 0) return;
  const uint64_t per_frame = std::max<uint64_t>(1, nanoseconds / frames);
  const uint64_t fit = std::min<uint64_t>(BATCH, std::max<uint64_t>(1, WAKE_COST_NS / per_frame));
  // A power of two (1 .. BATCH), so that small changes of the cost leave it as it is.
  size_t per_wake = 1;
  while (per_wake * 2 <= fit) per_wake *= 2;
  // Written only when it changes: the workers share the line it is on.
  if (frames_per_wake_.load(std::memory_order_relaxed) != per_wake)
    frames_per_wake_.store(per_wake, std::memory_order_relaxed);
}

int Zeph_Processor_Queue::enqueue_chain(ACE_Message_Block* head, ACE_Time_Value* timeout) {
  if (head == nullptr) return 0;
  ACE_GUARD_RETURN(ACE_Thread_Mutex, hold, this->lock_, -1);
  if (this->state_ == ACE_Message_Queue_Base::DEACTIVATED) {
    errno = ESHUTDOWN;
    return -1;
  }
  if (this->wait_not_full_cond(timeout) == -1) return -1;
  // ACE's tail insert takes a chain linked through next() and signals once.
  return this->enqueue_tail_i(head);
}

int Zeph_Processor_Queue::wait_not_empty_cond(ACE_Time_Value* timeout) {
  while (this->is_empty_i()) {
    ++sleepers_;
    const int waited = this->not_empty_cond_.wait(timeout);
    --sleepers_;
    if (wakes_pending_ > 0) --wakes_pending_;
    if (waited == -1) {
      if (errno == ETIME) errno = EWOULDBLOCK;
      return -1;
    }
    if (this->state_ != ACE_Message_Queue_Base::ACTIVATED) {
      errno = ESHUTDOWN;
      return -1;
    }
  }
  return 0;
}

int Zeph_Processor_Queue::signal_dequeue_waiters() {
  // A worker that is awake takes every frame before it sleeps again, so a
  // frame is never left without a taker: only the extra workers are optional.
  const size_t per_wake = frames_per_wake_.load(std::memory_order_relaxed);
  while (sleepers_ > wakes_pending_ &&
         (wakes_pending_ == 0 || this->cur_count_ > wakes_pending_ * per_wake)) {
    ++wakes_pending_;
    if (this->not_empty_cond_.signal() != 0) return -1;
  }
  return 0;
}

int Zeph_Processor_Queue::enqueue_head_i(ACE_Message_Block* block) {
  const int result = ACE_Message_Queue<ACE_MT_SYNCH>::enqueue_head_i(block);
  if (result != -1 && block != nullptr && (block->self_flags() & HEAD_MARK) == 0) {
    block->set_self_flags(HEAD_MARK);
    head_waiting_.fetch_add(1, std::memory_order_release);
  }
  return result;
}

int Zeph_Processor_Queue::dequeue_head_i(ACE_Message_Block*& block) {
  const int result = ACE_Message_Queue<ACE_MT_SYNCH>::dequeue_head_i(block);
  if (result != -1 && block != nullptr && (block->self_flags() & HEAD_MARK) != 0) {
    block->clr_self_flags(HEAD_MARK);
    head_waiting_.fetch_sub(1, std::memory_order_release);
  }
  return result;
}

int Zeph_Processor_Queue::flush_i() {
  head_waiting_.store(0, std::memory_order_release);
  return ACE_Message_Queue<ACE_MT_SYNCH>::flush_i();
}
