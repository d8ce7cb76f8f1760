// Process-wide counters of the library: relaxed atomics, raised where the
// event happens and read by reports (never used for decisions). The
// per-connection and per-processor counters live in their objects
// (zeph_com_status.h); Orvo_Com_Mgr::get_status copies all of them out.
#ifndef ZEPH_COM_COUNTERS_H
#define ZEPH_COM_COUNTERS_H

#include <atomic>
#include <cstdint>

namespace zeph_counters {

// Answers (MSG_TYPE_ACK, heartbeat answers aside) dropped because no request
// waits for them on the connection they came by: late or duplicate answers,
// and answers from another connection than the one the request went out on.
extern std::atomic<unsigned long long> unmatched_answers;

}  // namespace zeph_counters

struct ZephComProcessCounters {
  std::atomic<uint64_t> duplicate_registrations{0};
  std::atomic<uint64_t> refused_peers{0};
  std::atomic<uint64_t> no_processor{0};
  std::atomic<uint64_t> decode_failures{0};
  std::atomic<uint64_t> drop_lines_summarised{0};
  std::atomic<uint64_t> incumbents_ended{0};  // incumbents of a refused registration found dead
};

extern ZephComProcessCounters g_zephCounters;

// Adds one to a counter (relaxed: counters order nothing).
inline void ZephComCount(std::atomic<uint64_t>& counter, uint64_t n = 1) {
  counter.fetch_add(n, std::memory_order_relaxed);
}

inline uint64_t ZephComRead(const std::atomic<uint64_t>& counter) {
  return counter.load(std::memory_order_relaxed);
}

// Wall-clock milliseconds from the coarse clock (a few ns, no system call):
// for "last seen" times, not for measuring.
int64_t ZephComCoarseNowMs();

#endif
