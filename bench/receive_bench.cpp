// Receive side benchmarks (Google Benchmark) against a real server started in
// this process with startServer: its event loop reads loopback connections
// from raw peers that build their frames by hand.
//
//   BM_ReceiveThroughput/<body>   one raw peer writes frames of command code
//       100 (64 B, 1 KiB bodies) as fast as it can into one connection; an
//       iteration is a batch of 10000 frames, complete when the processor's
//       process_message has counted every one (the batch stays below the
//       15000-message queue check, so nothing is dropped). msg/s counts
//       frames, bytes_per_second header and body.
//   BM_RoundTrip/<body>           the peer sends a request (code 101) and
//       reads the answer a processor sends with send_ack_msg; p50_us and
//       p99_us are the round-trip percentiles over all iterations.
//   BM_ScalePeers/<peers>         that many raw peers connect and register at
//       once (the open-file limit is raised inside the benchmark), then each
//       exchanges a heartbeat; reports the time to register all (reg_s), the
//       heartbeat round of all (beat_s), resident memory per connection
//       (rss_kib_per_conn, process RSS growth / peers) and the process's
//       thread count while they are connected. Run once.
//
// The run-log lines written per frame follow ZEPHCOM_FRAME_LOG, read once at
// start: run the program twice to compare (ZEPHCOM_FRAME_LOG=1 and =0). The
// run log goes to files under a temporary root.
// Run: ZEPHCOM_FRAME_LOG=0 build-*/bench/receive_bench [--benchmark_filter=...]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include <ace/Log_Msg.h>

#include "bench_processors.h"
#include "zeph_com_log.h"
#include "raw_peer.h"
#include "zeph_com_mgr.h"

