/*
 * Reports the process's state to a service manager in the way systemd expects: one text datagram
 * to the Unix socket that the environment names. Without those variables nothing is sent, so the
 * program also runs from a shell. The pinger reads its interval once, when constructed, and its
 * owner must call tick repeatedly; a tick that is due sends through the same function.
 */
#include "service_notify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace zephcom {

bool NotifyServiceManager(const std::string& state) {
  const char* path = std::getenv("NOTIFY_SOCKET");
  if (path == nullptr || (path[0] != '/' && path[0] != '@')) return false;
  sockaddr_un addr{};
  const size_t length = std::strlen(path);
  if (length >= sizeof addr.sun_path) return false;
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path, length);
  if (path[0] == '@') addr.sun_path[0] = '\0';  // an abstract name
  // In an abstract name every byte within the length counts, so passing the full structure size
  // would name a different socket.
  const socklen_t size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length);
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const ssize_t sent = ::sendto(fd, state.data(), state.size(), MSG_NOSIGNAL,
                                reinterpret_cast<const sockaddr*>(&addr), size);
  ::close(fd);
  return sent == static_cast<ssize_t>(state.size());
}

WatchdogPinger::WatchdogPinger() {
  const char* usec = std::getenv("WATCHDOG_USEC");
  const char* pid = std::getenv("WATCHDOG_PID");
  if (usec == nullptr) return;
  if (pid != nullptr && std::strtol(pid, nullptr, 10) != static_cast<long>(::getpid())) return;
  char* end = nullptr;
  const unsigned long long value = std::strtoull(usec, &end, 10);
  if (end == usec || *end != '\0' || value == 0) return;
  // Half the time-out leaves room for a late tick: 30000000 gives a ping every 15 s.
  interval_ = std::chrono::microseconds(value / 2);
  next_ = std::chrono::steady_clock::now();
}

void WatchdogPinger::tick() {
  if (!enabled()) return;
  const auto now = std::chrono::steady_clock::now();
  if (now < next_) return;
  NotifyServiceManager("WATCHDOG=1");
  next_ = now + interval_;
}

}  // namespace zephcom
