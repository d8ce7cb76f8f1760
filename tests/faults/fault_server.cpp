// The server of the fault scenarios: a library server that verifies every
// streamed frame (order, checksum, gaps per sender), answers synchronous
// requests with their own body, streams frames to a client that asks for them,
// and writes its counters as one JSON line on SIGUSR1 and when it stops.
//
//   fault_server --port P [--proc-id N] [--listen IP] [--process-us U]
//
// --process-us makes the stream's processor take U microseconds a frame (a
// slow reader).
//
// ORVO must name a root directory (run log); ZEPHCOM_ALLOW_PEERS admits the
// scenario's addresses.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "fault_common.h"
#include "fault_signals.h"
#include "zeph_com_message_processor.h"
#include "zeph_com_mgr.h"
#include "zeph_com_msg.h"
#include "zeph_com_systype.h"

namespace {

// Command codes route incoming frames to four processors, whose worker threads check streams, echo
// requests, note connection changes and start a Pusher thread for a client that asks. Results
// gather in globals that are atomic or guarded by a lock, so a report can be taken while traffic
// runs. Once the exit flag is set, main joins the pushers, writes the final line, then closes the
// queues and the manager.
fault::StreamVerifier g_verifier;
std::atomic<long> g_ups{0}, g_downs{0}, g_answers{0}, g_answerFailures{0};
std::atomic<double> g_firstDown{0};  // when the first connection loss was noticed

long g_processUs = 0;  // --process-us

class StreamProcessor : public Com_Message_Processor {
 public:
  using Com_Message_Processor::Com_Message_Processor;
  int process_message(Msg_Frame* f) override {
    if (f != nullptr) g_verifier.Take(f->header_.nSendProcID_, f->body_, f->header_.nBodyLen_);
    if (g_processUs > 0) std::this_thread::sleep_for(std::chrono::microseconds(g_processUs));
    return 0;
  }
};

class EchoProcessor : public Com_Message_Processor {
 public:
  using Com_Message_Processor::Com_Message_Processor;
  int process_message(Msg_Frame* f) override {
    // An acknowledgement gets no answer, or an answer could itself draw another.
    if (f == nullptr || f->header_.nMsgType_ == MSG_TYPE_ACK) return 0;
    if (Orvo_Com_Mgr::Instance()->send_ack_msg(f->header_, f->header_.nBodyLen_, f->body_) == 0)
      ++g_answers;
    else
      ++g_answerFailures;
    return 0;
  }
};

class NoticeProcessor : public Com_Message_Processor {
 public:
  using Com_Message_Processor::Com_Message_Processor;
  int process_message(Msg_Frame* f) override {
    if (f == nullptr) return 0;
    if (f->header_.nCmdCode_ == CMD_CONN_SUCCESS) {
      ++g_ups;
      return 0;
    }
    double none = 0;
    // The exchange succeeds only while the stored time is still 0, so later losses leave the first
    // one in place.
    g_firstDown.compare_exchange_strong(none, fault::Now());
    ++g_downs;
    return 0;
  }
};

// Streams frames to one client at a rate, counting what send_msg accepted.
class Pusher {
 public:
  Pusher(int target, int rate, int size) : target_(target), rate_(rate), size_(size) {
    // A fresh run id makes the client's verifier start a new count for a later Pusher, whose
    // sequence numbers begin at 0 again.
    run_ = std::random_device{}();
    thread_ = std::thread([this] { Run(); });
  }
  // Run looks at stop_ once per frame, so the join can last a full step plus a send_msg call:
  // about a second at rate 1.
  ~Pusher() {
    stop_.store(true);
    thread_.join();
  }
  std::string Json() const {
    char text[200];
    std::snprintf(text, sizeof text,
                  "\"%d\":{\"accepted\":%ld,\"refused\":%ld,\"max_send_ms\":%.1f}", target_,
                  accepted_.load(), refused_.load(), maxSendMs_.load());
    return text;
  }

