// The processors the benchmarks' servers register: one that counts the
// frames it gets, one that answers each frame with its own body.
#ifndef ZEPHCOM_BENCH_PROCESSORS_H
#define ZEPHCOM_BENCH_PROCESSORS_H

#include <atomic>

#include "zeph_com_mgr.h"
#include "zeph_com_message_processor.h"
#include "zeph_com_msg.h"

class CountingProcessor : public Com_Message_Processor {
 public:
  using Com_Message_Processor::Com_Message_Processor;
  int process_message(Msg_Frame* frame) override {
    if (frame != nullptr) count.fetch_add(1, std::memory_order_release);
    return 0;
  }
  std::atomic<long> count{0};
};

class AnsweringProcessor : public Com_Message_Processor {
 public:
  using Com_Message_Processor::Com_Message_Processor;
  int process_message(Msg_Frame* frame) override {
    if (frame == nullptr) return 0;
    return Orvo_Com_Mgr::Instance()->send_ack_msg(frame->header_, frame->header_.nBodyLen_, frame->body_);
  }
};

#endif
