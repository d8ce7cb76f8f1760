// Helpers shared by the tests: waiting for events, temporary root
// directories, free ports, and a raw peer that speaks the wire format with
// plain sockets and hand-built headers (it never uses the library's encoder).
#ifndef ZEPHCOM_TEST_SUPPORT_H
#define ZEPHCOM_TEST_SUPPORT_H

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "zeph_com_message_processor.h"
#include "zeph_com_msg.h"

namespace zt {

// Polls pred until it is true or the time-out passes; true when it became true.
bool wait_for(const std::function<bool()>& pred,
              std::chrono::milliseconds timeout = std::chrono::seconds(10));

// "<dir>/<prefix>XXXXXX" for mkstemp/mkdtemp, dir being $TMPDIR or /tmp.
std::string temp_template(const std::string& prefix);

// A fresh temporary directory, set as the root (ORVO) for the process; removed
// at the end, after the run log and the ACE log are written out.
class TempRoot {
 public:
  TempRoot();
  ~TempRoot();
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The whole content of a file ("" when it cannot be read).
std::string read_file(const std::string& path);
// text with every run of blanks made one blank (table rows compared by content).
std::string squeezed(const std::string& text);
// Writes text to path (made or truncated); false when it cannot.
bool write_file(const std::string& path, const std::string& text);
// The names in dir (without "." and ".."), sorted; empty when it cannot be read.
std::vector<std::string> list_dir(const std::string& dir);
// Every regular file below dir, recursively.
std::vector<std::string> list_files(const std::string& dir);
// Concatenated content of every file below dir (for searching logs).
std::string read_all_files(const std::string& dir);

// How many times needle occurs in text.
size_t occurrences(const std::string& text, const std::string& needle);
// Checks that the needles occur in text in the given order (each after the
// end of the one before), the first one at or after from: "" when they do,
// otherwise the first needle not found in its place.
std::string missing_in_order(const std::string& text, const std::vector<std::string>& needles,
                             size_t from = 0);

// Captures the run log from now on: its lines go to standard error when no
// root is set and to files under <root>/var/logs/runlog/ otherwise; text()
// flushes it and returns what both hold.
class RunLogCapture {
 public:
  RunLogCapture();
  ~RunLogCapture();
  std::string text();
  bool contains(const std::string& needle) { return text().find(needle) != std::string::npos; }
  // Waits until the run log holds needle.
  bool wait_contains(const std::string& needle,
                     std::chrono::milliseconds timeout = std::chrono::seconds(10));

 private:
  std::string stderr_path_;
  int saved_stderr_ = -1;
};

// A TCP port on 127.0.0.1 that was free a moment ago, from below the range of
// the kernel's local ports for outgoing connections (bind, close).
int free_port();

// One frame as the raw peer sees it: header fields in host order and the body.
struct RawFrame {
  int32_t len = 0, send = 0, recv = 0, prio = 2, cmd = 0, type = 1, id = 0, trap = 0, ip = 0;
  std::string body;
};

// The 36 header bytes in network order, built field by field.
std::string wire_header(int32_t len, int32_t send, int32_t recv, int32_t prio, int32_t cmd,
                        int32_t type, int32_t id, int32_t trap, int32_t ip = 0);
// A whole frame on the wire (nBodyLen_ taken from body.size()).
std::string wire_frame(const RawFrame& f);
// A heartbeat (CMD_SHAKE_HAND, MSG_TYPE_SHAKE_HAND, one zero body byte)
// from process send to process recv, numbered id.
RawFrame heartbeat(int send, int recv, int trap, int id, int prio = 2);
// count heartbeats (CMD_SHAKE_HAND, a one-byte body, ids 0 .. count - 1) from
// process send to process recv in one buffer, each one answered by a server.
std::string heartbeat_burst(int send, int recv, int trap, int count, int prio = 2);

// A TCP socket connected to 127.0.0.1:port with a 4 KiB receive buffer, so
// that what the server writes backs up once the test stops reading; -1 on
// failure.
int connect_with_small_window(int port);

// A blocking TCP client socket with time-outs.
class RawPeer {
 public:
  RawPeer() = default;
  ~RawPeer();
  RawPeer(const RawPeer&) = delete;
  RawPeer& operator=(const RawPeer&) = delete;