 private:
  void Run() {
    std::vector<unsigned char> body;
    // Rate 300 gives 3333 microseconds by integer division. Rate 0 gives a zero step, so
    // sleep_until returns at once and send_msg alone sets the pace.
    const auto step = std::chrono::microseconds(rate_ > 0 ? 1000000 / rate_ : 0);
    auto next = std::chrono::steady_clock::now();
    uint64_t seq = 0;
    while (!stop_.load() && ZephComIsExit() == 0) {
      fault::BuildBody(body, run_, seq, static_cast<size_t>(size_));
      Msg_Header h(static_cast<int>(body.size()), Orvo_Com_Mgr::Instance()->get_local_proc_id(),
                   target_, 0, MSG_PRIORITY_NORMAL, fault::CODE_STREAM, MSG_TYPE_NORMAL, 0, 1, 0);
      const double t0 = fault::Now();
      const int rc = Orvo_Com_Mgr::Instance()->send_msg(h, body.data());
      const double ms = (fault::Now() - t0) * 1000;
      if (ms > maxSendMs_.load()) maxSendMs_.store(ms);
      if (rc == 0) {
        ++accepted_;
        // A refused frame keeps its number for the next try, so a gap seen by the client means an
        // accepted frame was lost.
        ++seq;
      } else {
        ++refused_;
      }
      // The schedule advances from its own last time, not from now: at rate 100, a send that
      // blocks for 50 ms is followed by about five frames without a pause.
      next += step;
      std::this_thread::sleep_until(next);
    }
  }
  int target_, rate_, size_;
  uint64_t run_;
  std::atomic<bool> stop_{false};
  std::atomic<long> accepted_{0}, refused_{0};
  std::atomic<double> maxSendMs_{0};
  std::thread thread_;
};

std::mutex g_pushLock;
std::map<int, std::unique_ptr<Pusher>> g_pushers;  // by client process id

class PushProcessor : public Com_Message_Processor {
 public:
  using Com_Message_Processor::Com_Message_Processor;
  int process_message(Msg_Frame* f) override {
    if (f == nullptr) return 0;
    // The copy supplies the terminating zero that sscanf needs. "100 32" gives rate 100 and size
    // 32, "100" keeps size 64, and an empty text yields EOF, so no stream starts.
    std::string text(f->body_, f->body_ + f->header_.nBodyLen_);
    int rate = 0, size = 64;
    if (std::sscanf(text.c_str(), "%d %d", &rate, &size) < 1 || size < 0 || size > (1 << 24)) return 0;
    std::lock_guard<std::mutex> hold(g_pushLock);
    std::unique_ptr<Pusher>& slot = g_pushers[f->header_.nSendProcID_];
    // An existing Pusher stays as it is, so a repeated request from the same client changes
    // neither rate nor size.
    if (!slot) slot = std::make_unique<Pusher>(f->header_.nSendProcID_, rate, size);
    return 0;
  }
};

void Report(bool final) {
  std::list<ConnIDQueueSate> states;
  Orvo_Com_Mgr::Instance()->get_conn_queue_state(states);
  std::string pushes;
  {
    std::lock_guard<std::mutex> hold(g_pushLock);
    for (const auto& [pid, p] : g_pushers) pushes += (pushes.empty() ? "" : ",") + p->Json();
  }
  char head[256];
  std::snprintf(head, sizeof head,
                "\"final\":%s,\"conns\":%zu,\"ups\":%ld,\"downs\":%ld,\"answers\":%ld,"
                "\"answer_failures\":%ld,\"t_first_down\":%.6f,",
                final ? "true" : "false", states.size(), g_ups.load(), g_downs.load(),
                g_answers.load(), g_answerFailures.load(), g_firstDown.load());
  fault::Report("server", std::string(head) + g_verifier.Json() + ",\"pushes\":{" + pushes + "}");
}

int Usage() {
  std::fprintf(stderr, "usage: fault_server --port P [--proc-id N] [--listen IP] [--process-us U]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  int port = 0, procId = TRAP_RECEIVER_PROC_ID;
  std::string listen = "127.0.0.1";  // every IPv4 address, by the library's rule
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (i + 1 >= argc) return Usage();
    if (a == "--port") port = std::atoi(argv[++i]);
    else if (a == "--proc-id") procId = std::atoi(argv[++i]);
    else if (a == "--listen") listen = argv[++i];
    else if (a == "--process-us") g_processUs = std::atol(argv[++i]);
    else return Usage();
  }
  if (port <= 0 || port > 65535) return Usage();

  fault::Signals signals;
  signals.Block();
  Orvo_Com_Mgr* mgr = Orvo_Com_Mgr::Instance();
  mgr->InitEnv(procId);
  StreamProcessor stream(mgr->get_thread_mgr());
  EchoProcessor echo(mgr->get_thread_mgr());
  NoticeProcessor notices(mgr->get_thread_mgr());
  PushProcessor push(mgr->get_thread_mgr());
  stream.open(1);  // one worker: frames are verified in arrival order
  echo.open(2);
  notices.open(1);
  push.open(1);
  mgr->register_msg_processor(fault::CODE_STREAM, &stream);
  mgr->register_msg_processor(fault::CODE_ECHO, &echo);
  mgr->register_msg_processor(fault::CODE_PUSH, &push);
  mgr->register_msg_processor(CMD_CONN_SUCCESS, &notices);
  mgr->register_msg_processor(CMD_CONN_FAIL, &notices);
  signals.Start([] { Report(false); }, [] {
    std::lock_guard<std::mutex> hold(g_pushLock);
    g_pushers.clear();
  });

  if (mgr->startServer(1, listen, port) != 0) {
    std::fprintf(stderr, "fault_server: the server did not start on port %d\n", port);
    signals.Join();
    return 1;
  }
  fault::WarmUpLogs("fault_server");
  std::printf("{\"role\":\"server\",\"ready\":true,\"t\":%.6f}\n", fault::Now());
  std::fflush(stdout);
  while (ZephComIsExit() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));

  {
    std::lock_guard<std::mutex> hold(g_pushLock);
    g_pushers.clear();
  }
  Report(true);
  for (Com_Message_Processor* p :
       std::initializer_list<Com_Message_Processor*>{&stream, &echo, &notices, &push})
    p->msg_queue()->deactivate();
  mgr->close();
  signals.Join();
  return 0;
}
