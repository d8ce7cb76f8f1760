/*
 * Gives a fault test its own network, where traffic can be made to vanish. PrivateNetwork::enter()
 * moves the process into a new namespace, brings loopback up and adds an nftables table whose
 * output chain starts empty; drop_port() and silence_socket() then add drop rules to that chain,
 * and heal() empties it. Those three need an enter() that succeeded, because they use the table
 * name it stored.
 */
#include "private_network.h"

#include <dirent.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace zt {

namespace {

// Counts the entries of /proc/self/task, one per thread. If the folder cannot be opened the result
// is 0, which enter() refuses just as it refuses 2.
int thread_count() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') ++n;
    ::closedir(d);
  }
  return n;
}

bool loopback_up() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return false;
  ifreq req;
  std::memset(&req, 0, sizeof req);
  std::snprintf(req.ifr_name, sizeof req.ifr_name, "lo");
  // The flags are read first so that IFF_UP is added to those already set instead of replacing
  // them.
  bool ok = ::ioctl(fd, SIOCGIFFLAGS, &req) == 0;
  req.ifr_flags = static_cast<short>(req.ifr_flags | IFF_UP);
  ok = ok && ::ioctl(fd, SIOCSIFFLAGS, &req) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

int FaultScale() {
  const char* text = std::getenv("ZT_FAULT_SCALE");
  const int v = text != nullptr ? std::atoi(text) : 0;
  return v >= 1 ? v : 10;
}

bool PrivateNetwork::enter() {
  if (::geteuid() != 0) {
    why_not_ = "needs root (network namespace and nftables)";
    return false;
  }
  if (thread_count() != 1) {
    why_not_ = "the process already runs more than one thread";
    return false;
  }
  if (::unshare(CLONE_NEWNET) != 0) {
    why_not_ = std::string("no network namespace: ") + std::strerror(errno);
    return false;
  }
  if (!loopback_up()) {
    why_not_ = "loopback of the new namespace cannot be brought up";
    return false;
  }
  // The namespace is this process's alone; the pid in the table's name
  // shows whose rules they are all the same.
  table_ = "zephcom_test_" + std::to_string(::getpid());
  if (!nft("add table inet " + table_) ||
      !nft("add chain inet " + table_ + " out { type filter hook output priority 0 ; }")) {
    why_not_ = "nft is missing or refused (package nftables)";
    return false;
  }
  return true;
}

// One rule per direction: dport matches what goes to the port, sport what it sends. Both fit the
// output chain because on loopback the two ends send from this same namespace.
bool PrivateNetwork::drop_port(int port) {
  const std::string p = std::to_string(port);
  return nft("add rule inet " + table_ + " out tcp dport " + p + " drop") &&
         nft("add rule inet " + table_ + " out tcp sport " + p + " drop");
}

bool PrivateNetwork::silence_socket(int fd) {
  sockaddr_in mine{};
  socklen_t length = sizeof mine;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&mine), &length) != 0) return false;
  return drop_port(ntohs(mine.sin_port));
}

bool PrivateNetwork::heal() { return nft("flush chain inet " + table_ + " out"); }

bool PrivateNetwork::nft(const std::string& command) {
  // The single quotes keep the shell from acting on the braces and semicolon of the chain
  // definition, so a command must not contain a single quote itself.
  const std::string line = "nft '" + command + "' >/dev/null 2>&1";
  return std::system(line.c_str()) == 0;
}

}  // namespace zt
