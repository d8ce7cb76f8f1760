// Dead-peer detection settings as the sockets carry them: the library's end
// of an accepted and of an outbound connection, read back with getsockopt
// (defaults, scaled, 0 turning each off, a malformed value). Every test runs
// in a process of its own, as the settings are read once.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <list>
#include <memory>
#include <string>

#include "test_support.h"
#include "zeph_com_mgr.h"

namespace {

const int kServerProc = 10000;
const int kClientProc = 7;

int port_of(const sockaddr_storage& a) {
  return ntohs(reinterpret_cast<const sockaddr_in&>(a).sin_port);
}

int local_port(int fd) {
  sockaddr_storage a{};
  socklen_t l = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l);
  return port_of(a);
}

struct Options {
  int keepalive = -1, idle = -1, interval = -1, probes = -1;
  unsigned int user_ms = 12345;
  int no_delay = -1;
};

// The options of this process's TCP connection from local port to remote
// port, read through a copy of its descriptor (the library's own may be closed
// meanwhile); false when there is no such connection.
bool options_between(int localPort, int remotePort, Options& o) {
  for (int fd : zt::own_descriptor_numbers()) {
    zt::ForeignSocket s(fd);
    if (!s.valid() || s.local_port() != localPort || s.peer_port() != remotePort) continue;
    unsigned int n = sizeof(int);
    s.get_option(SOL_SOCKET, SO_KEEPALIVE, &o.keepalive, &n);
    n = sizeof(int);
    s.get_option(IPPROTO_TCP, TCP_KEEPIDLE, &o.idle, &n);
    n = sizeof(int);
    s.get_option(IPPROTO_TCP, TCP_KEEPINTVL, &o.interval, &n);
    n = sizeof(int);
    s.get_option(IPPROTO_TCP, TCP_KEEPCNT, &o.probes, &n);
    n = sizeof o.user_ms;
    s.get_option(IPPROTO_TCP, TCP_USER_TIMEOUT, &o.user_ms, &n);
    n = sizeof(int);
    s.get_option(IPPROTO_TCP, TCP_NODELAY, &o.no_delay, &n);
    return true;
  }
  return false;
}

class Keepalive : public ::testing::Test {
 protected:
  void TearDown() override {
    if (mgr_ != nullptr) mgr_->close();
  }

  void init(int procId) {
    root_.reset(new zt::TempRoot);
    log_.reset(new zt::RunLogCapture);
    mgr_ = Orvo_Com_Mgr::Instance();
    mgr_->InitEnv(procId);
  }

  // A server and a registered raw peer; the options of the server's end.
  Options accepted_side(zt::RawPeer& peer) {
    init(kServerProc);
    port_ = zt::free_port();
    EXPECT_EQ(mgr_->startServer(1, "127.0.0.1", port_), 0);
    EXPECT_TRUE(log_->wait_contains("init_acceptor,accepting succeed!"));
    return join(peer, kClientProc);
  }

  // Connects peer to the server and registers it as procId; the options of
  // the server's end.
  Options join(zt::RawPeer& peer, int procId) {
    EXPECT_TRUE(peer.connect("127.0.0.1", port_));
    EXPECT_TRUE(peer.register_as(procId));
    Options o;
    // The server's end exists once the registration has been dispatched.
    EXPECT_TRUE(zt::wait_for([&] {
      std::list<ConnIDQueueSate> states;
      mgr_->get_conn_queue_state(states);
      for (const ConnIDQueueSate& s : states)
        if (s.sConnID.iRemoteProcID == procId &&
            options_between(port_, local_port(peer.fd()), o))
          return true;
      return false;
    }));
    return o;
  }

  // A client with one receiver played by a raw listener; the options of the
  // client's end once the registration has come.
  Options connecting_side() {
    init(kClientProc);
    EXPECT_EQ(mgr_->startClient(false), 0);
    ServerStructInfo info;
    info.lServerID = 3;
    std::snprintf(info.strServerIP, sizeof info.strServerIP, "127.0.0.1");
    info.lServerLstPort = listener_.port();
    EXPECT_EQ(mgr_->AddNewTrapReceiver(info), 0);
    EXPECT_TRUE(listener_.accept(receiver_));
    zt::RawFrame reg;
    EXPECT_TRUE(receiver_.read_frame(reg));
    sockaddr_storage far{};
    socklen_t l = sizeof far;
    ::getpeername(receiver_.fd(), reinterpret_cast<sockaddr*>(&far), &l);
    Options o;
    EXPECT_TRUE(options_between(port_of(far), listener_.port(), o));
    return o;
  }

  std::unique_ptr<zt::TempRoot> root_;
  std::unique_ptr<zt::RunLogCapture> log_;
  Orvo_Com_Mgr* mgr_ = nullptr;
  int port_ = 0;
  zt::RawListener listener_;
  zt::RawPeer receiver_;
};

TEST_F(Keepalive, AcceptedConnectionGetsTheDefaults) {
  ::unsetenv("ZEPHCOM_TIME_SCALE");
  zt::RawPeer peer;
  const Options o = accepted_side(peer);
  EXPECT_EQ(o.keepalive, 1);
  EXPECT_EQ(o.idle, 10);
  EXPECT_EQ(o.interval, 5);
  EXPECT_EQ(o.probes, 3);
  EXPECT_EQ(o.user_ms, 30000u);
  EXPECT_NE(o.no_delay, 0);  // inherited from the listener
}

TEST_F(Keepalive, OutboundConnectionGetsThemScaledButNotBelowOneSecond) {
  ::setenv("ZEPHCOM_TIME_SCALE", "10", 1);
  const Options o = connecting_side();
  EXPECT_EQ(o.keepalive, 1);
  EXPECT_EQ(o.idle, 1);
  EXPECT_EQ(o.interval, 1);  // 5 s / 10, raised to 1 s
  EXPECT_EQ(o.probes, 3);
  EXPECT_EQ(o.user_ms, 3000u);
}

TEST_F(Keepalive, ZeroTurnsEachOff) {
  ::setenv("ZEPHCOM_TIME_SCALE", "100", 1);
  ::setenv("ZEPHCOM_KEEPALIVE_PROBES", "0", 1);
  ::setenv("ZEPHCOM_USER_TIMEOUT", "0", 1);
  zt::RawPeer peer;
  const Options o = accepted_side(peer);
  EXPECT_EQ(o.keepalive, 0);
  EXPECT_EQ(o.user_ms, 0u);
}

TEST_F(Keepalive, MalformedValueFallsBackToItsDefaultWithOneLine) {
  ::setenv("ZEPHCOM_TIME_SCALE", "2", 1);
  ::setenv("ZEPHCOM_KEEPALIVE_INTERVAL", "5s", 1);
  ::setenv("ZEPHCOM_KEEPALIVE_PROBES", "7", 1);
  zt::RawPeer first, second;
  const Options o = accepted_side(first);
  EXPECT_EQ(o.keepalive, 1);
  EXPECT_EQ(o.idle, 5);
  EXPECT_EQ(o.interval, 2);  // the default 5 s, scaled
  EXPECT_EQ(o.probes, 7);
  EXPECT_EQ(o.user_ms, 15000u);
  // A second connection reads the same settings and complains no more.
  EXPECT_EQ(join(second, kClientProc + 1).interval, 2);
  const std::string needle = "ZEPHCOM_KEEPALIVE_INTERVAL=\"5s\" is not a whole number";
  const std::string text = log_->text();
  const size_t at = text.find(needle);
  ASSERT_NE(at, std::string::npos);
  EXPECT_EQ(text.find(needle, at + 1), std::string::npos);
}

}  // namespace
