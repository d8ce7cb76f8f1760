// Run-log throughput: lines per second from 1 and 8 threads, counted until
// every line is written (each iteration ends with Flush, so the figure is
// what reaches the file, not what was handed over).
//
// Lines: RunLog("", '3', "%s", text) with a 72-byte text, as the library
// writes them; with time stamp, thread id and level a line is about 115 bytes.
// 400,000 lines per iteration, split evenly over the threads. Files go to a
// fresh directory under /tmp, rotated at 32 MiB with 5 kept.
//   BM_RunLog          a debug kit of its own (dir and name given)
//   BM_ZephComRunLog   the process's run log through ZephComRunLog ($ORVO set)
//   BM_FrameLogLines   the two frame-log lines of one frame (the event loop's
//                      header summary, a worker's com_msg line) as the library
//                      writes them; per-pair cost on one thread, not counting
//                      the writer (items: frames)
//   BM_FrameLogPrintf  the same two texts made the way they were before:
//                      snprintf into a std::string, vsnprintf of "com_msg="
//   BM_FrameLogThreads the server's frame log: one thread writes the event
//                      loop's header line and another a worker's com_msg
//                      line for 400,000 frames each, at once, one frame every
//                      700 ns (1.4 M frames/s), until written (items: frames;
//                      counters: mean and median ns of one call in each of
//                      the two threads, lines dropped)
//   BM_SpdlogSync      baseline: spdlog's synchronous rotating_logger_mt, pattern
//                      "%Y-%m-%d %H:%M:%S.%f [%t] [%l] %v", same harness, flush at the end
//                      (built when spdlog is installed: libspdlog-dev)
// Counter "dropped": lines the run log dropped because its ring was full.
#include <benchmark/benchmark.h>

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#ifndef ZEPHCOM_BENCH_SPDLOG
#define ZEPHCOM_BENCH_SPDLOG 0
#endif
#if ZEPHCOM_BENCH_SPDLOG
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/spdlog.h>
#endif

#include "debugkit/debug_kit.h"
#include "ostime/zeph_os_time.h"
#include "zeph_com_diag.h"
#include "zeph_com_frame_log.h"
#include "zeph_com_log.h"

namespace {

const int kLinesPerIteration = 400000;
const char kText[] = "Orvo_Svc_Handler::handle_input, cmd=1001 len=512 from #7_3_1 id=12345678";

std::string& BenchDir() {
  static std::string dir = [] {
    char tmpl[] = "/tmp/zephcom-bench.XXXXXX";
    const char* made = ::mkdtemp(tmpl);
    return std::string(made != nullptr ? made : "/tmp");
  }();
  return dir;
}

template <typename WriteLine, typename Flush>
void RunThreads(benchmark::State& state, WriteLine write_line, Flush flush) {
  const int threads = static_cast<int>(state.range(0));
  const int per_thread = kLinesPerIteration / threads;
  for (auto _ : state) {
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
      workers.emplace_back([&] {
        for (int i = 0; i < per_thread; ++i) write_line();
      });
    }
    for (auto& w : workers) w.join();
    flush();
  }
  state.SetItemsProcessed(state.iterations() * per_thread * threads);
}

void BM_RunLog(benchmark::State& state) {
  exam::CDebugKit::Options options;
  options.dir = BenchDir();
  options.name = "kit_" + std::to_string(state.range(0));
  exam::CDebugKit kit(options);
  RunThreads(
      state, [&] { kit.RunLog("", '3', "%s", kText); }, [&] { kit.Flush(); });
  state.counters["dropped"] = static_cast<double>(kit.Dropped());
}

void BM_ZephComRunLog(benchmark::State& state) {
  ::setenv("ORVO", BenchDir().c_str(), 1);
  RunThreads(
      state, [] { ZephComRunLog(kText, 0, 1); }, [] { ZephComRunLogFlush(); });
  exam::CDebugKit process_log("", "", "");  // shares the process's run log
  state.counters["dropped"] = static_cast<double>(process_log.Dropped());
}

#if ZEPHCOM_BENCH_SPDLOG
void BM_SpdlogSync(benchmark::State& state) {
  const std::string path = BenchDir() + "/spdlog_" + std::to_string(state.range(0)) + ".log";
  auto logger = spdlog::rotating_logger_mt("bench_" + std::to_string(state.range(0)), path,
                                           32u << 20, 4);
  logger->set_pattern("%Y-%m-%d %H:%M:%S.%f [%t] [%l] %v");
  RunThreads(
      state, [&] { logger->info("{}", kText); }, [&] { logger->flush(); });
  spdlog::drop(logger->name());
}
#endif

// One frame's two lines per iteration; the run log is written out every
// 2048 frames outside the timing, so the ring never fills.
template <typename Lines>
void FrameLogPairs(benchmark::State& state, Lines lines) {
  ::setenv("ORVO", BenchDir().c_str(), 1);
  Msg_Header header(64, 7, 10000, 0, MSG_PRIORITY_NORMAL, 1001, MSG_TYPE_NORMAL, 0, 1, 0);
  int n = 0;
  for (auto _ : state) {
    header.nMsgID_ = ++n;
    lines(header);
    if ((n & 2047) == 0) {
      state.PauseTiming();
      ZephComRunLogFlush();
      state.ResumeTiming();
    }
  }
  ZephComRunLogFlush();
  state.SetItemsProcessed(state.iterations());
}

