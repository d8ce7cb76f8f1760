#include "zeph_com_keepalive.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cstdlib>

#include "ostime/zeph_os_time.h"
#include "zeph_com_log.h"
#include "zeph_com_setting.h"

namespace {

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
    if (::setsockopt(socket, IPPROTO_TCP, TCP_KEEPIDLE, &k.idle_seconds, sizeof k.idle_seconds) != 0 ||
        ::setsockopt(socket, IPPROTO_TCP, TCP_KEEPINTVL, &k.interval_seconds,
                     sizeof k.interval_seconds) != 0 ||
        ::setsockopt(socket, IPPROTO_TCP, TCP_KEEPCNT, &k.probes, sizeof k.probes) != 0)
      rc = -1;
  }
  const unsigned int user = static_cast<unsigned int>(k.user_timeout_ms);
  if (::setsockopt(socket, IPPROTO_TCP, TCP_USER_TIMEOUT, &user, sizeof user) != 0) rc = -1;
  return rc;
}
