/*
 * Shared tools of the tests: temporary roots, capture of standard error, ports, raw socket peers
 * and recorders. TempRoot points ORVO at a fresh folder, and RunLogCapture later reads the run
 * logs below it together with the redirected standard error. RawFrame values become bytes through
 * wire_frame(), travel through RawPeer, and are cut back into frames by read_frame() from its
 * pending_ buffer. Waiting is mostly polling against a steady-clock deadline, so a failed
 * expectation ends in false and not in a hang. RecordingProcessor keeps its frames under a lock,
 * since tests may read them while frames still arrive.
 */
#include "test_support.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "zeph_com_diag.h"
#include "zeph_com_mgr.h"

namespace zt {

// Polls pred about every 2 ms. It is tested before the clock is looked at, and once more after the
// deadline, so a condition that came true during the last sleep still counts and a zero timeout
// still tests it.
bool wait_for(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return pred();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// The six X at the end are what mkdtemp and mkstemp replace with a unique suffix. An empty TMPDIR
// counts as unset.
std::string temp_template(const std::string& prefix) {
  const char* dir = std::getenv("TMPDIR");
  return std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/" + prefix + "XXXXXX";
}

TempRoot::TempRoot() {
  std::string tmpl = temp_template("zephcom-test.");
  // mkdtemp writes the final name into tmpl itself. On failure path_ stays empty, which the
  // destructor takes as nothing to remove.
  const char* dir = ::mkdtemp(&tmpl[0]);
  path_ = dir != nullptr ? dir : "";
  ::setenv("ORVO", path_.c_str(), 1);
}

TempRoot::~TempRoot() {
  if (std::getenv("ZEPHCOM_KEEP_TEST_ROOT") != nullptr || path_.empty()) return;
  // Lines still in the logs' buffers would be written at the next drain or at
  // exit, and a log whose file is not open yet makes its folders anew under
  // the removed root: write them out first.
  ZephComFlushLogs();
  // A failed test keeps its root (run log, debug logs) for whoever reads the failure.
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  if (test != nullptr && test->result()->Failed()) {
    std::fprintf(stderr, "test root kept: %s\n", path_.c_str());
    return;
  }
  std::string cmd = "rm -rf '" + path_ + "'";
  if (std::system(cmd.c_str()) != 0) {
  }
}

// A file that cannot be opened reads as an empty string, the same as an empty file.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Shortens each run of spaces to one, so that column padding does not matter in comparisons: "a
// b" becomes "a b". Tabs and newlines stay as they are.
std::string squeezed(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == ' ' && !out.empty() && out.back() == ' ') continue;
    out += c;
  }
  return out;
}

bool write_file(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  return static_cast<bool>(out);
}

