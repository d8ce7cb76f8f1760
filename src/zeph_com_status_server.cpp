// The status socket: one poll loop over the listening socket, a wake-up pipe
// and at most kMaxClients clients, each non-blocking with a deadline.
#include "zeph_com_status_server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "msgutil/kest_root_path.h"
#include "osadapter/orvo_os.h"
#include "zeph_com_drop_log.h"
#include "zeph_com_log.h"

namespace {

const size_t kMaxRequest = 256;  // bytes of the request line
const int kMaxClients = 64;
const int kClientMillis = 2000;  // a client's whole time: request and answer
const int kSweepMillis = 1000;   // drop-line sums

typedef std::chrono::steady_clock Clock;

// One connection's progress: bytes gather in the request buffer until a line is complete, then
// answering flips once and the answer drains from offset sent. Nothing here closes the descriptor
// by itself, so run() must close it before dropping an entry; -1 marks an entry already closed.
struct Client {
  int fd = -1;
  Clock::time_point deadline;
  std::string in;
  std::string out;
  size_t sent = 0;
  bool answering = false;
};

void set_nonblocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL, 0);
  if (flags != -1) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// An unset variable is not off, and the comparison is exact, so "OFF" or an empty value leaves the
// socket on.
bool is_off(const char* v) {
  return v != nullptr && (std::strcmp(v, "0") == 0 || std::strcmp(v, "off") == 0 ||
                          std::strcmp(v, "false") == 0 || std::strcmp(v, "no") == 0);
}

// The request's answer; "" for an unknown request.
bool parse_request(std::string line, ZephComStatusPart& part) {
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
  // Trailing spaces and carriage returns are gone by now, so "status \r" matches; a leading space
  // or a capital letter does not.
  if (line == "status")
    part = ZEPH_STATUS_ALL;
  else if (line == "connections")
    part = ZEPH_STATUS_CONNECTIONS;
  else if (line == "processors")
    part = ZEPH_STATUS_PROCESSORS;
  else
    return false;
  return true;
}

}  // namespace

bool ZephComStatusSocketEnabled() { return !is_off(std::getenv("ZEPHCOM_STATUS_SOCKET")); }

std::string ZephComStatusSocketPath(int procId, int trapId) {
  std::string root;
  // A result of 0 or an empty root gives an empty path, which start() takes as sweeps only.
  if (KestGetRootPath(root) == 0 || root.empty()) return std::string();
  return root + "/var/run/zephcom_p" + std::to_string(procId) + "_r" + std::to_string(trapId) +
         ".sock";
}

// Returns the listening descriptor, or -1 after closing whatever it had opened; the caller then
// runs without a socket.
int ZephComStatusServer::open_socket() {
  sockaddr_un addr{};
  // With >= one byte stays free for the terminating zero, which the memcpy below does not copy but
  // the zeroed addr already holds.
  if (path_.size() >= sizeof addr.sun_path) {
    ZephComRunLogf(512, "!!!Status socket not served: the path %s is longer than %d bytes.",
                   path_.c_str(), static_cast<int>(sizeof addr.sun_path) - 1);
    return -1;
  }
  const std::string dir = path_.substr(0, path_.rfind('/'));
  if (ORVO_OS::mkdir(dir.c_str(), 0700, nullptr) != 0) {
    ZephComRunLogf(512, "!!!Status socket not served: cannot make %s: %s.", dir.c_str(),
                   std::strerror(errno));
    return -1;
  }
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path_.c_str(), path_.size());

  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // A socket file left by a process that is gone is replaced; one that a
  // live process answers on is left to it.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    ::close(fd);
    ZephComRunLogf(512, "!!!Status socket not served: another process answers on %s.",
                   path_.c_str());
    return -1;
  }
  ::unlink(path_.c_str());
  // The mode is set between bind and listen, because nobody can connect before listen: the file is
  // already owner-only when the first client gets in.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::chmod(path_.c_str(), 0600) != 0 || ::listen(fd, 16) != 0) {
    ZephComRunLogf(512, "!!!Status socket not served: %s: %s.", path_.c_str(),
                   std::strerror(errno));
    ::close(fd);
    ::unlink(path_.c_str());
    return -1;
  }
  // run() accepts until accept4 fails, so a blocking listener would hang the thread after the last
  // waiting client.
  set_nonblocking(fd);
  ZephComRunLogf(512, "Status socket: %s (zephcom status reads it).", path_.c_str());
  return fd;
}

// Everything run() reads is set before the thread is created, so it needs no lock. A call while
// the thread runs is ignored; after stop() the object can be started again.
void ZephComStatusServer::start(const std::string& path, Answer answer) {
  if (thread_.joinable()) return;
  path_ = path;
  answer_ = std::move(answer);
  if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) wake_[0] = wake_[1] = -1;
  if (!path_.empty()) {
    listen_fd_ = open_socket();
    serving_ = listen_fd_ >= 0;
  }
  thread_ = std::thread([this] { run(); });
}

