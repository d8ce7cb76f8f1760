// The client end to end: a library client against a library server in a
// separate process (this test program started again in server mode), and
// against raw servers played by the test with plain sockets. Every test runs
// in a process of its own; ZEPHCOM_TIME_SCALE shrinks the fixed delays
// (reconnect 10 s / 20 s, start-up pacing 3 s, heartbeat 180 s) 50 times.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"
#include "zeph_com_connector_svc_handler.h"
#include "zeph_com_mgr.h"
#include "zeph_com_msg.h"
#include "zeph_com_systype.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr int kClientProc = 321;
constexpr int kServerProc = TRAP_RECEIVER_PROC_ID;
constexpr int kScale = 50;
constexpr int kCmdRequest = 200;   // client -> server request, answered "ack:" + body
constexpr int kCmdOneWay = 201;    // client -> server one-way frame, printed by the server
constexpr int kCmdServerAsk = 300; // server -> client request, answered "ack:" + body

// A fixed delay of the library as the tests see it.
double scaled_ms(int seconds) { return seconds * 1000.0 / kScale; }
double ms_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

std::string body_text(const Msg_Frame* f) {
  if (f->header_.nBodyLen_ <= 0) return std::string();
  return std::string(f->body_, static_cast<size_t>(f->header_.nBodyLen_));
}

// Records every frame with the time it was processed.
class TimedRecorder : public Com_Message_Processor {
 public:
  struct Event {
    Clock::time_point at;
    Msg_Header header;
    std::string body;
  };
  TimedRecorder() : Com_Message_Processor(Orvo_Com_Mgr::Instance()->get_thread_mgr()) {}
  int process_message(Msg_Frame* f) override {
    std::lock_guard<std::mutex> hold(lock_);
    events_.push_back({Clock::now(), f->header_, body_text(f)});
    return 0;
  }
  std::vector<Event> events(int trap = -1) {
    std::lock_guard<std::mutex> hold(lock_);
    std::vector<Event> out;
    for (const Event& e : events_)
      if (trap == -1 || e.header.nTrapRecvID_ == trap) out.push_back(e);
    return out;
  }
  size_t count(int trap = -1) { return events(trap).size(); }
  bool wait_count(size_t n, int trap = -1, milliseconds timeout = milliseconds(10000)) {
    return zt::wait_for([&] { return count(trap) >= n; }, timeout);
  }

 private:
  std::mutex lock_;
  std::vector<Event> events_;
};

// Answers every request with "ack:" + its body.
class Answerer : public Com_Message_Processor {
 public:
  Answerer() : Com_Message_Processor(Orvo_Com_Mgr::Instance()->get_thread_mgr()) {}
  int process_message(Msg_Frame* f) override {
    const std::string answer = "ack:" + body_text(f);
    Orvo_Com_Mgr::Instance()->send_ack_msg(f->header_, static_cast<int>(answer.size()),
                                           answer.data());
    return 0;
  }
};

// ------------------------------------------------------------ server mode
// This program started with ZT_SERVER_MODE=port:receiverId runs a library
// server instead of the tests: events go to standard output as lines, orders
// come from standard input.

std::mutex g_printLock;
void print_line(const std::string& line) {
  std::lock_guard<std::mutex> hold(g_printLock);
  std::fprintf(stdout, "%s\n", line.c_str());
  std::fflush(stdout);
}

class PrintingProcessor : public Com_Message_Processor {
 public:
  PrintingProcessor() : Com_Message_Processor(Orvo_Com_Mgr::Instance()->get_thread_mgr()) {}
  int process_message(Msg_Frame* f) override {
    std::ostringstream line;
    line << "EV " << f->header_.nCmdCode_ << " " << f->header_.nSendProcID_ << " "
         << f->header_.nRecvProcID_ << " " << f->header_.nTrapRecvID_ << " " << body_text(f);
    print_line(line.str());
    return 0;
  }
};

int run_server_mode(const char* mode) {
  int port = 0, rid = 0;
  if (std::sscanf(mode, "%d:%d", &port, &rid) != 2) return 2;
  ::setenv("ZEPHCOM_TIME_SCALE", "50", 1);
  Orvo_Com_Mgr* mgr = Orvo_Com_Mgr::Instance();
  mgr->InitEnv(kServerProc);
  auto* events = new PrintingProcessor;
  auto* answerer = new Answerer;
  events->open(1);
  answerer->open(1);
  mgr->register_msg_processor(CMD_CONN_FAIL, events);
  mgr->register_msg_processor(CMD_CONN_SUCCESS, events);
  mgr->register_msg_processor(kCmdOneWay, events);
  mgr->register_msg_processor(kCmdRequest, answerer);
  auto* echo = new Com_Message_Processor(mgr->get_thread_mgr());  // answers CMD_TEST_ECHO
  echo->open(1);
  mgr->register_msg_processor(CMD_TEST_ECHO, echo);
  if (mgr->startServer(rid, "127.0.0.1", port) != 0) return 3;

  // Ready once the listening socket takes a connection.
  const bool listening = zt::wait_for([&] {
    zt::RawPeer probe;
    return probe.connect("127.0.0.1", port);
  });
  if (!listening) return 4;
  print_line("READY");

  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, stdin) != nullptr) {
    int proc = 0;
    char text[256] = "";
    if (std::sscanf(buffer, "ask %d %255s", &proc, text) == 2) {
      Msg_Header header(static_cast<int>(std::strlen(text)), kServerProc, proc, 0,
                        MSG_PRIORITY_NORMAL, kCmdServerAsk, MSG_TYPE_NORMAL, 0, rid, 0);
      Msg_Frame* reply = nullptr;
      const int rc = mgr->sync_send_msg(header, text, 5, reply);
      std::string answer = reply != nullptr ? body_text(reply) : std::string("-");
      delete reply;
      print_line("ANSWER " + std::to_string(rc) + " " + answer);
    }
  }
  std::_Exit(0);
}

const zt::ChildMode g_serverMode("ZT_SERVER_MODE", run_server_mode);

// A library server in a child process.
class ServerProcess {
 public:
  ~ServerProcess() { stop(); }

