// A client's connection across losses, against raw servers played by the
// test with plain sockets: what the send thread has under way when the
// connection drops never reaches the next connection out of order, the
// frames still queued follow the next registration, and the connection
// notice means the connection takes frames. Every test runs in a process of
// its own.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <ace/Log_Msg.h>

#include "test_support.h"
#include "zeph_com_mgr.h"
#include "zeph_com_msg.h"
#include "zeph_com_systype.h"

namespace {

using std::chrono::milliseconds;

constexpr int kClientProc = 331;
constexpr int kServerProc = TRAP_RECEIVER_PROC_ID;
constexpr int kCmdData = 201;

// A listening socket whose accepted connections have a small receive
// buffer, so that what the client writes backs up in the client.
class SmallWindowListener {
 public:
  SmallWindowListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int small = 4096;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 16) != 0)
      std::abort();
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~SmallWindowListener() { ::close(fd_); }
  int port() const { return port_; }
  // The next connection, or -1 after the time-out.
  int accept(milliseconds timeout = milliseconds(10000)) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return -1;
    return ::accept(fd_, nullptr, nullptr);
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Reads exactly n bytes (or fewer at the end of the stream or after the time-out).
std::string read_bytes(int fd, size_t n, milliseconds timeout = milliseconds(10000)) {
  std::string out;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  char buffer[65536];
  while (out.size() < n) {
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) != 1) break;
    const size_t want = n - out.size() < sizeof buffer ? n - out.size() : sizeof buffer;
    const ssize_t got = ::recv(fd, buffer, want, 0);
    if (got <= 0) break;
    out.append(buffer, static_cast<size_t>(got));
  }
  return out;
}

// Every byte until the peer closes.
std::string read_to_end(int fd) { return read_bytes(fd, static_cast<size_t>(-1) / 2); }

uint32_t be32(const std::string& bytes, size_t at) {
  uint32_t v;
  std::memcpy(&v, bytes.data() + at, 4);
  return ntohl(v);
}

// The header fields of the frame at the start of bytes (host order).
zt::RawFrame header_of(const std::string& bytes) {
  zt::RawFrame f;
  f.len = static_cast<int32_t>(be32(bytes, 0));
  f.send = static_cast<int32_t>(be32(bytes, 4));
  f.recv = static_cast<int32_t>(be32(bytes, 8));
  f.prio = static_cast<int32_t>(be32(bytes, 12));
  f.cmd = static_cast<int32_t>(be32(bytes, 16));
  f.type = static_cast<int32_t>(be32(bytes, 20));
  f.id = static_cast<int32_t>(be32(bytes, 24));
  f.trap = static_cast<int32_t>(be32(bytes, 28));
  return f;
}

// The complete frames of a byte stream (a cut last frame is left out).
std::vector<zt::RawFrame> frames_of(const std::string& bytes) {
  std::vector<zt::RawFrame> out;
  size_t at = 0;
  while (bytes.size() - at >= static_cast<size_t>(MSG_HEADER_LENGTH)) {
    zt::RawFrame f = header_of(bytes.substr(at, MSG_HEADER_LENGTH));
    if (f.len < 0 || bytes.size() - at - MSG_HEADER_LENGTH < static_cast<size_t>(f.len)) break;
    f.body = bytes.substr(at + MSG_HEADER_LENGTH, static_cast<size_t>(f.len));
    out.push_back(f);
    at += MSG_HEADER_LENGTH + static_cast<size_t>(f.len);
  }
  return out;
}

bool is_registration(const zt::RawFrame& f) {
  return f.cmd == CMD_REGISTER_CONN && f.type == MSG_TYPE_REGISTER && f.len == 1 &&
         f.send == kClientProc && f.recv == kServerProc;
}

// The next frame header on fd that is not a heartbeat's, the heartbeats
// before it read whole: a heartbeat (every 3.6 s at the tests' time scale,
// at the head of the queue) may go out before a frame on a slow machine.
std::string header_past_heartbeats(int fd) {
  std::string header = read_bytes(fd, MSG_HEADER_LENGTH);
  while (header.size() == static_cast<size_t>(MSG_HEADER_LENGTH) &&
         header_of(header).type == MSG_TYPE_SHAKE_HAND && header_of(header).len >= 0) {
    read_bytes(fd, static_cast<size_t>(header_of(header).len));
    header = read_bytes(fd, MSG_HEADER_LENGTH);
  }
  return header;
}

