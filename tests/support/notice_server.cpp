/*
 * Runs the process's one manager as a server and records its connection notices. start() registers
 * a TimedNotices for each of the two commands before the server starts, so early notices are not
 * missed. Recording and the count() and at() queries share events_ under one lock.
 */
#include "notice_server.h"

#include <list>

namespace zt {

int TimedNotices::process_message(Msg_Frame* frame) {
  std::lock_guard<std::mutex> hold(lock_);
  events_.emplace_back(frame->header_.nRecvProcID_, Clock::now());
  return 0;
}

size_t TimedNotices::count(int proc) {
  std::lock_guard<std::mutex> hold(lock_);
  size_t n = 0;
  for (const auto& e : events_) n += proc == -1 || e.first == proc ? 1 : 0;
  return n;
}

TimedNotices::Clock::time_point TimedNotices::at(size_t i, int proc) {
  std::lock_guard<std::mutex> hold(lock_);
  // Only matching events lower i: with i = 1 the first match is passed over and the second
  // returned.
  for (const auto& e : events_)
    if ((proc == -1 || e.first == proc) && i-- == 0) return e.second;
  return Clock::time_point();
}

bool NoticeServer::start(const std::string& listen, int port) {
  root_.reset(new TempRoot);
  log_.reset(new RunLogCapture);
  mgr_ = Orvo_Com_Mgr::Instance();
  mgr_->InitEnv(10000);
  fail_.reset(new TimedNotices(mgr_->get_thread_mgr()));
  success_.reset(new TimedNotices(mgr_->get_thread_mgr()));
  fail_->open(1);
  success_->open(1);
  mgr_->register_msg_processor(CMD_CONN_FAIL, fail_.get());
  mgr_->register_msg_processor(CMD_CONN_SUCCESS, success_.get());
  return mgr_->startServer(1, listen, port) == 0 &&
         log_->wait_contains("init_acceptor,accepting succeed!");
}

void NoticeServer::close() {
  // Makes a repeated close(), such as the destructor's, do nothing.
  if (mgr_ == nullptr) return;
  // Deactivating a queue wakes a worker blocked on it.
  fail_->msg_queue()->deactivate();
  success_->msg_queue()->deactivate();
  mgr_->close();
  mgr_ = nullptr;
}

size_t NoticeServer::registered() {
  std::list<ConnIDQueueSate> states;
  mgr_->get_conn_queue_state(states);
  return states.size();
}

}  // namespace zt
