// The child modes of the compare benchmark: each returns the process's exit
// status. Commands (standard input) and results (descriptor 3) are lines;
// see child_link.h.
//
// Every measurement is one "hub" and N "leaves", each a fresh process:
//   the hub listens and reports "ready port=P"; each leaf connects and
//   reports "ready" once it can carry frames; then every child is sent "go".
// Kinds:
//   sink    leaves send FRAMES frames each to the hub (one-way: N = 1; fan-in),
//           the hub checks every frame and reports
//           "frames=N seconds=S bad=B lost=L cpu_ns=C"
//           (S from its first frame to its last, C its CPU per frame);
//           each leaf reports "cpu_ns=C refused=R" (its CPU per frame sent).
//   fanout  the hub sends FRAMES frames in all, one to each leaf in turn
//           (by connection key / identity), and reports "cpu_ns=C refused=R";
//           each leaf checks its frames and reports
//           "frames=N first=NS last=NS bad=B lost=L".
//   echo    the hub answers; the one leaf makes COUNT round trips and
//           reports "p50=US p99=US failed=F".
#ifndef ZEPHCOM_BENCH_COMPARE_SIDES_H
#define ZEPHCOM_BENCH_COMPARE_SIDES_H

#include <cstdint>
#include <string>

namespace compare {

struct Job {
  std::string kind;  // sink, fanout, echo
  int leaves = 1;
  int size = 64;
  int64_t frames = 0;  // sink: per leaf; fanout: in all; echo: round trips
};

// A fan-out leaf's share of the frames: frame i goes to leaf i % leaves.
inline int64_t LeafShare(const Job& job, int index) {
  return job.frames / job.leaves + (index < job.frames % job.leaves ? 1 : 0);
}

int RunZephHub(const Job& job);
int RunZephLeaf(const Job& job, int port, int index);
int RunZmqHub(const Job& job);
int RunZmqLeaf(const Job& job, int port, int index);
int RunTcpHub(const Job& job);
int RunTcpLeaf(const Job& job, int port, int index);

// Round trips made before the measured ones, on every transport.
const int kWarmUpRoundTrips = 200;

// CPU time of this process in ns.
int64_t ProcessCpuNs();

}  // namespace compare

#endif
