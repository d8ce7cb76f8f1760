// Dead-peer detection on every connection: TCP keepalive and TCP_USER_TIMEOUT,
// from the environment (read once):
//   ZEPHCOM_KEEPALIVE_IDLE      seconds of silence before the first probe (10)
//   ZEPHCOM_KEEPALIVE_INTERVAL  seconds between probes (5)
//   ZEPHCOM_KEEPALIVE_PROBES    unanswered probes that end the connection (3)
//   ZEPHCOM_USER_TIMEOUT        seconds sent data may stay unacknowledged (30)
// The three times are divided by ZEPHCOM_TIME_SCALE but never fall below one
// second. 0 turns keepalive (any of its three) or the user time-out off; a
// malformed value falls back to its default with one run-log line naming it.
// One more setting, read the same way, bounds a client's connect attempt:
//   ZEPHCOM_CONNECT_TIMEOUT     seconds a connect may wait for an answer (4)
#ifndef ZEPH_COM_KEEPALIVE_H
#define ZEPH_COM_KEEPALIVE_H

#include <string>
#include <vector>

struct ZephComKeepalive {
  bool keepalive = true;     // SO_KEEPALIVE
  int idle_seconds = 10;     // TCP_KEEPIDLE
  int interval_seconds = 5;  // TCP_KEEPINTVL
  int probes = 3;            // TCP_KEEPCNT
  int user_timeout_ms = 30000;  // TCP_USER_TIMEOUT; 0 is the kernel's own rule
};

// The settings from the four texts (null: unset) and a time scale. Each
// malformed text adds one line to complaints.
ZephComKeepalive ZephComKeepaliveParse(const char* idle, const char* interval, const char* probes,
                                       const char* userTimeout, double scale,
                                       std::vector<std::string>& complaints);

// The process's settings, from the environment on first use (complaints go
// to the run log then).
const ZephComKeepalive& ZephComKeepaliveSettings();

// The connect time-out from its text (null: unset) and a time scale, in
// milliseconds (0: off, the kernel's SYN retries and the user time-out rule).
long ZephComConnectTimeoutParse(const char* text, double scale,
                                std::vector<std::string>& complaints);

// The process's connect time-out, from the environment on first use.
long ZephComConnectTimeoutMs();

// Applies the process's settings to a connected TCP socket; other kinds of
// socket are left alone. 0, or -1 when a setting was refused.
int ZephComKeepaliveApply(int socket);

// The same for a socket whose address family is known (from its own
// address): no system call to find it.
int ZephComKeepaliveApply(int socket, int family);

// The send thread's wait for room in a connection's socket, with the
// user time-out kept meaningful for a window the peer shuts on purpose (a
// reader that suspended reading under receive backpressure). The kernel ends
// a connection whose window stays shut for the user time-out although the
// peer's TCP answers every probe; so while every byte sent is acknowledged,
// the rest waits only for the peer's window and the peer's last
// acknowledgement is recent, the kernel's user time-out is lifted and its
// probes are kept no further apart than a third of it (at least a second);
// the wait itself ends the connection (shut down, -1 with errno ETIMEDOUT)
// once nothing at all has come from the peer for the user time-out (and two
// probe intervals), as the kernel would have.
// The kernel's rule is back as soon as the window opens. 0 when the socket
// may be written (or has failed: the write tells).
int ZephComWaitForRoom(int socket);

#endif
