// Round-trip time statistics printed by request and bench.
#ifndef ZEPHCOM_TOOL_LATENCY_H
#define ZEPHCOM_TOOL_LATENCY_H

#include <algorithm>
#include <cstddef>
#include <vector>

namespace zephcom {

struct LatencySummary {
  size_t count = 0;
  double min = 0, p50 = 0, p99 = 0, max = 0, mean = 0;  // microseconds
};

// Summarises samples (microseconds); sorts them.
inline LatencySummary Summarise(std::vector<double>& samples) {
  LatencySummary s;
  s.count = samples.size();
  // Must return before the code below: with no samples, size() - 1 would wrap around and front()
  // would be undefined.
  if (samples.empty()) return s;
  std::sort(samples.begin(), samples.end());
  auto at = [&](double q) {
    // Rounds to the nearest index. With 100 samples, p99 is 0.99 * 99 + 0.5 = 98.51, so index 98;
    // with 10 samples it is index 9, the maximum.
    size_t i = static_cast<size_t>(q * static_cast<double>(samples.size() - 1) + 0.5);
    return samples[std::min(i, samples.size() - 1)];
  };
  double sum = 0;
  for (double v : samples) sum += v;
  s.min = samples.front();
  s.max = samples.back();
  s.p50 = at(0.50);
  s.p99 = at(0.99);
  s.mean = sum / static_cast<double>(samples.size());
  return s;
}

}  // namespace zephcom

#endif
