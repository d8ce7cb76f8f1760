// Acknowledged delivery across real losses on loopback: a client of this
// process streams numbered bodies to a server in a child process, both with
// ZEPHCOM_ACKED_DELIVERY=1; the server's processor writes every body it
// takes to a file at once (so that a killed server's count survives it).
// Mid-stream the connection is broken (its socket reset under the library,
// which throws away what the kernel held), or the server is killed with
// SIGKILL and started again. Every body must be in the file: once and in
// order after a broken connection, at least once after a restart, with no
// more repeats than the client counts as redelivered. A server without the
// mode gets the stream as ever, unnumbered, and the client keeps nothing.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "test_support.h"
#include "zeph_com_mgr.h"
#include "zeph_com_status.h"
#include "zeph_com_systype.h"

namespace {

using std::chrono::milliseconds;

const int kClientProc = 77;
const int kServerProc = TRAP_RECEIVER_PROC_ID;
const int kReceiverId = 3;
const int kCmd = 300;
const int kFrames = 30000;

// ---------------------------------------------------------- the server child

class Recorder : public Com_Message_Processor {
 public:
  explicit Recorder(int fd) : Com_Message_Processor(Orvo_Com_Mgr::Instance()->get_thread_mgr()), fd_(fd) {}
  int process_message(Msg_Frame* f) override {
    std::string line(f->body_, static_cast<size_t>(f->header_.nBodyLen_));
    line = line.substr(0, line.find(' ')) + "\n";
    if (::write(fd_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) std::_Exit(5);
    return 0;
  }

 private:
  int fd_;
};

int run_server(const char* spec) {
  int port = 0;
  char path[512] = {0};
  if (std::sscanf(spec, "%d:%511s", &port, path) != 2) return 2;
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND, 0600);
  if (fd < 0) return 3;
  Orvo_Com_Mgr* mgr = Orvo_Com_Mgr::Instance();
  mgr->InitEnv(kServerProc);
  auto* recorder = new Recorder(fd);
  recorder->open(1);
  mgr->register_msg_processor(kCmd, recorder);
  if (const int rc = zt::serve_and_say_ready(kReceiverId, port)) return rc;
  for (;;) ::pause();  // until the test kills it
}

const zt::ChildMode g_serverMode("ZT_ACKED_SERVER", run_server);

// ---------------------------------------------------------------- the test

enum Fault { RESET_CONNECTION, KILL_SERVER, NONE_PLAIN_SERVER };

struct LossCase {
  const char* name;
  Fault fault;
};

void PrintTo(const LossCase& c, std::ostream* out) { *out << c.name; }

class AckedLoss : public ::testing::TestWithParam<LossCase> {
 protected:
  void SetUp() override {
    ::setenv("ZEPHCOM_ACKED_DELIVERY", "1", 1);
    ::setenv("ZEPHCOM_TIME_SCALE", "50", 1);
    ::setenv("ZEPHCOM_FRAME_LOG", "0", 1);
    root_ = std::make_unique<zt::TempRoot>();
    file_ = root_->path() + "/taken.txt";
    port_ = zt::free_port();
  }

  void TearDown() override {
    stop_server();
    if (mgr_ != nullptr) mgr_->close(0);
  }

  void start_server(bool acked = true) {
    server_ = std::make_unique<zt::ChildProcess>(
        "/proc/self/exe", std::vector<std::string>{},
        std::vector<std::string>{"ORVO=" + root_->path(),
                                 std::string("ZEPHCOM_ACKED_DELIVERY=") + (acked ? "1" : "0"),
                                 // Without the mode a processor that falls behind drops frames.
                                 "ZEPHCOM_RECEIVE_BACKPRESSURE=1",
                                 "ZEPHCOM_TIME_SCALE=50",
                                 "ZEPHCOM_FRAME_LOG=0",
                                 "ZT_ACKED_SERVER=" + std::to_string(port_) + ":" + file_});
    ASSERT_TRUE(server_->started() && server_->wait_out("READY\n", milliseconds(20000)));
  }

  void stop_server() {
    if (!server_) return;
    server_->signal(SIGKILL);
    server_->wait();
    server_.reset();
  }

  // The bodies' numbers in the file, in the order taken.
  std::vector<int> taken() {
    std::vector<int> out;
    std::istringstream in(zt::read_file(file_));
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) out.push_back(std::atoi(line.c_str()));
    return out;
  }

  ZephComConnStatus connection() {
    ZephComStatus status;
    mgr_->get_status(status);
    return status.connections.empty() ? ZephComConnStatus() : status.connections[0];
  }

  // Resets this process's TCP connection to the server under the library.
  bool reset_connection() {
    for (int fd : zt::own_descriptor_numbers()) {
      zt::ForeignSocket s(fd);
      if (!s.valid() || s.peer_port() != port_) continue;
      s.disconnect();
      return true;
    }
    return false;
  }

  std::unique_ptr<zt::TempRoot> root_;
  std::string file_;
  int port_ = 0;
  std::unique_ptr<zt::ChildProcess> server_;
  Orvo_Com_Mgr* mgr_ = nullptr;
};

