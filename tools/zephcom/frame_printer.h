// Processors of the zephcom tool that answer or show received frames.
#ifndef ZEPHCOM_TOOL_FRAME_PRINTER_H
#define ZEPHCOM_TOOL_FRAME_PRINTER_H

#include <cstdio>

#include "zeph_com_mgr.h"

namespace zephcom {

// Prints one line per received frame (its header summary) when verbose, then
// answers: CMD_TEST_ECHO as the library's default processor does, every
// other code by sending the body back unchanged.
class AnsweringProcessor : public Com_Message_Processor {
 public:
  AnsweringProcessor(ACE_Thread_Manager* threads, bool verbose)
      : Com_Message_Processor(threads), verbose_(verbose) {}

  int process_message(Msg_Frame* frame) override {
    if (verbose_) {
      std::printf("frame %s\n", frame->header_.PrintString().c_str());
      std::fflush(stdout);
    }
    if (frame->header_.nCmdCode_ == CMD_TEST_ECHO) return Com_Message_Processor::process_message(frame);
    if (frame->header_.nMsgType_ != MSG_TYPE_NORMAL) return 0;
    return Orvo_Com_Mgr::Instance()->send_ack_msg(frame->header_, frame->header_.nBodyLen_,
                                                  frame->body_);
  }

 private:
  bool verbose_;
};

}  // namespace zephcom

#endif
