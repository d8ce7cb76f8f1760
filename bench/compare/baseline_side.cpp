// The baselines of the compare benchmark: ZeroMQ (PUSH/PULL, ROUTER/DEALER,
// REQ/REP with its default settings) and raw TCP, each message one frame of
// the same 36-byte header and body (frames.h). Each end is a process of its
// own, as zephcom's are.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zmq.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "child_link.h"
#include "frames.h"
#include "sides.h"

namespace compare {

namespace {

// Turns the round-trip times into the one line the parent parses. Percentiles sorts the caller's
// vector in place, and with no samples it gives 0 for both figures, so failed has to be read
// together with them.
std::string LatencyResult(std::vector<double>& micros, int failed) {
  const Latency latency = Percentiles(micros);
  char line[160];
  std::snprintf(line, sizeof line, "p50=%.1f p99=%.1f failed=%d", latency.p50, latency.p99, failed);
  return line;
}

// Builds the receiving side's result line. Lost is what remains of the expected count, so it also
// covers frames that never came because the receive loop stopped early: with 100 expected, 97 good
// and 1 bad, 2 are lost. The CPU time is divided by the expected frames, not by those received.
std::string SinkResult(const SeqCheck& check, int64_t first, int64_t last, int64_t cpu, int64_t expected) {
  char line[256];
  std::snprintf(line, sizeof line, "frames=%lld seconds=%.6f bad=%lld lost=%lld cpu_ns=%.0f",
                static_cast<long long>(check.good), static_cast<double>(last - first) / 1e9,
                static_cast<long long>(check.bad), static_cast<long long>(expected - check.good - check.bad),
                static_cast<double>(cpu) / static_cast<double>(expected));
  return line;
}

// The sending side's result line. The baselines' sends block instead of being refused, so refused
// is a constant 0 that keeps the fields the same for every transport.
std::string SenderResult(int64_t cpu, int64_t frames) {
  char line[96];
  std::snprintf(line, sizeof line, "cpu_ns=%.0f refused=0", static_cast<double>(cpu) / static_cast<double>(frames));
  return line;
}

// Skips any other command line until word comes. It also returns at the end of the input, so a
// child whose parent has gone does not hang here.
void WaitFor(const char* word) {
  std::string line;
  while (ReadCommand(line) && line != word) {
  }
}

// Blocks until the parent closes the input.
void WaitEnd() {
  std::string line;
  while (ReadCommand(line)) {
  }
}

// A ZeroMQ socket bound to a port of the kernel's choice on 127.0.0.1; the
// port is reported ("ready port=P"), or the failure.
void* BindZmq(void* context, int type) {
  void* socket = zmq_socket(context, type);
  char endpoint[256];
  // zmq_getsockopt reads this as the room in endpoint and overwrites it with the length of the
  // text.
  size_t length = sizeof endpoint;
  if (type == ZMQ_ROUTER) {
    // A frame for a peer whose pipe is full waits instead of being dropped.
    const int one = 1;
    zmq_setsockopt(socket, ZMQ_ROUTER_MANDATORY, &one, sizeof one);
  }
  if (socket == nullptr || zmq_bind(socket, "tcp://127.0.0.1:*") != 0 ||
      zmq_getsockopt(socket, ZMQ_LAST_ENDPOINT, endpoint, &length) != 0) {
    Report("error=bind");
    return nullptr;
  }
  const char* colon = std::strrchr(endpoint, ':');
  Report(std::string("ready port=") + (colon != nullptr ? colon + 1 : "0"));
  return socket;
}

// zmq_connect returns before the TCP connection stands, so a socket from here is usable but not
// necessarily connected yet. Null when the socket or the endpoint is refused.
void* ConnectZmq(void* context, int type, int port) {
  void* socket = zmq_socket(context, type);
  const std::string endpoint = "tcp://127.0.0.1:" + std::to_string(port);
  if (socket == nullptr || zmq_connect(socket, endpoint.c_str()) != 0) return nullptr;
  return socket;
}

// Receives count frames (waiting at most 20 s for each), checking each;
// the time of the first one.
int64_t ReceiveChecked(void* socket, std::vector<char>& frame, int size, int64_t count, SeqCheck& check) {
  const int timeout_ms = 20000;
  zmq_setsockopt(socket, ZMQ_RCVTIMEO, &timeout_ms, sizeof timeout_ms);
  int64_t first = 0;
  for (int64_t i = 0; i < count; ++i) {
    const int n = zmq_recv(socket, frame.data(), frame.size(), 0);
    // A timeout ends the whole loop. The frames still due are not counted here; the callers find
    // them by subtracting good and bad from what they expected.
    if (n < 0) break;
    if (i == 0) first = NowNs();
    // zmq_recv returns the message's full length even when it cut the message to fit the buffer,
    // so a longer frame is noticed too. A wrong total is passed on as length -1, which matches no
    // expected size and so counts as bad.
    const bool whole = n == static_cast<int>(kHeaderBytes) + size;
    check.See(FrameSender(frame.data()), whole ? FrameBodyLength(frame.data()) : -1, size,
              GetSeq(frame.data() + kHeaderBytes));
  }
  return first;
}

// Listens on a port of the kernel's choice, reports it and takes one connection.
int AcceptOne() {
  int port = -1;
  const int listener = ListenAnyPort(port);
  if (listener < 0) {
    Report("error=listen");
    return -1;
  }
  Report("ready port=" + std::to_string(port));
  const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  ::close(listener);
  // The listener is closed by now, so one connection is all a hub of this transport gets.
  if (fd < 0) return -1;
  // Without this, Nagle's algorithm could hold back small echoes and the round trips would measure
  // its delay.
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

}  // namespace

// The hub of the ZeroMQ baseline: it receives for a sink, sends for a fanout, and answers for any
// other kind. The parent waits for the port line BindZmq reports before it starts the leaves, so
// binding comes before everything else.
int RunZmqHub(const Job& job) {
  void* context = zmq_ctx_new();
  const int type = job.kind == "sink" ? ZMQ_PULL : job.kind == "fanout" ? ZMQ_ROUTER : ZMQ_REP;
  void* socket = BindZmq(context, type);
  if (socket == nullptr) return 1;
  // The body has room for at least the sequence number, because GetSeq reads 8 bytes behind the
  // header whatever the job's size is.
  const size_t frame_bytes = kHeaderBytes + static_cast<size_t>(std::max(job.size, kMinBody));
  std::vector<char> frame(frame_bytes + 64);
  if (job.kind == "sink") {
    WaitFor("go");
    // For a sink job.frames is each leaf's count, so the total is the product: 50000 frames from
    // each of 10 leaves make 500000. For a fanout job.frames is already the total.
    const int64_t expected = job.frames * job.leaves;
    SeqCheck check(job.leaves);
    // Read after "go", so that binding and waiting for the leaves do not count as receiving cost.
    const int64_t cpu = ProcessCpuNs();
    const int64_t first = ReceiveChecked(socket, frame, job.size, expected, check);
    Report(SinkResult(check, first, NowNs(), ProcessCpuNs() - cpu, expected));
  } else if (job.kind == "fanout") {
    // Each dealer says hello with its index once connected.
    std::vector<std::string> ids(static_cast<size_t>(job.leaves));
    for (int got = 0; got < job.leaves;) {
      char id[256], hello[64];
      // A ROUTER puts the sender's identity in front of each message as a part of its own, so one
      // hello takes two receives. That identity is the address the frames for this leaf are sent
      // to later.
      const int idn = zmq_recv(socket, id, sizeof id, 0);
      const int n = zmq_recv(socket, hello, sizeof hello, 0);
      if (idn <= 0 || n <= 0) return 1;
      // The length returned may exceed the buffer when a message was cut, hence the limit to the
      // bytes really held. The identity below is limited in the same way.
      const int index = std::atoi(std::string(hello, static_cast<size_t>(std::min(n, 63))).c_str());
      // An index out of range or already known is ignored, so got counts distinct leaves and the
      // loop ends once every slot is filled.
      if (index >= 0 && index < job.leaves && ids[static_cast<size_t>(index)].empty()) {
        ids[static_cast<size_t>(index)].assign(id, static_cast<size_t>(std::min(idn, 255)));
        ++got;
      }
    }
    // Tells the parent that every leaf can be addressed. It is no result: the parent's ReadResult
    // skips this line.
    Report("hellos");
    WaitFor("go");
    std::vector<int64_t> seq(static_cast<size_t>(job.leaves), 0);
    const int64_t cpu = ProcessCpuNs();
    for (int64_t i = 0; i < job.frames; ++i) {
      // Frames go round the leaves in turn, each leaf with its own sequence from 0. With 3 leaves,
      // frames 0, 3 and 6 go to leaf 0 as numbers 0, 1 and 2, which is the unbroken run its
      // SeqCheck expects.
      const size_t leaf = static_cast<size_t>(i % job.leaves);
      PutFrame(frame.data(), 0, job.size, seq[leaf]++);
      // The identity goes first, marked as having more to follow. The ROUTER uses it up to pick
      // the peer, and the dealer receives the frame alone.
      if (zmq_send(socket, ids[leaf].data(), ids[leaf].size(), ZMQ_SNDMORE) < 0 ||
          zmq_send(socket, frame.data(), kHeaderBytes + static_cast<size_t>(job.size), 0) < 0) {
        Report("error=send");
        return 1;
      }
    }
    Report(SenderResult(ProcessCpuNs() - cpu, job.frames));
    WaitEnd();
    std::_Exit(0);  // ZeroMQ's linger would wait for leaves that are gone
  } else {
    // Answers until the benchmark ends it.
    for (;;) {
      const int n = zmq_recv(socket, frame.data(), frame.size(), 0);
      if (n < 0) return 1;
      // A REP socket must send its answer before it may receive again, so a failure in either step
      // ends the hub.
      if (zmq_send(socket, frame.data(), static_cast<size_t>(std::min<int>(n, static_cast<int>(frame.size()))), 0) < 0)
        return 1;
    }
  }
  WaitEnd();
  // Leaves without running destructors or closing the ZeroMQ context, which could wait for peers.
  std::_Exit(0);
}

// One ZeroMQ leaf. It reports "ready", holds still until "go", does its part of the job, reports
// one result line and then stays until the parent closes its input.
int RunZmqLeaf(const Job& job, int port, int index) {
  void* context = zmq_ctx_new();
  // Each type is the partner of the one RunZmqHub binds for the same kind: PUSH to PULL, DEALER to
  // ROUTER, REQ to REP.
  const int type = job.kind == "sink" ? ZMQ_PUSH : job.kind == "fanout" ? ZMQ_DEALER : ZMQ_REQ;
  void* socket = ConnectZmq(context, type, port);
  if (socket == nullptr) return 1;
  const size_t frame_bytes = kHeaderBytes + static_cast<size_t>(std::max(job.size, kMinBody));
  std::vector<char> frame(frame_bytes + 64, 'x');
  if (job.kind == "fanout") {
    const std::string hello = std::to_string(index);
    // The hub cannot address this leaf before it has received something from it, since a ROUTER
    // learns a peer's identity from the connection and shows it with a message.
    zmq_send(socket, hello.data(), hello.size(), 0);
  }
  Report("ready");
  WaitFor("go");
  if (job.kind == "sink") {
    const int64_t cpu = ProcessCpuNs();
    for (int64_t i = 0; i < job.frames; ++i) {
      // The index in the header lets the hub keep a separate sequence for each leaf, as frames of
      // several leaves arrive mixed.
      PutFrame(frame.data(), index, job.size, i);
      if (zmq_send(socket, frame.data(), kHeaderBytes + static_cast<size_t>(job.size), 0) < 0) return 1;
    }
    // Taken once the last send was accepted, so the work ZeroMQ still does while closing is not
    // part of it.
    const int64_t spent = ProcessCpuNs() - cpu;
    // The default linger: closing waits until every message went out.
    zmq_close(socket);
    // This is the call that blocks until the queued messages are out. Ending the process without
    // it could drop the tail of the stream, which the hub would count as lost.
    zmq_ctx_term(context);
    Report(SenderResult(spent, job.frames));
    WaitEnd();
    return 0;
  }
  if (job.kind == "fanout") {
    const int64_t mine = LeafShare(job, index);
    // One sender is enough here: the hub writes sender 0 into every frame, whichever leaf it is
    // for.
    SeqCheck check(1);
    const int64_t first = ReceiveChecked(socket, frame, job.size, mine, check);
    char line[256];
    // The times are absolute, not a duration. All processes share the monotonic clock, so the
    // parent can take the earliest first and the latest last over all leaves.
    std::snprintf(line, sizeof line, "frames=%lld first=%lld last=%lld bad=%lld lost=%lld",
                  static_cast<long long>(check.good), static_cast<long long>(first),
                  static_cast<long long>(NowNs()), static_cast<long long>(check.bad),
                  static_cast<long long>(mine - check.good - check.bad));
    Report(line);
    WaitEnd();
    std::_Exit(0);
  }
  std::vector<double> micros;
  int failed = 0;
  const size_t bytes = kHeaderBytes + static_cast<size_t>(job.size);
  for (int64_t i = 0; i < kWarmUpRoundTrips + job.frames; ++i) {
    // Written anew for each trip because the answer was received into the same buffer. The trip's
    // number serves as the sequence, so an answer to another trip is recognised.
    PutFrame(frame.data(), index, job.size, i);
    // The clock starts after the frame is built, so that only sending, the echo and receiving are
    // timed.
    const Clock::time_point sent = Clock::now();
    const bool ok = zmq_send(socket, frame.data(), bytes, 0) == static_cast<int>(bytes) &&
                    zmq_recv(socket, frame.data(), frame.size(), 0) == static_cast<int>(bytes) &&
                    GetSeq(frame.data() + kHeaderBytes) == i;
    const double us = std::chrono::duration<double, std::micro>(Clock::now() - sent).count();
    if (!ok) {
      ++failed;
      break;  // a REQ socket out of step cannot go on
    }
    // The first kWarmUpRoundTrips trips are made and checked like the others, but their times are
    // left out of the percentiles.
    if (i >= kWarmUpRoundTrips) micros.push_back(us);
  }
  Report(LatencyResult(micros, failed));
  WaitEnd();
  std::_Exit(0);
}

// The raw TCP hub serves a single connection, as a sink or as an echo. TCP has no message
// boundaries, so the sink finds the frames itself from the length in each header.
int RunTcpHub(const Job& job) {
  const int fd = AcceptOne();
  if (fd < 0) return 1;
  if (job.kind == "sink") {
    WaitFor("go");
    // Frames parsed out of large reads, each checked.
    std::vector<char> buffer(2 << 20);
    size_t have = 0;
    SeqCheck check(1);
    const int64_t cpu = ProcessCpuNs();
    int64_t first = 0;
    int64_t frames = 0;
    size_t read_at = 0;  // first byte not yet parsed
    while (frames < job.frames) {
      const ssize_t n = ::read(fd, buffer.data() + have, buffer.size() - have);
      if (n <= 0) break;
      // The clock starts when the first bytes are in, as the ZeroMQ receiver starts it at its
      // first frame.
      if (first == 0) first = NowNs();
      have += static_cast<size_t>(n);
      size_t at = read_at;
      // One read may hold many frames and end inside one. With 64-byte bodies a frame is 100
      // bytes, so 250 bytes yield two frames and leave 50 for the next read.
      while (have - at >= kHeaderBytes) {
        const int length = FrameBodyLength(buffer.data() + at);
        const size_t whole = kHeaderBytes + static_cast<size_t>(std::max(length, 0));
        if (length < kMinBody || whole > buffer.size()) {
          // After a length that cannot be right there is no telling where the next frame begins.
          // The whole stream is therefore given up as bad, and setting frames to the target ends
          // the outer loop too.
          check.bad = job.frames;
          frames = job.frames;
          break;
        }
        if (have - at < whole) break;
        check.See(FrameSender(buffer.data() + at), length, job.size, GetSeq(buffer.data() + at + kHeaderBytes));
        ++frames;
        at += whole;
      }
      // The partial frame moves to the front only when the room behind it runs short.
      if (at == have) {
        have = 0;
        read_at = 0;
      } else {
        read_at = at;
      }
      // Keeps at least 256 KiB free for the next read. A full buffer would make it a read of 0
      // bytes, which returns 0 and would pass for the end of the stream. In the 2 MiB buffer the
      // move happens once have exceeds 1835008.
      if (buffer.size() - have < 256 * 1024) {
        // The bytes may overlap their new place, hence memmove. have is corrected before read_at
        // is cleared, as it needs the old value.
        std::memmove(buffer.data(), buffer.data() + read_at, have - read_at);
        have -= read_at;
        read_at = 0;
      }
    }
    Report(SinkResult(check, first, NowNs(), ProcessCpuNs() - cpu, job.frames));
  } else {
    std::vector<char> frame(kHeaderBytes + static_cast<size_t>(std::max(job.size, kMinBody)));
    const size_t bytes = kHeaderBytes + static_cast<size_t>(job.size);
    // Both ends know the frame size from the job, so the echo needs no parsing. It ends when the
    // leaf closes its connection or a write fails.
    while (ReadAll(fd, frame.data(), bytes) && WriteAll(fd, frame.data(), bytes)) {
    }
  }
  WaitEnd();
  std::_Exit(0);
}

// The raw TCP leaf: a stream of batched frames for a sink, otherwise one round trip at a time.
// Like the ZeroMQ leaf it connects before it reports "ready", so connecting is not measured.
int RunTcpLeaf(const Job& job, int port, int index) {
  const int fd = ConnectLoopback(port);
  if (fd < 0) return 1;
  Report("ready");
  WaitFor("go");
  const size_t bytes = kHeaderBytes + static_cast<size_t>(std::max(job.size, kMinBody));
  if (job.kind == "sink") {
    // Batched writes: frames are gathered into 256 KiB before each write
    // (a larger frame is a write of its own).
    const size_t batch = std::max<size_t>(256 * 1024, bytes);
    std::vector<char> buffer(batch);
    size_t used = 0;
    const int64_t cpu = ProcessCpuNs();
    for (int64_t i = 0; i < job.frames; ++i) {
      // Writes out the batch when the next frame would not fit. With 100-byte frames 2621 of them
      // fill 262100 of 262144 bytes, and the 44 left over stay unused.
      if (batch - used < bytes) {
        if (!WriteAll(fd, buffer.data(), used)) return 1;
        used = 0;
      }
      PutFrame(buffer.data() + used, index, job.size, i);
      used += kHeaderBytes + static_cast<size_t>(job.size);
    }
    // The last batch is rarely full and would otherwise never be sent, leaving the hub waiting for
    // its frames.
    if (used != 0 && !WriteAll(fd, buffer.data(), used)) return 1;
    Report(SenderResult(ProcessCpuNs() - cpu, job.frames));
    WaitEnd();
    std::_Exit(0);
  }
  std::vector<char> frame(bytes, 'r');
  const size_t size = kHeaderBytes + static_cast<size_t>(job.size);
  std::vector<double> micros;
  int failed = 0;
  for (int64_t i = 0; i < kWarmUpRoundTrips + job.frames; ++i) {
    PutFrame(frame.data(), index, job.size, i);
    const Clock::time_point sent = Clock::now();
    // ReadAll waits for the whole echo, since TCP may deliver it in pieces. The sequence number
    // then shows that it answers this trip.
    const bool ok = WriteAll(fd, frame.data(), size) && ReadAll(fd, frame.data(), size) &&
                    GetSeq(frame.data() + kHeaderBytes) == i;
    const double us = std::chrono::duration<double, std::micro>(Clock::now() - sent).count();
    if (!ok) {
      ++failed;
      break;
    }
    if (i >= kWarmUpRoundTrips) micros.push_back(us);
  }
  Report(LatencyResult(micros, failed));
  WaitEnd();
  std::_Exit(0);
}

}  // namespace compare