  bool start(int port, int rid) {
    std::string dir = zt::temp_template("zt_server_");
    if (::mkdtemp(&dir[0]) == nullptr) return false;
    root_ = dir;
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      if (std::strncmp(*e, "ORVO=", 5) == 0 || std::strncmp(*e, "ZT_SERVER_MODE=", 15) == 0)
        continue;
      env.push_back(*e);
    }
    env.push_back("ORVO=" + root_);
    env.push_back("ZT_SERVER_MODE=" + std::to_string(port) + ":" + std::to_string(rid));
    std::vector<char*> envp;
    for (std::string& s : env) envp.push_back(&s[0]);
    envp.push_back(nullptr);
    char name[] = "client_test_server";
    char* argv[] = {name, nullptr};

    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return false;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::execve("/proc/self/exe", argv, envp.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
    reader_ = std::thread([this] { read_lines(); });
    return wait_line("READY", milliseconds(20000));
  }

  void kill9() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    reap();
  }

  void stop() {
    if (pid_ <= 0) return;
    ::close(to_);  // end of input: the server exits
    to_ = -1;
    for (int i = 0; i < 200 && ::waitpid(pid_, nullptr, WNOHANG) == 0; ++i)
      std::this_thread::sleep_for(milliseconds(10));
    ::kill(pid_, SIGKILL);
    reap();
  }

  void send(const std::string& line) {
    const std::string text = line + "\n";
    if (::write(to_, text.data(), text.size()) < 0) return;
  }

  // True once a line holding needle arrived at index from or later.
  bool wait_line(const std::string& needle, milliseconds timeout = milliseconds(10000),
                 size_t from = 0) {
    return zt::wait_for([&] { return find_line(needle, from) != std::string::npos; }, timeout);
  }
  size_t find_line(const std::string& needle, size_t from = 0) {
    std::lock_guard<std::mutex> hold(lock_);
    for (size_t i = from; i < lines_.size(); ++i)
      if (lines_[i].find(needle) != std::string::npos) return i;
    return std::string::npos;
  }
  std::string line(size_t i) {
    std::lock_guard<std::mutex> hold(lock_);
    return i < lines_.size() ? lines_[i] : std::string();
  }
  size_t line_count() {
    std::lock_guard<std::mutex> hold(lock_);
    return lines_.size();
  }

 private:
  void reap() {
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
    if (to_ >= 0) ::close(to_);
    to_ = -1;
    if (reader_.joinable()) reader_.join();
    if (from_ >= 0) ::close(from_);
    from_ = -1;
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }

  void read_lines() {
    std::string pending;
    char buffer[4096];
    for (;;) {
      const ssize_t got = ::read(from_, buffer, sizeof buffer);
      if (got <= 0) return;
      pending.append(buffer, static_cast<size_t>(got));
      size_t end;
      while ((end = pending.find('\n')) != std::string::npos) {
        std::lock_guard<std::mutex> hold(lock_);
        lines_.push_back(pending.substr(0, end));
        pending.erase(0, end + 1);
      }
    }
  }

  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  std::string root_;
  std::thread reader_;
  std::mutex lock_;
  std::vector<std::string> lines_;
};

// ------------------------------------------------------------- fixtures

// A raw server that accepts in the background and keeps every connection.
// Its accept queue holds a burst of a thousand connects: on a loaded machine
// the thread may take them slower than a test adds and removes receivers,
// and a SYN dropped by a full queue is sent again only after 1 s, by when the
// client's connect time-out has ended the attempt as a failed one.
class AcceptingListener {
 public:
  AcceptingListener() {
    thread_ = std::thread([this] {
      while (!stop_) {
        auto peer = std::make_unique<zt::RawPeer>();
        if (!listener_.accept(*peer, milliseconds(100))) continue;
        std::lock_guard<std::mutex> hold(lock_);
        times_.push_back(Clock::now());
        peers_.push_back(std::move(peer));
      }
    });
  }
  ~AcceptingListener() {
    stop_ = true;
    thread_.join();
  }
  int port() const { return listener_.port(); }
  size_t count() {
    std::lock_guard<std::mutex> hold(lock_);
    return peers_.size();
  }
  std::vector<Clock::time_point> times() {
    std::lock_guard<std::mutex> hold(lock_);
    return times_;
  }
  zt::RawPeer& peer(size_t i) {
    std::lock_guard<std::mutex> hold(lock_);
    return *peers_.at(i);
  }
  // Closes and forgets the accepted connections (the listener stays).
  void drop_peers() {
    std::lock_guard<std::mutex> hold(lock_);
    peers_.clear();
    times_.clear();
  }

 private:
  zt::RawListener listener_{4096};
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex lock_;
  std::vector<std::unique_ptr<zt::RawPeer>> peers_;
  std::vector<Clock::time_point> times_;
};

