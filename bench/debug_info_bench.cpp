// The buffered debug log writer: what one AddOutputString costs the caller,
// and how many lines per second the writer thread gets into its files, with
// 1 and 8 threads adding lines. Lines are 64 characters (a line feed is
// added), file only; the files go to a temporary root under /tmp and rotate
// every 5 MiB as usual. Each writer prints its own thread-start line.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "zeph_com_debug_info.h"
#include "zeph_com_diag.h"

namespace {

std::string g_root;

OrvoComDebugInfo* StartWriter() {
  if (OrvoComInitDebug(0) != 1) return nullptr;
  return OrvoComDebugInfo::Instance();
}

std::string LineText(int thread) {
  std::string text = "bench line from thread " + std::to_string(thread) + " ";
  text.resize(64, 'x');
  return text;
}

// Caller side: the time one AddOutputString takes on each adding thread
// (timestamp, copy, enqueue), while the writer drains the queue behind it.
void BM_AddOutputString(benchmark::State& state) {
  static OrvoComDebugInfo* writer = nullptr;
  if (state.thread_index() == 0) writer = StartWriter();
  std::string text = LineText(state.thread_index());
  for (auto _ : state) {
    writer->AddOutputString(&text[0], 0, 1);
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    OrvoComDebugInfo::Destroy();  // writes out what is still queued (not timed)
    writer = nullptr;
  }
}
// Fixed counts: the queue holds every line the writer has not reached yet.
// Wall-clock time: items/s counts the calls of all threads together; CPU is
// the CPU time one call costs its thread.
BENCHMARK(BM_AddOutputString)->Threads(1)->Iterations(200000)->UseRealTime();
BENCHMARK(BM_AddOutputString)->Threads(8)->Iterations(50000)->UseRealTime();

// End to end: N threads add 400,000 lines in all; the time runs until
// Destroy has written the last one, so items/s is lines/s into the files.
void BM_WriterLinesPerSecond(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  const int total = 400000;
  const int perThread = total / threads;
  for (auto _ : state) {
    OrvoComDebugInfo* writer = StartWriter();
    if (writer == nullptr) {
      state.SkipWithError("no writer");
      return;
    }
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> adders;
    for (int t = 0; t < threads; ++t) {
      adders.emplace_back([writer, t, perThread] {
        std::string text = LineText(t);
        for (int i = 0; i < perThread; ++i) writer->AddOutputString(&text[0], 0, 1);
      });
    }
    for (std::thread& a : adders) a.join();
    OrvoComDebugInfo::Destroy();
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    state.SetIterationTime(took.count());
  }
  state.SetItemsProcessed(state.iterations() * perThread * threads);
}
BENCHMARK(BM_WriterLinesPerSecond)->Arg(1)->Arg(8)->Iterations(3)->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  char dir[] = "/tmp/zephcom-bench.XXXXXX";
  if (::mkdtemp(dir) == nullptr) return 1;
  g_root = dir;
  ::setenv("ORVO", dir, 1);
  std::printf("debug log writer: 64-character lines to files under %s/var/logs/qcdlog/\n", dir);

  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  const std::string clean = "rm -rf '" + g_root + "'";
  return std::system(clean.c_str()) == 0 ? 0 : 1;
}