std::vector<std::string> list_dir(const std::string& dir) {
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return out;
  while (dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") out.push_back(name);
  }
  ::closedir(d);
  // readdir gives names in no fixed order; sorting lets tests compare the list directly.
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> list_files(const std::string& dir) {
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return out;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    std::string full = dir + "/" + name;
    // Links are not followed into folders (a link to a folder above would
    // recurse for ever, as /proc/self/fd does).
    struct stat st {};
    if (::lstat(full.c_str(), &st) != 0) continue;
    if (S_ISLNK(st.st_mode) && ::stat(full.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      out.push_back(full);
    } else if (S_ISDIR(st.st_mode)) {
      auto sub = list_files(full);
      out.insert(out.end(), sub.begin(), sub.end());
    } else if (S_ISREG(st.st_mode)) {
      out.push_back(full);
    }
  }
  ::closedir(d);
  return out;
}

// The files are joined in the order list_files() finds them, which is not sorted, so an order of
// lines can be relied on only within one file.
std::string read_all_files(const std::string& dir) {
  std::string all;
  for (const auto& f : list_files(dir)) all += read_file(f);
  return all;
}

RunLogCapture::RunLogCapture() {
  std::string tmpl = temp_template("zephcom-stderr.");
  int fd = ::mkstemp(&tmpl[0]);
  stderr_path_ = tmpl;
  // Text buffered before the capture must leave through the old descriptor; after dup2 it would
  // land in the capture file.
  std::fflush(stderr);
  saved_stderr_ = ::dup(2);
  ::dup2(fd, 2);
  ::close(fd);
}

RunLogCapture::~RunLogCapture() {
  // A failed test shows what it captured (the last 64 KiB), so the run log
  // of a failure that happens once in a while is not lost.
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  const bool failed = test != nullptr && test->result()->Failed();
  // The run log has to be flushed while descriptor 2 still points at the capture file, or its last
  // lines would miss the excerpt printed below.
  if (failed) ZephComRunLogFlush();
  std::fflush(stderr);
  if (saved_stderr_ >= 0) {
    ::dup2(saved_stderr_, 2);
    ::close(saved_stderr_);
  }
  if (failed) {
    const std::string captured = read_file(stderr_path_);
    const size_t keep = 64 * 1024;
    // Keeps the tail: with 100000 bytes captured, from is 100000 - 65536 = 34464 and the last
    // 65536 are shown; a shorter capture is shown whole from 0.
    const size_t from = captured.size() > keep ? captured.size() - keep : 0;
    std::fprintf(stderr, "--- captured standard error (%zu of %zu bytes) ---\n%s--- end of capture ---\n",
                 captured.size() - from, captured.size(), captured.c_str() + from);
  }
  ::unlink(stderr_path_.c_str());
}

// Flushes both the library's run log and stdio before reading, so that lines logged just before
// the call are found. The run log files below ORVO are appended after the captured standard error,
// whatever the times of their lines.
std::string RunLogCapture::text() {
  ZephComRunLogFlush();
  std::fflush(stderr);
  std::string all = read_file(stderr_path_);
  const char* root = std::getenv("ORVO");
  if (root != nullptr && *root != '\0') all += read_all_files(std::string(root) + "/var/logs/runlog");
  return all;
}

size_t occurrences(const std::string& text, const std::string& needle) {
  size_t n = 0;
  // An empty needle would be found at the same place for ever, as the search moves on by the
  // needle's length. Matches do not overlap: "aa" occurs twice in "aaaa".
  if (needle.empty()) return 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
  return n;
}

// Returns the first needle not found after the end of the one before it, or an empty string when
// all are there in order. In "a b a", the needles b, a are found at 2 and 4, while b, b returns
// the second b.
std::string missing_in_order(const std::string& text, const std::vector<std::string>& needles,
                             size_t from) {
  size_t at = from;
  for (const std::string& needle : needles) {
    const size_t found = text.find(needle, at);
    if (found == std::string::npos) return needle;
    at = found + needle.size();
  }
  return std::string();
}

bool RunLogCapture::wait_contains(const std::string& needle, std::chrono::milliseconds timeout) {
  return wait_for([&] { return contains(needle); }, timeout);
}

// A port the kernel hands out for bind(0) lies in the range it also takes
// local ports of outgoing connections from: on a busy machine a connect
// elsewhere may take it before the test listens on it (EADDRINUSE). So the
// port is drawn from below that range, where no connect takes one, and
// checked free with a bind; bind(0) only when none is found.
int free_port() {
  int low = 32768;
  if (std::FILE* f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
    if (std::fscanf(f, "%d", &low) != 1) low = 32768;
    std::fclose(f);
  }
  const int first = 20000;
  // Seeded from the random device and the process id, so that test processes running side by side
  // are unlikely to try the same ports in the same order.
  static thread_local std::mt19937 pick(static_cast<unsigned>(std::random_device{}()) ^
                                        static_cast<unsigned>(::getpid()));
  // Random picks are made only if more than 100 ports lie between 20000 and the kernel's range.
  // With low at 32768 the picks run from 20000 to 32767; with low at 10000 the loop is skipped.
  for (int attempt = 0; low - first > 100 && attempt < 100; ++attempt) {
    const int port = first + static_cast<int>(pick() % static_cast<unsigned>(low - first));
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) break;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    if (free) return port;
  }
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  int port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

// Appends v with its highest byte first, the order get32() reads: 36 becomes 00 00 00 24 in hex.
// The shifts work on an unsigned copy, so negative values keep their bit pattern.
static void put32(std::string& out, int32_t v) {
  uint32_t u = static_cast<uint32_t>(v);
  char b[4] = {static_cast<char>((u >> 24) & 0xff), static_cast<char>((u >> 16) & 0xff),
               static_cast<char>((u >> 8) & 0xff), static_cast<char>(u & 0xff)};
  out.append(b, 4);
}

// Reads through unsigned char because a plain char of 0x80 or more may be negative and would
// spread its sign over the higher bytes.
static int32_t get32(const char* p) {
  const unsigned char* u = reinterpret_cast<const unsigned char*>(p);
  return static_cast<int32_t>((uint32_t(u[0]) << 24) | (uint32_t(u[1]) << 16) |
                              (uint32_t(u[2]) << 8) | uint32_t(u[3]));
}

// Nine fields of four bytes make the 36-byte header. Their order must match the offsets in
// RawPeer::read_frame(), where id, for example, is the seventh field and so starts at byte 24.
std::string wire_header(int32_t len, int32_t send, int32_t recv, int32_t prio, int32_t cmd,
                        int32_t type, int32_t id, int32_t trap, int32_t ip) {
  std::string h;
  for (int32_t v : {len, send, recv, prio, cmd, type, id, trap, ip}) put32(h, v);
  return h;
}

// The length field comes from the body's real size; f.len is not used, so a frame that was read
// can be changed and sent again without adjusting it.
std::string wire_frame(const RawFrame& f) {
  return wire_header(static_cast<int32_t>(f.body.size()), f.send, f.recv, f.prio, f.cmd, f.type,
                     f.id, f.trap, f.ip) +
         f.body;
}

// The body is one zero byte, so a heartbeat takes 36 + 1 = 37 bytes on the wire.
RawFrame heartbeat(int send, int recv, int trap, int id, int prio) {
  RawFrame beat;
  beat.send = send;
  beat.recv = recv;
  beat.prio = prio;
  beat.cmd = CMD_SHAKE_HAND;
  beat.type = MSG_TYPE_SHAKE_HAND;
  beat.id = id;
  beat.trap = trap;
  beat.body = std::string(1, '\0');
  return beat;
}

// Joins the frames into one string, with ids from 0 to count - 1, so that a single send can carry
// them back to back: a count of 3 gives 111 bytes.
std::string heartbeat_burst(int send, int recv, int trap, int count, int prio) {
  std::string burst;
  for (int i = 0; i < count; ++i) burst += wire_frame(heartbeat(send, recv, trap, i, prio));
  return burst;
}

int connect_with_small_window(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  int small = 4096;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The receive buffer is set before connect because TCP settles its window scaling in the
  // handshake. On success the caller owns the descriptor and must close it.
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

RawPeer::~RawPeer() { close(); }

// Drops any earlier connection first, along with its unread bytes. An IPv6 text that does not
// parse returns false before a socket is made.
bool RawPeer::connect(const std::string& ip, int port) {
  close();
  // An IPv6 address (it has a ':') or an IPv4 one.
  const int family = ip.find(':') != std::string::npos ? AF_INET6 : AF_INET;
  sockaddr_storage storage{};
  socklen_t length = 0;
  if (family == AF_INET6) {
    sockaddr_in6* a6 = reinterpret_cast<sockaddr_in6*>(&storage);
    a6->sin6_family = AF_INET6;
    a6->sin6_port = htons(static_cast<uint16_t>(port));
    if (::inet_pton(AF_INET6, ip.c_str(), &a6->sin6_addr) != 1) return false;
    length = sizeof *a6;
  } else {
    sockaddr_in* a4 = reinterpret_cast<sockaddr_in*>(&storage);
    a4->sin_family = AF_INET;
    a4->sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, ip.c_str(), &a4->sin_addr);
    length = sizeof *a4;
  }
  fd_ = ::socket(family, SOCK_STREAM, 0);
  if (fd_ < 0) return false;
  // Only a refused connection is retried, up to 200 times with 10 ms between, so about two seconds
  // in all. Other errors end the loop at once.
  for (int attempt = 0; attempt < 200; ++attempt) {
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&storage), length) == 0) {
      // With TCP_NODELAY a small frame leaves at once instead of waiting for earlier data to be
      // acknowledged, which would blur timings.
      int one = 1;
      ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      return true;
    }
    if (errno != ECONNREFUSED) break;
    // The server's listener may not be up yet: retry for a short while.
    ::close(fd_);
    fd_ = ::socket(family, SOCK_STREAM, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  close();
  return false;
}