class Client : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("ZEPHCOM_TIME_SCALE", std::to_string(kScale).c_str(), 1);
    root_ = std::make_unique<zt::TempRoot>();
    mgr_ = Orvo_Com_Mgr::Instance();
    mgr_->InitEnv(kClientProc);
    fails_ = new TimedRecorder;
    successes_ = new TimedRecorder;
    answerer_ = new Answerer;
    mgr_->register_msg_processor(CMD_CONN_FAIL, fails_);
    mgr_->register_msg_processor(CMD_CONN_SUCCESS, successes_);
    mgr_->register_msg_processor(kCmdServerAsk, answerer_);
  }

  void TearDown() override {
    if (started_ && !closed_) Close();
  }

  // The processors' workers start here, not in SetUp: a test sets its
  // settings (setenv) before Start, while no other thread may read them.
  void Start(bool fromDatabase) {
    fails_->open(1);
    successes_->open(1);
    answerer_->open(1);
    started_ = true;
    start_time_ = Clock::now();
    ASSERT_EQ(mgr_->startClient(fromDatabase), 0);
  }

  // The processors' workers end with their queues; then close waits for every thread.
  int Close() {
    closed_ = true;
    fails_->msg_queue()->deactivate();
    successes_->msg_queue()->deactivate();
    answerer_->msg_queue()->deactivate();
    return mgr_->close(0);
  }

  int Add(int id, int port, const char* ip = "127.0.0.1") {
    ServerStructInfo info;
    info.lServerID = id;
    std::snprintf(info.strServerIP, sizeof info.strServerIP, "%s", ip);
    info.lServerLstPort = port;
    return mgr_->AddNewTrapReceiver(info);
  }

  int SendOneWay(int rid, const std::string& body) {
    Msg_Header header(static_cast<int>(body.size()), kClientProc, kServerProc, 0,
                      MSG_PRIORITY_NORMAL, kCmdOneWay, MSG_TYPE_NORMAL, 0, rid, 0);
    return mgr_->send_msg(header, body.data());
  }

  // The first frame of a fresh outbound connection: the registration.
  static void ExpectRegistration(zt::RawPeer& peer, const char* what) {
    zt::RawFrame frame;
    ASSERT_TRUE(peer.read_frame(frame)) << what;
    EXPECT_EQ(frame.cmd, CMD_REGISTER_CONN) << what;
    EXPECT_EQ(frame.type, MSG_TYPE_REGISTER) << what;
    EXPECT_EQ(frame.send, kClientProc) << what;
    EXPECT_EQ(frame.recv, kServerProc) << what;
    EXPECT_EQ(frame.prio, MSG_PRIORITY_HIGH) << what;
    EXPECT_EQ(frame.trap, 1) << what;
    EXPECT_EQ(frame.len, 1) << what;
  }

  std::unique_ptr<zt::TempRoot> root_;
  Orvo_Com_Mgr* mgr_ = nullptr;
  TimedRecorder* fails_ = nullptr;      // never deleted: a processor's destructor ends the process's run
  TimedRecorder* successes_ = nullptr;
  Answerer* answerer_ = nullptr;
  bool started_ = false, closed_ = false;
  Clock::time_point start_time_;
};

// Gaps between consecutive times, in milliseconds.
std::vector<double> gaps(const std::vector<Clock::time_point>& times) {
  std::vector<double> out;
  for (size_t i = 1; i < times.size(); ++i) out.push_back(ms_between(times[i - 1], times[i]));
  return out;
}
std::vector<Clock::time_point> times_of(const std::vector<TimedRecorder::Event>& events) {
  std::vector<Clock::time_point> out;
  for (const auto& e : events) out.push_back(e.at);
  return out;
}
// The run log's own stamps (milliseconds since midnight, in order) of the
// lines that hold needle: taken when the library wrote them, so they pace the
// library's attempts without the delay of a notice on its way to the test.
std::vector<double> log_times(const std::string& text, const std::string& needle) {
  std::vector<double> out;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.find(needle) == std::string::npos) continue;
    int h = 0, m = 0, sec = 0, micros = 0;
    if (std::sscanf(line.c_str(), "%*d-%*d-%*d %d:%d:%d.%d", &h, &m, &sec, &micros) != 4) continue;
    out.push_back(((h * 60 + m) * 60 + sec) * 1000.0 + micros / 1000.0);
  }
  std::sort(out.begin(), out.end());
  return out;
}
std::vector<double> gaps(const std::vector<double>& times) {
  std::vector<double> out;
  for (size_t i = 1; i < times.size(); ++i) out.push_back(times[i] - times[i - 1]);
  return out;
}
const char kConnectorFailLine[] = "Orvo_Connector_Svc_Handler::handle_close :::SVC_CONN_FAIL";

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// ------------------------------------------------ against a library server

TEST_F(Client, RegistersAndTheServerSeesConnSuccess) {
  const int port = zt::free_port();
  ServerProcess server;
  ASSERT_TRUE(server.start(port, 7));
  zt::RunLogCapture log;
  Start(false);
  ASSERT_EQ(Add(7, port), 0);

  ASSERT_TRUE(successes_->wait_count(1, 7));
  const Msg_Header local = successes_->events(7)[0].header;
  EXPECT_EQ(local.nSendProcID_, kClientProc);
  EXPECT_EQ(local.nRecvProcID_, kServerProc);
  // The server entered the client under its process id and raised its own notice.
  EXPECT_TRUE(server.wait_line("EV 13 " + std::to_string(kServerProc) + " " +
                               std::to_string(kClientProc) + " 1"));
  EXPECT_TRUE(log.wait_contains("send_reg_conn_msg(), enqueue_head  success!"));
  EXPECT_TRUE(log.wait_contains("state_open end=1,active result = 0,"));
  EXPECT_EQ(fails_->count(), 0u);
}

TEST_F(Client, RequestAndAnswerBothWays) {
  const int port = zt::free_port();
  ServerProcess server;
  ASSERT_TRUE(server.start(port, 7));
  Start(false);
  ASSERT_EQ(Add(7, port), 0);
  ASSERT_TRUE(successes_->wait_count(1, 7));
  ASSERT_TRUE(server.wait_line("EV 13 "));

  // Client asks, the server's processor answers over the same connection.
  const std::string question = "ping";
  Msg_Header header(static_cast<int>(question.size()), kClientProc, kServerProc, 0,
                    MSG_PRIORITY_NORMAL, kCmdRequest, MSG_TYPE_NORMAL, 0, 7, 0);
  Msg_Frame* reply = nullptr;
  ASSERT_EQ(mgr_->sync_send_msg(header, question.data(), 5, reply), 0);
  ASSERT_NE(reply, nullptr);
  EXPECT_EQ(body_text(reply), "ack:ping");
  EXPECT_EQ(reply->header_.nMsgType_, MSG_TYPE_ACK);
  delete reply;

  // The server asks, the client's processor answers.
  server.send("ask " + std::to_string(kClientProc) + " hello");
  EXPECT_TRUE(server.wait_line("ANSWER 0 ack:hello"));

  // A one-way frame reaches the server's processor.
  ASSERT_EQ(SendOneWay(7, "one-way"), 0);
  EXPECT_TRUE(server.wait_line("EV 201 " + std::to_string(kClientProc) + " " +
                               std::to_string(kServerProc) + " 7 one-way"));
}