// The join comes before the descriptors are closed, as the loop polls them until it ends. The
// destructor calls this too, and a second call returns at once.
void ZephComStatusServer::stop() {
  if (!thread_.joinable()) return;
  const char byte = 1;
  if (wake_[1] >= 0) (void)!::write(wake_[1], &byte, 1);
  thread_.join();
  // The file is removed only if this object was listening on it, so a socket that another process
  // answers on stays in place.
  if (listen_fd_ >= 0) {
    ::close(listen_fd_);
    listen_fd_ = -1;
    ::unlink(path_.c_str());
  }
  serving_ = false;
  for (int& fd : wake_) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
}

// Each round polls, sweeps if due, serves the clients, drops the closed ones and accepts new ones
// last. That order matters: fds[i + 2] belongs to clients[i] only while the client list is
// unchanged since the poll.
void ZephComStatusServer::run() {
  std::vector<Client> clients;
  Clock::time_point next_sweep = Clock::now() + std::chrono::milliseconds(kSweepMillis);
  std::vector<pollfd> fds;
  for (;;) {
    fds.clear();
    fds.push_back(pollfd{wake_[0], POLLIN, 0});
    fds.push_back(pollfd{listen_fd_, POLLIN, 0});  // -1 is ignored by poll
    // The sleep ends at the next sweep or the earliest client deadline, so both are met even when
    // no descriptor is ready.
    Clock::time_point wake_at = next_sweep;
    for (const Client& c : clients) {
      fds.push_back(pollfd{c.fd, static_cast<short>(c.answering ? POLLOUT : POLLIN), 0});
      if (c.deadline < wake_at) wake_at = c.deadline;
    }
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(wake_at - Clock::now());
    // The cast cuts off fractions, so 0.4 ms left becomes 0 and then 1; without the added
    // millisecond the loop would spin until the deadline had passed.
    const int timeout = wait.count() < 0 ? 0 : static_cast<int>(wait.count()) + 1;
    const int ready = ::poll(fds.data(), fds.size(), timeout);
    // An interrupted poll goes on through the round, so the sweep and the deadlines are still
    // checked.
    if (ready < 0 && errno != EINTR) break;
    if (fds[0].revents != 0) break;  // stop()

    const Clock::time_point now = Clock::now();
    if (now >= next_sweep) {
      ZephComDropSummarySweep();
      // Counted from now, so a late round leads to one sweep, not a burst to catch up.
      next_sweep = now + std::chrono::milliseconds(kSweepMillis);
    }

    // Clients first (their pollfds follow the first two, in order).
    for (size_t i = 0; i < clients.size(); ++i) {
      Client& c = clients[i];
      const short events = fds[i + 2].revents;
      bool done = false;
      // Hang-up and error are included so that recv reports them and the client is removed;
      // otherwise poll would return at once, again and again, until the deadline.
      if (!c.answering && (events & (POLLIN | POLLHUP | POLLERR))) {
        char buf[kMaxRequest];
        const ssize_t got = ::recv(c.fd, buf, sizeof buf, 0);
        if (got > 0) {
          c.in.append(buf, static_cast<size_t>(got));
          const size_t eol = c.in.find('\n');
          // 256 bytes without a line end still wait for more, while 257 get the error answer.
          // Anything after the first line end is discarded.
          if (eol != std::string::npos || c.in.size() > kMaxRequest) {
            ZephComStatusPart part = ZEPH_STATUS_ALL;
            if (eol != std::string::npos && parse_request(c.in.substr(0, eol), part))
              c.out = answer_(part);
            else
              c.out =
                  "{\"error\":\"unknown request: send one line, status, connections or "
                  "processors\"}";
            c.out += '\n';
            c.in.clear();
            c.answering = true;
          }
        } else if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
          done = true;
        }
      }
      // Not an else branch: a fresh answer is sent in the same round, and often finishes there
      // without waiting for POLLOUT.
      if (c.answering && !done) {
        while (c.sent < c.out.size()) {
          const ssize_t put = ::send(c.fd, c.out.data() + c.sent, c.out.size() - c.sent,
                                     MSG_NOSIGNAL | MSG_DONTWAIT);
          if (put <= 0) {
            // A full socket keeps its place in sent, and the next round polls for POLLOUT and
            // continues from there.
            if (put < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) break;
            done = true;
            break;
          }
          c.sent += static_cast<size_t>(put);
        }
        if (c.sent == c.out.size()) done = true;
      }
      // The deadline is set once at accept and not extended by traffic, so a client that reads
      // slowly is cut off even in the middle of its answer.
      if (done || now >= c.deadline) {
        ::close(c.fd);
        c.fd = -1;
      }
    }
    std::vector<Client> kept;
    for (Client& c : clients)
      if (c.fd >= 0) kept.push_back(std::move(c));
    clients.swap(kept);

    if (listen_fd_ >= 0 && (fds[1].revents & POLLIN)) {
      for (;;) {
        const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) break;
        // Counted after the closed clients were removed, so places freed in this round can be
        // taken at once.
        if (static_cast<int>(clients.size()) >= kMaxClients) {
          ::close(fd);  // busy: the client may ask again
          continue;
        }
        Client c;
        c.fd = fd;
        c.deadline = now + std::chrono::milliseconds(kClientMillis);
        clients.push_back(std::move(c));
      }
    }
  }
  // Clients still open when the loop ends are closed without the rest of their answer; the
  // listening socket is left to stop().
  for (Client& c : clients) ::close(c.fd);
}
