// The zephcom side of the compare benchmark: the hub is a server host of the
// library, each leaf a client host (proc id 1000 + its index), each in a
// process of its own (the manager and its exit flag are one per process).
#include <dirent.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "child_link.h"
#include "frames.h"
#include "sides.h"
#include "zeph_com_message_processor.h"
#include "zeph_com_mgr.h"
#include "zeph_com_msg.h"
#include "zeph_com_status.h"
#include "zeph_com_systype.h"

namespace compare {

// Runs one child of a measurement over the library, as hub or as leaf. Frames reach a Checker or
// Control through the command codes registered with the manager; the Checker publishes its tallies
// in file-wide atomics, which the main thread polls and turns into a report line. A detached
// thread turns parent commands into the g_go and g_end flags. Both roles prepare their processors
// first, report ready, wait for go, measure, report, and then stay up until end.
int64_t ProcessCpuNs() {
  timespec now{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  // Widened before the multiplication, so the product is computed in 64 bits even where time_t is
  // narrower.
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

namespace {

constexpr int kHubProc = TRAP_RECEIVER_PROC_ID;
constexpr int kLeafProcBase = 1000;
constexpr int kReceiverId = 1;
constexpr int kCmdStream = 211;  // measured frames
constexpr int kCmdPing = 212;    // answered empty: the leaf is registered
constexpr int kCmdEcho = 214;    // answered with its own body

// The checks of the one worker that takes the measured frames.
std::atomic<int64_t> g_good(0), g_bad(0), g_lost(0);
// NowNs() values, 0 until a frame sets them. A fan-out leaf reports them raw, while the hub
// reports only their difference.
std::atomic<int64_t> g_first(0), g_last(0);

// Reads the clock at the first frame, every 256th and the last expected one
// (as the baselines read it once per stream, not per frame).
class Checker : public Com_Message_Processor {
 public:
  Checker(int senders, int size, int64_t expected)
      : Com_Message_Processor(Orvo_Com_Mgr::Instance()->get_thread_mgr()),
        check_(senders),
        size_(size),
        expected_(expected) {}
  // Works on plain members and then publishes copies, which is enough because the processor is
  // opened with a single worker; a second one would race on check_.
  int process_message(Msg_Frame* frame) override {
    const Msg_Header& h = frame->header_;
    // Maps the sending process to a slot of check_: on the hub, process 1003 becomes sender 3; on
    // a leaf the hub is the only sender, slot 0.
    const int sender = h.nSendProcID_ == kHubProc ? 0 : h.nSendProcID_ - kLeafProcBase;
    // A body shorter than kMinBody cannot hold a sequence number, so it is not read and -1 is
    // passed instead.
    const int64_t seq = h.nBodyLen_ >= kMinBody ? GetSeq(frame->body_) : -1;
    check_.See(sender, h.nBodyLen_, size_, seq);
    const int64_t seen = check_.good + check_.bad;
    if (seen == 1) g_first.store(NowNs(), std::memory_order_relaxed);
    // With 1000 frames expected the clock is read at 256, 512, 768 and 1000. The multiples of 256
    // leave a recent time behind if the expected total is never reached.
    if (seen == expected_ || (seen & 255) == 0) g_last.store(NowNs(), std::memory_order_relaxed);
    g_good.store(check_.good, std::memory_order_relaxed);
    g_bad.store(check_.bad, std::memory_order_relaxed);
    g_lost.store(check_.lost, std::memory_order_relaxed);
    return 0;
  }

 private:
  SeqCheck check_;
  const int size_;
  const int64_t expected_;
};

class Control : public Com_Message_Processor {
 public:
  Control() : Com_Message_Processor(Orvo_Com_Mgr::Instance()->get_thread_mgr()) {}
  int process_message(Msg_Frame* frame) override {
    const Msg_Header& h = frame->header_;
    // The reply reuses the request's header and body; a ping passes length 0, so its body is not
    // echoed.
    return Orvo_Com_Mgr::Instance()->send_ack_msg(h, h.nCmdCode_ == kCmdEcho ? h.nBodyLen_ : 0, frame->body_);
  }
};

// Commands from the parent, read on a thread of their own.
std::atomic<bool> g_go(false), g_end(false);
// Detached because the thread blocks in ReadCommand and nobody joins it. When reading fails, g_end
// is set as well, so the loops that watch it do not wait for a command that cannot come.
void ReadCommands() {
  std::thread([] {
    std::string line;
    while (ReadCommand(line)) {
      if (line == "go") g_go = true;
      if (line == "end") g_end = true;
    }
    g_end = true;
  }).detach();
}

void WaitGo() {
  while (!g_go.load() && !g_end.load()) std::this_thread::sleep_for(std::chrono::microseconds(200));
}

// Waits until expected frames were checked, or (after "end") until the count
// stays still: then what is missing was lost.
void WaitChecked(int64_t expected) {
  // No count can equal -1, so the first pass below always starts the stillness timer.
  int64_t seen = -1;
  Clock::time_point still_since = Clock::now();
  for (;;) {
    const int64_t now = g_good.load() + g_bad.load() + g_lost.load();
    if (now >= expected) return;
    if (now != seen) {
      seen = now;
      still_since = Clock::now();
    } else if (g_end.load() && Clock::now() - still_since > std::chrono::milliseconds(500)) {
      // Replaces the checker's running count of gaps, which cannot include frames missing at the
      // tail: 1000 expected, 980 good and 5 bad give 15 lost.
      g_lost.store(expected - g_good.load() - g_bad.load());
      return;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
}

// Threads of this process now (a connection whose socket filled has started its send thread).
int ThreadCount() {
  // Linux lists one directory per thread here; the dot entries are skipped. The result stays 0 if
  // the directory cannot be opened.
  int count = 0;
  if (DIR* dir = ::opendir("/proc/self/task")) {
    while (dirent* entry = ::readdir(dir))
      if (entry->d_name[0] != '.') ++count;
    ::closedir(dir);
  }
  return count;
}

Msg_Header Header(int from, int to, int code, int length) {
  return Msg_Header(length, from, to, 0, MSG_PRIORITY_NORMAL, code, MSG_TYPE_NORMAL, 0, kReceiverId, 0);
}

// Sends one frame, offering it again while the send queue refuses it.
bool SendFrame(int from, int to, const char* body, int size, int64_t& refused) {
  Orvo_Com_Mgr* mgr = Orvo_Com_Mgr::Instance();
  const Clock::time_point give_up = Clock::now() + std::chrono::seconds(30);
  for (;;) {
    Msg_Header header = Header(from, to, kCmdStream, size);
    if (mgr->send_msg(header, body) == 0) return true;
    // Counts refused attempts, not frames: one frame refused three times adds 3. The deadline is
    // checked only after a refusal, so every frame is tried at least once.
    ++refused;
    if (Clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
}

}  // namespace

int RunZephHub(const Job& job) {
  Orvo_Com_Mgr* mgr = Orvo_Com_Mgr::Instance();
  mgr->InitEnv(kHubProc);
  auto* checker = new Checker(job.leaves, job.size, job.kind == "sink" ? job.frames * job.leaves : 0);
  auto* control = new Control();
  // One worker each. Both processors are open and registered before startServer, so the first
  // frame to arrive already finds its handler.
  checker->open(1);
  control->open(1);
  mgr->register_msg_processor(kCmdStream, checker);
  mgr->register_msg_processor(kCmdPing, control);
  mgr->register_msg_processor(kCmdEcho, control);
  const int port = FreePort();
  if (mgr->startServer(kReceiverId, "127.0.0.1", port) != 0) {
    Report("error=listen");
    std::_Exit(1);
  }
  Report("ready port=" + std::to_string(port));
  ReadCommands();
  WaitGo();
  if (job.kind == "sink") {
    const int64_t cpu = ProcessCpuNs();
    const int64_t expected = job.frames * job.leaves;
    WaitChecked(expected);
    char line[256];
    std::snprintf(line, sizeof line, "frames=%lld seconds=%.6f bad=%lld lost=%lld cpu_ns=%.0f",
                  static_cast<long long>(g_good.load()), static_cast<double>(g_last - g_first) / 1e9,
                  static_cast<long long>(g_bad.load()), static_cast<long long>(g_lost.load()),
                  static_cast<double>(ProcessCpuNs() - cpu) / static_cast<double>(expected));
    Report(line);
  } else if (job.kind == "fanout") {
    // Every leaf is registered (each had its ping answered before "ready").
    ZephComStatus status;
    // Polls for at most about 60 seconds (6000 times 10 ms), then goes on with whatever
    // connections there are.
    for (int i = 0; i < 6000; ++i) {
      mgr->get_status(status);
      if (static_cast<int>(status.connections.size()) >= job.leaves) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // PutSeq needs room for the number even when job.size is smaller; only job.size bytes are
    // sent.
    std::vector<char> body(static_cast<size_t>(std::max(job.size, kMinBody)), 'x');
    std::vector<int64_t> seq(static_cast<size_t>(job.leaves), 0);
    int64_t refused = 0;
    const int64_t cpu = ProcessCpuNs();
    bool ok = true;
    for (int64_t i = 0; i < job.frames && ok; ++i) {
      const int leaf = static_cast<int>(i % job.leaves);
      // Each leaf has its own numbering from 0, so it can detect gaps by itself: with 3 leaves,
      // frame 7 goes to leaf 1 as its number 2, after frames 1 and 4.
      PutSeq(body.data(), seq[static_cast<size_t>(leaf)]++);
      ok = SendFrame(kHubProc, kLeafProcBase + leaf, body.data(), job.size, refused);
    }
    const double per = static_cast<double>(ProcessCpuNs() - cpu) / static_cast<double>(job.frames);
    char line[160];
    std::snprintf(line, sizeof line, "%scpu_ns=%.0f refused=%lld threads=%d", ok ? "" : "error=send ", per,
                  static_cast<long long>(refused), ThreadCount());
    Report(line);
  }
  while (!g_end.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // The threads are still running: leave without closing or static destructors.
  std::_Exit(0);
}

int RunZephLeaf(const Job& job, int port, int index) {
  Orvo_Com_Mgr* mgr = Orvo_Com_Mgr::Instance();
  const int self = kLeafProcBase + index;
  mgr->InitEnv(self);
  Checker* checker = nullptr;
  if (job.kind == "fanout") {
    // The expected count is this leaf's share: 10 frames over 4 leaves give 3, 3, 2 and 2.
    // Registered before the client starts, so no early frame lacks a handler.
    checker = new Checker(1, job.size, LeafShare(job, index));
    checker->open(1);
    mgr->register_msg_processor(kCmdStream, checker);
  }
  if (mgr->startClient(false) != 0) {
    Report("error=start");
    std::_Exit(1);
  }
  ServerStructInfo info;
  info.lServerID = kReceiverId;
  std::snprintf(info.strServerIP, sizeof info.strServerIP, "127.0.0.1");
  info.lServerLstPort = port;
  mgr->AddNewTrapReceiver(info);
  if (mgr->wait_connected(kHubProc, kReceiverId, 60000) != 0) {
    Report("error=connect");
    std::_Exit(1);
  }
  // The hub takes frames once it registered the connection: an answered ping says so.
  bool registered = false;
  for (int i = 0; i < 600 && !registered; ++i) {
    Msg_Header header = Header(self, kHubProc, kCmdPing, 0);
    Msg_Frame* reply = nullptr;
    registered = mgr->sync_send_msg(header, "", 1, reply) == 0;
    // The caller owns the reply; deleting it on every try covers failed ones too, where it may
    // still be null.
    delete reply;
    if (!registered) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (!registered) {
    Report("error=register");
    std::_Exit(1);
  }
  Report("ready");
  ReadCommands();
  WaitGo();
  char line[256];
  if (job.kind == "sink") {
    std::vector<char> body(static_cast<size_t>(std::max(job.size, kMinBody)), 'x');
    int64_t refused = 0;
    const int64_t cpu = ProcessCpuNs();
    bool ok = true;
    for (int64_t i = 0; i < job.frames && ok; ++i) {
      PutSeq(body.data(), i);
      ok = SendFrame(self, kHubProc, body.data(), job.size, refused);
    }
    std::snprintf(line, sizeof line, "%scpu_ns=%.0f refused=%lld", ok ? "" : "error=send ",
                  static_cast<double>(ProcessCpuNs() - cpu) / static_cast<double>(job.frames),
                  static_cast<long long>(refused));
    Report(line);
  } else if (job.kind == "fanout") {
    const int64_t mine = LeafShare(job, index);
    WaitChecked(mine);
    std::snprintf(line, sizeof line, "frames=%lld first=%lld last=%lld bad=%lld lost=%lld",
                  static_cast<long long>(g_good.load()), static_cast<long long>(g_first.load()),
                  static_cast<long long>(g_last.load()), static_cast<long long>(g_bad.load()),
                  static_cast<long long>(g_lost.load()));
    Report(line);
  } else if (job.kind == "echo") {
    const std::vector<char> body(static_cast<size_t>(std::max(job.size, 1)), 'r');
    std::vector<double> micros;
    int failed = 0;
    // With 1000 round trips asked for, 1200 are made, and only those from index 200 on are timed.
    for (int64_t i = 0; i < kWarmUpRoundTrips + job.frames; ++i) {
      Msg_Header header = Header(self, kHubProc, kCmdEcho, job.size);
      Msg_Frame* reply = nullptr;
      const Clock::time_point sent = Clock::now();
      const bool ok = mgr->sync_send_msg(header, body.data(), 5, reply) == 0 && reply != nullptr &&
                      reply->header_.nBodyLen_ == job.size;
      // Taken before the delete, so freeing the reply is not part of the round trip.
      const double us = std::chrono::duration<double, std::micro>(Clock::now() - sent).count();
      delete reply;
      // Failures during warm-up count too, but a failed trip adds no latency sample.
      if (!ok) ++failed;
      if (i >= kWarmUpRoundTrips && ok) micros.push_back(us);
    }
    const Latency latency = Percentiles(micros);
    std::snprintf(line, sizeof line, "p50=%.1f p99=%.1f failed=%d", latency.p50, latency.p99, failed);
    Report(line);
  }
  while (!g_end.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Reached only after end: send_msg merely queues, so a sink leaf leaving right after its report
  // could take unsent frames with it.
  std::_Exit(0);
}

}  // namespace compare
