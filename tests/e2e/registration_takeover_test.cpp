// A second registration under a process id that is already registered: it
// is refused as before, but the registered connection gets a heartbeat at
// once, so that a dead one (its peer restarted behind a network that carried
// neither FIN nor RST) draws its RST now and the newcomer's next attempt
// takes over. Also the address comparison of that rule over IPv6. Every test
// runs in a process of its own.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>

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
const int kProc = 7;
const int kScale = 10;  // heartbeats every 18 s, reconnects after 2 s
const char kTool[] = ZEPHCOM_BINARY_DIR "/tools/zephcom/zephcom";

long ms(Clock::time_point from, Clock::time_point to) {
  return static_cast<long>(std::chrono::duration_cast<milliseconds>(to - from).count());
}

class Takeover : public ::testing::Test {
 protected:
  void start(const char* listen = "127.0.0.1", int scale = kScale) {
    ::setenv("ZEPHCOM_TIME_SCALE", std::to_string(scale).c_str(), 1);
    port_ = zt::free_port();
    ASSERT_TRUE(server_.start(listen, port_));
  }

  // Connects to ip and registers as kProc; waits for the server's notice.
  void join(zt::RawPeer& peer, const char* ip = "127.0.0.1") {
    const size_t before = server_.success().count(kProc);
    ASSERT_TRUE(peer.connect(ip, port_));
    ASSERT_TRUE(peer.register_as(kProc));
    ASSERT_TRUE(zt::wait_for([&] { return server_.success().count(kProc) == before + 1; }));
  }

  // A registered connection's reading of a refused duplicate: the heartbeat,
  // well before the periodic one (18 s) could come.
  void expect_heartbeat_at_once(zt::RawPeer& incumbent, const char* ip) {
    zt::RawPeer newcomer;
    ASSERT_TRUE(newcomer.connect(ip, port_));
    const Clock::time_point sent = Clock::now();
    ASSERT_TRUE(newcomer.register_as(kProc));
    EXPECT_TRUE(newcomer.wait_closed()) << "the duplicate is refused";
    zt::RawFrame beat;
    ASSERT_TRUE(incumbent.read_frame(beat, milliseconds(5000)));
    const long after = ms(sent, Clock::now());
    EXPECT_EQ(beat.type, MSG_TYPE_SHAKE_HAND);
    EXPECT_EQ(beat.cmd, CMD_SHAKE_HAND);
    EXPECT_EQ(beat.send, kServerProc);
    EXPECT_EQ(beat.recv, kProc);
    EXPECT_EQ(beat.trap, kTrapId);
    EXPECT_LT(after, 1000) << "the heartbeat came " << after << " ms after the refused registration";
    EXPECT_EQ(server_.registered(), 1u);
    EXPECT_EQ(server_.fail().count(kProc), 0u) << "a live incumbent keeps its registration";
    EXPECT_TRUE(server_.log().wait_contains("Orvo_Com_Mgr::AddConnectionCheck: heartbeat sent to the "
                                    "registered conn #10000_7_1"));
  }

  zt::NoticeServer server_;
  int port_ = 0;
};

TEST_F(Takeover, RefusedDuplicateSendsTheIncumbentAHeartbeatAtOnce) {
  start();
  zt::RawPeer incumbent;
  join(incumbent);
  expect_heartbeat_at_once(incumbent, "127.0.0.1");
}

TEST_F(Takeover, Ipv6PeersAreComparedByTheirWholeAddress) {
  start("::1");
  zt::RawPeer incumbent;
  join(incumbent, "::1");
  expect_heartbeat_at_once(incumbent, "::1");
  // Both peers come from the listen address itself, which the rule tells
  // apart from every other IPv6 address (before, each read "[").
  EXPECT_TRUE(server_.log().wait_contains("Orvo_Com_Mgr::AddConnectionCheck:strLocalIPAddr = [::1], "
                                  "strNewRemoteIPAddr = [::1], strOldRemoteAddr = [::1] "));
}