TEST_F(Client, ServerKilledAndRestartedOnTheSamePort) {
  const int port = zt::free_port();
  auto server = std::make_unique<ServerProcess>();
  ASSERT_TRUE(server->start(port, 7));
  zt::RunLogCapture log;
  Start(false);
  ASSERT_EQ(Add(7, port), 0);
  ASSERT_TRUE(successes_->wait_count(1, 7));
  ASSERT_TRUE(server->wait_line("EV 13 "));

  server->kill9();
  const Clock::time_point killed = Clock::now();
  // The loss, then two failed attempts: one CMD_CONN_FAIL each, 20 s apart (scaled).
  ASSERT_TRUE(fails_->wait_count(3, 7, milliseconds(20000)));
  const auto failTimes = times_of(fails_->events(7));
  EXPECT_LT(ms_between(killed, failTimes[0]), 2000.0);
  std::vector<double> failLines;  // each written just after its notice was raised
  ASSERT_TRUE(zt::wait_for([&] {
    failLines = log_times(log.text(), kConnectorFailLine);
    return failLines.size() >= 3;
  }));
  for (double gap : gaps(failLines)) EXPECT_GE(gap, scaled_ms(20) * 0.95) << "retry pace";
  EXPECT_EQ(successes_->count(7), 1u);
  // While the connection is down the handler refuses frames.
  EXPECT_EQ(SendOneWay(7, "while-down"), -1);

  server = std::make_unique<ServerProcess>();
  ASSERT_TRUE(server->start(port, 7));
  ASSERT_TRUE(successes_->wait_count(2, 7, milliseconds(20000)));
  // Registered again (the server raises its notice only for a registration)
  // and no second send thread: both results of the reopen are 0.
  ASSERT_TRUE(server->wait_line("EV 13 " + std::to_string(kServerProc) + " " +
                                std::to_string(kClientProc) + " 1"));
  EXPECT_TRUE(log.wait_contains("state_open end=1,active result = 0,errorNum = 0."));
  ASSERT_EQ(SendOneWay(7, "after-restart"), 0);
  ASSERT_TRUE(server->wait_line("EV 201 " + std::to_string(kClientProc)));
  EXPECT_LT(server->find_line("EV 13 "), server->find_line("EV 201 "));
}

// ------------------------------------------------------ against raw servers

TEST_F(Client, ReceiverThatNeverListensIsRetriedEveryTenSeconds) {
  const int port = zt::free_port();
  zt::RunLogCapture log;
  Start(false);
  ASSERT_EQ(Add(9, port), 0);
  ASSERT_TRUE(fails_->wait_count(5, 9, milliseconds(20000)));
  // The notice is raised just before its log line is written.
  std::vector<double> attempts;
  ASSERT_TRUE(zt::wait_for([&] {
    attempts = log_times(log.text(), kConnectorFailLine);
    return attempts.size() >= 5;
  }));
  const auto g = gaps(attempts);
  for (double gap : g) EXPECT_GE(gap, scaled_ms(10) * 0.95) << "never faster than 10 s";
  // Never reached: the 10-second pace, not the 20-second one.
  EXPECT_LT(median(g), scaled_ms(20) * 0.9);
  EXPECT_EQ(successes_->count(), 0u);
}

TEST_F(Client, ReconnectSendsTheRegistrationFirst) {
  AcceptingListener raw;
  Start(false);
  ASSERT_EQ(Add(4, raw.port()), 0);
  ASSERT_TRUE(zt::wait_for([&] { return raw.count() >= 1; }));
  ExpectRegistration(raw.peer(0), "first connection");
  ASSERT_TRUE(successes_->wait_count(1, 4));
  ASSERT_EQ(SendOneWay(4, "queued-before-loss"), 0);

  raw.drop_peers();
  const Clock::time_point lost = Clock::now();
  ASSERT_TRUE(zt::wait_for([&] { return raw.count() >= 1; }, milliseconds(10000)));
  EXPECT_GE(ms_between(lost, raw.times()[0]), scaled_ms(20) * 0.9) << "20 s after a loss";
  ExpectRegistration(raw.peer(0), "reconnection");
  EXPECT_TRUE(fails_->wait_count(1, 4));
  EXPECT_TRUE(successes_->wait_count(2, 4));
}

TEST_F(Client, SendsAHeartbeatEvery180Seconds) {
  // 180 s -> 180 ms here.
  ::setenv("ZEPHCOM_TIME_SCALE", "1000", 1);
  AcceptingListener raw;
  Start(false);
  ASSERT_EQ(Add(8, raw.port()), 0);
  ASSERT_TRUE(zt::wait_for([&] { return raw.count() >= 1; }));
  ExpectRegistration(raw.peer(0), "connection");
  std::vector<Clock::time_point> beats;
  for (int i = 0; i < 3; ++i) {
    zt::RawFrame frame;
    ASSERT_TRUE(raw.peer(0).read_frame(frame, milliseconds(3000))) << i;
    beats.push_back(Clock::now());
    EXPECT_EQ(frame.cmd, CMD_SHAKE_HAND);
    EXPECT_EQ(frame.type, MSG_TYPE_SHAKE_HAND);
    EXPECT_EQ(frame.prio, MSG_PRIORITY_HIGH);
    EXPECT_EQ(frame.send, kClientProc);
    EXPECT_EQ(frame.recv, TRAP_RECEIVER_PROC_ID);
    EXPECT_EQ(frame.trap, 8);
    EXPECT_EQ(frame.len, 1);
  }
  for (double gap : gaps(beats)) EXPECT_GE(gap, 180.0 * 0.8);
}

