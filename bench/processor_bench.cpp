// A message processor's queue and workers alone, without sockets (Google
// Benchmark): frames in host order, in blocks of the frame-block pool as the
// event loop makes them, are put with enqueue_tail, as the dispatcher does,
// and counted by a process_message that does nothing else.
//
//   BM_ProcessorStream/<workers>: a producer thread puts 10000 frames per
//       iteration as fast as it can while the workers take them; an
//       iteration ends when every frame was processed. The hand-off cost per
//       frame (lock, wake-up, freeing a block allocated on another thread).
//   BM_ProcessorStreamChained/<workers>: the same stream in chains of 256
//       frames under one lock each (enqueue_chain), as the event loop hands
//       a read over.
//   BM_ProcessorBacklog/<workers>: 15000 frames (the dispatchers' limit) are
//       queued while the workers are held, then released; the time to drain
//       them is how fast a worker catches up after a stall.
//
// Counters: cpu_ns (CPU of the whole process per frame) and worker_ns (the
// same less the producer's and the waiting main thread's: the workers' own
// cost per frame, wake-ups and idle spinning included).
//
// The run-log lines written per frame follow ZEPHCOM_FRAME_LOG (read once);
// the run log goes to a temporary root. One processor per worker count lives
// until the program ends (destroying one sets the process-wide exit flag).
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <time.h>

#include "zeph_com_diag.h"
#include "zeph_com_message_processor.h"
#include "zeph_com_mgr.h"
#include "zeph_com_msg.h"
#include "zeph_com_mgr_send_block.h"
#include "zeph_com_processor_queue.h"

namespace {

std::string g_tempRoot;

struct RootSetter {
  RootSetter() {
    char dir[] = "/tmp/zephcom_processor_bench_XXXXXX";
    if (std::getenv("ORVO") == nullptr && ::mkdtemp(dir) != nullptr) {
      ::setenv("ORVO", dir, 1);
      g_tempRoot = dir;
    }
  }
} g_rootSetter;

ACE_Message_Block* FrameBlock() {
  Msg_Header header(64, 7, 3, 0, MSG_PRIORITY_NORMAL, 100, MSG_TYPE_NORMAL, 0, 1, 0);
  ACE_Message_Block* block = zeph_send::NewFrameBlock(MSG_HEADER_LENGTH + 64);
  block->copy(reinterpret_cast<const char*>(&header), MSG_HEADER_LENGTH);
  block->wr_ptr(64);
  return block;
}

// Counts frames; holds every worker while the gate is closed.
class CountingProcessor : public Com_Message_Processor {
 public:
  CountingProcessor() : Com_Message_Processor(Orvo_Com_Mgr::Instance()->get_thread_mgr()) {}
  int process_message(Msg_Frame*) override {
    if (closed_.load(std::memory_order_acquire)) {
      std::unique_lock<std::mutex> hold(lock_);
      gate_.wait(hold, [&] { return !closed_.load(); });
    }
    done_.fetch_add(1, std::memory_order_release);
    return 0;
  }
  void close_gate() { closed_.store(true); }
  void open_gate() {
    std::lock_guard<std::mutex> hold(lock_);
    closed_.store(false);
    gate_.notify_all();
  }
  long long done() const { return done_.load(std::memory_order_acquire); }

