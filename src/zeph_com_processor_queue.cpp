// Zeph_Processor_Queue: chain taking for a processor's workers on top of
// ACE's queue, under the queue's own lock and conditions.
#include "zeph_com_processor_queue.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>

#include "zeph_com_cpu_relax.h"

namespace {
// Marks a block put at the head until it leaves the queue.
const ACE_Message_Block::Message_Flags HEAD_MARK = ACE_Message_Block::USER_FLAGS;

// Signals cond n times; done after the lock is released, so that a woken
// worker does not at once wait for the lock its waker still holds.
void Signal(ACE_Condition<ACE_Thread_Mutex>& cond, size_t n) {
  for (; n > 0; --n) cond.signal();
}
}  // namespace

Zeph_Processor_Queue::Zeph_Processor_Queue() : in_hand_(0), head_waiting_(0) {}

Zeph_Processor_Queue::Chain Zeph_Processor_Queue::count_chain(ACE_Message_Block* head) {
  // Each block's prev() names the block HINT_AHEAD places later (null near
  // the end), so that a worker can ask for a frame's memory well before it
  // reaches it instead of following next() one miss at a time.
  ACE_Message_Block* window[HINT_AHEAD] = {};
  Chain chain{head, head, 0, 0, 0};
  for (ACE_Message_Block* b = head; b != nullptr; b = b->next()) {
    ACE_Message_Block*& behind = window[chain.count % HINT_AHEAD];
    if (behind != nullptr) behind->prev(b);
    behind = b;
    b->prev(nullptr);
    chain.last = b;
    ++chain.count;
    b->total_size_and_length(chain.bytes, chain.length);
  }
  return chain;
}

void Zeph_Processor_Queue::relink_i() {
  ACE_Message_Block* before = nullptr;
  for (ACE_Message_Block* b = this->head_; b != nullptr; b = b->next()) {
    b->prev(before);
    before = b;
  }
}

Zeph_Processor_Queue::~Zeph_Processor_Queue() {
  // A thread that queued its frames under the lock may still be signalling
  // the condition out of it: the condition lives until it is done.
  { ACE_Guard<ACE_Thread_Mutex> hold(this->lock_); }
  while (signalling_.load(std::memory_order_acquire) != 0) std::this_thread::yield();
}

void Zeph_Processor_Queue::link_tail_i(const Chain& chain) {
  // prev() holds the hints of count_chain, not the block before (see relink_i).
  if (this->tail_ == nullptr)
    this->head_ = chain.first;
  else
    this->tail_->next(chain.first);
  this->tail_ = chain.last;
  this->cur_count_ += chain.count;
  this->cur_bytes_ += chain.bytes;
  this->cur_length_ += chain.length;
  if (chain_n_ < CHAINS) {
    chains_[(chain_first_ + chain_n_) % CHAINS] = chain;
    ++chain_n_;
  } else {
    // Too many chains apart: this one joins the last (it follows it in the list).
    Chain& back = chains_[(chain_first_ + chain_n_ - 1) % CHAINS];
    back.last = chain.last;
    back.count += chain.count;
    back.bytes += chain.bytes;
    back.length += chain.length;
  }
  publish_queued_i();
}

int Zeph_Processor_Queue::enqueue_tail_i(ACE_Message_Block* block) {
  if (block == nullptr) return -1;
  link_tail_i(count_chain(block));
  if (this->signal_dequeue_waiters() == -1) return -1;
  return static_cast<int>(this->cur_count_);
}

int Zeph_Processor_Queue::enqueue_chain(ACE_Message_Block* head) {
  if (head == nullptr) return 0;
  // Counted before the lock, while the blocks are still in this thread's cache.
  const Chain chain = count_chain(head);
  size_t wake = 0;
  int count = 0;
  {
    ACE_GUARD_RETURN(ACE_Thread_Mutex, hold, this->lock_, -1);
    if (this->state_ == ACE_Message_Queue_Base::DEACTIVATED) {
      errno = ESHUTDOWN;
      return -1;
    }
    link_tail_i(chain);
    // At most one worker per chain from here; a worker that takes and sees
    // more than it can serve wakes the next one.
    wake = wake_count_i(1);
    wakes_pending_ += wake;
    if (wake != 0) signalling_.fetch_add(1, std::memory_order_relaxed);
    count = static_cast<int>(this->cur_count_);
  }
  if (wake != 0) {
    Signal(this->not_empty_cond_, wake);
    signalling_.fetch_sub(1, std::memory_order_release);
  }
  return count;
}

