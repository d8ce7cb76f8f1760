// The whole path between two processes of this library on loopback: a
// client (this process) and a server (this program started again in server
// mode, ZT_BENCH_SERVER=port).
//
//   OneWay/<body bytes>: the client queues batches of 1000 one-way frames
//     with send_msg; a batch counts once the server's processor has taken
//     every frame of it (frames/s and MB/s of body bytes).
//   SyncRoundTrip: sync_send_msg of a 64-byte body to a server processor that
//     answers with send_ack_msg; p50 and p99 of the round trip in µs.
//
// Both run twice, with the run log's per-frame lines on and off
// (ZEPHCOM_FRAME_LOG=1 / 0, read once per process, so each setting runs in
// fresh processes). Usual Google Benchmark flags apply to both runs.
#include <benchmark/benchmark.h>

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "zeph_com_message_processor.h"
#include "zeph_com_mgr.h"
#include "zeph_com_msg.h"
#include "zeph_com_systype.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kClientProc = 400;
constexpr int kServerProc = TRAP_RECEIVER_PROC_ID;
constexpr int kReceiverId = 1;
constexpr int kCmdOneWay = 201;
constexpr int kCmdCount = 202;    // answered with the server's frame count
constexpr int kCmdRequest = 203;  // answered with the request's body
constexpr int kBatch = 1000;

// ------------------------------------------------------------- server side

std::atomic<long long> g_received(0);

class CountingProcessor : public Com_Message_Processor {
 public:
  CountingProcessor() : Com_Message_Processor(Orvo_Com_Mgr::Instance()->get_thread_mgr()) {}
  int process_message(Msg_Frame*) override {
    g_received.fetch_add(1, std::memory_order_relaxed);
    return 0;
  }
};

class AnsweringProcessor : public Com_Message_Processor {
 public:
  AnsweringProcessor() : Com_Message_Processor(Orvo_Com_Mgr::Instance()->get_thread_mgr()) {}
  int process_message(Msg_Frame* frame) override {
    Orvo_Com_Mgr* mgr = Orvo_Com_Mgr::Instance();
    if (frame->header_.nCmdCode_ == kCmdCount) {
      const long long count = g_received.load();
      mgr->send_ack_msg(frame->header_, sizeof count, &count);
    } else {
      mgr->send_ack_msg(frame->header_, frame->header_.nBodyLen_, frame->body_);
    }
    return 0;
  }
};

[[noreturn]] void run_server(int port) {
  Orvo_Com_Mgr* mgr = Orvo_Com_Mgr::Instance();
  mgr->InitEnv(kServerProc);
  auto* counting = new CountingProcessor;
  auto* answering = new AnsweringProcessor;
  counting->open(1);
  answering->open(1);
  mgr->register_msg_processor(kCmdOneWay, counting);
  mgr->register_msg_processor(kCmdCount, answering);
  mgr->register_msg_processor(kCmdRequest, answering);
  if (mgr->startServer(kReceiverId, "127.0.0.1", port) != 0) std::_Exit(3);
  // Runs until the parent kills it.
  for (;;) pause();
}

struct ServerHook {
  ServerHook() {
    const char* port = std::getenv("ZT_BENCH_SERVER");
    if (port != nullptr) run_server(std::atoi(port));
  }
} g_serverHook;

// ------------------------------------------------------------- client side

int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

std::string make_root() {
  char dir[] = "/tmp/zephcom_bench_XXXXXX";
  return ::mkdtemp(dir) != nullptr ? dir : "/tmp";
}

class Notices : public Com_Message_Processor {
 public:
  Notices() : Com_Message_Processor(Orvo_Com_Mgr::Instance()->get_thread_mgr()) {}
  int process_message(Msg_Frame* frame) override {
    connected = frame->header_.nCmdCode_ == CMD_CONN_SUCCESS;
    return 0;
  }
  std::atomic<bool> connected{false};
};

pid_t g_server = -1;
std::string g_serverRoot, g_clientRoot;