  bool connect(const std::string& ip, int port);
  bool send_bytes(const std::string& bytes);
  bool send_frame(const RawFrame& f) { return send_bytes(wire_frame(f)); }
  // Sends a registration (type 5, code 4) from procId.
  bool register_as(int procId, int msgId = 100);
  // Reads one frame; false on time-out or close (a frame that was cut by
  // the time-out is completed by the next call).
  bool read_frame(RawFrame& out, std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Reads frames until one matches pred (heartbeats and others are skipped).
  bool read_until(RawFrame& out, const std::function<bool(const RawFrame&)>& pred,
                  std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // True when the far end closed the connection within the time-out.
  bool wait_closed(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  void close();
  int fd() const { return fd_; }
  // Takes over an already connected socket.
  void adopt(int fd) { close(); fd_ = fd; }

 private:
  // Reads until pending_ holds n bytes; false on time-out or close.
  bool fill(size_t n, std::chrono::steady_clock::time_point deadline);
  int fd_ = -1;
  std::string pending_;  // bytes read but not yet handed out as a frame
};

// A listening socket on 127.0.0.1 for tests that play a raw server.
class RawListener {
 public:
  // backlog: connections the kernel completes and queues before accept
  // takes them (capped by net.core.somaxconn).
  explicit RawListener(int backlog = 64);
  ~RawListener();
  int port() const { return port_; }
  // Accepts one connection into peer; false on time-out.
  bool accept(RawPeer& peer, std::chrono::milliseconds timeout = std::chrono::seconds(5));
  void close();

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A processor that records every frame it is given (copied) and answers
// nothing; tests wait on its count.
class RecordingProcessor : public Com_Message_Processor {
 public:
  explicit RecordingProcessor(ACE_Thread_Manager* mgr) : Com_Message_Processor(mgr) {}
  int process_message(Msg_Frame* frame) override;
  size_t count();
  std::vector<RawFrame> frames();
  // Waits until at least n frames were recorded.
  bool wait_count(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10));

 private:
  std::mutex lock_;
  std::vector<RawFrame> frames_;
};

// This process's descriptor numbers now (those of the library among them).
std::vector<int> own_descriptor_numbers();

// A copy of one of this process's sockets, for looking at (or hanging up) a
// socket the library owns, which it may close, and whose number it may reuse,
// at any moment. The copy is made with pidfd_getfd and used and closed with
// raw system calls: ThreadSanitizer never sees it, so it does not pair the
// copy's number with the library's earlier use of the same number.
class ForeignSocket {
 public:
  explicit ForeignSocket(int fd);  // invalid when fd is closed meanwhile
  ~ForeignSocket();
  ForeignSocket(const ForeignSocket&) = delete;
  ForeignSocket& operator=(const ForeignSocket&) = delete;
  bool valid() const { return copy_ >= 0; }
  int local_port() const;  // IPv4 ports; -1 when there is none
  int peer_port() const;
  int get_option(int level, int name, void* value, unsigned int* length) const;
  // connect(AF_UNSPEC): the socket stays open, disconnected, with HUP and ERR
  // pending and no input.
  void disconnect() const;

 private:
  int copy_ = -1;
};

// The child's side of a test server (a test program started again as its
// own server): starts the manager's server for receiver_id on 127.0.0.1:port
// with the processors registered so far, waits until it takes a connection
// and writes READY on standard output. 0 then; 3 the server did not start,
// 4 it never took a connection.
int serve_and_say_ready(int receiver_id, int port);

// A test program that is also its own child (a server, say): made as a
// global, it runs run(value) and exits with its result when the environment
// holds name, before any test starts.
struct ChildMode {
  ChildMode(const char* name, int (*run)(const char*));
};

}  // namespace zt

#endif