TEST_P(AckedLoss, EveryAcceptedFrameIsTakenAfterTheFault) {
  const LossCase& c = GetParam();
  const bool plain = c.fault == NONE_PLAIN_SERVER;
  start_server(!plain);
  mgr_ = Orvo_Com_Mgr::Instance();
  mgr_->InitEnv(kClientProc);
  ASSERT_EQ(mgr_->startClient(false), 0);
  ServerStructInfo info;
  info.lServerID = kReceiverId;
  std::snprintf(info.strServerIP, sizeof info.strServerIP, "127.0.0.1");
  info.lServerLstPort = port_;
  ASSERT_EQ(mgr_->AddNewTrapReceiver(info), 0);
  ASSERT_EQ(mgr_->wait_connected(kServerProc, kReceiverId, 20000), 0);
  if (plain) {
    // A server without the mode: the first frame it sends (none here) or
    // nothing decides; the client neither numbers nor keeps anything.
    ASSERT_FALSE(zt::wait_for([&] { return connection().acked; }, milliseconds(300)));
  } else {
    ASSERT_TRUE(zt::wait_for([&] { return connection().acked; }));
  }

  // Each body is accepted by send_msg once: a refusal (-1, the queue with
  // the frames awaiting acknowledgement is full) offers it again.
  std::atomic<int> accepted{0};
  std::atomic<bool> gaveUp{false};
  std::thread sender([&] {
    for (int n = 0; n < kFrames; ++n) {
      // 64 bytes: the number, a blank, zeros.
      std::string body = std::to_string(n) + " ";
      body.resize(64, '0');
      const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(40);
      for (;;) {
        Msg_Header header(static_cast<int>(body.size()), kClientProc, kServerProc, 0, MSG_PRIORITY_NORMAL,
                          kCmd, MSG_TYPE_NORMAL, 0, kReceiverId, 0);
        if (mgr_->send_msg(header, body.data()) == 0) break;
        if (std::chrono::steady_clock::now() > giveUp) {
          gaveUp = true;
          return;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
      accepted = n + 1;
    }
  });

  // The fault, twice, each while frames stream.
  for (int round = 1; round <= 2 && !plain; ++round) {
    ASSERT_TRUE(zt::wait_for([&] { return accepted.load() >= kFrames * round / 3; }, milliseconds(30000)));
    if (c.fault == RESET_CONNECTION) {
      ASSERT_TRUE(reset_connection()) << "round " << round;
    } else {
      stop_server();
      start_server();
    }
    const uint32_t before = connection().generation;
    ASSERT_TRUE(zt::wait_for([&] { return connection().generation > before && connection().acked; },
                             milliseconds(20000)))
        << "round " << round;
  }
  sender.join();
  ASSERT_FALSE(gaveUp.load()) << "send_msg refused for 40 s";
  ASSERT_EQ(accepted.load(), kFrames);
  EXPECT_TRUE(zt::wait_for([&] { return connection().awaiting_ack_frames == 0; }, milliseconds(30000)))
      << connection().awaiting_ack_frames << " frames still awaiting acknowledgement";

  // The server's processor writes what it took, at its own pace.
  zt::wait_for([&] { return taken().size() >= static_cast<size_t>(kFrames); }, milliseconds(30000));
  std::vector<int> got = taken();
  std::vector<int> times(kFrames, 0);
  for (int n : got)
    if (n >= 0 && n < kFrames) ++times[static_cast<size_t>(n)];
  int missing = 0, repeats = 0;
  for (int t : times) {
    if (t == 0) ++missing;
    if (t > 1) repeats += t - 1;
  }
  const ZephComConnStatus s = connection();
  std::string ranges;
  for (int i = 0; i < kFrames; ++i)
    if (times[static_cast<size_t>(i)] == 0 && (i == 0 || times[static_cast<size_t>(i) - 1] != 0)) {
      int j = i;
      while (j + 1 < kFrames && times[static_cast<size_t>(j) + 1] == 0) ++j;
      ranges += " " + std::to_string(i) + "-" + std::to_string(j);
    }
  EXPECT_EQ(missing, 0) << "frames never taken:" << ranges;
  if (plain) {
    EXPECT_EQ(s.resent, 0u);
    EXPECT_EQ(s.acks_received, 0u);
    EXPECT_FALSE(s.acked);
  } else {
    EXPECT_GE(s.resent, 1u) << "something was sent again";
  }
  if (c.fault != KILL_SERVER) {
    EXPECT_EQ(repeats, 0);
    for (size_t i = 0; i < got.size(); ++i)
      if (got[i] != static_cast<int>(i)) {
        ADD_FAILURE() << "taken out of order at " << i << ": " << got[i];
        break;
      }
  } else {
    EXPECT_LE(static_cast<uint64_t>(repeats), s.redelivered) << "repeats beyond what was counted redelivered";
  }
  std::printf("%s: resent %llu, redelivered %llu, repeats %d, missing %d, acks received %llu, "
              "unacked_at_loss %lld\n",
              c.name, static_cast<unsigned long long>(s.resent), static_cast<unsigned long long>(s.redelivered),
              repeats, missing, static_cast<unsigned long long>(s.acks_received),
              static_cast<long long>(s.unacked_at_loss));
}

INSTANTIATE_TEST_SUITE_P(Faults, AckedLoss,
                         ::testing::Values(LossCase{"ResetConnection", RESET_CONNECTION},
                                           LossCase{"KillServer", KILL_SERVER},
                                           LossCase{"ServerWithoutTheMode", NONE_PLAIN_SERVER}),
                         [](const ::testing::TestParamInfo<LossCase>& info) { return std::string(info.param.name); });

}  // namespace
