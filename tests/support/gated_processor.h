// A processor whose worker holds the first frame until the gate opens, so
// that later frames pile up in its queue; records the message ids it served.
#ifndef ZEPHCOM_TEST_GATED_PROCESSOR_H
#define ZEPHCOM_TEST_GATED_PROCESSOR_H

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "zeph_com_message_processor.h"
#include "zeph_com_msg.h"

namespace zt {

class GatedProcessor : public Com_Message_Processor {
 public:
  explicit GatedProcessor(ACE_Thread_Manager* mgr) : Com_Message_Processor(mgr) {}
  int process_message(Msg_Frame* frame) override {
    std::unique_lock<std::mutex> hold(lock_);
    ++started_;
    changed_.notify_all();
    changed_.wait(hold, [this] { return open_; });
    ids_.push_back(frame->header_.nMsgID_);
    return 0;
  }
  void open_gate() {
    std::lock_guard<std::mutex> hold(lock_);
    open_ = true;
    changed_.notify_all();
  }
  // True once the worker holds its first frame (within 10 s).
  bool wait_started() {
    std::unique_lock<std::mutex> hold(lock_);
    return changed_.wait_for(hold, std::chrono::seconds(10), [this] { return started_ > 0; });
  }
  size_t done() {
    std::lock_guard<std::mutex> hold(lock_);
    return ids_.size();
  }
  std::vector<int> ids() {
    std::lock_guard<std::mutex> hold(lock_);
    return ids_;
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  bool open_ = false;
  int started_ = 0;
  std::vector<int> ids_;
};

}  // namespace zt

#endif
