// The process-wide counters and the coarse clock of the "last seen" times.
#include "zeph_com_counters.h"

#include <time.h>

namespace zeph_counters {

std::atomic<unsigned long long> unmatched_answers{0};

}  // namespace zeph_counters

ZephComProcessCounters g_zephCounters;

int64_t ZephComCoarseNowMs() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME_COARSE, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}