bool start_pair() {
  const int port = free_port();
  g_serverRoot = make_root();
  g_clientRoot = make_root();
  g_server = ::fork();
  if (g_server == 0) {
    ::setenv("ORVO", g_serverRoot.c_str(), 1);
    ::setenv("ZT_BENCH_SERVER", std::to_string(port).c_str(), 1);
    ::execv("/proc/self/exe", std::vector<char*>{const_cast<char*>("server"), nullptr}.data());
    ::_exit(127);
  }
  ::setenv("ORVO", g_clientRoot.c_str(), 1);
  Orvo_Com_Mgr* mgr = Orvo_Com_Mgr::Instance();
  mgr->InitEnv(kClientProc);
  auto* notices = new Notices;
  notices->open(1);
  mgr->register_msg_processor(CMD_CONN_SUCCESS, notices);
  mgr->register_msg_processor(CMD_CONN_FAIL, notices);
  if (mgr->startClient(false) != 0) return false;
  // The server listens a moment after it starts: the receiver is retried until then.
  ServerStructInfo info;
  info.lServerID = kReceiverId;
  std::snprintf(info.strServerIP, sizeof info.strServerIP, "127.0.0.1");
  info.lServerLstPort = port;
  mgr->AddNewTrapReceiver(info);
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(30);
  while (!notices->connected && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Registered on the server once a request gets an answer.
  while (Clock::now() < deadline) {
    long long probe = 0;
    Msg_Header header(0, kClientProc, kServerProc, 0, MSG_PRIORITY_NORMAL, kCmdCount,
                      MSG_TYPE_NORMAL, 0, kReceiverId, 0);
    Msg_Frame* reply = nullptr;
    if (Orvo_Com_Mgr::Instance()->sync_send_msg(header, &probe, 1, reply) == 0) {
      delete reply;
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

long long server_count() {
  Msg_Header header(0, kClientProc, kServerProc, 0, MSG_PRIORITY_NORMAL, kCmdCount,
                    MSG_TYPE_NORMAL, 0, kReceiverId, 0);
  Msg_Frame* reply = nullptr;
  long long count = -1;
  if (Orvo_Com_Mgr::Instance()->sync_send_msg(header, &count, 5, reply) == 0 && reply != nullptr &&
      reply->header_.nBodyLen_ == static_cast<int>(sizeof count))
    std::memcpy(&count, reply->body_, sizeof count);
  delete reply;
  return count;
}

void OneWay(benchmark::State& state) {
  const int size = static_cast<int>(state.range(0));
  std::vector<char> body(static_cast<size_t>(size), 'x');
  Orvo_Com_Mgr* mgr = Orvo_Com_Mgr::Instance();
  long long target = server_count();
  long long refused = 0;
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) {
      Msg_Header header(size, kClientProc, kServerProc, 0, MSG_PRIORITY_NORMAL, kCmdOneWay,
                        MSG_TYPE_NORMAL, 0, kReceiverId, 0);
      if (mgr->send_msg(header, body.data()) == 0)
        ++target;
      else
        ++refused;
    }
    while (server_count() < target) std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  state.SetBytesProcessed(state.iterations() * kBatch * static_cast<int64_t>(size));
  state.counters["refused"] = static_cast<double>(refused);
}
BENCHMARK(OneWay)->Arg(64)->Arg(1024)->Arg(65536)->UseRealTime()->Unit(benchmark::kMillisecond);

void SyncRoundTrip(benchmark::State& state) {
  char body[64];
  std::memset(body, 'r', sizeof body);
  Orvo_Com_Mgr* mgr = Orvo_Com_Mgr::Instance();
  std::vector<double> micros;
  long long failed = 0;
  for (auto _ : state) {
    Msg_Header header(sizeof body, kClientProc, kServerProc, 0, MSG_PRIORITY_NORMAL, kCmdRequest,
                      MSG_TYPE_NORMAL, 0, kReceiverId, 0);
    Msg_Frame* reply = nullptr;
    const Clock::time_point sent = Clock::now();
    const int rc = mgr->sync_send_msg(header, body, 5, reply);
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - sent).count());
    if (rc != 0) ++failed;
    delete reply;
  }
  std::sort(micros.begin(), micros.end());
  if (!micros.empty()) {
    state.counters["p50_us"] = micros[micros.size() / 2];
    state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
  }
  state.counters["failed"] = static_cast<double>(failed);
}
BENCHMARK(SyncRoundTrip)->UseRealTime()->Unit(benchmark::kMicrosecond)->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
  if (std::getenv("ZT_BENCH_CHILD") == nullptr) {
    // Run every benchmark once per frame-log setting, each in fresh processes.
    int status = 0;
    for (const char* frameLog : {"1", "0"}) {
      std::printf("=== run-log frame lines %s (ZEPHCOM_FRAME_LOG=%s) ===\n",
                  frameLog[0] == '1' ? "on" : "off", frameLog);
      std::fflush(stdout);
      const pid_t child = ::fork();
      if (child == 0) {
        ::setenv("ZT_BENCH_CHILD", "1", 1);
        ::setenv("ZEPHCOM_FRAME_LOG", frameLog, 1);
        ::execv("/proc/self/exe", argv);
        ::_exit(127);
      }
      int childStatus = 0;
      ::waitpid(child, &childStatus, 0);
      if (!WIFEXITED(childStatus) || WEXITSTATUS(childStatus) != 0) status = 1;
    }
    return status;
  }

  benchmark::Initialize(&argc, argv);
  if (!start_pair()) {
    std::fprintf(stderr, "two_process_bench: client and server did not connect\n");
    if (g_server > 0) ::kill(g_server, SIGKILL);
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  ::kill(g_server, SIGKILL);
  ::waitpid(g_server, nullptr, 0);
  std::error_code ignored;
  std::filesystem::remove_all(g_serverRoot, ignored);
  std::filesystem::remove_all(g_clientRoot, ignored);
  // The client's threads are still running: leave without static destructors.
  std::fflush(stdout);
  std::_Exit(0);
}
