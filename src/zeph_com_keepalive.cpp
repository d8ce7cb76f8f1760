#include "zeph_com_keepalive.h"

#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cstdlib>

#include "ostime/zeph_os_time.h"
#include "zeph_com_log.h"
#include "zeph_com_setting.h"

namespace {

// TCP_RTO_MAX_MS (Linux 6.15 on): the longest retransmission (and window
// probe) interval of a socket; the kernel's default is 120 s.
const int kRtoMaxOption = 44;
const int kRtoMaxDefaultMs = 120000;
const int kRtoMaxLeastMs = 1000;

struct Setting {
  const char* name;
  long fallback;
  long max;  // the kernel's limit, in the setting's unit
};

const Setting kIdle = {"ZEPHCOM_KEEPALIVE_IDLE", 10, 32767};
const Setting kInterval = {"ZEPHCOM_KEEPALIVE_INTERVAL", 5, 32767};
const Setting kProbes = {"ZEPHCOM_KEEPALIVE_PROBES", 3, 127};
const Setting kUserTimeout = {"ZEPHCOM_USER_TIMEOUT", 30, 2147483};  // seconds; ms fit an int
// Four seconds hold the kernel's first SYN retries (1 s apart, or at 1 and 3 s
// on older kernels), so that an attempt that ran into a partition ends about
// a second after its last SYN and the next one follows the reconnect delay.
const Setting kConnectTimeout = {"ZEPHCOM_CONNECT_TIMEOUT", 4, 2147483};

long read_setting(const Setting& s, const char* text, std::vector<std::string>& complaints) {
  return ZephComSettingParse(s.name, text, s.fallback, s.max, complaints);
}

// A delay of the library divided by the time scale, never below one second
// (so that a loaded test machine does not cut healthy connections).
long scaled_millis(long seconds, double scale) {
  if (seconds == 0) return 0;
  double ms = static_cast<double>(seconds) * 1000.0 / (scale >= 1.0 ? scale : 1.0);
  if (ms < 1000.0) ms = 1000.0;
  return static_cast<long>(ms);
}

}  // namespace

ZephComKeepalive ZephComKeepaliveParse(const char* idle, const char* interval, const char* probes,
                                       const char* userTimeout, double scale,
                                       std::vector<std::string>& complaints) {
  ZephComKeepalive k;
  const long idleS = read_setting(kIdle, idle, complaints);
  const long intervalS = read_setting(kInterval, interval, complaints);
  const long count = read_setting(kProbes, probes, complaints);
  const long userS = read_setting(kUserTimeout, userTimeout, complaints);
  k.keepalive = idleS > 0 && intervalS > 0 && count > 0;
  // Keepalive times are whole seconds for the kernel.
  k.idle_seconds = static_cast<int>(scaled_millis(idleS, scale) / 1000);
  k.interval_seconds = static_cast<int>(scaled_millis(intervalS, scale) / 1000);
  k.probes = static_cast<int>(count);
  k.user_timeout_ms = static_cast<int>(scaled_millis(userS, scale));
  return k;
}

const ZephComKeepalive& ZephComKeepaliveSettings() {
  static const ZephComKeepalive settings = [] {
    std::vector<std::string> complaints;
    const ZephComKeepalive k = ZephComKeepaliveParse(
        std::getenv(kIdle.name), std::getenv(kInterval.name), std::getenv(kProbes.name),
        std::getenv(kUserTimeout.name), ZephOs::TimeScale(), complaints);
    for (const std::string& line : complaints) ZephComRunLog(line.c_str(), 0, 1);
    return k;
  }();
  return settings;
}

long ZephComConnectTimeoutParse(const char* text, double scale,
                                std::vector<std::string>& complaints) {
  return scaled_millis(read_setting(kConnectTimeout, text, complaints), scale);
}

long ZephComConnectTimeoutMs() {
  static const long ms = [] {
    std::vector<std::string> complaints;
    const long v = ZephComConnectTimeoutParse(std::getenv(kConnectTimeout.name),
                                              ZephOs::TimeScale(), complaints);
    for (const std::string& line : complaints) ZephComRunLog(line.c_str(), 0, 1);
    return v;
  }();
  return ms;
}