TEST_F(Client, RemoveTrapReceiverClosesWithoutNoticeAndOnlyOnce) {
  AcceptingListener raw;
  zt::RunLogCapture log;
  Start(false);
  ASSERT_EQ(Add(5, raw.port()), 0);
  ASSERT_TRUE(zt::wait_for([&] { return raw.count() >= 1; }));
  ExpectRegistration(raw.peer(0), "connection");
  ASSERT_TRUE(successes_->wait_count(1, 5));

  const long handlers = Orvo_Connector_Svc_Handler::LiveCount();
  ASSERT_EQ(mgr_->RemoveTrapReceiver(5), 0);
  EXPECT_TRUE(raw.peer(0).wait_closed());
  EXPECT_TRUE(log.wait_contains("connector,handle_close,Exit"));
  // Wound down and deleted; no notice, no reconnect.
  EXPECT_TRUE(zt::wait_for([&] { return Orvo_Connector_Svc_Handler::LiveCount() == handlers - 1; }));
  EXPECT_FALSE(zt::wait_for([&] { return raw.count() > 1 || fails_->count() > 0; },
                            milliseconds(static_cast<int>(scaled_ms(20) * 3))));
  EXPECT_EQ(mgr_->RemoveTrapReceiver(5), -1);
  EXPECT_TRUE(log.wait_contains("RemoveTrapReceiver:not found,#321_10000_5"));

  // The id can be added again: a new handler connects.
  ASSERT_EQ(Add(5, raw.port()), 0);
  ASSERT_TRUE(zt::wait_for([&] { return raw.count() >= 2; }));
  ExpectRegistration(raw.peer(1), "re-added");
}

TEST_F(Client, AddNewTrapReceiverTwiceWithTheSameId) {
  zt::RunLogCapture log;
  Start(false);
  const int port = zt::free_port();
  const long before = Orvo_Connector_Svc_Handler::LiveCount();
  ASSERT_EQ(Add(6, port), 0);
  EXPECT_EQ(Add(6, port), -1);
  EXPECT_EQ(Add(6, zt::free_port(), "127.0.0.2"), -1) << "only the id decides";
  EXPECT_TRUE(log.wait_contains("AddNewTrapReceiver(), AddConnectionCheck fail, same ID exist."));
  EXPECT_EQ(Orvo_Connector_Svc_Handler::LiveCount(), before + 1) << "refused handlers are deleted";
}

// BER of one AsnComServerStructInfo, built by hand.
std::string ber_length(size_t n) {
  if (n < 128) return std::string(1, static_cast<char>(n));
  std::string out;
  while (n > 0) {
    out.insert(out.begin(), static_cast<char>(n & 0xff));
    n >>= 8;
  }
  return std::string(1, static_cast<char>(0x80 | out.size())) + out;
}
std::string ber_int(int value) {
  std::string content;
  long v = value;
  do {
    content.insert(content.begin(), static_cast<char>(v & 0xff));
    v >>= 8;
  } while (!((v == 0 && !(content[0] & 0x80)) || (v == -1 && (content[0] & 0x80))));
  return "\x02" + ber_length(content.size()) + content;
}
std::string ber_octets(const std::string& s) { return "\x04" + ber_length(s.size()) + s; }
std::string server_info_ber(int id, const std::string& ip, int lstPort) {
  const std::string content = ber_int(id) + ber_octets("receiver") + ber_octets(ip) +
                              ber_int(lstPort) + ber_int(162) + ber_octets("");
  return "\x30" + ber_length(content.size()) + content;
}
zt::RawFrame notice(int cmd, const std::string& body) {
  zt::RawFrame f;
  f.send = kServerProc;
  f.recv = kClientProc;
  f.prio = MSG_PRIORITY_HIGH;
  f.cmd = cmd;
  f.type = MSG_TYPE_NORMAL;
  f.id = 77;
  f.trap = 1;
  f.body = body;
  return f;
}

TEST_F(Client, AddServerNoticeConnectsToNewReceiversOnly) {
  AcceptingListener first, second, other;
  Start(false);
  ASSERT_EQ(Add(1, first.port()), 0);
  ASSERT_TRUE(zt::wait_for([&] { return first.count() >= 1; }));
  ExpectRegistration(first.peer(0), "first receiver");
  ASSERT_TRUE(successes_->wait_count(1, 1));

  // A new receiver: the client connects to it and registers.
  ASSERT_TRUE(first.peer(0).send_frame(notice(CMD_ADD_SERVER, server_info_ber(2, "127.0.0.1", second.port()))));
  ASSERT_TRUE(zt::wait_for([&] { return second.count() >= 1; }));
  ExpectRegistration(second.peer(0), "announced receiver");
  ASSERT_TRUE(successes_->wait_count(1, 2));

  // Known ids change nothing, a del-server notice neither, and an
  // undecodable body or one naming a host is dropped.
  const long handlers = Orvo_Connector_Svc_Handler::LiveCount();
  ASSERT_TRUE(first.peer(0).send_frame(notice(CMD_ADD_SERVER, server_info_ber(1, "127.0.0.1", other.port()))));
  ASSERT_TRUE(first.peer(0).send_frame(notice(CMD_ADD_SERVER, server_info_ber(2, "127.0.0.1", other.port()))));
  ASSERT_TRUE(first.peer(0).send_frame(notice(CMD_DEL_SERVER, server_info_ber(2, "127.0.0.1", second.port()))));
  ASSERT_TRUE(first.peer(0).send_frame(notice(CMD_ADD_SERVER, "\x30\x05garbage")));
  // A name instead of an address is not looked up: the notice is dropped.
  ASSERT_TRUE(first.peer(0).send_frame(notice(CMD_ADD_SERVER, server_info_ber(3, "localhost", other.port()))));
  // A heartbeat answer proves the notices before it were handled.
  zt::RawFrame ping = notice(CMD_SHAKE_HAND, std::string(1, '\0'));
  ping.type = MSG_TYPE_SHAKE_HAND;
  ASSERT_TRUE(first.peer(0).send_frame(ping));
  zt::RawFrame answer;
  ASSERT_TRUE(first.peer(0).read_until(answer, [](const zt::RawFrame& f) { return f.type == MSG_TYPE_ACK; }));
  EXPECT_FALSE(zt::wait_for([&] { return other.count() > 0; }, milliseconds(300)));
  EXPECT_EQ(Orvo_Connector_Svc_Handler::LiveCount(), handlers);
  EXPECT_FALSE(second.peer(0).wait_closed(milliseconds(100))) << "del-server is ignored";
  EXPECT_EQ(second.count(), 1u);
}

