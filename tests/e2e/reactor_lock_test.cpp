// The connecting handlers against the epoll reactor's token. The reactor
// holds its token while it runs the handle_close of a hang-up or error event
// that came without data; that handle_close takes handler_close_lock_. A
// thread that held handler_close_lock_ while it waited for the token (to arm
// a reconnect timer, to withdraw a pending connect) would hang both for ever.
//
// Here the event loop gets such events over and over: the test disconnects
// the client's connected socket (connect with AF_UNSPEC leaves it closed
// without a read side shut down, so epoll reports HUP and ERR but no input),
// while a caller thread adds receivers whose connect fails at once (a
// broadcast address), so that their handle_close runs on the caller's thread
// and arms the next attempt. A hang ends the process with a failure.
//
// Only a local call on the socket gives that event: a peer's reset or close
// also shuts the read side (input is reported, and handle_input runs first,
// without the token). The test never calls into the library's descriptor
// numbers, which the library closes and reuses at any moment: it takes a
// copy of its own of each socket (zt::ForeignSocket) and disconnects through
// that.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"
#include "zeph_com_connector_svc_handler.h"
#include "zeph_com_mgr.h"
#include "zeph_com_msg.h"
#include "zeph_com_systype.h"

namespace {

using std::chrono::milliseconds;

constexpr int kClientProc = 322;

// Accepts every connection on a loopback port and keeps the latest few open.
class Acceptor {
 public:
  Acceptor() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 128) != 0)
      std::abort();
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~Acceptor() {
    stop_.store(true);
    thread_.join();
    for (int fd : peers_) ::close(fd);
    ::close(fd_);
  }
  int port() const { return port_; }
  int accepted() const { return accepted_.load(); }

 private:
  void run() {
    while (!stop_.load()) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const int fd = ::accept(fd_, nullptr, nullptr);
      if (fd < 0) continue;
      accepted_.fetch_add(1);
      peers_.push_back(fd);
      if (peers_.size() > 8) {
        ::close(peers_.front());
        peers_.erase(peers_.begin());
      }
    }
  }
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::vector<int> peers_;
  std::thread thread_;
};

// Disconnects this process's outbound socket to the port, if one is open:
// the socket stays in the reactor with HUP and ERR pending and no input.
// Works on its own copy of each descriptor; the library's stay untouched.
bool hang_up_outbound(int port) {
  bool done = false;
  for (int fd : zt::own_descriptor_numbers()) {
    zt::ForeignSocket socket(fd);
    if (socket.valid() && socket.peer_port() == port) {
      socket.disconnect();
      done = true;
    }
  }
  return done;
}

class ReactorLock : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("ZEPHCOM_TIME_SCALE", "1000", 1);
    root_ = std::make_unique<zt::TempRoot>();
    mgr_ = Orvo_Com_Mgr::Instance();
    mgr_->InitEnv(kClientProc);
    fails_ = new zt::RecordingProcessor(mgr_->get_thread_mgr());
    successes_ = new zt::RecordingProcessor(mgr_->get_thread_mgr());
    fails_->open(1);
    successes_->open(1);
    mgr_->register_msg_processor(CMD_CONN_FAIL, fails_);
    mgr_->register_msg_processor(CMD_CONN_SUCCESS, successes_);
  }

  int Add(int id, const char* ip, int port) {
    ServerStructInfo info;
    info.lServerID = id;
    std::snprintf(info.strServerIP, sizeof info.strServerIP, "%s", ip);
    info.lServerLstPort = port;
    return mgr_->AddNewTrapReceiver(info);
  }

  std::unique_ptr<zt::TempRoot> root_;
  Orvo_Com_Mgr* mgr_ = nullptr;
  zt::RecordingProcessor* fails_ = nullptr;  // never deleted: a processor's destructor ends the run
  zt::RecordingProcessor* successes_ = nullptr;
};

TEST_F(ReactorLock, HangUpsOnTheLoopAndFailingConnectsOnACallerNeverHang) {
  Acceptor server;
  const long before = Orvo_Connector_Svc_Handler::LiveCount();
  ASSERT_EQ(mgr_->startClient(false), 0);
  ASSERT_EQ(Add(1, "127.0.0.1", server.port()), 0);
  ASSERT_TRUE(successes_->wait_count(1));

  std::atomic<bool> stop{false};
  std::atomic<int> hangups{0}, attempts{0};
  std::atomic<int> finished{0};
  std::thread hanger([&] {
    while (!stop.load()) {
      if (hang_up_outbound(server.port())) hangups.fetch_add(1);
      std::this_thread::sleep_for(milliseconds(1));
    }
    finished.fetch_add(1);
  });
  std::thread adder([&] {
    while (!stop.load()) {
      // Fails inside the connect call: its handle_close runs on this thread.
      Add(2, "255.255.255.255", 9);
      mgr_->RemoveTrapReceiver(2);
      attempts.fetch_add(1);
    }
    finished.fetch_add(1);
  });

  std::this_thread::sleep_for(milliseconds(3000));
  stop.store(true);
  if (!zt::wait_for([&] { return finished.load() == 2; }, milliseconds(10000))) {
    std::fprintf(stderr,
                 "hang: the event loop and a caller wait on each other (hang-ups %d, attempts %d)\n",
                 hangups.load(), attempts.load());
    std::fflush(stderr);
    std::_Exit(1);
  }
  hanger.join();
  adder.join();
  EXPECT_GT(hangups.load(), 10) << "too few hang-ups to show anything";
  EXPECT_GT(attempts.load(), 10) << "too few failing connects to show anything";

  // The receiver that kept being hung up on is still retried and reconnects.
  const size_t connected = successes_->count();
  hang_up_outbound(server.port());
  EXPECT_TRUE(successes_->wait_count(connected + 1)) << "no reconnect after the last hang-up";
  // Every notice is a loss or a success of receiver 1 or a failure of receiver 2.
  EXPECT_GT(fails_->count(), static_cast<size_t>(hangups.load() / 2));

  ASSERT_EQ(mgr_->RemoveTrapReceiver(1), 0);
  EXPECT_TRUE(zt::wait_for([&] { return Orvo_Connector_Svc_Handler::LiveCount() == before; },
                           milliseconds(10000)))
      << Orvo_Connector_Svc_Handler::LiveCount() - before << " handlers left";

  fails_->msg_queue()->deactivate();
  successes_->msg_queue()->deactivate();
  EXPECT_EQ(mgr_->close(0), 0);
}

}  // namespace
