// zephcom bench: starts a server and K clients of this library on loopback,
// each in a process of its own (the manager is one per process), runs the
// load and prints frames/s, MB/s and round-trip percentiles.
//
// The parent re-runs this program as the hidden subcommands bench-server and
// bench-client; a child talks to the parent through its standard output, one
// line per event: "ready", "progress N", "done SENT RECEIVED SECONDS CUT", and
// for each round trip a line "rtt MICROSECONDS". RECEIVED is what the server's
// processor took (one-way) or the answers that came back (requests); CUT is 1
// when --timeout ended the load before every frame was sent and taken.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "frame_printer.h"
#include "host.h"
#include "latency.h"
#include "subcommand.h"

namespace {

const int kOneWayCode = 100;  // counted by the server
// Answered with "RECEIVED DROPPED QUEUED": the one-way frames of the sender's
// process that the server's processor took, the frames the server dropped in
// all (its processors' full queues, frames without a processor) and the frames
// still waiting in the counting processor's queue.
const int kCountCode = 101;
const int kEchoCode = 102;    // answered with the body

struct BenchArgs {
  int size = 64;
  long count = 100000;
  int connections = 1;
  std::string mode = "oneway";
  bool json = false;
  int timeout = 120;
  int stallMs = 0;  // the server's processor waits this long at its first one-way frame
};

// ---- the server child ----

// The one-way frames the server's processor took, per sending process.
struct Counts {
  std::mutex lock;
  std::map<int, long> by_sender;
};

// Counts the one-way frames; a second instance, on a processor of its own so
// that a full or stalled counting queue does not hold it up, answers the count.
class CountingProcessor : public Com_Message_Processor {
 public:
  CountingProcessor(ACE_Thread_Manager* threads, Counts& counts, int stallMs)
      : Com_Message_Processor(threads), counts_(counts), stall_ms_(stallMs) {}
  int process_message(Msg_Frame* frame) override {
    const Msg_Header& h = frame->header_;
    if (h.nCmdCode_ == kOneWayCode) {
      // A slow host, once: the frames behind wait in the queue, or are dropped.
      if (stall_ms_ > 0 && !stalled_.exchange(true))
        std::this_thread::sleep_for(std::chrono::milliseconds(stall_ms_));
      std::lock_guard<std::mutex> hold(counts_.lock);
      ++counts_.by_sender[h.nSendProcID_];
      return 0;
    }
    long n;
    {
      std::lock_guard<std::mutex> hold(counts_.lock);
      n = counts_.by_sender[h.nSendProcID_];
    }
    ZephComStatus status;
    Orvo_Com_Mgr::Instance()->get_status(status);
    uint64_t dropped = status.process.no_processor;
    size_t queued = 0;
    for (const ZephComProcessorStatus& p : status.processors) {
      dropped += p.dropped_full;
      if (p.cmd_code == kOneWayCode) queued = p.queue_frames;
    }
    std::string text =
        std::to_string(n) + " " + std::to_string(dropped) + " " + std::to_string(queued);
    return Orvo_Com_Mgr::Instance()->send_ack_msg(h, static_cast<int>(text.size()), text.data());
  }

