// A registered connection whose reading is suspended by receive backpressure
// (its processor is full and stays full) still sees its own end: a reset
// from its peer ends it at once, and a peer gone silent is found by the
// heartbeat a refused duplicate registration sends it, so that the
// newcomer's next registration is taken. Every test runs in a process of its
// own; the silent path needs a private network namespace.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "gated_processor.h"
#include "notice_server.h"
#include "private_network.h"
#include "test_support.h"
#include "zeph_com_mgr.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

const int kProc = 7;
const int kCode = 200;
const int kScale = 10;  // user time-out 3 s, heartbeats every 18 s

long ms(Clock::time_point from, Clock::time_point to) {
  return static_cast<long>(std::chrono::duration_cast<milliseconds>(to - from).count());
}

class SuspendedIncumbent : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("ZEPHCOM_RECEIVE_BACKPRESSURE", "1", 1);
    ::setenv("ZEPHCOM_TIME_SCALE", std::to_string(kScale).c_str(), 1);
  }
  void TearDown() override {
    if (gated_ != nullptr) {
      gated_->open_gate();
      gated_->msg_queue()->deactivate();
      server_.mgr()->unregister_msg_processor(kCode);
    }
    server_.close();
    delete gated_;
  }

  void start() {
    port_ = zt::free_port();
    ASSERT_TRUE(server_.start("127.0.0.1", port_));
    gated_ = new zt::GatedProcessor(server_.mgr()->get_thread_mgr());
    ASSERT_EQ(server_.mgr()->register_msg_processor(kCode, gated_), 0);
    gated_->open(1);
  }

  void join(zt::RawPeer& peer) {
    const size_t before = server_.success().count(kProc);
    ASSERT_TRUE(peer.connect("127.0.0.1", port_));
    ASSERT_TRUE(peer.register_as(kProc));
    ASSERT_TRUE(zt::wait_for([&] { return server_.success().count(kProc) == before + 1; }));
  }

  // Registers incumbent and fills the processor past its limit: the worker
  // holds the first frame, and the server stops reading the connection.
  void suspend(zt::RawPeer& incumbent) {
    join(incumbent);
    zt::RawFrame f;
    f.send = kProc;
    f.recv = 10000;
    f.cmd = kCode;
    f.trap = 1;
    f.body = std::string(100, 'b');
    std::string burst;
    for (int i = 0; i < 100000; ++i) {
      f.id = i;
      burst += zt::wire_frame(f);
    }
    // Written without waiting: what the server does not read stays behind.
    size_t at = 0;
    const Clock::time_point until = Clock::now() + std::chrono::seconds(20);
    while (at < burst.size() && Clock::now() < until) {
      const ssize_t n = ::send(incumbent.fd(), burst.data() + at, burst.size() - at, MSG_DONTWAIT);
      if (n > 0) {
        at += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) break;
      if (gated_->msg_queue()->message_count() >= 15000) break;
      ::usleep(1000);
    }
    ASSERT_TRUE(zt::wait_for([&] { return gated_->msg_queue()->message_count() >= 15000; }));
    ASSERT_LT(at, burst.size()) << "the server read everything: its reading was not suspended";
  }

  zt::NoticeServer server_;
  zt::GatedProcessor* gated_ = nullptr;
  int port_ = 0;
};

TEST_F(SuspendedIncumbent, AResetFromItsPeerEndsItAtOnce) {
  start();
  zt::RawPeer incumbent;
  suspend(incumbent);
  linger hard{1, 0};
  ASSERT_EQ(::setsockopt(incumbent.fd(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard), 0);
  const Clock::time_point reset = Clock::now();
  incumbent.close();
  ASSERT_TRUE(zt::wait_for([&] { return server_.fail().count(kProc) == 1; }, milliseconds(5000)))
      << "the suspended connection did not see its peer's reset";
  const long took = ms(reset, server_.fail().at(0, kProc));
  std::printf("suspended connection ended %ld ms after its peer's reset\n", took);
  EXPECT_LT(took, 1000);
  zt::RawPeer newcomer;
  join(newcomer);
  EXPECT_EQ(server_.registered(), 1u);
}

// The incumbent's path goes silent while its reading is suspended: the
// heartbeat of the refused duplicate is not acknowledged within the probe's
// time (200 ms at this scale), which ends the incumbent well before the user
// time-out (3 s) would; the newcomer's next registration is taken.
TEST_F(SuspendedIncumbent, ASilentOneIsEndedByTheProbeOfARefusedDuplicate) {
  zt::PrivateNetwork net;
  if (!net.enter()) GTEST_SKIP() << "silent-incumbent test skipped: " << net.why_not();
  ::setenv("ZEPHCOM_KEEPALIVE_IDLE", "3600", 1);
  start();
  zt::RawPeer incumbent;
  suspend(incumbent);
  ASSERT_TRUE(net.silence_socket(incumbent.fd()));

  zt::RawPeer refused;
  ASSERT_TRUE(refused.connect("127.0.0.1", port_));
  const Clock::time_point sent = Clock::now();
  ASSERT_TRUE(refused.register_as(kProc));
  EXPECT_TRUE(refused.wait_closed());
  ASSERT_TRUE(zt::wait_for([&] { return server_.fail().count(kProc) == 1; }, milliseconds(8000)))
      << "the silent incumbent was not ended";
  const long took = ms(sent, server_.fail().at(0, kProc));
  std::printf("silent suspended incumbent ended %ld ms after the refused registration\n", took);
  EXPECT_LT(took, 1500) << "ended by the user time-out, not by the probe";
  EXPECT_TRUE(server_.log().contains("did not answer its heartbeat, it is ended."));

  zt::RawPeer newcomer;
  join(newcomer);
  EXPECT_EQ(server_.registered(), 1u);
}

}  // namespace