size_t Zeph_Processor_Queue::wake_count_i(size_t most) {
  const size_t asleep = sleepers_ > wakes_pending_ ? sleepers_ - wakes_pending_ : 0;
  if (asleep == 0 || this->cur_count_ == 0) return 0;
  const size_t per_wake = frames_per_wake_.load(std::memory_order_relaxed);
  const size_t spinning = static_cast<size_t>(spinners_.load(std::memory_order_acquire));
  // Workers that will take the queued frames without a new wake-up: those
  // signalled and the one polling. Busy workers do not count: one may be
  // held in a process_message for long, and nothing would wake another.
  const size_t takers = wakes_pending_ + spinning;
  size_t n = 0;
  while (n < asleep && n < most && (takers + n == 0 || this->cur_count_ > (takers + n) * per_wake)) ++n;
  return n;
}

int Zeph_Processor_Queue::signal_dequeue_waiters() {
  // A worker that is awake takes every frame before it sleeps again, so a
  // frame is never left without a taker: only the extra workers are optional.
  size_t wake = wake_count_i(workers_);
  for (; wake > 0; --wake) {
    ++wakes_pending_;
    if (this->not_empty_cond_.signal() != 0) return -1;
  }
  return 0;
}

bool Zeph_Processor_Queue::spin_for_frame() {
  const auto until = std::chrono::steady_clock::now() +
                     std::chrono::nanoseconds(spin_ns_.load(std::memory_order_relaxed));
  do {
    for (int i = 0; i < 16; ++i) {
      if (queued_.load(std::memory_order_acquire) != 0 || !active_.load(std::memory_order_acquire))
        return true;
      ZephCpuRelax();
    }
  } while (std::chrono::steady_clock::now() < until);
  return false;
}

ACE_Message_Block* Zeph_Processor_Queue::cut_front_i(size_t n, ACE_Message_Block*& last) {
  Chain& front = chains_[chain_first_];
  ACE_Message_Block* first = front.first;
  size_t bytes = 0, length = 0;
  ACE_Message_Block* b = first;
  for (size_t k = 1;; ++k) {
    b->total_size_and_length(bytes, length);
    if (k == n) break;
    b = b->next();
  }
  last = b;
  front.first = b->next();
  front.count -= n;
  front.bytes -= bytes;
  front.length -= length;
  this->cur_count_ -= n;
  this->cur_bytes_ -= bytes;
  this->cur_length_ -= length;
  return first;
}

int Zeph_Processor_Queue::take_chain(ACE_Message_Block*& first, bool just_worked,
                                     ACE_Time_Value* timeout) {
  size_t wake = 0;
  size_t taken = 0;
  ACE_Message_Block* last_taken = nullptr;
  {
    ACE_GUARD_RETURN(ACE_Thread_Mutex, hold, this->lock_, -1);
    if (this->state_ == ACE_Message_Queue_Base::DEACTIVATED) {
      errno = ESHUTDOWN;
      return -1;
    }
    // A worker that has just processed frames polls for the next ones
    // before it sleeps (one worker at a time): a frame that comes meanwhile
    // finds it awake, and its producer wakes nobody.
    if (just_worked && spin_ns_.load(std::memory_order_relaxed) != 0 && this->is_empty_i()) {
      int none = 0;
      if (spinners_.compare_exchange_strong(none, 1, std::memory_order_acq_rel)) {
        hold.release();
        spin_for_frame();
        spinners_.store(0, std::memory_order_release);
        hold.acquire();
        if (this->state_ == ACE_Message_Queue_Base::DEACTIVATED) {
          errno = ESHUTDOWN;
          return -1;
        }
      }
    }
    if (this->wait_not_empty_cond(timeout) == -1) return -1;

    const size_t per_wake = frames_per_wake_.load(std::memory_order_relaxed);
    const bool whole_chains = per_wake >= BATCH;
    size_t wanted = BATCH;
    if (!whole_chains) {
      // As many workers awake (or being woken) as the queued frames keep
      // busy, and a share of the frames for each of them.
      const size_t needed =
          std::min(workers_, std::max<size_t>(1, (this->cur_count_ + per_wake - 1) / per_wake));
      const size_t asleep = sleepers_ > wakes_pending_ ? sleepers_ - wakes_pending_ : 0;
      size_t awake = workers_ > asleep ? workers_ - asleep : 1;
      for (; awake < needed && sleepers_ > wakes_pending_ + wake; ++awake) ++wake;
      wanted = std::min(BATCH, std::max<size_t>(1, this->cur_count_ / awake));
    } else {
      // Whole chains, no more than a share of the queue among the workers
      // that will take (one chain at least).
      const size_t idle = sleepers_ > wakes_pending_ ? sleepers_ - wakes_pending_ : 0;
      const size_t awake = workers_ > idle ? workers_ - idle : 1;
      wanted = std::min(WHOLE_CHAIN, std::max<size_t>(1, this->cur_count_ / awake));
    }

    ACE_Message_Block* last = nullptr;
    first = nullptr;
    // Frames put at the head first, one by one (they are few).
    while (taken < wanted && heads_ > 0) {
      ACE_Message_Block* block = nullptr;
      if (this->dequeue_head_i(block) == -1) break;
      if (last != nullptr) last->next(block); else first = block;
      last = block;
      ++taken;
    }
    // Then chains: whole ones without touching their frames, or the first
    // frames of one by walking them.
    while (taken < wanted && chain_n_ > 0) {
      Chain& front = chains_[chain_first_];
      ACE_Message_Block* from = nullptr;
      ACE_Message_Block* to = nullptr;
      size_t n = 0;
      if (front.count <= wanted - taken || (whole_chains && taken == 0 && front.count <= WHOLE_CHAIN)) {
        from = front.first;
        to = front.last;
        n = front.count;
        this->cur_count_ -= front.count;
        this->cur_bytes_ -= front.bytes;
        this->cur_length_ -= front.length;
        chain_first_ = (chain_first_ + 1) % CHAINS;
        --chain_n_;
      } else {
        n = wanted - taken;
        from = cut_front_i(n, to);
      }
      // The rest of the queue begins with the next chain (or the rest of
      // this one), known without reading the last block taken.
      ACE_Message_Block* rest = chain_n_ > 0 ? chains_[chain_first_].first : nullptr;
      if (last != nullptr) {
        last->next(from);
      } else {
        first = from;
      }
      last = to;
      taken += n;
      this->head_ = rest;
      if (rest == nullptr) this->tail_ = nullptr;
    }
    last_taken = last;
    publish_queued_i();
    // Under the lock, as message_count reads it: the count never dips.
    in_hand_.fetch_add(taken, std::memory_order_relaxed);
    if (whole_chains) wake = wake_count_i(1);
    wakes_pending_ += wake;
    if (wake != 0) signalling_.fetch_add(1, std::memory_order_relaxed);
    if (this->cur_bytes_ <= this->low_water_mark_) this->signal_enqueue_waiters();
  }
  if (wake != 0) {
    Signal(this->not_empty_cond_, wake);
    signalling_.fetch_sub(1, std::memory_order_release);
  }
  // The frames taken are this worker's alone now: the last one's link into
  // the queue is cut here, out of the lock.
  if (last_taken != nullptr) last_taken->next(nullptr);
  return static_cast<int>(taken);
}

