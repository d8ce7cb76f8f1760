// The client of the fault scenarios: a library client with one trap
// receiver that streams numbered, checksummed frames (counting what send_msg
// accepted), or sends synchronous requests and checks every answer against
// its request, or stays idle; it can ask the server to stream to it and
// verifies what arrives. One JSON line on SIGUSR1 and when it stops; SIGUSR2
// stops the sending and keeps the connection. Round trips and the longest
// call are reported for the time since the previous report.
//
//   fault_client --proc-id N --to ID=IP:PORT [--mode idle|stream|sync]
//                [--rate R] [--size B] [--timeout S] [--pull R [--pull-size B]]
//
// ORVO must name a root directory (run log).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "fault_common.h"
#include "fault_signals.h"
#include "zeph_com_connector_svc_handler.h"
#include "zeph_com_message_processor.h"
#include "zeph_com_mgr.h"
#include "zeph_com_msg.h"
#include "zeph_com_status.h"
#include "zeph_com_systype.h"

namespace {

struct Args {
  int procId = 0;
  int toId = 1;
  std::string toIp;
  int toPort = 0;
  std::string mode = "idle";
  int rate = 100;     // frames or requests per second; 0: as fast as send_msg takes them
  int size = 100;     // payload bytes of a streamed frame
  int timeout = 2;    // sync_send_msg time-out, s
  int pull = 0;       // frames per second the server is asked to stream here
  int pullSize = 64;  // their payload bytes
};

fault::StreamVerifier g_pushed;  // frames the server streamed to this client
std::atomic<long> g_accepted{0};    // frames send_msg accepted
std::atomic<long> g_acceptedAtUp{0};  // ... when the last connection came up
std::atomic<bool> g_pause{false};   // asked to stop sending (SIGUSR2)
std::atomic<bool> g_paused{false};  // the sender has stopped: the counts are final
std::atomic<long> g_unackedLost{0};  // bytes the kernel held unacknowledged at the losses

// The connection's counters, as get_status copies them: the frames dropped
// (every cause) and the bytes the kernel held unacknowledged at the last loss.
void ConnCounters(long& drops, long& unacked) {
  ZephComStatus status;
  Orvo_Com_Mgr::Instance()->get_status(status);
  drops = 0;
  unacked = 0;
  for (const ZephComConnStatus& c : status.connections) {
    drops += static_cast<long>(c.drop_queue_full + c.drop_deadline + c.drop_write_failed +
                               c.drop_conn_lost);
    if (c.unacked_at_loss > 0) unacked += static_cast<long>(c.unacked_at_loss);
  }
}
const uint64_t g_run = std::random_device{}() | (static_cast<uint64_t>(std::random_device{}()) << 32);

// Connection notices, with the times of the first and last of each kind.
class NoticeProcessor : public Com_Message_Processor {
 public:
  using Com_Message_Processor::Com_Message_Processor;
  int process_message(Msg_Frame* f) override {
    if (f == nullptr) return 0;
    std::lock_guard<std::mutex> hold(lock_);
    const double now = fault::Now();
    if (f->header_.nCmdCode_ == CMD_CONN_SUCCESS) {
      g_acceptedAtUp.store(g_accepted.load());
      if (ups_++ == 0) firstUp_ = now;
      lastUp_ = now;
      up_ = true;
    } else {
      if (up_) {
        // What TCP never delivered of this connection (noted before the notice).
        long drops = 0, unacked = 0;
        ConnCounters(drops, unacked);
        g_unackedLost += unacked;
        ++losses_;
      }
      ++downs_;
      if (up_ && firstDown_ == 0) firstDown_ = now;
      lastDown_ = now;
      up_ = false;
    }
    return 0;
  }
  bool up() {
    std::lock_guard<std::mutex> hold(lock_);
    return up_;
  }
  std::string Json() {
    std::lock_guard<std::mutex> hold(lock_);
    char text[300];
    std::snprintf(text, sizeof text,
                  "\"up\":%s,\"ups\":%ld,\"downs\":%ld,\"losses\":%ld,\"t_first_up\":%.6f,\"t_last_up\":%.6f,"
                  "\"t_first_down\":%.6f,\"t_last_down\":%.6f",
                  up_ ? "true" : "false", ups_, downs_, losses_, firstUp_, lastUp_, firstDown_, lastDown_);
    return text;
  }