 private:
  std::atomic<long long> done_{0};
  std::atomic<bool> closed_{false};
  std::mutex lock_;
  std::condition_variable gate_;
};

CountingProcessor& ProcessorWith(int workers) {
  static std::map<int, std::unique_ptr<CountingProcessor>> processors;
  std::unique_ptr<CountingProcessor>& p = processors[workers];
  if (!p) {
    p.reset(new CountingProcessor);
    p->open(workers);
  }
  return *p;
}

void WaitUntil(const CountingProcessor& p, long long target) {
  while (p.done() < target) std::this_thread::yield();
}

int64_t Ns(clockid_t clock) {
  timespec t{};
  ::clock_gettime(clock, &t);
  return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// CPU of the process, of the producers and of the main thread, summed over
// the iterations, reported per frame.
struct CpuMeter {
  int64_t process = 0, producer = 0, main = 0;
  int64_t p0 = 0, m0 = 0;
  void start() {
    p0 = Ns(CLOCK_PROCESS_CPUTIME_ID);
    m0 = Ns(CLOCK_THREAD_CPUTIME_ID);
  }
  void stop() {
    process += Ns(CLOCK_PROCESS_CPUTIME_ID) - p0;
    main += Ns(CLOCK_THREAD_CPUTIME_ID) - m0;
  }
  void report(benchmark::State& state, int64_t frames) const {
    if (frames <= 0) return;
    state.counters["cpu_ns"] = static_cast<double>(process) / static_cast<double>(frames);
    state.counters["worker_ns"] = static_cast<double>(process - producer - main) / static_cast<double>(frames);
  }
};

// Each iteration: a producer thread puts frames (put(frames)), and the
// iteration ends once the workers have taken them all; reports the CPU per frame.
template <typename Put>
void RunStream(benchmark::State& state, CountingProcessor& p, int frames, Put put) {
  CpuMeter cpu;
  for (auto _ : state) {
    const long long target = p.done() + frames;
    cpu.start();
    std::thread producer([&] {
      put(frames);
      cpu.producer += Ns(CLOCK_THREAD_CPUTIME_ID);
    });
    producer.join();
    WaitUntil(p, target);
    cpu.stop();
  }
  cpu.report(state, static_cast<int64_t>(state.iterations()) * frames);
  state.SetItemsProcessed(state.iterations() * frames);
}

void BM_ProcessorStream(benchmark::State& state) {
  CountingProcessor& p = ProcessorWith(static_cast<int>(state.range(0)));
  RunStream(state, p, 10000, [&](int frames) {
    for (int i = 0; i < frames; ++i) p.msg_queue()->enqueue_tail(FrameBlock());
  });
}
BENCHMARK(BM_ProcessorStream)->Arg(1)->Arg(4)->UseRealTime()->Unit(benchmark::kMillisecond);

// The same stream put as the event loop hands it over: chains of 256 frames
// (linked through next(), about one read of 64-byte bodies) under one lock each.
void BM_ProcessorStreamChained(benchmark::State& state) {
  CountingProcessor& p = ProcessorWith(static_cast<int>(state.range(0)));
  const int chain = 256;
  auto* queue = dynamic_cast<Zeph_Processor_Queue*>(p.msg_queue());
  RunStream(state, p, 10000, [&](int frames) {
    for (int i = 0; i < frames; i += chain) {
      ACE_Message_Block* head = nullptr;
      for (int k = std::min(chain, frames - i); k > 0; --k) {
        ACE_Message_Block* block = FrameBlock();
        block->next(head);
        head = block;
      }
      queue->enqueue_chain(head);
    }
  });
}
BENCHMARK(BM_ProcessorStreamChained)->Arg(1)->Arg(4)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_ProcessorBacklog(benchmark::State& state) {
  CountingProcessor& p = ProcessorWith(static_cast<int>(state.range(0)));
  const int frames = 15000;
  for (auto _ : state) {
    state.PauseTiming();
    // One frame to hold every worker, then the backlog behind it.
    p.close_gate();
    const long long target = p.done() + frames + 1;
    p.msg_queue()->enqueue_tail(FrameBlock());
    for (int i = 0; i < frames; ++i) p.msg_queue()->enqueue_tail(FrameBlock());
    state.ResumeTiming();
    p.open_gate();
    WaitUntil(p, target);
  }
  state.SetItemsProcessed(state.iterations() * frames);
}
BENCHMARK(BM_ProcessorBacklog)->Arg(1)->Arg(4)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  ZephComRunLogFlush();
  if (!g_tempRoot.empty()) std::filesystem::remove_all(g_tempRoot);
  // The workers are still running: leave without static destructors.
  std::_Exit(0);
}
