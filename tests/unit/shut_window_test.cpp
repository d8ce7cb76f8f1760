// The send thread's wait for room when the peer keeps its window shut on
// purpose (its reading is suspended) for longer than the user time-out: the
// peer's TCP answers every probe, so the connection stays (the kernel alone
// would end it at the user time-out); once the peer reads again the wait
// ends and the user time-out is back. A loopback pair, a user time-out of one
// second; the test runs in a process of its own.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "handler_fixture.h"
#include "zeph_com_keepalive.h"

namespace {

using Clock = std::chrono::steady_clock;

TEST(ShutWindow, ALivePeerThatDoesNotReadKeepsTheConnectionPastTheUserTimeout) {
  ::setenv("ZEPHCOM_USER_TIMEOUT", "1", 1);
  ::setenv("ZEPHCOM_TIME_SCALE", "1", 1);
  int near = -1;
  zt::RawPeer reader;
  ASSERT_TRUE(zt::tcp_pair(near, reader));
  ASSERT_EQ(ZephComKeepaliveApply(near), 0);
  const std::string chunk(64 * 1024, 'x');
  // Written until the peer's window and this end's buffer are full, then
  // waited on as the send thread does, for three user time-outs.
  std::atomic<bool> failed{false};
  std::atomic<int> error{0};
  std::atomic<bool> stop{false};
  std::atomic<long> written{0};
  std::thread writer([&] {
    while (!stop.load()) {
      const ssize_t n = ::send(near, chunk.data(), chunk.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) {
        written += n;
        continue;
      }
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
        error = errno;
        failed = true;
        return;
      }
      if (ZephComWaitForRoom(near) == -1) {
        error = errno;
        failed = true;
        return;
      }
    }
  });
  const Clock::time_point until = Clock::now() + std::chrono::seconds(3);
  while (Clock::now() < until && !failed.load())
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(failed.load()) << "the connection ended while its peer did not read, errno "
                              << error.load();

  // The peer reads again: the writer goes on, and the kernel's user time-out is back.
  const long before = written.load();
  std::thread drain([&] {
    char buffer[65536];
    while (!stop.load()) {
      if (::recv(reader.fd(), buffer, sizeof buffer, MSG_DONTWAIT) <= 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  EXPECT_TRUE(zt::wait_for([&] { return written.load() > before + 1024 * 1024; }));
  stop = true;
  ::shutdown(near, SHUT_RDWR);
  writer.join();
  drain.join();
  unsigned int user = 0;
  socklen_t len = sizeof user;
  ASSERT_EQ(::getsockopt(near, IPPROTO_TCP, TCP_USER_TIMEOUT, &user, &len), 0);
  EXPECT_EQ(user, 1000u);
  ::close(near);
}

}  // namespace