 private:
  std::mutex lock_;
  bool up_ = false;
  long ups_ = 0, downs_ = 0, losses_ = 0;  // downs: every fail notice; losses: of a connection that was up
  double firstUp_ = 0, lastUp_ = 0, firstDown_ = 0, lastDown_ = 0;
};

class StreamProcessor : public Com_Message_Processor {
 public:
  using Com_Message_Processor::Com_Message_Processor;
  int process_message(Msg_Frame* f) override {
    if (f != nullptr) g_pushed.Take(f->header_.nSendProcID_, f->body_, f->header_.nBodyLen_);
    return 0;
  }
};

// What the sending thread did.
struct Counters {
  std::mutex lock;
  long accepted = 0, refused = 0;      // send_msg results (stream)
  long ok = 0, wrong = 0, timeouts = 0, unsent = 0, late = 0;  // sync_send_msg results
  double maxCallMs = 0;                // since the last report
  std::vector<double> rttMs;           // answered requests since the last report
};
Counters g_counts;

double Percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(q * (v.size() - 1) + 0.5))];
}

void Report(const Args& a, NoticeProcessor& notices, bool final) {
  long drops = 0, unacked = 0;
  ConnCounters(drops, unacked);
  char text[900];
  {
    std::lock_guard<std::mutex> hold(g_counts.lock);
    std::snprintf(text, sizeof text,
                  "\"final\":%s,\"paused\":%s,\"proc\":%d,\"mode\":\"%s\",\"run\":%llu,\"accepted\":%ld,"
                  "\"refused\":%ld,\"accepted_at_up\":%ld,\"last_seq\":%ld,\"ok\":%ld,\"wrong\":%ld,\"timeouts\":%ld,"
                  "\"unsent\":%ld,\"late\":%ld,\"max_call_ms\":%.1f,\"rtt_p50_ms\":%.2f,"
                  "\"rtt_p99_ms\":%.2f,\"rtt_max_ms\":%.2f,\"handlers\":%ld,\"drops\":%ld,"
                  "\"unacked_lost_bytes\":%ld,\"frame_bytes\":%d,",
                  final ? "true" : "false", g_paused.load() ? "true" : "false", a.procId,
                  a.mode.c_str(),
                  static_cast<unsigned long long>(g_run), g_counts.accepted, g_counts.refused,
                  g_acceptedAtUp.load(), g_counts.accepted - 1, g_counts.ok, g_counts.wrong, g_counts.timeouts,
                  g_counts.unsent, g_counts.late, g_counts.maxCallMs,
                  Percentile(g_counts.rttMs, 0.5), Percentile(g_counts.rttMs, 0.99),
                  Percentile(g_counts.rttMs, 1.0), Orvo_Connector_Svc_Handler::LiveCount(), drops,
                  g_unackedLost.load(), MSG_HEADER_LENGTH + static_cast<int>(fault::kFixedBytes) + a.size);
    g_counts.rttMs.clear();
    g_counts.maxCallMs = 0;
  }
  fault::Report("client", std::string(text) + notices.Json() + ",\"pushed\":{" + g_pushed.Json() + "}");
}

Msg_Header Header(const Args& a, int code, size_t length) {
  return Msg_Header(static_cast<int>(length), a.procId, TRAP_RECEIVER_PROC_ID, 0,
                    MSG_PRIORITY_NORMAL, code, MSG_TYPE_NORMAL, 0, a.toId, 0);
}

void Send(const Args& a, NoticeProcessor& notices) {
  Orvo_Com_Mgr* mgr = Orvo_Com_Mgr::Instance();
  std::vector<unsigned char> body;
  const auto step = std::chrono::microseconds(a.rate > 0 ? 1000000 / a.rate : 0);
  auto next = std::chrono::steady_clock::now();
  uint64_t seq = 0, request = 0;
  bool pulled = a.pull == 0;
  while (ZephComIsExit() == 0) {
    next += step;
    if (!pulled && notices.up()) {
      const std::string rate = std::to_string(a.pull) + " " + std::to_string(a.pullSize);
      Msg_Header h = Header(a, fault::CODE_PUSH, rate.size());
      pulled = mgr->send_msg(h, rate.data()) == 0;
    }
    if (g_pause.load() || a.mode == "idle") {
      g_paused.store(g_pause.load());
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      next = std::chrono::steady_clock::now();
      continue;
    }
    const double t0 = fault::Now();
    bool failed = false;
    if (a.mode == "stream") {
      fault::BuildBody(body, g_run, seq, a.size);
      Msg_Header h = Header(a, fault::CODE_STREAM, body.size());
      const int rc = mgr->send_msg(h, body.data());
      std::lock_guard<std::mutex> hold(g_counts.lock);
      g_counts.maxCallMs = std::max(g_counts.maxCallMs, (fault::Now() - t0) * 1000);
      if (rc == 0) {
        ++g_counts.accepted;
        g_accepted.store(g_counts.accepted);
        ++seq;
      } else {
        ++g_counts.refused;
        failed = true;
      }
    } else {
      fault::BuildBody(body, g_run, request++, a.size);
      Msg_Header h = Header(a, fault::CODE_ECHO, body.size());
      Msg_Frame* reply = nullptr;
      const int rc = mgr->sync_send_msg(h, body.data(), a.timeout, reply);
      const double ms = (fault::Now() - t0) * 1000;
      std::lock_guard<std::mutex> hold(g_counts.lock);
      g_counts.maxCallMs = std::max(g_counts.maxCallMs, ms);
      if (ms > a.timeout * 1000.0 + 1000) ++g_counts.late;
      if (rc == 0 && reply != nullptr) {
        const bool same = reply->header_.nBodyLen_ == static_cast<int>(body.size()) &&
                          std::memcmp(reply->body_, body.data(), body.size()) == 0;
        if (same) {
          ++g_counts.ok;
          g_counts.rttMs.push_back(ms);
        } else {
          ++g_counts.wrong;
        }
      } else if (rc == -2) {
        ++g_counts.timeouts;
      } else if (rc == 0) {
        ++g_counts.wrong;  // success without an answer
      } else {
        ++g_counts.unsent;
        failed = true;
      }
      delete reply;
    }
    if (step.count() > 0)
      std::this_thread::sleep_until(next);
    else if (failed)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));  // no connection: no spinning
  }
}