// A listener whose backlog is full: connects to it stay in progress.
class FullBacklog {
 public:
  FullBacklog() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Fill the accept queue: later SYNs are dropped and their connects hang.
    for (int i = 0; i < 4; ++i) {
      int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      ::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
      fillers_.push_back(c);
    }
    std::this_thread::sleep_for(milliseconds(50));  // let the handshakes settle
  }
  ~FullBacklog() {
    for (int c : fillers_) ::close(c);
    for (int c : accepted_) ::close(c);
    ::close(fd_);
  }
  int port() const { return port_; }
  // Takes the queued connections: the queue has room, new SYNs are answered.
  void take_all() {
    for (pollfd p{fd_, POLLIN, 0}; ::poll(&p, 1, 0) == 1; p.revents = 0) {
      const int c = ::accept4(fd_, nullptr, nullptr, 0);
      if (c == -1) break;
      accepted_.push_back(c);
    }
  }
  // Waits until a connection is queued, takes it and gives its descriptor (-1 when none came).
  int take_next(milliseconds timeout) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return -1;
    const int c = ::accept4(fd_, nullptr, nullptr, 0);
    if (c != -1) accepted_.push_back(c);
    return c;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::vector<int> fillers_;
  std::vector<int> accepted_;
};

// A connect that gets no answer (the receiver's accept queue is full, so its
// SYNs are dropped) ends at the connect time-out (4 s, floored at 1 s when
// scaled) as a failed attempt, retried after the reconnect delay, instead of
// waiting out the kernel's SYN retries; once the receiver answers, the next
// attempt connects and registers.
TEST_F(Client, AConnectWithoutAnswerEndsAtTheConnectTimeout) {
  ::setenv("ZEPHCOM_USER_TIMEOUT", "0", 1);  // so that only the connect time-out can end it
  FullBacklog hanging;
  zt::RunLogCapture log;
  Start(false);
  const Clock::time_point added = Clock::now();
  ASSERT_EQ(Add(2, hanging.port()), 0);
  ASSERT_TRUE(fails_->wait_count(2, 2, milliseconds(15000)));
  const auto fails = times_of(fails_->events(2));
  EXPECT_GE(ms_between(added, fails[0]), 950.0) << "not before the time-out";
  EXPECT_LT(ms_between(added, fails[0]), 6000.0);
  std::vector<double> lines;
  ASSERT_TRUE(zt::wait_for([&] {
    lines = log_times(log.text(), "failed: Connection timed out; next attempt in");
    return lines.size() >= 2;
  }));
  // Each attempt: the reconnect delay, then the whole time-out.
  EXPECT_GE(lines[1] - lines[0], (scaled_ms(10) + 1000.0) * 0.95);
  EXPECT_EQ(successes_->count(), 0u);

  hanging.take_all();
  const int peer = hanging.take_next(milliseconds(10000));
  ASSERT_NE(peer, -1) << "no attempt after the receiver took connections again";
  ASSERT_TRUE(successes_->wait_count(1, 2, milliseconds(10000)));
}

TEST_F(Client, CloseWithConnectionsUpAndConnectsInProgress) {
  ::setenv("ZEPHCOM_CONNECT_TIMEOUT", "0", 1);  // the connect stays pending until close
  AcceptingListener up;
  FullBacklog hanging;
  zt::RunLogCapture log;
  Start(false);
  ASSERT_EQ(Add(1, up.port()), 0);
  ASSERT_EQ(Add(2, hanging.port()), 0);
  ASSERT_TRUE(zt::wait_for([&] { return up.count() >= 1; }));
  ExpectRegistration(up.peer(0), "connected receiver");
  ASSERT_TRUE(successes_->wait_count(1, 1));
  EXPECT_TRUE(log.wait_contains("Orvo_Connector::do_connect(),  connecting"));

  const Clock::time_point closing = Clock::now();
  ASSERT_EQ(Close(), 0);
  // close waits 3 s (scaled), then for every thread; nothing hangs on the pending connect.
  EXPECT_LT(ms_between(closing, Clock::now()), scaled_ms(3) + 5000.0);
  EXPECT_TRUE(up.peer(0).wait_closed());
  EXPECT_FALSE(zt::wait_for([&] { return up.count() > 1; },
                            milliseconds(static_cast<int>(scaled_ms(20) * 2))))
      << "no reconnect after close";
  EXPECT_FALSE(log.contains("connector: register a reconnect timer"));
}

// A receiver removed while its connect hangs: the pending connect is withdrawn
// and the handler deleted at once, not after the system's connect time-out.
TEST_F(Client, RemovingAReceiverWhoseConnectHangsDeletesItsHandler) {
  ::setenv("ZEPHCOM_CONNECT_TIMEOUT", "0", 1);  // the connect stays pending until the removal
  FullBacklog hanging;
  zt::RunLogCapture log;
  Start(false);
  const long before = Orvo_Connector_Svc_Handler::LiveCount();
  ASSERT_EQ(Add(2, hanging.port()), 0);
  ASSERT_TRUE(log.wait_contains("Orvo_Connector::do_connect(),  connecting"));
  ASSERT_EQ(mgr_->RemoveTrapReceiver(2), 0);
  EXPECT_TRUE(zt::wait_for([&] { return Orvo_Connector_Svc_Handler::LiveCount() == before; },
                           milliseconds(3000)));
  EXPECT_TRUE(log.wait_contains("connector,handle_close,Exit"));
  EXPECT_EQ(fails_->count(), 0u);
  EXPECT_EQ(successes_->count(), 0u);
}

