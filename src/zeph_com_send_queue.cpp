#include "zeph_com_send_queue.h"

#include <cerrno>

#include <ace/Guard_T.h>
#include <ace/OS_NS_sys_socket.h>

Zeph_Send_Queue::Zeph_Send_Queue(size_t water_mark)
    : ACE_Message_Queue<ACE_MT_SYNCH>(water_mark, water_mark) {}

Zeph_Send_Queue::~Zeph_Send_Queue() {
  if (first_ != nullptr) first_->release();
  if (retired_fd_ != ACE_INVALID_HANDLE) ACE_OS::closesocket(retired_fd_);
}

unsigned long Zeph_Send_Queue::link_up(ACE_HANDLE fd, ACE_Message_Block* first) {
  ACE_GUARD_RETURN(ACE_Thread_Mutex, hold, this->lock_, 0);
  if (first_ != nullptr) first_->release();
  first_ = first;
  link_fd_ = fd;
  ++generation_;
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
    }
    if (held_fd_ == fd) {
      retired_fd_ = fd;
      close_now = false;
    }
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

int Zeph_Send_Queue::take(ACE_Message_Block** out, int max, size_t max_bytes, Link& link) {
  ACE_GUARD_RETURN(ACE_Thread_Mutex, hold, this->lock_, -1);
  for (;;) {
    if (this->state_ == ACE_Message_Queue_Base::DEACTIVATED) {
      errno = ESHUTDOWN;
      return -1;
    }
    const bool up = link_fd_ != ACE_INVALID_HANDLE && generation_ != failed_generation_;
    if (up && (first_ != nullptr || !this->is_empty_i())) break;
    // Woken by every enqueue, by link_up / link_down and by deactivation.
    this->not_empty_cond_.wait(nullptr);
  }
  link.fd = link_fd_;
  link.generation = generation_;
  link.first = first_;
  first_ = nullptr;
  held_fd_ = link_fd_;

  int taken = 0;
  size_t bytes = 0;
  while (taken < max && bytes < max_bytes && !this->is_empty_i()) {
    if (this->dequeue_head_i(out[taken]) == -1) break;
    if (out[taken] != nullptr) bytes += static_cast<size_t>(out[taken]->wr_ptr() - out[taken]->base());
    ++taken;
  }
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
  }
  if (close_fd != ACE_INVALID_HANDLE) ACE_OS::closesocket(close_fd);
}

void Zeph_Send_Queue::write_failed(unsigned long generation) {
  ACE_GUARD(ACE_Thread_Mutex, hold, this->lock_);
  failed_generation_ = generation;
}

bool Zeph_Send_Queue::put_back(ACE_Message_Block** blocks, int count) {
  ACE_GUARD_RETURN(ACE_Thread_Mutex, hold, this->lock_, false);
  if (this->state_ == ACE_Message_Queue_Base::DEACTIVATED) return false;
  for (int i = count - 1; i >= 0; --i) this->enqueue_head_i(blocks[i]);
  return true;
}

bool Zeph_Send_Queue::drained() {
  ACE_GUARD_RETURN(ACE_Thread_Mutex, hold, this->lock_, false);
  return this->is_empty_i() && held_fd_ == ACE_INVALID_HANDLE;
}
