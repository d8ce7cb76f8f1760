// The baselines of the compare benchmark: ZeroMQ PUSH/PULL and REQ/REP with
// its default settings, and raw TCP carrying the same 36-byte-header frames.
// Each end is a process of its own, as zephcom's are.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zmq.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "child_link.h"
#include "sides.h"

namespace compare {

namespace {

// Runs the bodies of the baseline children: a function runs one end of one transport, and its
// return value is the process's exit status. A listening end reports its port first, because the
// connecting end is started with that port as an argument. In streams the receiver takes the times
// and reports them; in round trips the requester does, while the other end just sends back what it
// got. Results leave through Report as key=value lines, and an end that fails before its result
// returns 1.
const size_t kHeaderBytes = 36;

// The span covers frames - 1 gaps, since the clock starts once the first frame is in. From
// first_ns 1000000000 to last_ns 3500000000 it prints seconds=2.500000. dropped is a constant
// because the receivers report only after everything arrived.
std::string StreamResult(int64_t frames, int64_t first_ns, int64_t last_ns) {
  char line[160];
  std::snprintf(line, sizeof line, "frames=%lld seconds=%.6f dropped=0", static_cast<long long>(frames),
                static_cast<double>(last_ns - first_ns) / 1e9);
  return line;
}

// Percentiles sorts micros in place. With no samples both figures print as 0.0, so failed is what
// tells a broken run from a fast one.
std::string LatencyResult(std::vector<double>& micros, int failed) {
  const Latency latency = Percentiles(micros);
  char line[160];
  std::snprintf(line, sizeof line, "p50=%.1f p99=%.1f failed=%d", latency.p50, latency.p99, failed);
  return line;
}

// A ZeroMQ socket bound to a port of the kernel's choice on 127.0.0.1; the
// port is reported ("ready port=P"), or the failure.
void* BindZmq(void* context, int type) {
  void* socket = zmq_socket(context, type);
  char endpoint[256];
  size_t length = sizeof endpoint;
  // The * lets the system pick a port, and ZMQ_LAST_ENDPOINT then gives the real address back.
  if (socket == nullptr || zmq_bind(socket, "tcp://127.0.0.1:*") != 0 ||
      zmq_getsockopt(socket, ZMQ_LAST_ENDPOINT, endpoint, &length) != 0) {
    Report("error=bind");
    return nullptr;
  }
  const char* colon = std::strrchr(endpoint, ':');
  Report(std::string("ready port=") + (colon != nullptr ? colon + 1 : "0"));
  return socket;
}

// zmq_connect connects in the background, so a socket returned here does not prove that the peer
// is there.
void* ConnectZmq(void* context, int type, int port) {
  void* socket = zmq_socket(context, type);
  const std::string endpoint = "tcp://127.0.0.1:" + std::to_string(port);
  if (socket == nullptr || zmq_connect(socket, endpoint.c_str()) != 0) return nullptr;
  return socket;
}

// Listens on a port of the kernel's choice, reports it and takes one connection.
int AcceptOne() {
  int port = -1;
  const int listener = ListenAnyPort(port);
  if (listener < 0) {
    Report("error=listen");
    return -1;
  }
  // Reported after listen, so a connect succeeds from now on, and before accept, which blocks
  // until the peer started with this port arrives.
  Report("ready port=" + std::to_string(port));
  const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  ::close(listener);
  if (fd < 0) return -1;
  // Without Nagle's algorithm a small frame leaves at once instead of waiting for an
  // acknowledgement, which would distort the round trips.
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

}  // namespace

int RunZmqPull(int size, int64_t frames) {
  void* context = zmq_ctx_new();
  void* socket = BindZmq(context, ZMQ_PULL);
  if (socket == nullptr) return 1;
  std::vector<char> buffer(static_cast<size_t>(std::max(size, 1)));
  int64_t first = 0;
  for (int64_t i = 0; i < frames; ++i) {
    // zmq_recv returns the message's full length even when it cut the message to fit, so a longer
    // message fails this test as a shorter one does.
    if (zmq_recv(socket, buffer.data(), buffer.size(), 0) != size) {
      Report("error=recv");
      return 1;
    }
    // Taken after the first receive, which keeps connection set-up and the sender's start out of
    // the rate.
    if (i == 0) first = NowNs();
  }
  const int64_t last = NowNs();
  Report(StreamResult(frames, first, last));
  zmq_close(socket);
  zmq_ctx_term(context);
  return 0;
}

int RunZmqPush(int port, int size, int64_t frames) {
  void* context = zmq_ctx_new();
  void* socket = ConnectZmq(context, ZMQ_PUSH, port);
  if (socket == nullptr) return 1;
  const std::vector<char> body(static_cast<size_t>(std::max(size, 1)), 'x');
  for (int64_t i = 0; i < frames; ++i) {
    // A PUSH socket blocks at its high-water mark rather than dropping, so the receiver can count
    // on getting every frame.
    if (zmq_send(socket, body.data(), static_cast<size_t>(size), 0) != size) return 1;
  }
  // The default linger: closing waits until every message went out.
  zmq_close(socket);
  // Blocks until the closed socket's pending messages are sent; exiting without it could lose the
  // tail of the stream.
  zmq_ctx_term(context);
  return 0;
}

int RunZmqRep(int size) {
  void* context = zmq_ctx_new();
  void* socket = BindZmq(context, ZMQ_REP);
  if (socket == nullptr) return 1;
  std::vector<char> buffer(static_cast<size_t>(std::max(size, 1)));
  // Answers until the benchmark kills it.
  for (;;) {
    const int n = zmq_recv(socket, buffer.data(), buffer.size(), 0);
    if (n < 0) return 1;
    // A REP socket must answer before it can receive again. n may exceed the buffer for an
    // oversized message, so min keeps the send within what was stored.
    if (zmq_send(socket, buffer.data(), static_cast<size_t>(std::min(n, size)), 0) < 0) return 1;
  }
}

int RunZmqReq(int port, int size, int count) {
  void* context = zmq_ctx_new();
  void* socket = ConnectZmq(context, ZMQ_REQ, port);
  if (socket == nullptr) return 1;
  std::vector<char> body(static_cast<size_t>(std::max(size, 1)), 'r');
  std::vector<double> micros;
  micros.reserve(static_cast<size_t>(count));
  int failed = 0;
  // The first kWarmUpRoundTrips trips run like the others but are not recorded, so micros ends up
  // with count samples when nothing fails.
  for (int i = 0; i < kWarmUpRoundTrips + count; ++i) {
    const Clock::time_point sent = Clock::now();
    const bool ok = zmq_send(socket, body.data(), static_cast<size_t>(size), 0) == size &&
                    zmq_recv(socket, body.data(), body.size(), 0) == size;
    const double us = std::chrono::duration<double, std::micro>(Clock::now() - sent).count();
    if (!ok) {
      ++failed;
      break;  // a REQ socket out of step cannot go on
    }
    if (i >= kWarmUpRoundTrips) micros.push_back(us);
  }
  // Reached after a failure too: the exit status stays 0 and the failed field carries the news.
  Report(LatencyResult(micros, failed));
  zmq_close(socket);
  zmq_ctx_term(context);
  return 0;
}

int RunTcpSink(int size, int64_t frames) {
  const int fd = AcceptOne();
  if (fd < 0) return 1;
  // The sink counts bytes, not frames: 10000 frames of 65536 bytes make 10000 * (36 + 65536) =
  // 655720000. Reads may end anywhere inside a frame.
  const int64_t total = frames * static_cast<int64_t>(kHeaderBytes + static_cast<size_t>(size));
  std::vector<char> buffer(256 * 1024);
  int64_t got = 0;
  int64_t first = 0;
  while (got < total) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    // An end of file before total bytes counts as an error, so a sender that stopped early gives
    // no rate.
    if (n <= 0) {
      Report("error=read");
      return 1;
    }
    if (got == 0) first = NowNs();
    got += n;
  }
  Report(StreamResult(frames, first, NowNs()));
  ::close(fd);
  return 0;
}

int RunTcpSource(int port, int size, int64_t frames) {
  const int fd = ConnectLoopback(port);
  if (fd < 0) return 1;
  // The header is filler like the body, since the sink does not look at the content.
  std::vector<char> frame(kHeaderBytes + static_cast<size_t>(size), 'x');
  for (int64_t i = 0; i < frames; ++i) {
    if (!WriteAll(fd, frame.data(), frame.size())) return 1;
  }
  ::close(fd);
  return 0;
}

int RunTcpEcho(int size) {
  const int fd = AcceptOne();
  if (fd < 0) return 1;
  std::vector<char> frame(kHeaderBytes + static_cast<size_t>(size));
  // A whole frame is read before it is sent back. The loop ends when the peer closes its socket,
  // and that is the normal exit.
  while (ReadAll(fd, frame.data(), frame.size()) && WriteAll(fd, frame.data(), frame.size())) {
  }
  return 0;
}

int RunTcpPing(int port, int size, int count) {
  const int fd = ConnectLoopback(port);
  if (fd < 0) return 1;
  std::vector<char> frame(kHeaderBytes + static_cast<size_t>(size), 'r');
  std::vector<double> micros;
  micros.reserve(static_cast<size_t>(count));
  int failed = 0;
  for (int i = 0; i < kWarmUpRoundTrips + count; ++i) {
    const Clock::time_point sent = Clock::now();
    if (!WriteAll(fd, frame.data(), frame.size()) || !ReadAll(fd, frame.data(), frame.size())) {
      ++failed;
      // After a partial write or read the two ends no longer agree on where a frame starts, so the
      // run stops here.
      break;
    }
    const double us = std::chrono::duration<double, std::micro>(Clock::now() - sent).count();
    if (i >= kWarmUpRoundTrips) micros.push_back(us);
  }
  Report(LatencyResult(micros, failed));
  ::close(fd);
  return 0;
}

}  // namespace compare