// A removed receiver's handler closes with the lines of a close after a
// removal, once each: "Into", the exit branch, "delete this" and the
// remove_handler line, with no queue-close line of its own (the removal
// closed the queue) and no loss notice. For a connected receiver and for one
// whose connect hangs, the two in one process, one after the other.
TEST_F(Client, RemovedReceiverClosesWithTheLinesOfTheExitBranch) {
  ::setenv("ZEPHCOM_CONNECT_TIMEOUT", "0", 1);  // the hanging connect stays pending until its removal
  AcceptingListener up;
  FullBacklog hanging;
  zt::RunLogCapture log;
  Start(false);
  ASSERT_EQ(Add(5, up.port()), 0);
  ASSERT_TRUE(zt::wait_for([&] { return up.count() >= 1; }));
  ExpectRegistration(up.peer(0), "connection");
  ASSERT_TRUE(successes_->wait_count(1, 5));
  ASSERT_EQ(Add(2, hanging.port()), 0);
  ASSERT_TRUE(log.wait_contains("Orvo_Connector::do_connect(),  connecting"));

  const struct {
    const char* what;
    int id;
  } cases[] = {{"connected", 5}, {"connect pending", 2}};
  for (const auto& c : cases) {
    const long handlers = Orvo_Connector_Svc_Handler::LiveCount();
    ASSERT_EQ(mgr_->RemoveTrapReceiver(c.id), 0) << c.what;
    ASSERT_TRUE(zt::wait_for([&] { return Orvo_Connector_Svc_Handler::LiveCount() == handlers - 1; }))
        << c.what;
    const std::string removal = "RemoveTrapReceiver: found,delete it,#321_10000_" + std::to_string(c.id);
    auto since_removal = [&] {
      const std::string all = log.text();
      const size_t from = all.find(removal);
      return from == std::string::npos ? std::string() : all.substr(from);
    };
    ASSERT_TRUE(zt::wait_for([&] { return since_removal().find("remove_handler address:0x") != std::string::npos; }))
        << c.what;
    const std::string text = since_removal();
    EXPECT_EQ(zt::missing_in_order(text, {"Orvo_Com_Mgr::RemoveTrapReceiver, close svc_handler msgqueue.",
                                          "Into connector:handle_close", "connector,handle_close,Exit",
                                          "connector:handle_close,delete this",
                                          "Orvo_Connector_Svc_Handler::handle_close: remove_handler address:0x"}),
              "")
        << c.what;
    EXPECT_EQ(zt::occurrences(text, "Into connector:handle_close"), 1u) << c.what;
    EXPECT_EQ(zt::occurrences(text, "connector,handle_close,Exit"), 1u) << c.what;
    EXPECT_EQ(zt::occurrences(text, "connector:handle_close,delete this"), 1u) << c.what;
    EXPECT_EQ(zt::occurrences(text, "remove_handler address:0x"), 1u) << c.what;
    EXPECT_EQ(zt::occurrences(text, "connector:handle_close,msg_queue()->close()"), 0u) << c.what;
    EXPECT_EQ(zt::occurrences(text, kConnectorFailLine), 0u) << c.what;
  }
  EXPECT_TRUE(up.peer(0).wait_closed());
  EXPECT_EQ(fails_->count(), 0u);
}

// ------------------------------------------------------------ the database

// Runs the operator tool against the test's root.
int run_tool(const std::string& args) {
  const std::string command =
      std::string(ZEPHCOM_BINARY_DIR) + "/tools/zephcom/zephcom " + args + " >/dev/null 2>&1";
  return std::system(command.c_str());
}

TEST_F(Client, StartsFromTheDatabaseInKeyOrderThreeSecondsApart) {
  // A slower clock here (3 s -> 300 ms), so that a writer during the paced
  // start-up can be told apart from one that waited for its end.
  ::setenv("ZEPHCOM_TIME_SCALE", "10", 1);
  const double step = 300.0;
  AcceptingListener a, b, c, late;
  // Ids 1, 10, 2: the table's key order is text order ("#321_10000_1" <
  // "#321_10000_10" < "#321_10000_2"), not numeric order.
  ASSERT_EQ(run_tool("receivers add 2 two x " + std::to_string(c.port()) + " 162 --default-flag 0"), 0);
  ASSERT_EQ(run_tool("receivers add 1 one x " + std::to_string(a.port()) + " 162 --default-flag 0"), 0);
  ASSERT_EQ(run_tool("receivers add 10 ten x " + std::to_string(b.port()) + " 162 --default-flag 0"), 0);
  zt::RunLogCapture log;
  Start(true);
  // While the start-up sleeps between connects, a writer of the table gets through.
  ASSERT_TRUE(log.wait_contains("ZephComGetTrapRInfo get 3 trap server info."));
  ASSERT_EQ(Add(50, late.port()), 0);
  const Clock::time_point added = Clock::now();
  ASSERT_TRUE(zt::wait_for([&] { return a.count() && b.count() && c.count() && late.count(); }));
  const Clock::time_point ta = a.times()[0], tb = b.times()[0], tc = c.times()[0];
  EXPECT_LT(ta, tb);
  EXPECT_LT(tb, tc);
  EXPECT_GE(ms_between(start_time_, ta), step * 0.9);
  EXPECT_GE(ms_between(ta, tb), step * 0.9);
  EXPECT_GE(ms_between(tb, tc), step * 0.9);
  EXPECT_LT(ms_between(start_time_, added), 3 * step) << "AddNewTrapReceiver waited for the start-up";
  EXPECT_LT(late.times()[0], tc);
  EXPECT_TRUE(log.contains("ServerInfo: ID:1, IP:127.0.0.1, ListenPort:" + std::to_string(a.port())));
  ExpectRegistration(a.peer(0), "receiver 1");
  ExpectRegistration(b.peer(0), "receiver 10");
  ExpectRegistration(c.peer(0), "receiver 2");
  ExpectRegistration(late.peer(0), "receiver added during the start-up");
  EXPECT_TRUE(successes_->wait_count(4));

  // A writer is not held up by the paced start-up: it ran concurrently already,
  // and it works now.
  EXPECT_EQ(mgr_->RemoveTrapReceiver(10), 0);
  EXPECT_TRUE(b.peer(0).wait_closed());
}

// The paced start-up runs on the event loop: with five receivers (300 ms
// apart here) the loop is busy for longer than the connect time-out (1 s at
// this scale), while the connects it started, and one added meanwhile, have
// completed in the kernel. Their time-out fires before the loop sees them
// complete: each is taken up as connected, none fails.
TEST_F(Client, ConnectsCompletedWhileTheLoopWasBusyAreTakenUp) {
  ::setenv("ZEPHCOM_TIME_SCALE", "10", 1);
  AcceptingListener r1, r2, r3, r4, r5, late;
  AcceptingListener* all[] = {&r1, &r2, &r3, &r4, &r5};
  for (int i = 0; i < 5; ++i)
    ASSERT_EQ(run_tool("receivers add " + std::to_string(i + 1) + " r x " +
                       std::to_string(all[i]->port()) + " 162 --default-flag 0"),
              0);
  zt::RunLogCapture log;
  Start(true);
  ASSERT_TRUE(log.wait_contains("ZephComGetTrapRInfo get 5 trap server info."));
  ASSERT_EQ(Add(50, late.port()), 0);
  EXPECT_TRUE(successes_->wait_count(6));
  for (AcceptingListener* r : all) {
    ASSERT_TRUE(zt::wait_for([&] { return r->count() >= 1; }));
    ExpectRegistration(r->peer(0), "receiver read at the start-up");
  }
  ASSERT_TRUE(zt::wait_for([&] { return late.count() >= 1; }));
  ExpectRegistration(late.peer(0), "receiver added during the start-up");
  EXPECT_EQ(fails_->count(), 0u);
  EXPECT_FALSE(log.contains("connect timed out"));
}

