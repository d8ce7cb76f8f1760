#include "zeph_com_mgr_send_path.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include <ace/Guard_T.h>

#include "ostime/zeph_os_time.h"
#include "zeph_com_counters.h"
#include "zeph_com_cpu_relax.h"
#include "zeph_com_event_loop.h"
#include "zeph_com_drop_log.h"
#include "zeph_com_log.h"
#include "zeph_com_mgr_send_block.h"
#include "zeph_com_send_queue.h"
#include "zeph_com_setting.h"
#include "zeph_com_throttle.h"

namespace zeph_send {

namespace {

// A wait queue that knows which connection its request went out on.
class Answer_Queue : public Wait_Queue {
 public:
  explicit Answer_Queue(unsigned long long from)
      : Wait_Queue(WAIT_QUEUE_WATER_MARK, WAIT_QUEUE_WATER_MARK, nullptr), from_(from) {}
  const unsigned long long from_;
};

}  // namespace

Wait_Queue* WaitTable::add(int id, bool& taken, unsigned long long from) {
  taken = false;
  Wait_Queue* queue = new (std::nothrow) Answer_Queue(from);
  if (queue == nullptr) {
    errno = ENOMEM;
    return nullptr;
  }
  {
    ACE_Write_Guard<ACE_RW_Thread_Mutex> guard(lock_);
    // Ids are unique until the counter wraps; a waiter that is still there
    // after two billion requests keeps its entry.
    if (map_.emplace(id, queue).second) return queue;
  }
  taken = true;
  delete queue;
  return nullptr;
}

void WaitTable::remove(int id, Wait_Queue* queue) {
  // An answer that is waiting for room in this queue (a second answer behind
  // an unread large one) holds the read lock; deactivating wakes it with a
  // failure, so the write lock below is not held up until its deadline.
  queue->deactivate();
  {
    ACE_Write_Guard<ACE_RW_Thread_Mutex> guard(lock_);
    auto it = map_.find(id);
    if (it != map_.end() && it->second == queue) map_.erase(it);
  }
  delete queue;  // releases an answer that came after the waiter gave up
}

Wait_Queue* WaitTable::find(int id) {
  ACE_Read_Guard<ACE_RW_Thread_Mutex> guard(lock_);
  auto it = map_.find(id);
  return it == map_.end() ? nullptr : it->second;
}

int WaitTable::deliver(int id, ACE_Message_Block* answer, const ACE_Time_Value& deadline,
                       unsigned long long from) {
  ACE_Read_Guard<ACE_RW_Thread_Mutex> guard(lock_);
  auto it = map_.find(id);
  if (it == map_.end()) return -1;
  // Message ids are sequential, so any peer could guess another
  // connection's: an answer counts only on the connection its request took.
  const Answer_Queue* waiter = dynamic_cast<const Answer_Queue*>(it->second);
  if (waiter != nullptr && waiter->from_ != ANY_CONNECTION && from != ANY_CONNECTION &&
      waiter->from_ != from)
    return -3;
  ACE_Time_Value until = deadline;
  return it->second->enqueue(answer, &until) == -1 ? -2 : 0;
}

ACE_Message_Block* BuildFrameBlock(const Msg_Header& wire, const void* body, int length,
                                   QueueResult& why) {
  const size_t total = static_cast<size_t>(static_cast<unsigned int>(length)) + MSG_HEADER_LENGTH;
  ACE_Message_Block* block = NewFrameBlock(total);
  if (block == nullptr || block->data_block() == nullptr || block->base() == nullptr ||
      block->space() < total) {
    if (block != nullptr) block->release();
    errno = ENOMEM;
    why = NO_MEMORY;
    return nullptr;
  }
  if (block->copy(reinterpret_cast<const char*>(&wire), MSG_HEADER_LENGTH) == -1) {
    block->release();
    why = HEAD_COPY_FAIL;
    return nullptr;
  }
  if (length > 0 && (body == nullptr ||
                     block->copy(static_cast<const char*>(body), static_cast<size_t>(length)) == -1)) {
    block->release();
    why = BODY_COPY_FAIL;
    return nullptr;
  }
  why = QUEUED;
  return block;
}

QueueResult QueueFrame(const Destination& to, const Msg_Header& wire, const void* body, int length,
                       int priority, int cmdCode, WaitTable* waits, int waitId,
                       const ACE_Time_Value* until) {
  // The event loop never waits for room (a re-broadcast of a peer's notice,
  // a frame sent from a hook it runs): a frame that finds none is refused
  // at once.
  ACE_Time_Value now;
  if (until == nullptr && ZephComOnEventLoop()) {
    now = ZephOs::Now();
    until = &now;
  }
  // A small frame for the tail with no deadline of its own is copied into
  // the connection's pack (Orvo_Svc_Handler::put_packed): no block of its
  // own. Everything else, and a small frame the pack does not take, is built
  // into a block first, as the failures below are told in that order.
  const bool packable = priority != MSG_PRIORITY_HIGH && until == nullptr && length >= 0 &&
                        static_cast<size_t>(length) + MSG_HEADER_LENGTH <= Zeph_Send_Queue::kPackFrameMax &&
                        (length == 0 || body != nullptr);
  QueueResult why = QUEUED;
  ACE_Message_Block* block = nullptr;
  if (!packable) {
    block = BuildFrameBlock(wire, body, length, why);
    if (block == nullptr) return why;
  }

  size_t count = 0;
  if (!ZephComThrottlePass(to.handler->send_counter(), to.handler->queue_full(),
                           to.handler->msg_queue(), count, to.handler->acked_awaiting_frames())) {
    ZephComDropQueueFull(to.handler, to.procId, to.trapRId, cmdCode, count);
    if (block != nullptr) block->release();
    return QUEUE_FULL;
  }

  // The waiter is known before the frame can leave, so an answer that comes
  // back at once finds it.
  Wait_Queue* wait = nullptr;
  if (waits != nullptr) {
    bool taken = false;
    wait = waits->add(waitId, taken, to.handler->serial());
    if (wait == nullptr) {
      if (block != nullptr) block->release();
      return taken ? WAIT_ID_TAKEN : NO_MEMORY;
    }
  }

  if (packable) {
    const int packed = to.handler->put_packed(wire, body, length);
    if (packed == 0) return QUEUED;
    if (packed == -1) {  // the queue is closed
      ZephComCount(to.handler->counters().drop_deadline);
      if (wait != nullptr) waits->remove(waitId, wait);
      return ENQUEUE_FAIL;
    }
    block = BuildFrameBlock(wire, body, length, why);
    if (block == nullptr) {
      if (wait != nullptr) waits->remove(waitId, wait);
      return why;
    }
  }

  static const ACE_Time_Value enqueue_wait = ZephOs::Scaled(ENQUEUE_DEADLINE_SECONDS);
  // An absolute deadline when the caller gave one; otherwise the queue
  // counts the wait from when it has to wait (no clock read while there is room).
  ACE_Time_Value deadline = until != nullptr ? *until : ACE_Time_Value::zero;
  if (to.handler->put_frame(block, priority == MSG_PRIORITY_HIGH,
                            until != nullptr ? &deadline : nullptr, &enqueue_wait) == -1) {
    ZephComCount(to.handler->counters().drop_deadline);
    if (wait != nullptr) waits->remove(waitId, wait);
    block->release();
    return ENQUEUE_FAIL;
  }
  return QUEUED;
}

long SyncSpinMicros() {
  static const long micros = [] {
    std::vector<std::string> complaints;
    const long v = ZephComSettingParse(SYNC_SPIN_SETTING, std::getenv(SYNC_SPIN_SETTING),
                                       SYNC_SPIN_DEFAULT_US, SYNC_SPIN_MAX_US, complaints);
    for (const std::string& line : complaints) ZephComRunLog(line.c_str(), 0, 1);
    return v;
  }();
  return micros;
}

namespace {

// Waiters polling their queue now, and how many may: spinning pays only
// while the threads that produce the answer still have cores to run on, so at
// most a quarter of the cores spin (at least one); the other waiters sleep at once.
std::atomic<int> g_spinning{0};
int MaxSpinning() {
  static const int most = std::max(1, static_cast<int>(std::thread::hardware_concurrency() / 4));
  return most;
}

// Polls queue for an answer for at most micros (never past deadline), so that
// an answer that comes back quickly finds its waiter awake: putting it in then
// wakes nobody, and the waiter does not pay for a wake-up from sleep. The
// queue's lock is taken once per poll, with a pause between polls.
void SpinForAnswer(Wait_Queue* queue, const ACE_Time_Value& deadline, long micros) {
  if (micros <= 0 || !queue->is_empty()) return;
  const ACE_Time_Value left = deadline - ZephOs::Now();
  if (left <= ACE_Time_Value::zero) return;
  if (g_spinning.fetch_add(1, std::memory_order_relaxed) >= MaxSpinning()) {
    g_spinning.fetch_sub(1, std::memory_order_relaxed);
    return;
  }
  const long long budget_ns = std::min<long long>(static_cast<long long>(micros) * 1000,
                                                  static_cast<long long>(left.sec()) * 1000000000LL +
                                                      static_cast<long long>(left.usec()) * 1000);
  const auto until = std::chrono::steady_clock::now() + std::chrono::nanoseconds(budget_ns);
  do {
    for (int i = 0; i < 32; ++i) ZephCpuRelax();
  } while (queue->is_empty() && std::chrono::steady_clock::now() < until);
  g_spinning.fetch_sub(1, std::memory_order_relaxed);
}

}  // namespace

AnswerResult TakeAnswer(Wait_Queue* queue, const ACE_Time_Value& deadline, Msg_Frame*& reply) {
  SpinForAnswer(queue, deadline, SyncSpinMicros());
  ACE_Message_Block* answer = nullptr;
  ACE_Time_Value until = deadline;
  if (queue->dequeue_head(answer, &until) == -1 || answer == nullptr) return ANSWER_NONE;

  // The answer block holds a whole received frame: host-order header, then
  // its body. A block shorter than its header claims gives a frame whose
  // nBodyLen_ says what it really holds.
  const size_t have = answer->length();
  size_t bodyLen = 0;
  if (have >= static_cast<size_t>(MSG_HEADER_LENGTH)) {
    int claimed = 0;  // nBodyLen_, the first field
    std::memcpy(&claimed, answer->rd_ptr(), sizeof claimed);
    const size_t room = have - MSG_HEADER_LENGTH;
    bodyLen = claimed >= 0 && static_cast<size_t>(claimed) <= room ? static_cast<size_t>(claimed)
                                                                     : room;
  }
  const size_t total = bodyLen + MSG_HEADER_LENGTH;
  Msg_Frame* frame = Msg_Frame::Allocate(total);
  if (frame == nullptr) {
    answer->release();
    reply = nullptr;
    return ANSWER_NO_MEMORY;
  }
  std::memcpy(static_cast<void*>(frame), answer->rd_ptr(), have < total ? have : total);
  frame->header_.nBodyLen_ = static_cast<int>(bodyLen);
  answer->release();
  reply = frame;
  return ANSWER_TAKEN;
}

void LogCopyFailure(QueueResult result) {
  if (result == HEAD_COPY_FAIL) {
    ACE_DEBUG((LM_ERROR, ACE_TEXT("***(%D) ACE_Message_Block copy msg_head fail.\n")));
  } else if (result == BODY_COPY_FAIL) {
    ACE_DEBUG((LM_ERROR, ACE_TEXT("***(%D) ACE_Message_Block copy pBodyData fail.\n")));
  }
}

}  // namespace zeph_send
