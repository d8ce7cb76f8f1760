// A server manager in the test process whose two connection notices
// (CMD_CONN_FAIL, CMD_CONN_SUCCESS) are recorded with the time they came and
// the process id of the connection they are about, for tests that time how
// fast connections are lost and registered. One per process (the manager is).
#ifndef ZEPHCOM_TEST_NOTICE_SERVER_H
#define ZEPHCOM_TEST_NOTICE_SERVER_H

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "test_support.h"
#include "zeph_com_mgr.h"

namespace zt {

class TimedNotices : public Com_Message_Processor {
 public:
  using Clock = std::chrono::steady_clock;
  explicit TimedNotices(ACE_Thread_Manager* mgr) : Com_Message_Processor(mgr) {}
  int process_message(Msg_Frame* frame) override;
  // Notices about the connection of process proc (a connection that never
  // registered has proc 0); any process when proc is -1.
  size_t count(int proc = -1);
  // When the i-th of them came; a default time point when there is none.
  Clock::time_point at(size_t i, int proc = -1);

 private:
  std::mutex lock_;
  std::vector<std::pair<int, Clock::time_point>> events_;
};

class NoticeServer {
 public:
  ~NoticeServer() { close(); }
  // A fresh root and run-log capture, process id 10000 and trap id 1,
  // listening on listen:port; false when the server did not start listening.
  bool start(const std::string& listen, int port);
  void close();
  Orvo_Com_Mgr* mgr() { return mgr_; }
  TimedNotices& fail() { return *fail_; }
  TimedNotices& success() { return *success_; }
  RunLogCapture& log() { return *log_; }
  // Entries of the connection table.
  size_t registered();

 private:
  std::unique_ptr<TempRoot> root_;
  std::unique_ptr<RunLogCapture> log_;
  Orvo_Com_Mgr* mgr_ = nullptr;
  std::unique_ptr<TimedNotices> fail_, success_;
};

}  // namespace zt

#endif