TEST_F(Client, DatabaseUnreachableStopsTheClient) {
  std::filesystem::create_directories(root_->path() + "/etc");
  std::ofstream(root_->path() + "/etc/fmdb.conf")
      << "[database]\nbackend = postgresql\nconnection = host=127.0.0.1 port=1 dbname=none "
         "user=none connect_timeout=2\n";
  zt::RunLogCapture log;
  Start(true);
  EXPECT_TRUE(zt::wait_for([] { return ZephComIsExit() != 0; }));
  EXPECT_TRUE(log.wait_contains("ZephComGetTrapRInfo return fail, no db trap receiver info."));
  EXPECT_TRUE(log.wait_contains("Out thread("));
}

// ---------------------------------------------------------- hostile server

TEST_F(Client, HostileServerNeverCrashesTheClient) {
  struct Case {
    const char* name;
    std::string bytes;  // sent after the registration; empty: close at once
    const char* logged;  // the run-log line the client writes about it
  } cases[] = {
      {"garbage", std::string(40, '\xff'), "msg_frag_->copy is failed."},
      {"too-long body", zt::wire_header(MSG_RECV_MAX_LENGTH + 1, kServerProc, kClientProc, 2, 50, 1, 1, 1),
       "Data body is too big"},
      {"negative body", zt::wire_header(-36, kServerProc, kClientProc, 2, 50, 1, 1, 1),
       "!!!Fatal error! data_block func returned NULL"},
      {"close at once", std::string(), "Orvo_Connector_Svc_Handler::handle_close :::SVC_CONN_FAIL"},
  };
  zt::RunLogCapture log;
  Start(false);
  int rid = 20;
  for (const Case& c : cases) {
    ++rid;
    AcceptingListener raw;
    ASSERT_EQ(Add(rid, raw.port()), 0) << c.name;
    ASSERT_TRUE(zt::wait_for([&] { return raw.count() >= 1; })) << c.name;
    ExpectRegistration(raw.peer(0), c.name);
    ASSERT_TRUE(successes_->wait_count(1, rid)) << c.name;
    if (c.bytes.empty()) {
      raw.drop_peers();
    } else {
      ASSERT_TRUE(raw.peer(0).send_bytes(c.bytes)) << c.name;
      EXPECT_TRUE(raw.peer(0).wait_closed()) << c.name << ": the client drops the connection";
      raw.drop_peers();
    }
    const Clock::time_point lost = Clock::now();
    ASSERT_TRUE(fails_->wait_count(1, rid)) << c.name;
    EXPECT_TRUE(log.wait_contains(c.logged)) << c.name;
    ASSERT_TRUE(zt::wait_for([&] { return raw.count() >= 1; })) << c.name << ": reconnects";
    EXPECT_GE(ms_between(lost, raw.times()[0]), scaled_ms(20) * 0.9) << c.name;
    ExpectRegistration(raw.peer(0), c.name);
    ASSERT_EQ(mgr_->RemoveTrapReceiver(rid), 0) << c.name;
  }
}

// ------------------------------------------------------------------ memory

TEST_F(Client, RemovingAndAddingAThousandTimesLeavesNoHandlerBehind) {
  AcceptingListener raw;
  Start(false);
  const long before = Orvo_Connector_Svc_Handler::LiveCount();
  for (int i = 0; i < 1000; ++i) {
    ASSERT_EQ(Add(3, raw.port()), 0) << i;
    // Every tenth cycle waits until the connection is up (send thread
    // running); the others remove the receiver while its connect is under way.
    if (i % 10 == 0) {
      ASSERT_TRUE(successes_->wait_count(static_cast<size_t>(i / 10 + 1), 3)) << i;
    }
    ASSERT_EQ(mgr_->RemoveTrapReceiver(3), 0) << i;
    if (i % 50 == 0) raw.drop_peers();
  }
  EXPECT_TRUE(zt::wait_for([&] { return Orvo_Connector_Svc_Handler::LiveCount() == before; },
                           milliseconds(20000)))
      << Orvo_Connector_Svc_Handler::LiveCount() - before << " handlers left";
  EXPECT_EQ(fails_->count(), 0u) << "removed receivers raise no notice";
}

// One host thread adds a receiver while another removes it: a handler wound
// down and deleted by the event loop must never be used by the adding call.
TEST_F(Client, AddAndRemoveFromTwoThreadsLeaveNoHandlerBehind) {
  AcceptingListener raw;
  Start(false);
  const long before = Orvo_Connector_Svc_Handler::LiveCount();
  std::atomic<bool> stop{false};
  std::atomic<int> removed{0};
  std::thread remover([&] {
    while (!stop.load())
      if (mgr_->RemoveTrapReceiver(3) == 0) removed.fetch_add(1);
  });
  int added = 0;
  for (int i = 0; i < 3000; ++i) {
    if (Add(3, raw.port()) == 0) ++added;
    if (i % 100 == 0) raw.drop_peers();
  }
  stop.store(true);
  remover.join();
  if (mgr_->RemoveTrapReceiver(3) == 0) removed.fetch_add(1);
  EXPECT_EQ(added, removed.load());
  EXPECT_TRUE(zt::wait_for([&] { return Orvo_Connector_Svc_Handler::LiveCount() == before; },
                           milliseconds(20000)))
      << Orvo_Connector_Svc_Handler::LiveCount() - before << " handlers left";
}

}  // namespace
