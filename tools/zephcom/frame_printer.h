// Processors of the zephcom tool that answer or show received frames.
#ifndef ZEPHCOM_TOOL_FRAME_PRINTER_H
#define ZEPHCOM_TOOL_FRAME_PRINTER_H

#include <algorithm>
#include <cstdio>
#include <string>

#include "output.h"
#include "zeph_com_echo_answer.h"
#include "zeph_com_mgr.h"

namespace zephcom {

// Prints one line per received frame (its header summary) when verbose, then
// answers: CMD_TEST_ECHO with the library's default answer ("   BACK. BACK.\n"
// cut to the request's length, the request's own bytes after it when longer),
// every other code by sending the body back unchanged. The default processor
// itself would also print each request's text on standard output with no
// newline, which runs into the tool's own lines, so the tool sends the same
// answer without it.
class AnsweringProcessor : public Com_Message_Processor {
 public:
  AnsweringProcessor(ACE_Thread_Manager* threads, bool verbose)
      : Com_Message_Processor(threads), verbose_(verbose) {}

  int process_message(Msg_Frame* frame) override {
    if (verbose_) {
      std::fprintf(zephcom::Out(), "frame %s\n", frame->header_.PrintString().c_str());
      std::fflush(zephcom::Out());
    }
    if (frame->header_.nCmdCode_ == CMD_TEST_ECHO) {
      const int length = frame->header_.nBodyLen_;
      if (length < 0) return 0;
      std::string answer(static_cast<size_t>(length) + 1, '\0');
      ZephComEchoAnswer(frame->body_, length, &answer[0]);
      return Orvo_Com_Mgr::Instance()->send_ack_msg(frame->header_, length, answer.data());
    }
    if (frame->header_.nMsgType_ != MSG_TYPE_NORMAL) return 0;
    return Orvo_Com_Mgr::Instance()->send_ack_msg(frame->header_, frame->header_.nBodyLen_,
                                                  frame->body_);
  }

 private:
  bool verbose_;
};

}  // namespace zephcom

#endif