// send may take only part of the bytes, so it is repeated from where it stopped. MSG_NOSIGNAL
// turns a connection closed by the other side into a false result, where SIGPIPE would end the
// test process.
bool RawPeer::send_bytes(const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

// True means only that the frame was handed to the kernel, not that the server has registered the
// peer; a test that depends on this must wait for a sign of it.
bool RawPeer::register_as(int procId, int msgId) {
  RawFrame f;
  f.send = procId;
  f.recv = 10000;
  f.prio = 1;
  f.cmd = 4;
  f.type = 5;
  f.id = msgId;
  f.trap = 1;
  f.body = std::string(1, '\0');
  return send_frame(f);
}

// Makes pending_ hold at least n bytes. It asks recv for no more than are lacking, so it never
// reads into the next frame; on a time-out the bytes that came are kept.
bool RawPeer::fill(size_t n, std::chrono::steady_clock::time_point deadline) {
  while (pending_.size() < n) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                      std::chrono::steady_clock::now());
    // Past the deadline, bytes that are already there are still taken.
    pollfd pfd{fd_, POLLIN, 0};
    int r = ::poll(&pfd, 1, left.count() > 0 ? static_cast<int>(left.count()) : 0);
    if (r <= 0) {
      if (r < 0 && errno == EINTR) continue;
      return false;
    }
    const size_t have = pending_.size();
    // The buffer is grown so that recv can write straight into it, then cut to what really came;
    // after an error or end of stream it is back at its former size.
    pending_.resize(n);
    ssize_t got = ::recv(fd_, &pending_[have], n - have, 0);
    pending_.resize(have + (got > 0 ? static_cast<size_t>(got) : 0));
    if (got <= 0) {
      if (got < 0 && errno == EINTR) continue;
      return false;
    }
  }
  return true;
}

