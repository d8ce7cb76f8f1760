// The status socket of a running manager: a Unix-domain stream socket under
// <root>/var/run/ (mode 0600) that answers one request line per connection,
// "status", "connections" or "processors", with one JSON document and closes.
//
// It runs on a thread of its own, never on the event loop, and reads only
// snapshots. A client cannot stall it or the library: every client has 2 s
// in all to send its line (at most 256 bytes) and take the answer, all
// clients are served together by one poll loop (at most 64 at a time; more
// are closed at once), and nothing waits on a client's socket.
//
// The same thread writes the per-second sums of the drop lines
// (ZephComDropSummarySweep), also when the socket is turned off
// (ZEPHCOM_STATUS_SOCKET=0).
#ifndef ZEPH_COM_STATUS_SERVER_H
#define ZEPH_COM_STATUS_SERVER_H

#include <atomic>
#include <functional>
#include <string>
#include <thread>

#include "zeph_com_status.h"

class ZephComStatusServer {
 public:
  typedef std::function<std::string(ZephComStatusPart)> Answer;

  ZephComStatusServer() = default;
  ~ZephComStatusServer() { stop(); }
  ZephComStatusServer(const ZephComStatusServer&) = delete;
  ZephComStatusServer& operator=(const ZephComStatusServer&) = delete;

  // Starts the thread; serves path unless it is "" (sweeps only). A socket
  // that cannot be made is logged and left out; the thread runs anyway.
  void start(const std::string& path, Answer answer);
  // Ends the thread and removes the socket file.
  void stop();
  // The path being served, "" when none.
  std::string path() const { return serving_ ? path_ : std::string(); }

 private:
  void run();
  int open_socket();

  std::string path_;
  Answer answer_;
  std::thread thread_;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};  // a pipe: stop() writes, the loop wakes
  std::atomic<bool> serving_{false};
};

// ZEPHCOM_STATUS_SOCKET: "0"/"off"/"false"/"no" turns the socket off.
bool ZephComStatusSocketEnabled();

#endif