int Usage() {
  std::fprintf(stderr,
               "usage: fault_client --proc-id N --to ID=IP:PORT [--mode idle|stream|sync] "
               "[--rate R] [--size B] [--timeout S] [--pull R [--pull-size B]]\n");
  return 2;
}

bool ParseTo(const std::string& text, Args& a) {
  const size_t eq = text.find('='), colon = text.rfind(':');
  if (eq == std::string::npos || colon == std::string::npos || colon < eq) return false;
  a.toId = std::atoi(text.substr(0, eq).c_str());
  a.toIp = text.substr(eq + 1, colon - eq - 1);
  a.toPort = std::atoi(text.substr(colon + 1).c_str());
  return a.toId > 0 && !a.toIp.empty() && a.toPort > 0 && a.toPort < 65536;
}

}  // namespace

int main(int argc, char** argv) {
  Args a;
  for (int i = 1; i < argc; ++i) {
    const std::string o = argv[i];
    if (i + 1 >= argc) return Usage();
    const std::string v = argv[++i];
    if (o == "--proc-id") a.procId = std::atoi(v.c_str());
    else if (o == "--to") { if (!ParseTo(v, a)) return Usage(); }
    else if (o == "--mode") a.mode = v;
    else if (o == "--rate") a.rate = std::atoi(v.c_str());
    else if (o == "--size") a.size = std::atoi(v.c_str());
    else if (o == "--timeout") a.timeout = std::atoi(v.c_str());
    else if (o == "--pull") a.pull = std::atoi(v.c_str());
    else if (o == "--pull-size") a.pullSize = std::atoi(v.c_str());
    else return Usage();
  }
  if (a.procId <= 0 || a.toPort == 0 || (a.mode != "idle" && a.mode != "stream" && a.mode != "sync"))
    return Usage();

  fault::Signals signals;
  signals.Block();
  Orvo_Com_Mgr* mgr = Orvo_Com_Mgr::Instance();
  mgr->InitEnv(a.procId);
  NoticeProcessor notices(mgr->get_thread_mgr());
  StreamProcessor stream(mgr->get_thread_mgr());
  notices.open(1);
  stream.open(1);
  mgr->register_msg_processor(CMD_CONN_SUCCESS, &notices);
  mgr->register_msg_processor(CMD_CONN_FAIL, &notices);
  mgr->register_msg_processor(fault::CODE_STREAM, &stream);
  signals.Start([&] { Report(a, notices, false); }, [] { g_pause.store(true); });

  int rc = 0;
  if (mgr->startClient(false) != 0) {
    std::fprintf(stderr, "fault_client: the client did not start\n");
    rc = 1;
  } else {
    ServerStructInfo info;
    info.lServerID = a.toId;
    std::snprintf(info.strServerName, sizeof info.strServerName, "receiver-%d", a.toId);
    std::snprintf(info.strServerIP, sizeof info.strServerIP, "%s", a.toIp.c_str());
    info.lServerLstPort = a.toPort;
    if (mgr->AddNewTrapReceiver(info) != 0) {
      std::fprintf(stderr, "fault_client: the receiver could not be added\n");
      rc = 1;
    } else {
      fault::WarmUpLogs("fault_client");
      std::printf("{\"role\":\"client\",\"ready\":true,\"proc\":%d,\"t\":%.6f}\n", a.procId,
                  fault::Now());
      std::fflush(stdout);
      Send(a, notices);
    }
  }
  if (rc != 0) ZephComSetExitFlag();
  Report(a, notices, true);
  notices.msg_queue()->deactivate();
  stream.msg_queue()->deactivate();
  mgr->close();
  signals.Join();
  return rc;
}