// The incumbent's host restarts behind a silent network: its socket is gone
// (reset while every segment is dropped), the server still holds the
// connection. A real client registering under the same process id is
// refused once; the heartbeat draws the RST, and the client's next attempt,
// after its reconnect delay, takes the id over. ZT_FAULT_SCALE=1 measures
// the unscaled takeover.
TEST_F(Takeover, DeadIncumbentIsTakenOverByTheClientsNextAttempt) {
  zt::PrivateNetwork net;
  if (!net.enter()) GTEST_SKIP() << "dead-incumbent test skipped: " << net.why_not();
  // Keepalive must not be what finds the dead connection here.
  ::setenv("ZEPHCOM_KEEPALIVE_IDLE", "3600", 1);
  const int scale = zt::FaultScale();
  start("127.0.0.1", scale);
  zt::RawPeer incumbent;
  join(incumbent);

  ASSERT_TRUE(net.drop_port(port_));
  linger hard{1, 0};
  ASSERT_EQ(::setsockopt(incumbent.fd(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard), 0);
  incumbent.close();  // its RST is dropped: the server sees nothing
  ASSERT_TRUE(net.heal());
  EXPECT_EQ(server_.registered(), 1u);

  const Clock::time_point started = Clock::now();
  zt::ChildProcess client(kTool,
                          {"client", "--proc-id", std::to_string(kProc), "--receiver",
                           std::to_string(kTrapId) + "=127.0.0.1:" + std::to_string(port_)},
                          {"ZEPHCOM_TIME_SCALE=" + std::to_string(scale)});
  ASSERT_TRUE(client.started());
  // The first attempt is refused; the incumbent's loss follows at once.
  ASSERT_TRUE(zt::wait_for([&] { return server_.fail().count(kProc) == 1; }, milliseconds(5000)))
      << "the dead incumbent was not dropped";
  EXPECT_TRUE(server_.log().wait_contains("heartbeat sent to the registered conn #10000_7_1"));
  const Clock::time_point dropped = server_.fail().at(0, kProc);
  // The client's next attempt after its reconnect delay (20 s, scaled) takes over.
  const long delay = 20000 / scale;
  ASSERT_TRUE(zt::wait_for([&] { return server_.success().count(kProc) == 2; },
                           milliseconds(delay + 10000)))
      << client.out();
  const long detect = ms(started, dropped);
  const long takeover = ms(started, server_.success().at(1, kProc));
  std::printf("scale %d: dead incumbent dropped %ld ms after the client started; taken over "
              "%ld ms after it started (reconnect delay %ld ms)\n",
              scale, detect, takeover, delay);
  EXPECT_LT(detect, 2000);
  EXPECT_LT(takeover, delay + 1000) << "within the reconnect delay plus 1 s";
  EXPECT_EQ(server_.registered(), 1u);
  client.signal(SIGTERM);
  EXPECT_EQ(client.wait(), 0);
}

// The incumbent's path goes silent instead (its host is unreachable, the
// newcomer comes by another path): the heartbeat on the refused duplicate
// stays unacknowledged and the user time-out (3 s at scale 10) ends the old
// connection, so the newcomer's next attempt is taken.
TEST_F(Takeover, IncumbentBehindASilentPathEndsAfterTheUserTimeout) {
  zt::PrivateNetwork net;
  if (!net.enter()) GTEST_SKIP() << "silent-incumbent test skipped: " << net.why_not();
  ::setenv("ZEPHCOM_KEEPALIVE_IDLE", "3600", 1);
  start();
  zt::RawPeer incumbent;
  join(incumbent);
  ASSERT_TRUE(net.silence_socket(incumbent.fd()));

  zt::RawPeer refused;
  ASSERT_TRUE(refused.connect("127.0.0.1", port_));
  const Clock::time_point sent = Clock::now();
  ASSERT_TRUE(refused.register_as(kProc));
  EXPECT_TRUE(refused.wait_closed());
  const long userTimeout = 30000 / kScale;
  ASSERT_TRUE(zt::wait_for([&] { return server_.fail().count(kProc) == 1; },
                           milliseconds(userTimeout + 5000)))
      << "the silent incumbent was not dropped";
  const long took = ms(sent, server_.fail().at(0, kProc));
  std::printf("silent incumbent dropped %ld ms after the refused registration (user time-out %ld ms)\n",
              took, userTimeout);
  EXPECT_LT(took, userTimeout + 2000);
  EXPECT_EQ(server_.registered(), 0u);

  zt::RawPeer newcomer;
  join(newcomer);
  EXPECT_EQ(server_.registered(), 1u);
}

}  // namespace
