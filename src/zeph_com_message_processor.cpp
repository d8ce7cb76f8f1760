// Com_Message_Processor: the worker loop that serves a processor's queue and
// the default process_message, which answers CMD_TEST_ECHO.
#include "zeph_com_message_processor.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <ace/Log_Msg.h>
#include <ace/OS_NS_stdio.h>
#include <ace/OS_NS_stdlib.h>

#include "zeph_com_diag.h"
#include "zeph_com_echo_answer.h"
#include "zeph_com_flow_limit.h"
#include "zeph_com_frame_log.h"
#include "zeph_com_log.h"
#include "zeph_com_mgr.h"
#include "zeph_com_processor_queue.h"
#include "zeph_com_setting.h"
#include "zeph_com_systype.h"

namespace {
// Both water marks of a processor queue, as set by open: the queue itself
// never waits for room; the dispatchers test ZephComFlowFull.
const size_t PROCESSOR_QUEUE_WATER_MARK = ZEPH_FLOW_FULL_BYTES;

// ZEPHCOM_WORKER_SPIN_US: how long a worker that has just served frames
// polls its queue for more before it sleeps, in microseconds (0: it sleeps
// at once). One worker per processor polls at a time, and only after work:
// an idle server does not poll.
const char* const WORKER_SPIN_SETTING = "ZEPHCOM_WORKER_SPIN_US";
const long WORKER_SPIN_DEFAULT_US = 0;
const long WORKER_SPIN_MAX_US = 10000;

// The process's ZEPHCOM_WORKER_SPIN_US in nanoseconds, read on first use (a
// malformed value gives the default and one run-log line naming it).
uint64_t ZephComWorkerSpinNanos() {
  static const uint64_t nanos = [] {
    std::vector<std::string> complaints;
    const long v = ZephComSettingParse(WORKER_SPIN_SETTING, std::getenv(WORKER_SPIN_SETTING),
                                       WORKER_SPIN_DEFAULT_US, WORKER_SPIN_MAX_US, complaints);
    for (const std::string& line : complaints) ZephComRunLog(line.c_str(), 0, 1);
    return static_cast<uint64_t>(v) * 1000;
  }();
  return nanos;
}

// One frame taken from the queue: its run-log line, process_message, then
// the block is freed (the caller says when it no longer counts as queued).
// true when process_message was called.
bool ServeFrame(Com_Message_Processor* processor, ACE_Message_Block* block) {
  if (block == nullptr) {
    ZephComRunLog("Com_Message_Processor::svc,pMb is NULL", 0, 1);
    return false;
  }
  // The block's data starts with the frame's header (host order).
  Msg_Frame* frame = reinterpret_cast<Msg_Frame*>(block->rd_ptr());
  if (frame != nullptr && ZephComFrameLogEnabled()) zeph_frame_log::LogTaken(frame->header_);
  if (processor->process_message(frame) == -1) {
    ACE_DEBUG((LM_DEBUG, ACE_TEXT("***(%D) process a message failed.\n")));
    ZephComRunLog("process a message failed.", 0, 1);
  }
  block->release();
  return true;
}
}  // namespace

Com_Message_Processor::Com_Message_Processor(ACE_Thread_Manager* thrMgr)
    : ACE_Task<ACE_MT_SYNCH>(thrMgr),
      queue_(new Zeph_Processor_Queue),
      thread_count_(0),
      queue_full_flag_(0),
      dispatch_count_(0) {
  // Replaces (and frees) the queue ACE_Task made; this processor frees its own.
  msg_queue(queue_);
}

Com_Message_Processor::~Com_Message_Processor() {
  ZephComRunLog("Com_Message_Processor::~Com_Message_Processor", 0, 1);
  ZephComSetExitFlag();
  msg_queue()->deactivate();
  // A worker that has left svc still calls this task's close hook after the
  // thread count fell to zero, so a count of zero does not mean the workers
  // are done: they are joined while the manager's thread manager is there.
  // Once the manager's close has waited for every thread and freed that
  // thread manager, only workers still counted are waited for.
  ACE_Thread_Manager* threads = thr_mgr();
  if (thr_count() > 0 ||
      (threads != nullptr && threads == Orvo_Com_Mgr::Instance()->get_thread_mgr())) {
    // ACE's wait for a task passes over every second thread in its list of
    // threads that have already ended; each pass joins at least half of
    // those left, so thread_count_ passes join them all (a pass with none
    // left returns at once).
    for (int pass = 0; pass < (thread_count_ > 1 ? thread_count_ : 1); ++pass) wait();
  }
  msg_queue(nullptr);
  delete queue_;
}

int Com_Message_Processor::open(int threads) {
  msg_queue()->high_water_mark(PROCESSOR_QUEUE_WATER_MARK);
  msg_queue()->low_water_mark(PROCESSOR_QUEUE_WATER_MARK);
  thread_count_ = threads;
  queue_->workers(threads > 0 ? static_cast<size_t>(threads) : 1);
  queue_->spin(ZephComWorkerSpinNanos());
  activate(0, threads, 0, 0, -1);
  return 0;
}