// Reads the 36-byte header, takes the body length from it and then waits for the whole frame under
// the same deadline: a length of 5 needs 41 bytes in pending_. out is written only once the frame
// is complete, so a false result leaves it unchanged.
bool RawPeer::read_frame(RawFrame& out, std::chrono::milliseconds timeout) {
  if (fd_ < 0) return false;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // A frame cut by the time-out stays in pending_ for the next call, so a
  // reader that polls with short time-outs never loses its place in the stream.
  if (!fill(36, deadline)) return false;
  const char* h = pending_.data();
  const int32_t len = get32(h);
  // A negative length cannot be turned into a frame size, so the header is discarded and no frame
  // is returned.
  if (len < 0) {
    pending_.erase(0, 36);
    return false;
  }
  const size_t total = 36 + static_cast<size_t>(len);
  if (!fill(total, deadline)) return false;
  // fill() may have moved the buffer while growing it, so the pointer is taken again.
  h = pending_.data();
  out.len = len;
  out.send = get32(h + 4);
  out.recv = get32(h + 8);
  out.prio = get32(h + 12);
  out.cmd = get32(h + 16);
  out.type = get32(h + 20);
  out.id = get32(h + 24);
  out.trap = get32(h + 28);
  out.ip = get32(h + 32);
  out.body.assign(pending_, 36, static_cast<size_t>(len));
  pending_.erase(0, total);
  return true;
}

// One deadline covers the whole search, however many frames pass. Frames that pred rejects are
// consumed and lost to later reads, and after a false result out may hold the last of them.
bool RawPeer::read_until(RawFrame& out, const std::function<bool(const RawFrame&)>& pred,
                         std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                      std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    if (!read_frame(out, left)) return false;
    if (pred(out)) return true;
  }
}

bool RawPeer::wait_closed(std::chrono::milliseconds timeout) {
  pending_.clear();  // whatever is still to come is read and dropped too
  auto deadline = std::chrono::steady_clock::now() + timeout;
  char buf[4096];
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                      std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd pfd{fd_, POLLIN, 0};
    int r = ::poll(&pfd, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    ssize_t got = ::recv(fd_, buf, sizeof buf, 0);
    if (got == 0) return true;
    // A reset or another hard error counts as closed too, just like the end of the stream; only an
    // interrupted or empty read goes on waiting.
    if (got < 0 && errno != EINTR && errno != EAGAIN) return true;
  }
}

// May be called repeatedly. Clearing pending_ keeps the remains of one connection from being
// parsed as the start of the next one's first frame.
void RawPeer::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  pending_.clear();
}

// The port is left at 0 in the address, so the kernel picks one at bind; getsockname then tells
// which, for port_.
RawListener::RawListener(int backlog) {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(fd_, backlog);
  socklen_t len = sizeof a;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
}

RawListener::~RawListener() { close(); }

bool RawListener::accept(RawPeer& peer, std::chrono::milliseconds timeout) {
  pollfd pfd{fd_, POLLIN, 0};
  // Polling first puts a time limit on accept, which would otherwise block until somebody
  // connects.
  if (::poll(&pfd, 1, static_cast<int>(timeout.count())) <= 0) return false;
  int fd = ::accept(fd_, nullptr, nullptr);
  if (fd < 0) return false;
  peer.adopt(fd);
  return true;
}

