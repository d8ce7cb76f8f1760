// wait_connected: a host waits until the connection a send would take is
// usable instead of sleeping. As a client against a library server in a child
// process (this program started again with WC_SERVER_PORT set), and as a
// server against a raw peer that registers. Every test runs in a process of
// its own.
#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "child_process.h"
#include "test_support.h"
#include "zeph_com_message_processor.h"
#include "zeph_com_mgr.h"
#include "zeph_com_msg.h"
#include "zeph_com_systype.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr int kClientProc = 421;
constexpr int kServerProc = TRAP_RECEIVER_PROC_ID;
constexpr int kReceiver = 3;

long ms_since(Clock::time_point start) {
  return static_cast<long>(
      std::chrono::duration_cast<milliseconds>(Clock::now() - start).count());
}

// True when thread tid of this process is asleep (state S in its stat line).
bool thread_sleeping(long tid) {
  const std::string stat =
      zt::read_file("/proc/self/task/" + std::to_string(tid) + "/stat");
  const size_t paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'S';
}

// The fixed delays of the library (the 3-second close wait) 50 times shorter.
struct TimeScale {
  TimeScale() { ::setenv("ZEPHCOM_TIME_SCALE", "50", 1); }
} g_timeScale;

// ------------------------------------------------------------ server mode
// With WC_SERVER_PORT=port this program is a library server that answers
// CMD_TEST_ECHO (the default processor) and prints READY once it listens.
int run_server(int port) {
  Orvo_Com_Mgr* mgr = Orvo_Com_Mgr::Instance();
  mgr->InitEnv(kServerProc);
  auto* echo = new Com_Message_Processor(mgr->get_thread_mgr());
  echo->open(1);
  mgr->register_msg_processor(CMD_TEST_ECHO, echo);
  if (const int rc = zt::serve_and_say_ready(kReceiver, port)) return rc;
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(60));  // killed by the test
}

const zt::ChildMode g_serverMode("WC_SERVER_PORT",
                                 [](const char* port) { return run_server(std::atoi(port)); });

// ------------------------------------------------------------ client side

class WaitConnectedClient : public ::testing::Test {
 protected:
  void SetUp() override {
    mgr_ = Orvo_Com_Mgr::Instance();
    mgr_->InitEnv(kClientProc);
    ASSERT_EQ(mgr_->startClient(false), 0);
  }
  // The event loop must not outlive the test's process exit.
  void TearDown() override {
    if (!closed_) Close();
  }
  void Close() {
    closed_ = true;
    mgr_->close(0);
  }

  int AddReceiver(int port) {
    ServerStructInfo info;
    info.lServerID = kReceiver;
    std::snprintf(info.strServerIP, sizeof info.strServerIP, "127.0.0.1");
    info.lServerLstPort = port;
    return mgr_->AddNewTrapReceiver(info);
  }

  zt::TempRoot root_;
  Orvo_Com_Mgr* mgr_ = nullptr;
  bool closed_ = false;
};

// The wait ends with the connection, and a request sent right after it is answered.
TEST_F(WaitConnectedClient, ReturnsOnceConnectedAndTheConnectionCarriesARequest) {
  const int port = zt::free_port();
  zt::ChildProcess server("/proc/self/exe", {}, {"WC_SERVER_PORT=" + std::to_string(port)});
  ASSERT_TRUE(server.wait_out("READY")) << server.err();
  ASSERT_EQ(AddReceiver(port), 0);

  // Ended by the connection's own event, well before the time-out.
  const Clock::time_point start = Clock::now();
  ASSERT_EQ(mgr_->wait_connected(kServerProc, kReceiver, 20000), 0) << errno;
  EXPECT_LT(ms_since(start), 10000);

  const char text[] = "ping";
  Msg_Header header(sizeof text, kClientProc, kServerProc, 0, MSG_PRIORITY_NORMAL, CMD_TEST_ECHO,
                    MSG_TYPE_NORMAL, 0, kReceiver, 0);
  Msg_Frame* reply = nullptr;
  ASSERT_EQ(mgr_->sync_send_msg(header, text, 5, reply), 0);
  ASSERT_NE(reply, nullptr);
  EXPECT_EQ(reply->header_.nMsgType_, MSG_TYPE_ACK);
  delete reply;

  // Connected already: returns at once, even with no time to wait.
  EXPECT_EQ(mgr_->wait_connected(kServerProc, kReceiver, 0), 0);
  // Another receiver id is another key.
  errno = 0;
  EXPECT_EQ(mgr_->wait_connected(kServerProc, kReceiver + 1, 0), -1);
  EXPECT_EQ(errno, ETIMEDOUT);
}