namespace {
// Asks for the lines of a frame block of the frame-block pool (its
// bookkeeping, the message and data blocks and the frame's header, written
// on the event loop's core) while the frame before it is served. Only a
// hint: a block from elsewhere is not read.
inline void PrefetchFrame(const ACE_Message_Block* block) {
  const char* at = reinterpret_cast<const char*>(block);
  for (int line = -1; line < 4; ++line) __builtin_prefetch(at + line * 64, 1, 3);
}
}  // namespace

int Com_Message_Processor::svc() {
  // A worker held back by the run log falls behind the event loop feeding
  // it until its queue overflows and frames are dropped: under a full run
  // log it loses lines (counted) instead.
  ZephComRunLogNeverWait();
  RunLogThreadInfo(__FILE__, __LINE__, THREAD_START);
  bool worked = false;
  while (ZephComIsExit() == 0) {
    ACE_Message_Block* block = nullptr;
    const int taken = queue_->take_chain(block, worked, nullptr);
    if (taken == -1) {
      ACE_DEBUG((LM_DEBUG, ACE_TEXT("***(%D) Get a message failed.\n")));
      msg_queue()->deactivate();
      return 0;
    }
    worked = taken > 0;
    if (taken == 0) continue;
    // In queue order, each frame taken as if it were the only one: a frame
    // put at the head meanwhile goes before the rest of the chain, and the
    // exit flag is seen after every frame. Frames further on are asked for
    // while one is served.
    const auto started = std::chrono::steady_clock::now();
    ACE_Message_Block* next = block->next();
    if (next != nullptr) PrefetchFrame(next);
    size_t left = static_cast<size_t>(taken), processed = 0, unreported = 0, uncounted = 0;
    do {
      ACE_Message_Block* head = queue_->head_frame_waiting() ? queue_->take_head_frame() : nullptr;
      if (head != nullptr) {
        ++unreported;
        if (ServeFrame(this, head)) ++processed, ++uncounted;
      } else {
        // The queue's hint names the frame HINT_AHEAD places on (so the
        // frames ahead are on their way, not fetched one miss at a time);
        // the one after next is asked for too, for a chain's first frames.
        ACE_Message_Block* ahead = block->prev();
        if (ahead != nullptr) PrefetchFrame(ahead);
        ACE_Message_Block* after = --left > 0 ? next->next() : nullptr;
        if (after != nullptr) PrefetchFrame(after);
        if (ServeFrame(this, block)) ++processed, ++uncounted;
        block = next;
        next = after;
        // Frames served stop counting as queued every BATCH frames.
        if (++unreported >= Zeph_Processor_Queue::BATCH) {
          // Counted as processed before they stop counting as queued: the
          // two together never fall short of the frames served (an
          // acknowledged delivery's receiver reads them in that order).
          counters_.processed.fetch_add(uncounted, std::memory_order_relaxed);
          uncounted = 0;
          queue_->done(unreported);
          unreported = 0;
        }
      }
    } while (left > 0 && ZephComIsExit() == 0);
    // Frames still held when the process stops are freed unprocessed, as the queued ones are.
    for (; left > 0; --left) {
      ACE_Message_Block* after = left > 1 ? block->next() : nullptr;
      block->release();
      block = after;
      ++unreported;
    }
    counters_.processed.fetch_add(uncounted, std::memory_order_relaxed);
    queue_->note_cost(static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                std::chrono::steady_clock::now() - started)
                                                .count()),
                      processed);
    queue_->done(unreported);
  }
  RunLogThreadInfo(__FILE__, __LINE__, THREAD_EXIT);
  return 0;
}

int Com_Message_Processor::process_message(Msg_Frame* frame) {
  if (frame == nullptr) return 0;
  ACE_DEBUG((LM_DEBUG, ACE_TEXT("***(%D) It is in Com_Message_Processor::process_message.\n")));
  if (frame->header_.nCmdCode_ != CMD_TEST_ECHO) return 0;

  const int length = frame->header_.nBodyLen_;
  ACE_DEBUG((LM_DEBUG, ACE_TEXT("   ***(%D) Message length:%d.\n"), length));
  // A local frame with a negative length has no body to echo.
  if (length < 0) return 0;
  const size_t size = static_cast<size_t>(length) + 1;
  char* text = static_cast<char*>(ACE_OS::malloc(size));
  if (text == nullptr) {
    ACE_OS::printf("Com_Message_Processor::process_message: out of memory.\n");
    return 0;
  }
  // The request's text, then the answer in the same buffer.
  std::memset(text, 0, size);
  std::strncpy(text, frame->body_, static_cast<size_t>(length));
  ACE_OS::printf("%s", text);
  ZephComEchoAnswer(frame->body_, length, text);
  Orvo_Com_Mgr::Instance()->send_ack_msg(frame->header_, length, text);
  ACE_OS::free(text);
  return 0;
}