int ZephComKeepaliveApply(int socket) {
  sockaddr_storage addr;
  socklen_t len = sizeof addr;
  if (::getsockname(socket, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
  return ZephComKeepaliveApply(socket, addr.ss_family);
}

int ZephComKeepaliveApply(int socket, int family) {
  if (family != AF_INET && family != AF_INET6) return 0;
  const ZephComKeepalive& k = ZephComKeepaliveSettings();
  int rc = 0;
  const int on = k.keepalive ? 1 : 0;
  if (::setsockopt(socket, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0) rc = -1;
  if (k.keepalive) {
    if (::setsockopt(socket, IPPROTO_TCP, TCP_KEEPIDLE, &k.idle_seconds, sizeof k.idle_seconds) !=
            0 ||
        ::setsockopt(socket, IPPROTO_TCP, TCP_KEEPINTVL, &k.interval_seconds,
                     sizeof k.interval_seconds) != 0 ||
        ::setsockopt(socket, IPPROTO_TCP, TCP_KEEPCNT, &k.probes, sizeof k.probes) != 0)
      rc = -1;
  }
  const unsigned int user = static_cast<unsigned int>(k.user_timeout_ms);
  if (::setsockopt(socket, IPPROTO_TCP, TCP_USER_TIMEOUT, &user, sizeof user) != 0) rc = -1;
  return rc;
}

namespace {

// Lifts or restores the user time-out of socket (and the probe interval's
// bound that goes with it); false when the kernel refused.
// The probe interval's bound while the user time-out is lifted: a third of
// it, within the kernel's limits (1 s to 120 s).
int lifted_rto_max_ms() {
  const int third = ZephComKeepaliveSettings().user_timeout_ms / 3;
  return third < kRtoMaxLeastMs     ? kRtoMaxLeastMs
         : third > kRtoMaxDefaultMs ? kRtoMaxDefaultMs
                                    : third;
}

bool set_user_timeout(int socket, bool lifted) {
  const ZephComKeepalive& k = ZephComKeepaliveSettings();
  const int rto_max = lifted ? lifted_rto_max_ms() : kRtoMaxDefaultMs;
  if (::setsockopt(socket, IPPROTO_TCP, kRtoMaxOption, &rto_max, sizeof rto_max) != 0) return false;
  const unsigned int user = lifted ? 0u : static_cast<unsigned int>(k.user_timeout_ms);
  return ::setsockopt(socket, IPPROTO_TCP, TCP_USER_TIMEOUT, &user, sizeof user) == 0;
}

}  // namespace

int ZephComWaitForRoom(int socket) {
  const int user_timeout = ZephComKeepaliveSettings().user_timeout_ms;
  const int tick = user_timeout == 0 ? -1 : (user_timeout / 4 < 1000 ? user_timeout / 4 : 1000);
  bool lifted = false;
  for (;;) {
    pollfd wanted{socket, POLLOUT, 0};
    const int ready = ::poll(&wanted, 1, tick);
    if (ready != 0) {
      if (ready < 0 && errno == EINTR) continue;
      if (lifted) set_user_timeout(socket, false);
      return 0;  // room, or a failure the write will report
    }
    int queued = 0, unsent = 0;
    tcp_info info{};
    socklen_t len = sizeof info;
    if (::ioctl(socket, SIOCOUTQ, &queued) != 0 || ::ioctl(socket, SIOCOUTQNSD, &unsent) != 0 ||
        ::getsockopt(socket, IPPROTO_TCP, TCP_INFO, &info, &len) != 0)
      continue;  // not a TCP socket: wait on
    const bool window_shut = queued == unsent && unsent > 0;
    // Silent for the user time-out, and for two probe intervals at least
    // (a short user time-out's probes may be nearly as far apart).
    const int silent_at =
        user_timeout > 2 * lifted_rto_max_ms() ? user_timeout : 2 * lifted_rto_max_ms();
    const bool heard = static_cast<int>(info.tcpi_last_ack_recv) < silent_at;
    if (window_shut && heard) {
      if (!lifted) lifted = set_user_timeout(socket, true);
    } else if (lifted) {
      if (!heard) {
        // Not even the probes are answered any more: the peer is gone.
        set_user_timeout(socket, false);
        ::shutdown(socket, SHUT_RDWR);
        errno = ETIMEDOUT;
        return -1;
      }
      set_user_timeout(socket, false);  // bytes in flight again: the kernel's rule
      lifted = false;
    }
  }
}