void BM_FrameLogLines(benchmark::State& state) {
  FrameLogPairs(state, [](const Msg_Header& h) {
    zeph_frame_log::LogHeader(h);
    zeph_frame_log::LogTaken(h);
  });
}

void BM_FrameLogPrintf(benchmark::State& state) {
  FrameLogPairs(state, [](const Msg_Header& h) {
    char text[256];
    const int n = std::snprintf(text, sizeof text,
                                " SPID=%d RPID=%d TRID=%d MType=%d MCmdCode=%d MLength=%d MPry=%d MsgID=%d",
                                h.nSendProcID_, h.nRecvProcID_, h.nTrapRecvID_, h.nMsgType_, h.nCmdCode_,
                                h.nBodyLen_, h.nPriority_, h.nMsgID_);
    const std::string line(text, n > 0 ? static_cast<size_t>(n) : 0);
    ZephComRunLog(line.c_str(), 0, 1);
    ZephComRunLogf(512, "com_msg=0x%lx,%d,%d,%d,%d", ZephOs::ThreadId(), h.nCmdCode_, h.nSendProcID_,
                   h.nRecvProcID_, h.nTrapRecvID_);
  });
}

using Steady = std::chrono::steady_clock;

// ns of two back-to-back clock reads, taken off each timed call.
double ClockPairNs() {
  const int n = 100000;
  const Steady::time_point start = Steady::now();
  for (int i = 0; i < n; ++i) benchmark::DoNotOptimize(Steady::now());
  return std::chrono::duration<double, std::nano>(Steady::now() - start).count() / n;
}

// ns of one call: the mean, and the median (a call preempted on a busy
// machine moves the mean only).
struct CallNs {
  double mean = 0, median = 0;
};

// One thread's lines at one frame every pace_ns.
template <typename Line>
CallNs PacedLines(int frames, int pace_ns, double clock_ns, Line line) {
  Msg_Header header(64, 400, 10000, 0, MSG_PRIORITY_NORMAL, 211, MSG_TYPE_NORMAL, 0, 1, 0);
  double total = 0;
  std::vector<float> each(static_cast<size_t>(frames));
  Steady::time_point next = Steady::now();
  for (int i = 0; i < frames; ++i) {
    header.nMsgID_ = i;
    next += std::chrono::nanoseconds(pace_ns);
    while (Steady::now() < next) {
    }
    const Steady::time_point start = Steady::now();
    line(header);
    const double ns = std::chrono::duration<double, std::nano>(Steady::now() - start).count();
    total += ns;
    each[static_cast<size_t>(i)] = static_cast<float>(ns);
  }
  std::nth_element(each.begin(), each.begin() + frames / 2, each.end());
  return {total / frames - clock_ns, each[static_cast<size_t>(frames / 2)] - clock_ns};
}

void BM_FrameLogThreads(benchmark::State& state) {
  ::setenv("ORVO", BenchDir().c_str(), 1);
  exam::CDebugKit process_log("", "", "");  // shares the process's run log
  const uint64_t dropped_before = process_log.Dropped();
  const int frames = kLinesPerIteration;
  const int pace_ns = static_cast<int>(state.range(0));
  const double clock_ns = ClockPairNs() / 2;
  double loop_ns = 0, worker_ns = 0, loop_p50 = 0, worker_p50 = 0;
  for (auto _ : state) {
    CallNs ns[2];
    std::thread loop([&] {
      ns[0] = PacedLines(frames, pace_ns, clock_ns, [](const Msg_Header& h) { zeph_frame_log::LogHeader(h); });
    });
    std::thread worker([&] {
      ns[1] = PacedLines(frames, pace_ns, clock_ns, [](const Msg_Header& h) { zeph_frame_log::LogTaken(h); });
    });
    loop.join();
    worker.join();
    ZephComRunLogFlush();
    loop_ns += ns[0].mean;
    worker_ns += ns[1].mean;
    loop_p50 += ns[0].median;
    worker_p50 += ns[1].median;
  }
  state.SetItemsProcessed(state.iterations() * frames);
  state.counters["loop_ns"] = loop_ns / static_cast<double>(state.iterations());
  state.counters["worker_ns"] = worker_ns / static_cast<double>(state.iterations());
  state.counters["loop_p50"] = loop_p50 / static_cast<double>(state.iterations());
  state.counters["worker_p50"] = worker_p50 / static_cast<double>(state.iterations());
  state.counters["dropped"] = static_cast<double>(process_log.Dropped() - dropped_before);
}

BENCHMARK(BM_FrameLogLines);
BENCHMARK(BM_FrameLogThreads)->Arg(700)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FrameLogPrintf);
BENCHMARK(BM_RunLog)->Arg(1)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ZephComRunLog)->Arg(1)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond);
#if ZEPHCOM_BENCH_SPDLOG
BENCHMARK(BM_SpdlogSync)->Arg(1)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond);
#endif

}  // namespace

int main(int argc, char** argv) {
  std::printf(
      "run-log throughput until written: %d lines per iteration over 1 or 8 threads, %zu-byte text "
      "(lines of about 115 bytes), files in %s rotated at 32 MiB%s\n",
      kLinesPerIteration, sizeof kText - 1, BenchDir().c_str(),
      ZEPHCOM_BENCH_SPDLOG ? "; baseline spdlog sync rotating_logger_mt" : "");
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  const std::string cmd = "rm -rf '" + BenchDir() + "'";
  return std::system(cmd.c_str()) == 0 ? 0 : 1;
}