// A body of size bytes that starts with seq and continues in a pattern of it.
std::string numbered_body(uint32_t seq, size_t size) {
  std::string body(size, '\0');
  for (size_t i = 0; i < size; ++i) body[i] = static_cast<char>((i * 131 + seq * 7) & 0xff);
  const uint32_t wire = htonl(seq);
  if (size >= 4) std::memcpy(&body[0], &wire, 4);
  return body;
}
uint32_t seq_of(const zt::RawFrame& f) { return f.body.size() >= 4 ? be32(f.body, 0) : 0; }

// The client's descriptor connected to port (-1 when there is none).
int client_descriptor_to(int port) {
  for (int fd = 3; fd < 4096; ++fd) {
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) continue;
    if (peer.sin_family == AF_INET && ntohs(peer.sin_port) == port) return fd;
  }
  return -1;
}

class ConnectionLife : public ::testing::Test {
 protected:
  void SetUp() override {
    // Reconnect 20 s -> 400 ms; heartbeats 180 s -> 3.6 s.
    if (std::getenv("ZEPHCOM_TIME_SCALE") == nullptr) ::setenv("ZEPHCOM_TIME_SCALE", "50", 1);
    ::setenv("ZEPHCOM_FRAME_LOG", "0", 1);
    root_ = std::make_unique<zt::TempRoot>();
    mgr_ = Orvo_Com_Mgr::Instance();
    mgr_->InitEnv(kClientProc);
    fails_ = new zt::RecordingProcessor(mgr_->get_thread_mgr());
    ASSERT_EQ(mgr_->register_msg_processor(CMD_CONN_FAIL, fails_), 0);
  }

  void TearDown() override {
    if (!started_) return;
    if (successes_ != nullptr) successes_->msg_queue()->deactivate();
    fails_->msg_queue()->deactivate();
    mgr_->close(0);
  }

  // Starts the client; CMD_CONN_SUCCESS goes to on_success, or to successes_.
  // The workers start here, not in SetUp: a test sets its settings (setenv)
  // before Start, while no other thread may read them.
  void Start(Com_Message_Processor* on_success = nullptr) {
    fails_->open(1);
    if (on_success == nullptr) {
      successes_ = new zt::RecordingProcessor(mgr_->get_thread_mgr());
      successes_->open(1);
      on_success = successes_;
    }
    ASSERT_EQ(mgr_->register_msg_processor(CMD_CONN_SUCCESS, on_success), 0);
    started_ = true;
    ASSERT_EQ(mgr_->startClient(false), 0);
  }

  int Add(int id, int port) {
    ServerStructInfo info;
    info.lServerID = id;
    std::snprintf(info.strServerIP, sizeof info.strServerIP, "%s", "127.0.0.1");
    info.lServerLstPort = port;
    return mgr_->AddNewTrapReceiver(info);
  }

  // The body of the test of frames queued at a loss (below).
  void QueuedAtALoss(size_t size, uint32_t count);

  static int Send(int rid, const std::string& body) {
    Msg_Header header(static_cast<int>(body.size()), kClientProc, kServerProc, 0, MSG_PRIORITY_NORMAL,
                      kCmdData, MSG_TYPE_NORMAL, 0, rid, 0);
    return Orvo_Com_Mgr::Instance()->send_msg(header, body.data());
  }

  std::unique_ptr<zt::TempRoot> root_;
  Orvo_Com_Mgr* mgr_ = nullptr;
  // Never deleted (a processor's destructor ends the run); the manager's
  // registry keeps them.
  zt::RecordingProcessor* successes_ = nullptr;
  zt::RecordingProcessor* fails_ = nullptr;
  bool started_ = false;
};

