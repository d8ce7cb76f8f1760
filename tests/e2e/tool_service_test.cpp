// zephcom serve under a service manager: the readiness notices it sends on
// $NOTIFY_SOCKET (READY=1 once it listens, WATCHDOG=1 while it runs,
// STOPPING=1 when it stops), read from a datagram socket the test makes, as
// systemd's would be.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "child_process.h"
#include "test_support.h"

namespace {

const char kTool[] = ZEPHCOM_BINARY_DIR "/tools/zephcom/zephcom";
using std::chrono::seconds;

// A datagram socket bound to name (a path, or "@..." for an abstract name).
class NotifySocket {
 public:
  explicit NotifySocket(const std::string& name) : name_(name) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, name.data(), name.size());
    if (name[0] == '@') addr.sun_path[0] = '\0';
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&addr),
                    static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size())) == 0;
  }
  ~NotifySocket() {
    ::close(fd_);
    if (name_[0] == '/') ::unlink(name_.c_str());
  }
  bool bound() const { return bound_; }
  // The next datagram, "" when none came within timeout.
  std::string next(std::chrono::milliseconds timeout = seconds(20)) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return "";
    char buf[512];
    const ssize_t got = ::recv(fd_, buf, sizeof buf, 0);
    return got > 0 ? std::string(buf, static_cast<size_t>(got)) : "";
  }

 private:
  std::string name_;
  int fd_ = -1;
  bool bound_ = false;
};

bool Accepts(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
  ::close(fd);
  return ok;
}

TEST(ToolService, ServeSaysReadyOnceItListensPingsTheWatchdogAndSaysStopping) {
  zt::TempRoot root;
  const std::vector<std::string> names = {root.path() + "/notify.sock",
                                          "@zephcom-notify-" + std::to_string(::getpid())};
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    NotifySocket manager(name);
    ASSERT_TRUE(manager.bound());
    const int port = zt::free_port();
    zt::ChildProcess serve(kTool, {"serve", "--listen", "127.0.0.1:" + std::to_string(port)},
                           {"ORVO=" + root.path(), "ZEPHCOM_TIME_SCALE=30", "NOTIFY_SOCKET=" + name,
                            "WATCHDOG_USEC=400000"});
    EXPECT_EQ(manager.next(), "READY=1") << serve.err();
    // Ready means listening: a connect is taken at once.
    EXPECT_TRUE(Accepts(port));
    // Every half of WATCHDOG_USEC while it runs.
    EXPECT_EQ(manager.next(std::chrono::milliseconds(2000)), "WATCHDOG=1");
    EXPECT_EQ(manager.next(std::chrono::milliseconds(2000)), "WATCHDOG=1");
    serve.signal(SIGTERM);
    std::string said;
    do said = manager.next(); while (said == "WATCHDOG=1");
    EXPECT_EQ(said, "STOPPING=1");
    EXPECT_EQ(serve.wait(seconds(20)), 0) << serve.err();
  }
}

// A watchdog meant for another process (WATCHDOG_PID) gets no pings;
// without NOTIFY_SOCKET nothing is sent and serve runs as ever.
TEST(ToolService, NoPingsForAnotherProcessesWatchdog) {
  zt::TempRoot root;
  NotifySocket manager(root.path() + "/notify.sock");
  ASSERT_TRUE(manager.bound());
  const int port = zt::free_port();
  zt::ChildProcess serve(kTool, {"serve", "--listen", "127.0.0.1:" + std::to_string(port)},
                         {"ORVO=" + root.path(), "ZEPHCOM_TIME_SCALE=30",
                          "NOTIFY_SOCKET=" + root.path() + "/notify.sock", "WATCHDOG_USEC=200000",
                          "WATCHDOG_PID=1"});
  EXPECT_EQ(manager.next(), "READY=1");
  EXPECT_EQ(manager.next(std::chrono::milliseconds(1000)), "");
  serve.signal(SIGTERM);
  EXPECT_EQ(manager.next(), "STOPPING=1");
  EXPECT_EQ(serve.wait(seconds(20)), 0);
}

}  // namespace