// Nothing listens at the receiver's port: the wait ends with ETIMEDOUT after
// its time-out, neither sooner nor much later.
TEST_F(WaitConnectedClient, TimesOutWhenNothingAnswers) {
  ASSERT_EQ(AddReceiver(zt::free_port()), 0);
  const Clock::time_point start = Clock::now();
  errno = 0;
  EXPECT_EQ(mgr_->wait_connected(kServerProc, kReceiver, 300), -1);
  EXPECT_EQ(errno, ETIMEDOUT);
  const long waited = ms_since(start);
  EXPECT_GE(waited, 300);
  EXPECT_LT(waited, 3000);
  errno = 0;
  EXPECT_EQ(mgr_->wait_connected(kServerProc, kReceiver, -1), -1);
  EXPECT_EQ(errno, EINVAL);
}

// A waiter is released by close (the exit flag) long before its time-out, and
// every later call refuses at once.
TEST_F(WaitConnectedClient, ClosingReleasesTheWaiterWithEshutdown) {
  ASSERT_EQ(AddReceiver(zt::free_port()), 0);
  int result = 0, error = 0;
  long waited = 0;
  std::atomic<long> tid{0};
  std::thread waiter([&] {
    tid = static_cast<long>(::syscall(SYS_gettid));
    const Clock::time_point start = Clock::now();
    result = mgr_->wait_connected(kServerProc, kReceiver, 60000);
    error = errno;
    waited = ms_since(start);
  });
  // Closed while the waiter sleeps in its wait, not before it began.
  ASSERT_TRUE(zt::wait_for([&] { return tid != 0 && thread_sleeping(tid); }));
  Close();
  waiter.join();
  EXPECT_EQ(result, -1);
  EXPECT_EQ(error, ESHUTDOWN);
  EXPECT_LT(waited, 10000);
  errno = 0;
  EXPECT_EQ(mgr_->wait_connected(kServerProc, kReceiver, 1000), -1);
  EXPECT_EQ(errno, ESHUTDOWN);
}

// ------------------------------------------------------------ server side

// On a server the key is the peer's process id (any trap receiver id): a
// connected peer that has not registered is not usable yet; its registration
// ends the wait, and a frame sent then reaches it.
TEST(WaitConnectedServer, ReturnsOnceThePeerRegistered) {
  zt::TempRoot root;
  constexpr int kPeer = 77;
  Orvo_Com_Mgr* mgr = Orvo_Com_Mgr::Instance();
  mgr->InitEnv(kServerProc);
  const int port = zt::free_port();
  ASSERT_EQ(mgr->startServer(kReceiver, "127.0.0.1", port), 0);

  zt::RawPeer peer;
  ASSERT_TRUE(zt::wait_for([&] { return peer.connect("127.0.0.1", port); }));
  errno = 0;
  EXPECT_EQ(mgr->wait_connected(kPeer, 9, 100), -1);
  EXPECT_EQ(errno, ETIMEDOUT);

  int result = -1;
  std::thread waiter([&] { result = mgr->wait_connected(kPeer, 9, 10000); });
  ASSERT_TRUE(peer.register_as(kPeer));
  waiter.join();
  ASSERT_EQ(result, 0);

  const char text[] = "hello";
  Msg_Header header(sizeof text, kServerProc, kPeer, 0, MSG_PRIORITY_NORMAL, 300, MSG_TYPE_NORMAL,
                    0, kReceiver, 0);
  ASSERT_EQ(mgr->send_msg(header, text), 0);
  zt::RawFrame frame;
  ASSERT_TRUE(peer.read_until(frame, [](const zt::RawFrame& f) { return f.cmd == 300; }));
  EXPECT_EQ(frame.body, std::string(text, sizeof text));
  mgr->close(0);
}

}  // namespace