// A 32 MiB frame is half written when the receiver resets the connection.
// The reconnect's socket takes the same descriptor number; its first bytes
// are the registration, then the whole frame again, never the rest of the
// old one.
TEST_F(ConnectionLife, FrameCutByALossNeverContinuesOnTheNextConnection) {
  // Both log files are open before the connection (ACE's opens on its
  // first line), so that the lowest free descriptor number at the reconnect
  // is the one the loss gave back.
  SmallWindowListener server;
  Start();
  ACE_ERROR((LM_ERROR, ACE_TEXT("connection life test: log opened\n")));
  ASSERT_TRUE(zt::wait_for([&] {
    int logs = 0;
    for (const std::string& f : zt::list_files(root_->path()))
      if (f.find("runlog.log") != std::string::npos ||
          (f.find(".ace.log") != std::string::npos && !zt::read_file(f).empty()))
        ++logs;
    return logs == 2;
  }));
  ASSERT_EQ(Add(1, server.port()), 0);
  const int first = server.accept();
  ASSERT_GE(first, 0);
  ASSERT_TRUE(is_registration(frames_of(read_bytes(first, MSG_HEADER_LENGTH + 1)).at(0)));
  ASSERT_TRUE(successes_->wait_count(1));
  const int descriptor = client_descriptor_to(server.port());
  ASSERT_GE(descriptor, 0);

  const size_t big = 32u << 20;
  const std::string body = numbered_body(77, big);
  ASSERT_EQ(Send(1, body), 0);
  // The send thread is inside the frame once its first bytes arrive.
  std::string head = header_past_heartbeats(first);
  head += read_bytes(first, 256 * 1024 - head.size());
  ASSERT_EQ(head.size(), 256u * 1024);
  EXPECT_EQ(header_of(head).len, static_cast<int32_t>(big));
  linger reset{1, 0};
  ::setsockopt(first, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  ::close(first);

  const int second = server.accept();
  ASSERT_GE(second, 0);
  EXPECT_EQ(client_descriptor_to(server.port()), descriptor) << "the reconnect reuses the number";
  const std::string registration = read_bytes(second, MSG_HEADER_LENGTH + 1);
  ASSERT_EQ(registration.size(), static_cast<size_t>(MSG_HEADER_LENGTH + 1));
  EXPECT_TRUE(is_registration(header_of(registration)))
      << "first header: len " << header_of(registration).len << " cmd " << header_of(registration).cmd;
  std::string again = header_past_heartbeats(second);
  again += read_bytes(second, MSG_HEADER_LENGTH + big - again.size(), milliseconds(20000));
  ASSERT_EQ(again.size(), MSG_HEADER_LENGTH + big);
  EXPECT_EQ(header_of(again).cmd, kCmdData);
  EXPECT_EQ(header_of(again).len, static_cast<int32_t>(big));
  EXPECT_TRUE(again.compare(MSG_HEADER_LENGTH, big, body) == 0) << "the frame goes again in full";
  EXPECT_TRUE(successes_->wait_count(2));
  ::close(second);
}

// Frames accepted while the receiver read nothing are still queued when it
// ends the connection: each of them arrives exactly once, the ones not yet
// written after the next registration, all in the order they were sent.
// Large frames are queued one block each, small ones packed many to a block.
void ConnectionLife::QueuedAtALoss(size_t size, uint32_t count) {
  SmallWindowListener server;
  Start();
  ASSERT_EQ(Add(1, server.port()), 0);
  const int first = server.accept();
  ASSERT_GE(first, 0);
  ASSERT_TRUE(is_registration(frames_of(read_bytes(first, MSG_HEADER_LENGTH + 1)).at(0)));
  ASSERT_TRUE(successes_->wait_count(1));

  for (uint32_t seq = 1; seq <= count; ++seq) ASSERT_EQ(Send(1, numbered_body(seq, size)), 0) << seq;
  // The receiver ends its side, then takes what is still on its way.
  ::shutdown(first, SHUT_WR);
  const std::vector<zt::RawFrame> before = frames_of(read_to_end(first));
  ::close(first);
  ASSERT_TRUE(fails_->wait_count(1));

  const int second = server.accept();
  ASSERT_GE(second, 0);
  zt::RawPeer reader;
  reader.adopt(second);
  zt::RawFrame frame;
  ASSERT_TRUE(reader.read_frame(frame));
  EXPECT_TRUE(is_registration(frame)) << "cmd " << frame.cmd;
  std::vector<uint32_t> seen;
  for (const zt::RawFrame& f : before) seen.push_back(seq_of(f));
  ASSERT_LT(seen.size(), count) << "the loss came before every frame was written";
  const size_t on_first = seen.size();
  while (seen.empty() || seen.back() != count) {
    ASSERT_TRUE(reader.read_until(frame, [](const zt::RawFrame& f) { return f.cmd == kCmdData; },
                                  milliseconds(10000)))
        << "frames after " << (seen.empty() ? 0 : seen.back()) << " missing";
    EXPECT_EQ(frame.body, numbered_body(seq_of(frame), size));
    seen.push_back(seq_of(frame));
  }
  ASSERT_EQ(seen.size(), count) << on_first << " frames on the first connection";
  for (uint32_t i = 0; i < count; ++i) ASSERT_EQ(seen[i], i + 1) << "position " << i;
}

TEST_F(ConnectionLife, FramesQueuedAtALossFollowTheNextRegistrationInOrder) { QueuedAtALoss(16 * 1024, 400); }

TEST_F(ConnectionLife, SmallFramesQueuedAtALossFollowTheNextRegistrationInOrder) {
  QueuedAtALoss(700, 8000);
}

// Sends one frame to the receiver that has just connected, from the notice.
class SendOnConnect : public Com_Message_Processor {
 public:
  SendOnConnect() : Com_Message_Processor(Orvo_Com_Mgr::Instance()->get_thread_mgr()) {}
  int process_message(Msg_Frame* notice) override {
    const int rc = ConnectionLife_Send(notice->header_.nTrapRecvID_);
    std::lock_guard<std::mutex> hold(lock_);
    results_.push_back(rc);
    return 0;
  }
  std::vector<int> results() {
    std::lock_guard<std::mutex> hold(lock_);
    return results_;
  }
  static int ConnectionLife_Send(int rid) {
    const std::string body = "hello";
    Msg_Header header(static_cast<int>(body.size()), kClientProc, kServerProc, 0, MSG_PRIORITY_HIGH,
                      kCmdData, MSG_TYPE_NORMAL, 0, rid, 0);
    return Orvo_Com_Mgr::Instance()->send_msg(header, body.data());
  }

 private:
  std::mutex lock_;
  std::vector<int> results_;
};

// A processor that sends as soon as CMD_CONN_SUCCESS arrives is never
// refused, and its frame (even at the head of the queue) follows the
// registration.
TEST_F(ConnectionLife, NoticeOfAConnectionMeansItTakesFrames) {
  ::setenv("ZEPHCOM_TIME_SCALE", "1000", 1);  // reconnect 20 s -> 20 ms
  SmallWindowListener server;
  auto* sender = new SendOnConnect;  // never deleted, as the fixture's processors
  sender->open(1);
  Start(sender);
  ASSERT_EQ(Add(1, server.port()), 0);
  const int rounds = 20;
  for (int round = 0; round < rounds; ++round) {
    const int fd = server.accept();
    ASSERT_GE(fd, 0) << round;
    zt::RawPeer peer;
    peer.adopt(fd);
    zt::RawFrame frame;
    ASSERT_TRUE(peer.read_frame(frame)) << round;
    EXPECT_TRUE(is_registration(frame)) << round << ": cmd " << frame.cmd;
    ASSERT_TRUE(peer.read_until(frame, [](const zt::RawFrame& f) { return f.cmd == kCmdData; }))
        << round << ": the notice's frame";
    EXPECT_EQ(frame.body, "hello");
    peer.close();
  }
  ASSERT_TRUE(zt::wait_for([&] { return sender->results().size() >= static_cast<size_t>(rounds); }));
  const std::vector<int> results = sender->results();
  for (size_t i = 0; i < results.size(); ++i) EXPECT_EQ(results[i], 0) << "notice " << i;
}

}  // namespace
