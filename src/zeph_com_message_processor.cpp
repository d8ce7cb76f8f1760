// Com_Message_Processor: the worker loop that serves a processor's queue and
// the default process_message, which answers CMD_TEST_ECHO.
#include "zeph_com_message_processor.h"

#include <cerrno>
#include <chrono>
#include <cstring>

#include <ace/Log_Msg.h>
#include <ace/OS_NS_stdio.h>
#include <ace/OS_NS_stdlib.h>

#include "zeph_com_diag.h"
#include "zeph_com_echo_answer.h"
#include "zeph_com_frame_log.h"
#include "zeph_com_log.h"
#include "zeph_com_mgr.h"
#include "zeph_com_processor_queue.h"
#include "zeph_com_systype.h"

namespace {
// Both water marks of a processor queue: flow control comes from the
// dispatchers' 15000-message check, not from ACE's byte limit.
const size_t PROCESSOR_QUEUE_WATER_MARK = 102400000;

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
  activate(0, threads, 0, 0, -1);
  return 0;
}

int Com_Message_Processor::svc() {
  RunLogThreadInfo(__FILE__, __LINE__, THREAD_START);
  ACE_Message_Block* batch[Zeph_Processor_Queue::BATCH];
  const size_t workers = thread_count_ > 0 ? static_cast<size_t>(thread_count_) : 1;
  while (ZephComIsExit() == 0) {
    const int taken = queue_->take_batch(batch, Zeph_Processor_Queue::BATCH, workers, nullptr);
    if (taken == -1) {
      ACE_DEBUG((LM_DEBUG, ACE_TEXT("***(%D) Get a message failed.\n")));
      msg_queue()->deactivate();
      return 0;
    }
    if (taken == 0) continue;
    // In queue order, each frame taken as if it were the only one: a frame
    // put at the head meanwhile goes before the rest of the batch, and the
    // exit flag is seen after every frame.
    const auto started = std::chrono::steady_clock::now();
    int next = 0;
    size_t held = static_cast<size_t>(taken), processed = 0;
    do {
      ACE_Message_Block* head = queue_->head_frame_waiting() ? queue_->take_head_frame() : nullptr;
      if (head != nullptr) ++held;
      if (ServeFrame(this, head != nullptr ? head : batch[next++])) ++processed;
    } while (next < taken && ZephComIsExit() == 0);
    // Frames still held when the process stops are freed unprocessed, as the queued ones are.
    for (; next < taken; ++next) batch[next]->release();
    counters_.processed.fetch_add(processed, std::memory_order_relaxed);
    queue_->note_cost(static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                std::chrono::steady_clock::now() - started)
                                                .count()),
                      processed);
    queue_->done(held);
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
