// A silent partition (every segment dropped, no FIN, no RST) of a registered
// connection, idle or streaming, in a network namespace of the test's own:
// both ends notice it within the keepalive / user time-out bound, and the
// client registers again within its reconnect delay plus 1 s once the
// partition heals. The server runs in the test process, the client is the
// zephcom tool. Needs root; skipped otherwise. Time scale 10 unless
// ZT_FAULT_SCALE says otherwise (1 measures the unscaled times).
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <list>
#include <string>
#include <thread>

#include "child_process.h"
#include "notice_server.h"
#include "private_network.h"
#include "test_support.h"
#include "zeph_com_mgr.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

const int kServerProc = 10000;
const int kTrapId = 1;
const int kClientProc = 7;
const int kStreamCode = 130;
const char kTool[] = ZEPHCOM_BINARY_DIR "/tools/zephcom/zephcom";

long ms(Clock::time_point from, Clock::time_point to) {
  return static_cast<long>(std::chrono::duration_cast<milliseconds>(to - from).count());
}

// Occurrences of needle in text.
size_t occurrences(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

class DeadPeer : public ::testing::Test {
 protected:
  void TearDown() override {
    stop_.store(true);
    if (streamer_.joinable()) streamer_.join();
    server_.close();
  }

  void run(bool streaming) {
    zt::PrivateNetwork net;
    if (!net.enter()) GTEST_SKIP() << "silent partition test skipped: " << net.why_not();
    const int s = zt::FaultScale();
    ::setenv("ZEPHCOM_TIME_SCALE", std::to_string(s).c_str(), 1);
    const int port = zt::free_port();
    ASSERT_TRUE(server_.start("127.0.0.1", port));
    Orvo_Com_Mgr* mgr = server_.mgr();
    zt::TimedNotices& fail = server_.fail();
    zt::TimedNotices& success = server_.success();

    zt::ChildProcess client(kTool,
                            {"client", "--proc-id", std::to_string(kClientProc), "--receiver",
                             std::to_string(kTrapId) + "=127.0.0.1:" + std::to_string(port)},
                            {"ZEPHCOM_TIME_SCALE=" + std::to_string(s)});
    ASSERT_TRUE(client.started());
    ASSERT_TRUE(zt::wait_for([&] { return success.count() == 1; })) << client.out();
    ASSERT_TRUE(client.wait_out("connected"));

    if (streaming) {
      // The server streams to the client until the connection is gone.
      streamer_ = std::thread([this, mgr] {
        const std::string body(512, 's');
        while (!stop_.load()) {
          Msg_Header h(static_cast<int>(body.size()), kServerProc, kClientProc, 0,
                       MSG_PRIORITY_NORMAL, kStreamCode, MSG_TYPE_NORMAL, 0, kTrapId, 0);
          if (mgr->send_msg(h, body.data()) == 0) sent_.fetch_add(1);
          std::this_thread::sleep_for(milliseconds(2));
        }
      });
      ASSERT_TRUE(zt::wait_for([&] { return sent_.load() >= 20; }));
    }

    // Bound: keepalive (idle + probes x interval) or the user time-out,
    // whichever ends the connection later, plus one interval of timer slack
    // and a second for a loaded machine; in whole seconds, scaled, at least 1.
    auto scaled = [s](int seconds) { return std::max(1000, seconds * 1000 / s); };
    const long bound = std::max(scaled(10) + 3 * scaled(5), scaled(30)) + scaled(5) + 1000;
    const long reconnect = scaled(20);

    ASSERT_TRUE(net.drop_port(port));
    const Clock::time_point cut = Clock::now();
    Clock::time_point clientNoticed;
    ASSERT_TRUE(zt::wait_for(
        [&] {
          if (clientNoticed == Clock::time_point() && occurrences(client.out(), "disconnected") >= 1)
            clientNoticed = Clock::now();
          return clientNoticed != Clock::time_point() && fail.count() >= 1;
        },
        milliseconds(bound + 5000)))
        << client.out();
    std::list<ConnIDQueueSate> states;
    mgr->get_conn_queue_state(states);
    EXPECT_TRUE(states.empty()) << "the server's entry is removed";
    const long server = ms(cut, fail.at(0));
    const long clientSide = ms(cut, clientNoticed);
    ASSERT_TRUE(net.heal());
    const Clock::time_point healed = Clock::now();
    ASSERT_TRUE(zt::wait_for([&] { return success.count() == 2; }, milliseconds(reconnect + 10000)))
        << client.out();
    const long back = ms(healed, success.at(1));
    std::printf("scale %d, %s: partition noticed by the server after %ld ms, by the client after "
                "%ld ms (bound %ld ms); registered again %ld ms after the heal (bound %ld ms)\n",
                s, streaming ? "streaming" : "idle", server, clientSide, bound, back,
                reconnect + 1000);
    std::fflush(stdout);
    EXPECT_LT(server, bound);
    EXPECT_LT(clientSide, bound);
    EXPECT_LT(back, reconnect + 1000);
    stop_.store(true);
    client.signal(SIGTERM);
    EXPECT_EQ(client.wait(), 0);
  }

  zt::NoticeServer server_;
  std::atomic<bool> stop_{false};
  std::atomic<long> sent_{0};
  std::thread streamer_;
};

TEST_F(DeadPeer, IdleConnectionPartitionedSilently) { run(false); }

TEST_F(DeadPeer, StreamingConnectionPartitionedSilently) { run(true); }

// A connect to a receiver behind a silent network ends after the connect
// time-out (4 s, 1 s at scale 10), before the user time-out (3 s at scale 10)
// and the kernel's two minutes of SYN retries: the attempt fails with its
// CMD_CONN_FAIL and the next one is armed.
TEST(DeadPeerConnect, ConnectToASilentReceiverEndsAfterTheConnectTimeout) {
  zt::PrivateNetwork net;
  if (!net.enter()) GTEST_SKIP() << "silent connect test skipped: " << net.why_not();
  const int s = zt::FaultScale();
  ::setenv("ZEPHCOM_TIME_SCALE", std::to_string(s).c_str(), 1);
  zt::TempRoot root;
  zt::RunLogCapture log;
  zt::RawListener receiver;
  ASSERT_TRUE(net.drop_port(receiver.port()));
  Orvo_Com_Mgr* mgr = Orvo_Com_Mgr::Instance();
  mgr->InitEnv(kClientProc);
  zt::TimedNotices fail(mgr->get_thread_mgr());
  fail.open(1);
  mgr->register_msg_processor(CMD_CONN_FAIL, &fail);
  ASSERT_EQ(mgr->startClient(false), 0);
  ServerStructInfo info;
  info.lServerID = 3;
  std::snprintf(info.strServerIP, sizeof info.strServerIP, "127.0.0.1");
  info.lServerLstPort = receiver.port();
  const Clock::time_point added = Clock::now();
  ASSERT_EQ(mgr->AddNewTrapReceiver(info), 0);
  const long connectTimeout = std::max(1000, 4000 / s);
  EXPECT_TRUE(zt::wait_for([&] { return fail.count() >= 1; }, milliseconds(connectTimeout + 5000)));
  const long took = ms(added, fail.at(0));
  std::printf(
      "scale %d: the connect to a silent receiver failed after %ld ms (connect time-out %ld ms)\n",
      s, took, connectTimeout);
  EXPECT_GE(took, connectTimeout - 100);
  EXPECT_LT(took, connectTimeout + 2000);
  EXPECT_TRUE(log.wait_contains("failed: Connection timed out; next attempt in"));
  fail.msg_queue()->deactivate();
  mgr->close();
}

}  // namespace