ACE_Message_Block* Zeph_Processor_Queue::take_head_frame() {
  ACE_GUARD_RETURN(ACE_Thread_Mutex, hold, this->lock_, nullptr);
  if (heads_ == 0) return nullptr;
  ACE_Message_Block* block = nullptr;
  if (this->dequeue_head_i(block) == -1) return nullptr;
  in_hand_.fetch_add(1, std::memory_order_relaxed);
  return block;
}

size_t Zeph_Processor_Queue::sleeping() {
  ACE_GUARD_RETURN(ACE_Thread_Mutex, hold, this->lock_, 0);
  return sleepers_;
}

size_t Zeph_Processor_Queue::message_count() {
  ACE_GUARD_RETURN(ACE_Thread_Mutex, hold, this->lock_, 0);
  return this->cur_count_ + in_hand_.load(std::memory_order_acquire);
}

void Zeph_Processor_Queue::note_cost(uint64_t nanoseconds, size_t frames) {
  if (frames == 0) return;
  const uint64_t per_frame = std::max<uint64_t>(1, nanoseconds / frames);
  const uint64_t fit = std::min<uint64_t>(WHOLE_CHAIN, std::max<uint64_t>(1, WAKE_COST_NS / per_frame));
  // A power of two (1 .. WHOLE_CHAIN), so that small changes of the cost leave it as it is.
  size_t per_wake = 1;
  while (per_wake * 2 <= fit) per_wake *= 2;
  // Written only when it changes: the workers share the line it is on.
  if (frames_per_wake_.load(std::memory_order_relaxed) != per_wake)
    frames_per_wake_.store(per_wake, std::memory_order_relaxed);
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

int Zeph_Processor_Queue::enqueue_head_i(ACE_Message_Block* block) {
  if (block == nullptr) return -1;
  size_t marked = 0;
  for (ACE_Message_Block* b = block; b != nullptr; b = b->next()) {
    if ((b->self_flags() & HEAD_MARK) == 0) {
      b->set_self_flags(HEAD_MARK);
      ++marked;
    }
    ++heads_;
  }
  const int result = ACE_Message_Queue<ACE_MT_SYNCH>::enqueue_head_i(block);
  if (marked != 0) head_waiting_.fetch_add(marked, std::memory_order_release);
  publish_queued_i();
  return result;
}

int Zeph_Processor_Queue::dequeue_head_i(ACE_Message_Block*& block) {
  const size_t bytes = this->cur_bytes_, length = this->cur_length_;
  const int result = ACE_Message_Queue<ACE_MT_SYNCH>::dequeue_head_i(block);
  if (result == -1 || block == nullptr) return result;
  if (heads_ > 0) {
    --heads_;
    if ((block->self_flags() & HEAD_MARK) != 0) {
      block->clr_self_flags(HEAD_MARK);
      head_waiting_.fetch_sub(1, std::memory_order_release);
    }
  } else if (chain_n_ > 0) {
    Chain& front = chains_[chain_first_];
    if (--front.count == 0) {
      chain_first_ = (chain_first_ + 1) % CHAINS;
      --chain_n_;
    } else {
      front.first = this->head_;
      front.bytes -= bytes - this->cur_bytes_;
      front.length -= length - this->cur_length_;
    }
  }
  publish_queued_i();
  return result;
}

void Zeph_Processor_Queue::recount_i() {
  // The frames marked at the front are the head frames; the rest is one chain.
  heads_ = 0;
  size_t marked = 0;
  ACE_Message_Block* b = this->head_;
  for (; b != nullptr && (b->self_flags() & HEAD_MARK) != 0; b = b->next()) ++heads_;
  chain_first_ = 0;
  chain_n_ = 0;
  if (b != nullptr) {
    Chain chain{b, b, 0, 0, 0};
    for (; b != nullptr; b = b->next()) {
      if ((b->self_flags() & HEAD_MARK) != 0) {
        b->clr_self_flags(HEAD_MARK);
        ++marked;
      }
      chain.last = b;
      ++chain.count;
      b->total_size_and_length(chain.bytes, chain.length);
    }
    chains_[0] = chain;
    chain_n_ = 1;
  }
  if (marked != 0) head_waiting_.fetch_sub(marked, std::memory_order_release);
  publish_queued_i();
}

int Zeph_Processor_Queue::enqueue_i(ACE_Message_Block* block) {
  relink_i();
  const int result = ACE_Message_Queue<ACE_MT_SYNCH>::enqueue_i(block);
  recount_i();
  return result;
}

int Zeph_Processor_Queue::enqueue_deadline_i(ACE_Message_Block* block) {
  relink_i();
  const int result = ACE_Message_Queue<ACE_MT_SYNCH>::enqueue_deadline_i(block);
  recount_i();
  return result;
}

int Zeph_Processor_Queue::dequeue_tail_i(ACE_Message_Block*& block) {
  relink_i();
  const int result = ACE_Message_Queue<ACE_MT_SYNCH>::dequeue_tail_i(block);
  if (result != -1 && block != nullptr && (block->self_flags() & HEAD_MARK) != 0) {
    block->clr_self_flags(HEAD_MARK);
    head_waiting_.fetch_sub(1, std::memory_order_release);
  }
  recount_i();
  return result;
}

int Zeph_Processor_Queue::dequeue_prio_i(ACE_Message_Block*& block) {
  relink_i();
  const int result = ACE_Message_Queue<ACE_MT_SYNCH>::dequeue_prio_i(block);
  if (result != -1 && block != nullptr && (block->self_flags() & HEAD_MARK) != 0) {
    block->clr_self_flags(HEAD_MARK);
    head_waiting_.fetch_sub(1, std::memory_order_release);
  }
  recount_i();
  return result;
}

int Zeph_Processor_Queue::dequeue_deadline_i(ACE_Message_Block*& block) {
  relink_i();
  const int result = ACE_Message_Queue<ACE_MT_SYNCH>::dequeue_deadline_i(block);
  if (result != -1 && block != nullptr && (block->self_flags() & HEAD_MARK) != 0) {
    block->clr_self_flags(HEAD_MARK);
    head_waiting_.fetch_sub(1, std::memory_order_release);
  }
  recount_i();
  return result;
}

int Zeph_Processor_Queue::flush_i() {
  head_waiting_.store(0, std::memory_order_release);
  heads_ = 0;
  chain_first_ = 0;
  chain_n_ = 0;
  const int result = ACE_Message_Queue<ACE_MT_SYNCH>::flush_i();
  publish_queued_i();
  return result;
}

int Zeph_Processor_Queue::deactivate_i(int pulse) {
  const int result = ACE_Message_Queue<ACE_MT_SYNCH>::deactivate_i(pulse);
  active_.store(false, std::memory_order_release);
  return result;
}

int Zeph_Processor_Queue::activate_i() {
  const int result = ACE_Message_Queue<ACE_MT_SYNCH>::activate_i();
  active_.store(true, std::memory_order_release);
  return result;
}
