// The zephcom side of the compare benchmark: a server host and a client host
// of the library, each in a process of its own (the manager and its exit flag
// are one per process).
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child_link.h"
#include "sides.h"
#include "zeph_com_message_processor.h"
#include "zeph_com_mgr.h"
#include "zeph_com_msg.h"
#include "zeph_com_status.h"
#include "zeph_com_systype.h"

namespace compare {

namespace {

constexpr int kClientProc = 400;
constexpr int kServerProc = TRAP_RECEIVER_PROC_ID;
constexpr int kReceiverId = 1;
constexpr int kCmdStream = 211;  // one-way frames, counted by the sink
constexpr int kCmdReset = 212;   // body: the frames the next stream brings (int64)
constexpr int kCmdStat = 213;    // answered with a StreamStat
constexpr int kCmdEcho = 214;    // answered with its own body

// What the server saw of the current stream.
struct StreamStat {
  int64_t received;  // frames the sink's worker took
  int64_t queued;    // frames in the sink's queue
  int64_t first_ns;  // when the worker took the first frame
  int64_t last_ns;   // when it took the last one (or the latest 1024th)
  int64_t last_at;   // which frame that was
  int64_t worker_cpu_ns;  // the worker's CPU time from the first frame to last_at
  int64_t server_cpu_ns;  // the server process's CPU time since the reset
  int64_t runlog_dropped;  // the server's run-log lines dropped since the reset (the writer fell behind)
};

int64_t CpuNs(clockid_t clock) {
  timespec now{};
  ::clock_gettime(clock, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// Written by the sink's one worker during a stream, by the control
// processor between streams.
std::atomic<int64_t> g_expected(0);
std::atomic<int64_t> g_received(0);
std::atomic<int64_t> g_first(0);
std::atomic<int64_t> g_last(0);
std::atomic<int64_t> g_last_at(0);
std::atomic<int64_t> g_worker_cpu_first(0);
std::atomic<int64_t> g_worker_cpu_last(0);
std::atomic<int64_t> g_server_cpu_reset(0);
std::atomic<int64_t> g_runlog_dropped_reset(0);

int64_t RunLogDropped() {
  ZephComStatus status;
  Orvo_Com_Mgr::Instance()->get_status(status);
  return static_cast<int64_t>(status.process.runlog_dropped);
}

// The worker that does nothing.
class StreamSink : public Com_Message_Processor {
 public:
  explicit StreamSink(int workers)
      : Com_Message_Processor(Orvo_Com_Mgr::Instance()->get_thread_mgr()), shared_(workers > 1) {}
  // Counts, and reads the clocks at the first frame and every 1024th.
  int process_message(Msg_Frame*) override {
    // One worker counts with a plain store; several share the count.
    const int64_t n = shared_ ? g_received.fetch_add(1, std::memory_order_relaxed) + 1
                              : g_received.load(std::memory_order_relaxed) + 1;
    if (!shared_) g_received.store(n, std::memory_order_relaxed);
    if (n == 1) {
      g_first.store(NowNs(), std::memory_order_relaxed);
      g_worker_cpu_first.store(CpuNs(CLOCK_THREAD_CPUTIME_ID), std::memory_order_relaxed);
    }
    if (n == g_expected.load(std::memory_order_relaxed) || (n & 1023) == 0) {
      g_last.store(NowNs(), std::memory_order_relaxed);
      g_worker_cpu_last.store(CpuNs(CLOCK_THREAD_CPUTIME_ID), std::memory_order_relaxed);
      g_last_at.store(n, std::memory_order_relaxed);
    }
    return 0;
  }

 private:
  const bool shared_;
};

class Control : public Com_Message_Processor {
 public:
  explicit Control(StreamSink* sink)
      : Com_Message_Processor(Orvo_Com_Mgr::Instance()->get_thread_mgr()), sink_(sink) {}
  int process_message(Msg_Frame* frame) override {
    Orvo_Com_Mgr* mgr = Orvo_Com_Mgr::Instance();
    const Msg_Header& header = frame->header_;
    if (header.nCmdCode_ == kCmdReset) {
      int64_t expected = 0;
      if (header.nBodyLen_ == static_cast<int>(sizeof expected))
        std::memcpy(&expected, frame->body_, sizeof expected);
      g_received = 0;
      g_first = 0;
      g_last = 0;
      g_last_at = 0;
      g_worker_cpu_first = 0;
      g_worker_cpu_last = 0;
      g_server_cpu_reset = CpuNs(CLOCK_PROCESS_CPUTIME_ID);
      g_runlog_dropped_reset = RunLogDropped();
      g_expected = expected;
      return mgr->send_ack_msg(header, 2, "ok");
    }
    if (header.nCmdCode_ == kCmdStat) {
      StreamStat stat{g_received.load(), static_cast<int64_t>(sink_->msg_queue()->message_count()),
                      g_first.load(), g_last.load(), g_last_at.load(),
                      g_worker_cpu_last.load() - g_worker_cpu_first.load(),
                      CpuNs(CLOCK_PROCESS_CPUTIME_ID) - g_server_cpu_reset.load(),
                      RunLogDropped() - g_runlog_dropped_reset.load()};
      return mgr->send_ack_msg(header, sizeof stat, &stat);
    }
    return mgr->send_ack_msg(header, header.nBodyLen_, frame->body_);
  }

 private:
  StreamSink* sink_;
};

Msg_Header Header(int code, int length) {
  return Msg_Header(length, kClientProc, kServerProc, 0, MSG_PRIORITY_NORMAL, code, MSG_TYPE_NORMAL, 0,
                    kReceiverId, 0);
}

bool Ask(int code, const void* body, int length, int timeout, std::string* answer) {
  Msg_Header header = Header(code, length);
  Msg_Frame* reply = nullptr;
  const int rc = Orvo_Com_Mgr::Instance()->sync_send_msg(header, body, timeout, reply);
  if (rc == 0 && reply != nullptr && answer != nullptr)
    answer->assign(reply->body_, static_cast<size_t>(std::max(0, reply->header_.nBodyLen_)));
  delete reply;
  return rc == 0;
}

bool Stat(StreamStat& stat, int timeout) {
  std::string answer;
  if (!Ask(kCmdStat, "", 0, timeout, &answer) || answer.size() != sizeof stat) return false;
  std::memcpy(&stat, answer.data(), sizeof stat);
  return true;
}

std::string Stream(int size, int64_t frames) {
  const int64_t client_cpu = CpuNs(CLOCK_PROCESS_CPUTIME_ID);
  if (!Ask(kCmdReset, &frames, sizeof frames, 10, nullptr)) return "error=reset";
  Orvo_Com_Mgr* mgr = Orvo_Com_Mgr::Instance();
  const std::vector<char> body(static_cast<size_t>(std::max(size, 1)), 'x');
  int64_t refused = 0;
  for (int64_t sent = 0; sent < frames;) {
    Msg_Header header = Header(kCmdStream, size);
    if (mgr->send_msg(header, body.data()) == 0) {
      ++sent;
    } else {
      // The send queue is full: the caller backs off and offers the frame again.
      ++refused;
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
  }
  // A request sent after the stream on the same connection is answered only
  // once every frame of it was dispatched (queued, taken or dropped): the
  // stream is over when all arrived, or when nothing is queued and the count
  // stays still (the rest were dropped).
  StreamStat stat{};
  int64_t still = -1;
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(300);
  while (Clock::now() < deadline) {
    if (!Stat(stat, 10)) return "error=stat";
    if (stat.received >= frames) break;
    if (stat.queued == 0 && stat.received == still) break;
    still = stat.queued == 0 ? stat.received : -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(still >= 0 ? 20 : 2));
  }
  const double seconds = static_cast<double>(stat.last_ns - stat.first_ns) / 1e9;
  char line[320];
  // The rate is that of the frames taken up to the last time stamp; CPU
  // time in ns per frame sent (the server's includes the dropped ones).
  const double sent = static_cast<double>(frames);
  std::snprintf(line, sizeof line,
                "frames=%lld seconds=%.6f dropped=%lld refused=%lld client_ns=%.0f server_ns=%.0f worker_ns=%.0f "
                "runlog_dropped=%lld",
                static_cast<long long>(stat.last_at), seconds,
                static_cast<long long>(frames - stat.received), static_cast<long long>(refused),
                static_cast<double>(CpuNs(CLOCK_PROCESS_CPUTIME_ID) - client_cpu) / sent,
                static_cast<double>(stat.server_cpu_ns) / sent,
                static_cast<double>(stat.worker_cpu_ns) / static_cast<double>(std::max<int64_t>(1, stat.last_at - 1)),
                static_cast<long long>(stat.runlog_dropped));
  return line;
}

std::string RoundTrips(int size, int count) {
  const std::vector<char> body(static_cast<size_t>(std::max(size, 1)), 'r');
  std::vector<double> micros;
  micros.reserve(static_cast<size_t>(count));
  int failed = 0;
  for (int i = 0; i < kWarmUpRoundTrips + count; ++i) {
    const Clock::time_point sent = Clock::now();
    const bool ok = Ask(kCmdEcho, body.data(), size, 5, nullptr);
    const double us = std::chrono::duration<double, std::micro>(Clock::now() - sent).count();
    if (!ok) ++failed;
    if (i >= kWarmUpRoundTrips && ok) micros.push_back(us);
  }
  const Latency latency = Percentiles(micros);
  char line[160];
  std::snprintf(line, sizeof line, "p50=%.1f p99=%.1f failed=%d", latency.p50, latency.p99, failed);
  return line;
}

}  // namespace

int RunZephServer(int port) {
  Orvo_Com_Mgr* mgr = Orvo_Com_Mgr::Instance();
  mgr->InitEnv(kServerProc);
  // COMPARE_SINK_WORKERS: the sink's worker count (default 1; the worker
  // CPU figure is then that of one of them).
  const char* workers_text = std::getenv("COMPARE_SINK_WORKERS");
  const int workers = workers_text != nullptr ? std::max(1, std::atoi(workers_text)) : 1;
  auto* sink = new StreamSink(workers);
  auto* control = new Control(sink);
  sink->open(workers);
  control->open(1);
  mgr->register_msg_processor(kCmdStream, sink);
  mgr->register_msg_processor(kCmdReset, control);
  mgr->register_msg_processor(kCmdStat, control);
  mgr->register_msg_processor(kCmdEcho, control);
  if (mgr->startServer(kReceiverId, "127.0.0.1", port) != 0) {
    Report("error=listen");
    return 1;
  }
  Report("ready");
  std::string line;
  while (ReadCommand(line)) {
  }
  // The threads are still running: leave without closing or static destructors.
  std::_Exit(0);
}

int RunZephClient(int port) {
  Orvo_Com_Mgr* mgr = Orvo_Com_Mgr::Instance();
  mgr->InitEnv(kClientProc);
  if (mgr->startClient(false) != 0) {
    Report("error=start");
    return 1;
  }
  ServerStructInfo info;
  info.lServerID = kReceiverId;
  std::snprintf(info.strServerIP, sizeof info.strServerIP, "127.0.0.1");
  info.lServerLstPort = port;
  mgr->AddNewTrapReceiver(info);
  if (mgr->wait_connected(kServerProc, kReceiverId, 30000) != 0) {
    Report("error=connect");
    std::_Exit(1);
  }
  // The server takes frames once it registered the connection: the first
  // answered request says so.
  StreamStat stat{};
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(30);
  bool registered = false;
  while (!(registered = Stat(stat, 1)) && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  if (!registered) {
    Report("error=register");
    std::_Exit(1);
  }
  Report("ready");
  std::string command;
  while (ReadCommand(command)) {
    std::istringstream words(command);
    std::string what;
    long long size = 0, count = 0;
    words >> what >> size >> count;
    if (what == "stream") {
      Report(Stream(static_cast<int>(size), count));
    } else if (what == "rtt") {
      Report(RoundTrips(static_cast<int>(size), static_cast<int>(count)));
    } else {
      Report("error=command");
    }
  }
  std::_Exit(0);
}

}  // namespace compare
