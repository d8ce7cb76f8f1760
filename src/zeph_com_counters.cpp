#include "zeph_com_counters.h"

namespace zeph_counters {

std::atomic<unsigned long long> unmatched_answers{0};

}  // namespace zeph_counters
