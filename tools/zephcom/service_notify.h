// The service manager's readiness protocol (systemd's sd_notify): one
// datagram of "NAME=value" lines to the Unix socket named by $NOTIFY_SOCKET
// ("@..." is an abstract name). Without the variable nothing is sent. serve
// says READY=1 once it listens, STOPPING=1 when it stops, and WATCHDOG=1
// every half of $WATCHDOG_USEC while it runs (when the watchdog is meant for
// this process: $WATCHDOG_PID unset or ours).
#ifndef ZEPHCOM_TOOL_SERVICE_NOTIFY_H
#define ZEPHCOM_TOOL_SERVICE_NOTIFY_H

#include <chrono>
#include <string>

namespace zephcom {

// Sends state to the service manager; false when there is none or it failed.
bool NotifyServiceManager(const std::string& state);

// Pings the watchdog when its interval is due; call often (every 200 ms).
class WatchdogPinger {
 public:
  WatchdogPinger();  // reads $WATCHDOG_USEC and $WATCHDOG_PID
  bool enabled() const { return interval_.count() > 0; }
  void tick();

 private:
  std::chrono::microseconds interval_{0};  // half the watchdog's time-out
  std::chrono::steady_clock::time_point next_;
};

}  // namespace zephcom

#endif