void RawListener::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// Copies the header fields and the body, so the record does not depend on the frame after the
// return. The copy is built before the lock is taken, which keeps the time that readers wait
// short.
int RecordingProcessor::process_message(Msg_Frame* frame) {
  if (frame == nullptr) return 0;
  RawFrame f;
  f.len = frame->header_.nBodyLen_;
  f.send = frame->header_.nSendProcID_;
  f.recv = frame->header_.nRecvProcID_;
  f.prio = frame->header_.nPriority_;
  f.cmd = frame->header_.nCmdCode_;
  f.type = frame->header_.nMsgType_;
  f.id = frame->header_.nMsgID_;
  f.trap = frame->header_.nTrapRecvID_;
  f.ip = frame->header_.nSendIP_;
  if (f.len > 0) f.body.assign(frame->body_, static_cast<size_t>(f.len));
  std::lock_guard<std::mutex> hold(lock_);
  frames_.push_back(std::move(f));
  return 0;
}

size_t RecordingProcessor::count() {
  std::lock_guard<std::mutex> hold(lock_);
  return frames_.size();
}

// Returns a copy made under the lock, so the caller can walk through it while further frames are
// being recorded.
std::vector<RawFrame> RecordingProcessor::frames() {
  std::lock_guard<std::mutex> hold(lock_);
  return frames_;
}

bool RecordingProcessor::wait_count(size_t n, std::chrono::milliseconds timeout) {
  return wait_for([&] { return count() >= n; }, timeout);
}

std::vector<int> own_descriptor_numbers() {
  std::vector<int> fds;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    const int own = ::dirfd(d);
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] == '.') continue;
      const int fd = std::atoi(e->d_name);
      // The listing itself holds a descriptor open, which is closed again before the return and so
      // is left out.
      if (fd != own) fds.push_back(fd);
    }
    ::closedir(d);
  }
  return fds;
}

namespace {

// Opened at the first call and kept for the rest of the process, so from then on it also shows up
// in own_descriptor_numbers(). If the kernel refuses it, ForeignSocket makes no copy.
int PidFd() {
  static const int self = static_cast<int>(::syscall(SYS_pidfd_open, ::getpid(), 0));
  return self;
}

// call is the system call number, getsockname or getpeername, which take the same arguments. The
// result is -1 without a copy, when the call fails, or when the address is not IPv4.
int PortOf(int copy, long call) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (copy < 0 || ::syscall(call, copy, &addr, &len) != 0 || addr.sin_family != AF_INET) return -1;
  return ntohs(addr.sin_port);
}

}  // namespace

// The copy is a second descriptor for the same open socket: options read through it are the
// original's, and closing it leaves the original open.
ForeignSocket::ForeignSocket(int fd) {
  if (PidFd() >= 0) copy_ = static_cast<int>(::syscall(SYS_pidfd_getfd, PidFd(), fd, 0));
}

ForeignSocket::~ForeignSocket() {
  if (copy_ >= 0) ::syscall(SYS_close, copy_);
}

int ForeignSocket::local_port() const { return PortOf(copy_, SYS_getsockname); }
int ForeignSocket::peer_port() const { return PortOf(copy_, SYS_getpeername); }

int ForeignSocket::get_option(int level, int name, void* value, unsigned int* length) const {
  return static_cast<int>(::syscall(SYS_getsockopt, copy_, level, name, value, length));
}

// Connecting to an AF_UNSPEC address dissolves a socket's connection on Linux. As the copy shares
// the socket, the original descriptor loses its connection too, while its number stays open.
void ForeignSocket::disconnect() const {
  sockaddr unspec{};
  unspec.sa_family = AF_UNSPEC;
  ::syscall(SYS_connect, copy_, &unspec, sizeof unspec);
}

// Turns the process into a helper when the variable name is set, even to an empty value: run gets
// the value and its result becomes the exit code. _Exit skips destructors and exit handlers and
// does not flush stdio, so run must flush its own output.
ChildMode::ChildMode(const char* name, int (*run)(const char*)) {
  const char* value = std::getenv(name);
  if (value != nullptr) std::_Exit(run(value));
}

// Says READY only after a probe connection got through, so a parent that waits for the word can
// connect at once. The server therefore sees at least one connection that closes without sending
// anything. Returns 3 when the server does not start and 4 when the probe never connects.
int serve_and_say_ready(int receiver_id, int port) {
  if (Orvo_Com_Mgr::Instance()->startServer(receiver_id, "127.0.0.1", port) != 0) return 3;
  const bool listening = wait_for([&] {
    RawPeer probe;
    return probe.connect("127.0.0.1", port);
  });
  if (!listening) return 4;
  std::fprintf(stdout, "READY\n");
  // Standard output is fully buffered when it goes to a file, so without the flush a waiting
  // parent would not see the word.
  std::fflush(stdout);
  return 0;
}

}  // namespace zt
