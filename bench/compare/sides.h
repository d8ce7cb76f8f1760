// The child modes of the compare benchmark: each returns the process's exit
// status. Commands (standard input) and results (descriptor 3) are lines;
// see child_link.h.
#ifndef ZEPHCOM_BENCH_COMPARE_SIDES_H
#define ZEPHCOM_BENCH_COMPARE_SIDES_H

#include <cstdint>

namespace compare {

// zephcom, server host: a stream processor with one worker that only counts,
// and a second processor that answers the client's control requests and
// echoes round trips. Reports "ready" once listening; runs until its input ends.
int RunZephServer(int port);
// zephcom, client host: connects to the server at port, reports "ready",
// then runs one command per input line and reports one result line each:
//   "stream SIZE FRAMES"  -> "frames=N seconds=S dropped=D refused=R"
//   "rtt SIZE COUNT"      -> "p50=US p99=US failed=F"
int RunZephClient(int port);

// ZeroMQ: PULL/REP bind a port of the kernel's choice and report
// "ready port=P" first; PUSH/REQ connect to it.
int RunZmqPull(int size, int64_t frames);
int RunZmqPush(int port, int size, int64_t frames);
int RunZmqRep(int size);
int RunZmqReq(int port, int size, int count);

// Raw TCP with the same framing (36-byte header + body), one write per frame.
int RunTcpSink(int size, int64_t frames);
int RunTcpSource(int port, int size, int64_t frames);
int RunTcpEcho(int size);
int RunTcpPing(int port, int size, int count);

// Round trips made before the measured ones, on every transport.
const int kWarmUpRoundTrips = 200;

}  // namespace compare

#endif