 private:
  Counts& counts_;
  const int stall_ms_;
  std::atomic<bool> stalled_{false};
};

int RunBenchServer(int port, int stallMs) {
  zephcom::BlockStopSignals();
  // A frame the counting processor dropped (its queue full) would never be
  // counted, and the client would wait for it until its time-out: the bench's
  // server stops reading instead, unless the caller's environment says otherwise.
  ::setenv("ZEPHCOM_RECEIVE_BACKPRESSURE", "1", 0);
  Orvo_Com_Mgr* mgr = Orvo_Com_Mgr::Instance();
  mgr->InitEnv(TRAP_RECEIVER_PROC_ID);
  Counts counts;
  CountingProcessor counter(mgr->get_thread_mgr(), counts, stallMs);
  CountingProcessor asker(mgr->get_thread_mgr(), counts, 0);
  zephcom::AnsweringProcessor echo(mgr->get_thread_mgr(), false);
  counter.open(1);
  asker.open(1);
  echo.open(2);
  mgr->register_msg_processor(kOneWayCode, &counter);
  mgr->register_msg_processor(kCountCode, &asker);
  mgr->register_msg_processor(kEchoCode, &echo);
  if (mgr->startServer(1, "127.0.0.1", port) != 0) return zephcom::kExitFailure;
  zephcom::NoteStatusSocket();
  // The clients start once it says ready: by then it listens.
  if (!zephcom::WaitListening("127.0.0.1", port)) zephcom::EndWithoutClose(zephcom::kExitFailure);
  std::printf("ready\n");
  std::fflush(stdout);
  zephcom::WaitForStop();
  // Every answer is out and the parent has its results: no close wait.
  zephcom::EndWithoutClose(zephcom::kExitOk);
}

// ---- a client child ----

int RunBenchClient(int procId, int port, const BenchArgs& args) {
  zephcom::BlockStopSignals();
  zephcom::WatchStopSignals(false);  // the parent speaks for its children
  zephcom::ClientSession session(false, false);
  Orvo_Com_Mgr* mgr = session.mgr;
  zephcom::Endpoint server{1, "127.0.0.1", port};
  std::string error = session.Start(procId, {server}, false);
  if (error.empty() && mgr->wait_connected(TRAP_RECEIVER_PROC_ID, 1, 10000) != 0)
    error = std::string("no usable connection within 10 s: ") + std::strerror(errno);
  if (!error.empty()) {
    std::fprintf(stderr, "zephcom bench: client %d could not connect: %s\n", procId, error.c_str());
    zephcom::EndWithoutClose(zephcom::kExitFailure);
  }
  const std::string body(static_cast<size_t>(args.size), 'x');
  const bool request = args.mode == "request";
  auto header = [&](int code, int length) {
    return Msg_Header(length, procId, TRAP_RECEIVER_PROC_ID, 0, MSG_PRIORITY_NORMAL, code,
                      MSG_TYPE_NORMAL, 0, 1, 0);
  };
  // Asks the server how many one-way frames of this process its processor
  // took and how many frames it dropped in all; false when it could not be asked.
  auto delivered = [&](long& received, long& dropped, long& queued) {
    Msg_Header h = header(kCountCode, 0);
    Msg_Frame* reply = nullptr;
    if (mgr->sync_send_msg(h, "", 5, reply) != 0 || reply == nullptr) return false;
    const std::string text(reply->body_, reply->header_.nBodyLen_);
    delete reply;
    return std::sscanf(text.c_str(), "%ld %ld %ld", &received, &dropped, &queued) == 3;
  };

  const long step = std::max(1L, args.count / 100);
  long sent = 0;
  long unanswered = 0;  // requests without an answer
  const auto start = std::chrono::steady_clock::now();
  const auto deadline = start + std::chrono::seconds(args.timeout);
  std::string rtts;
  while (sent < args.count && std::chrono::steady_clock::now() < deadline && !ZephComIsExit()) {
    if (request) {
      Msg_Header h = header(kEchoCode, args.size);
      Msg_Frame* reply = nullptr;
      auto t0 = std::chrono::steady_clock::now();
      int rc = mgr->sync_send_msg(h, body.data(), 10, reply);
      double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
      if (rc == -1 && reply == nullptr) {
        // Not sent (a full queue refuses it): back off briefly and send it again.
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        continue;
      }
      if (rc != 0) {
        ++unanswered;
      } else {
        delete reply;
        rtts += "rtt " + std::to_string(us) + "\n";
      }
    } else {
      Msg_Header h = header(kOneWayCode, args.size);
      // A full queue refuses the frame: back off briefly and send it again.
      if (mgr->send_msg(h, body.data()) != 0) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        continue;
      }
    }
    ++sent;
    if (sent % step == 0) {
      std::printf("progress %ld\n", sent);
      std::fflush(stdout);
    }
  }
  long received = sent - unanswered;
  if (!request) {
    // One-way frames count once the server's processor has them. A frame the
    // server dropped never arrives: once it reports drops, or the time is up,
    // and nothing more arrives for a second with its queue empty, the rest is lost.
    received = 0;
    long dropped = 0, queued = 0;
    long last = -1;
    auto still = std::chrono::steady_clock::now();
    const auto giveUp = std::max(deadline, std::chrono::steady_clock::now()) + std::chrono::seconds(10);
    while (!ZephComIsExit()) {
      long now = 0;
      if (delivered(now, dropped, queued)) received = now;
      if (received >= sent) break;
      const auto at = std::chrono::steady_clock::now();
      if (received != last || queued > 0) {
        last = received;
        still = at;
      } else if ((dropped > 0 || at >= deadline) && at - still > std::chrono::seconds(1)) {
        break;
      }
      if (at >= giveUp) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  const bool cut = sent < args.count || std::chrono::steady_clock::now() >= deadline;
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::fputs(rtts.c_str(), stdout);
  std::printf("done %ld %ld %.6f %d\n", sent, received, seconds, cut ? 1 : 0);
  // Every frame was taken by the server's processor or answered.
  zephcom::EndWithoutClose(sent == args.count && received == sent ? zephcom::kExitOk
                                                                   : zephcom::kExitFailure);
}

// ---- the parent ----

struct Child {
  pid_t pid = -1;
  int out = -1;       // its standard output
  std::string buffer; // bytes not yet ending a line
  long progress = 0;
  long sent = 0;
  long received = 0;
  double seconds = 0;
  bool cut = false;   // --timeout ended its load
  bool done = false;
  bool ready = false;
};

bool Spawn(Child& child, const std::vector<std::string>& args) {
  int fds[2];
  if (pipe(fds) != 0) return false;
  const pid_t parent = getpid();
  pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    // A child stops (SIGTERM) when the parent dies, however it dies.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent) _exit(1);
    dup2(fds[1], STDOUT_FILENO);
    close(fds[0]);
    close(fds[1]);
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv("/proc/self/exe", argv.data());
    _exit(127);
  }
  close(fds[1]);
  child.pid = pid;
  child.out = fds[0];
  return true;
}

// Reads what the children wrote; false when the time ran out.
bool Pump(std::vector<Child*>& children, std::vector<double>& rtts, const std::function<bool()>& until,
          std::chrono::steady_clock::time_point deadline, const std::function<void()>& tick) {
  while (!until()) {
    if (std::chrono::steady_clock::now() >= deadline || zephcom::StopRequested()) return false;
    std::vector<pollfd> fds;
    for (Child* c : children) fds.push_back(pollfd{c->out, POLLIN, 0});
    if (poll(fds.data(), fds.size(), 100) < 0 && errno != EINTR) return false;
    for (size_t i = 0; i < fds.size(); ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
      char buf[65536];
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      Child& c = *children[i];
      if (n <= 0) {
        c.done = true;  // gone: counted as finished with what it reported
        continue;
      }
      c.buffer.append(buf, static_cast<size_t>(n));
      size_t at;
      while ((at = c.buffer.find('\n')) != std::string::npos) {
        std::string line = c.buffer.substr(0, at);
        c.buffer.erase(0, at + 1);
        if (line == "ready") c.ready = true;
        else if (line.compare(0, 9, "progress ") == 0) c.progress = std::atol(line.c_str() + 9);
        else if (line.compare(0, 4, "rtt ") == 0) rtts.push_back(std::atof(line.c_str() + 4));
        else {
          int cut = 0;
          if (std::sscanf(line.c_str(), "done %ld %ld %lf %d", &c.sent, &c.received, &c.seconds,
                          &cut) == 4) {
            c.cut = cut != 0;
            c.done = true;
          }
        }
      }
    }
    tick();
  }
  return true;
}

void Stop(Child& c, int sig) {
  if (c.pid > 0) kill(c.pid, sig);
}

int Reap(Child& c) {
  if (c.pid <= 0) return -1;
  int status = 0;
  waitpid(c.pid, &status, 0);
  if (c.out >= 0) close(c.out);
  c.pid = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = -1;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  close(fd);
  return port;
}

int RunBench(const BenchArgs& args) {
  if (args.mode != "oneway" && args.mode != "request") {
    return zephcom::Complain(zephcom::kExitUsage, "--mode is oneway or request");
  }
  if (args.count < args.connections) {
    return zephcom::Complain(zephcom::kExitUsage, "--count must be at least --connections");
  }
  signal(SIGPIPE, SIG_IGN);
  // SIGINT/SIGTERM end the run: the children are stopped and reaped first.
  zephcom::BlockStopSignals();
  zephcom::WatchStopSignals();
  // The bench processes get a root of their own below the user's, so that
  // their run logs neither share a file with a running "zephcom serve"
  // (the same process id 10000 and trap id 1) nor flood its directory.
  const std::string benchRoot = std::string(std::getenv("ORVO")) + "/bench";
  ::mkdir(benchRoot.c_str(), 0755);
  ::setenv("ORVO", benchRoot.c_str(), 1);
  const int port = FreePort();
  if (port <= 0) return zephcom::Complain(zephcom::kExitFailure, "no free port on 127.0.0.1");
  const bool terminal = isatty(STDOUT_FILENO) && !args.json;

  Child server;
  if (!Spawn(server, {"zephcom", "bench-server", "--port", std::to_string(port), "--stall-ms",
                      std::to_string(args.stallMs)})) {
    return zephcom::Complain(zephcom::kExitFailure, "cannot start the server process");
  }
  std::vector<double> rtts;
  std::vector<Child*> watch{&server};
  auto noTick = [] {};
  if (!Pump(watch, rtts, [&] { return server.ready || server.done; },
            std::chrono::steady_clock::now() + std::chrono::seconds(20), noTick) ||
      !server.ready) {
    Stop(server, SIGKILL);
    Reap(server);
    return zephcom::Complain(zephcom::kExitFailure, "the server process did not start (see its run log)");
  }

  std::vector<Child> clients(static_cast<size_t>(args.connections));
  std::vector<Child*> running;
  const long per = args.count / args.connections;
  for (int k = 0; k < args.connections; ++k) {
    long share = per + (k < args.count % args.connections ? 1 : 0);
    Spawn(clients[k], {"zephcom", "bench-client", "--port", std::to_string(port), "--proc-id",
                       std::to_string(20000 + k), "--size", std::to_string(args.size), "--count",
                       std::to_string(share), "--mode", args.mode, "--timeout",
                       std::to_string(args.timeout)});
    running.push_back(&clients[k]);
  }
  auto allDone = [&] {
    for (Child* c : running) if (!c->done) return false;
    return true;
  };
  auto tick = [&] {
    if (!terminal) return;
    long done = 0;
    for (Child* c : running) done += c->done ? c->sent : c->progress;
    int width = 40;
    int filled = static_cast<int>(width * done / std::max(1L, args.count));
    std::printf("\r[%s%s] %ld/%ld", std::string(filled, '#').c_str(),
                std::string(width - filled, ' ').c_str(), done, args.count);
    std::fflush(stdout);
  };
  bool inTime = Pump(running, rtts, allDone,
                     std::chrono::steady_clock::now() + std::chrono::seconds(args.timeout + 30), tick);
  if (terminal) std::printf("\n");

  long sent = 0, received = 0;
  double seconds = 0;
  int failures = 0;
  bool cut = !inTime;
  for (Child& c : clients) {
    if (!inTime) Stop(c, SIGKILL);
    // A client that never reported counts what it had sent by its last progress line.
    sent += c.done ? c.sent : c.progress;
    received += c.received;
    cut = cut || c.cut;
    seconds = std::max(seconds, c.seconds);
    if (Reap(c) != 0) ++failures;
  }
  Stop(server, SIGTERM);
  Reap(server);
  if (zephcom::StopRequested()) return zephcom::Complain(zephcom::kExitFailure, "interrupted by a signal");

  const long lost = std::max(0L, sent - received);
  const double rate = seconds > 0 ? static_cast<double>(received) / seconds : 0;
  const double mbps = rate * (args.size + MSG_HEADER_LENGTH) / 1e6;
  zephcom::LatencySummary lat = zephcom::Summarise(rtts);
  if (args.json) {
    std::printf("{\"schema\":1,\"mode\":\"%s\",\"size\":%d,\"connections\":%d,\"frames\":%ld,"
                "\"frames_sent\":%ld,\"frames_lost\":%ld,\"timed_out\":%s,\"seconds\":%.6f,"
                "\"frames_per_s\":%.1f,\"mb_per_s\":%.3f",
                args.mode.c_str(), args.size, args.connections, received, sent, lost,
                cut ? "true" : "false", seconds, rate, mbps);
    if (lat.count) {
      std::printf(",\"rtt_us\":{\"min\":%.1f,\"p50\":%.1f,\"p99\":%.1f,\"max\":%.1f,\"mean\":%.1f}",
                  lat.min, lat.p50, lat.p99, lat.max, lat.mean);
    }
    std::printf(",\"failures\":%d}\n", failures);
  } else {
    std::printf("%-12s %s\n", "mode", args.mode.c_str());
    std::printf("%-12s %d bytes (+%d header)\n", "body", args.size, MSG_HEADER_LENGTH);
    std::printf("%-12s %d\n", "connections", args.connections);
    std::printf("%-12s %ld received of %ld sent in %.3f s\n", "frames", received, sent, seconds);
    std::printf("%-12s %.0f\n", "frames/s", rate);
    std::printf("%-12s %.2f\n", "MB/s", mbps);
    if (lat.count) {
      std::printf("%-12s p50 %.0f  p99 %.0f  min %.0f  max %.0f\n", "rtt us", lat.p50, lat.p99,
                  lat.min, lat.max);
    }
    std::printf("%-12s %ld\n", "lost", lost);
    if (cut) std::printf("%-12s yes: --timeout %d s ended the load\n", "timed out", args.timeout);
    if (failures) std::printf("%-12s %d client(s) did not finish\n", "failures", failures);
  }
  std::fflush(stdout);
  if (lost > 0)
    zephcom::Complain(zephcom::kExitFailure,
                      std::to_string(lost) + " frame(s) sent and never received (the server's run "
                      "log under <root>/bench/var/logs/runlog/ names the drops)");
  if (cut)
    zephcom::Complain(zephcom::kExitFailure, "the load did not finish within --timeout " +
                                                 std::to_string(args.timeout) + " s");
  return (failures || lost > 0 || cut || sent != args.count) ? zephcom::kExitFailure
                                                              : zephcom::kExitOk;
}

void AddLoadOptions(CLI::App& cmd, BenchArgs& args) {
  cmd.add_option("--size", args.size, "body bytes per frame (default 64)")
      ->check(CLI::Range(0, 52428800));
  cmd.add_option("--count", args.count, "frames in all (default 100000)")->check(CLI::Range(1L, 1000000000L));
  cmd.add_option("--mode", args.mode, "oneway (send_msg, the default) or request (sync_send_msg round trips)")
      ->check(CLI::IsMember({"oneway", "request"}));
  cmd.add_option("--timeout", args.timeout, "seconds the load may take (default 120)")
      ->check(CLI::Range(1, 86400));
}

void SetupBench(CLI::App& cmd, zephcom::Runner& runner) {
  auto args = std::make_shared<BenchArgs>();
  AddLoadOptions(cmd, *args);
  cmd.add_option("--connections", args->connections, "client processes, one connection each (default 1)")
      ->check(CLI::Range(1, 256));
  cmd.add_flag("--json", args->json, "print the result as one JSON object");
  cmd.add_option("--stall-ms", args->stallMs,
                 "the server's processor stalls this long at the first frame, as a slow host "
                 "would (default 0): shows the server's backpressure, or its drops")
      ->check(CLI::Range(0, 600000));
  cmd.footer(
      "Counts what the server's processor took (one-way) or the answers that came back "
      "(requests); frames sent and never received are reported as lost. Exit 1 when a frame "
      "was lost or --timeout ended the load. Set ZEPHCOM_FRAME_LOG=0 to measure without the "
      "per-frame run-log lines.");
  zephcom::Reads(cmd, {"<root>/bench/: the root of the bench processes (their run logs go to "
                       "<root>/bench/var/logs/runlog/)",
                       "ZEPHCOM_FRAME_LOG and the other run-log settings (see the README)"});
  runner.bind(&cmd, [args] { return RunBench(*args); });
}

void SetupBenchServer(CLI::App& cmd, zephcom::Runner& runner) {
  cmd.group("");  // internal: started by zephcom bench
  auto port = std::make_shared<int>(0);
  auto stallMs = std::make_shared<int>(0);
  cmd.add_option("--port", *port)->required();
  cmd.add_option("--stall-ms", *stallMs);
  runner.bind(&cmd, [port, stallMs] { return RunBenchServer(*port, *stallMs); });
}

void SetupBenchClient(CLI::App& cmd, zephcom::Runner& runner) {
  cmd.group("");
  auto args = std::make_shared<BenchArgs>();
  auto port = std::make_shared<int>(0);
  auto procId = std::make_shared<int>(0);
  AddLoadOptions(cmd, *args);
  cmd.add_option("--port", *port)->required();
  cmd.add_option("--proc-id", *procId)->required();
  runner.bind(&cmd, [args, port, procId] { return RunBenchClient(*procId, *port, *args); });
}

}  // namespace

ZEPHCOM_SUBCOMMAND(bench, "measure frames/s, MB/s and round trips between a server and clients on loopback",
                   SetupBench);
static const zephcom::Registrar bench_server_registrar("bench-server", "", SetupBenchServer);
static const zephcom::Registrar bench_client_registrar("bench-client", "", SetupBenchClient);