namespace {

using Clock = std::chrono::steady_clock;

using raw_peer::connect_to;
using raw_peer::frame;
using raw_peer::free_port;
using raw_peer::kServerProc;
using raw_peer::read_type;
using raw_peer::send_all;
const int kCountCode = 100;
const int kAnswerCode = 101;
const int kBatch = 10000;

// ---------------------------------------------------------------- server

std::string g_tempRoot;  // removed at the end when the benchmark made it

struct Server {
  int port = 0;
  CountingProcessor* counter = nullptr;
  AnsweringProcessor* answerer = nullptr;
  CountingProcessor* notices = nullptr;
};

void raise_open_files() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

Server& server() {
  static Server s = [] {
    raise_open_files();  // before the reactor sizes its handle table
    static char dir[] = "/tmp/zephcom-receive-bench-XXXXXX";
    if (std::getenv("ORVO") == nullptr && ::mkdtemp(dir) != nullptr) {
      ::setenv("ORVO", dir, 1);
      g_tempRoot = dir;
    }
    ACE_LOG_MSG->priority_mask(LM_ERROR, ACE_Log_Msg::PROCESS);  // the debug lines go to stderr
    Server made;
    Orvo_Com_Mgr* mgr = Orvo_Com_Mgr::Instance();
    mgr->InitEnv(kServerProc);
    made.counter = new CountingProcessor(mgr->get_thread_mgr());
    made.answerer = new AnsweringProcessor(mgr->get_thread_mgr());
    made.notices = new CountingProcessor(mgr->get_thread_mgr());
    made.counter->open(1);
    made.answerer->open(1);
    made.notices->open(1);
    mgr->register_msg_processor(kCountCode, made.counter);
    mgr->register_msg_processor(kAnswerCode, made.answerer);
    mgr->register_msg_processor(CMD_CONN_SUCCESS, made.notices);
    made.port = free_port();
    if (mgr->startServer(1, "127.0.0.1", made.port) != 0) std::abort();
    for (int i = 0; i < 500; ++i) {  // until the listener is up
      int fd = connect_to(made.port);
      if (fd >= 0) {
        ::close(fd);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return made;
  }();
  return s;
}

long status_value(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const size_t n = std::strlen(key);
  while (std::getline(in, line))
    if (line.compare(0, n, key) == 0) return std::atol(line.c_str() + n);
  return -1;
}

void set_labels(benchmark::State& state) {
  state.SetLabel(ZephComFrameLogEnabled() ? "frame log on" : "frame log off");
}

// ---------------------------------------------------------------- benchmarks

void BM_ReceiveThroughput(benchmark::State& state) {
  Server& s = server();
  const size_t body = static_cast<size_t>(state.range(0));
  int fd = connect_to(s.port);
  if (fd < 0) {
    state.SkipWithError("connect failed");
    return;
  }
  std::string batch;
  batch.reserve(kBatch * (36 + body));
  const std::string payload(body, 'p');
  for (int i = 0; i < kBatch; ++i) batch += frame(7, kCountCode, MSG_TYPE_NORMAL, i, payload);

  for (auto _ : state) {
    const long target = s.counter->count.load() + kBatch;
    if (!send_all(fd, batch.data(), batch.size())) {
      state.SkipWithError("send failed");
      break;
    }
    while (s.counter->count.load(std::memory_order_acquire) < target) std::this_thread::yield();
  }
  ::close(fd);
  state.SetItemsProcessed(state.iterations() * kBatch);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(batch.size()));
  state.counters["msg/s"] = benchmark::Counter(static_cast<double>(state.iterations()) * kBatch,
                                               benchmark::Counter::kIsRate);
  set_labels(state);
}
BENCHMARK(BM_ReceiveThroughput)->Arg(64)->Arg(1024)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_RoundTrip(benchmark::State& state) {
  Server& s = server();
  const std::string payload(static_cast<size_t>(state.range(0)), 'r');
  int fd = connect_to(s.port);
  if (fd < 0) {
    state.SkipWithError("connect failed");
    return;
  }
  static int nextPeer = 20;
  const int me = nextPeer++;
  const std::string reg = frame(me, CMD_REGISTER_CONN, MSG_TYPE_REGISTER, 1, std::string(1, '\0'), 1);
  std::string answer;
  const long before = s.notices->count.load();
  send_all(fd, reg.data(), reg.size());
  while (s.notices->count.load() == before) std::this_thread::yield();  // registered

  std::vector<double> samples;
  int id = 0;
  for (auto _ : state) {
    const std::string request = frame(me, kAnswerCode, MSG_TYPE_NORMAL, ++id, payload);
    const auto start = Clock::now();
    if (!send_all(fd, request.data(), request.size()) || !read_type(fd, MSG_TYPE_ACK, answer)) {
      state.SkipWithError("round trip failed");
      break;
    }
    samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  ::close(fd);
  if (!samples.empty()) {
    std::sort(samples.begin(), samples.end());
    state.counters["p50_us"] = samples[samples.size() / 2];
    state.counters["p99_us"] = samples[std::min(samples.size() - 1, samples.size() * 99 / 100)];
  }
  set_labels(state);
}
BENCHMARK(BM_RoundTrip)->Arg(64)->Arg(1024)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_ScalePeers(benchmark::State& state) {
  Server& s = server();
  const int peers = static_cast<int>(state.range(0));
  for (auto _ : state) {
    const long rssBefore = status_value("VmRSS:");
    const long noticesBefore = s.notices->count.load();
    std::vector<int> fds;
    fds.reserve(static_cast<size_t>(peers));
    const auto start = Clock::now();
    for (int i = 0; i < peers; ++i) {
      int fd = connect_to(s.port);
      if (fd < 0) break;
      fds.push_back(fd);
      const std::string reg = frame(100000 + i, CMD_REGISTER_CONN, MSG_TYPE_REGISTER, 1, std::string(1, '\0'), 1);
      send_all(fd, reg.data(), reg.size());
    }
    if (static_cast<int>(fds.size()) != peers) {
      state.SkipWithError("not every peer could connect (open-file limit?)");
      for (int fd : fds) ::close(fd);
      break;
    }
    const auto deadline = Clock::now() + std::chrono::seconds(120);
    while (s.notices->count.load() - noticesBefore < peers && Clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const double regSeconds = std::chrono::duration<double>(Clock::now() - start).count();
    const long registered = s.notices->count.load() - noticesBefore;

    // Each peer sends a heartbeat; then every answer is read.
    const auto beatStart = Clock::now();
    for (int i = 0; i < peers; ++i) {
      const std::string beat = frame(100000 + i, CMD_SHAKE_HAND, MSG_TYPE_SHAKE_HAND, 2, std::string(1, '\0'), 1);
      send_all(fds[static_cast<size_t>(i)], beat.data(), beat.size());
    }
    int answered = 0;
    std::string body;
    for (int fd : fds) answered += read_type(fd, MSG_TYPE_ACK, body) ? 1 : 0;
    const double beatSeconds = std::chrono::duration<double>(Clock::now() - beatStart).count();

    const long rssAfter = status_value("VmRSS:");
    state.counters["registered"] = static_cast<double>(registered);
    state.counters["answered"] = answered;
    state.counters["reg_s"] = regSeconds;
    state.counters["beat_s"] = beatSeconds;
    state.counters["rss_kib_per_conn"] = static_cast<double>(rssAfter - rssBefore) / peers;
    state.counters["threads"] = static_cast<double>(status_value("Threads:"));
    for (int fd : fds) ::close(fd);
  }
  set_labels(state);
}
BENCHMARK(BM_ScalePeers)->Arg(5000)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (!g_tempRoot.empty()) {
    ZephComRunLogFlush();
    std::filesystem::remove_all(g_tempRoot);
  }
  return 0;
}
