// zephcom serve: runs a server of this library until SIGINT/SIGTERM.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "frame_printer.h"
#include "host.h"
#include "service_notify.h"
#include "subcommand.h"

namespace {

// Filled by the options that SetupServe declares and read by RunServe. A member whose option is
// not given keeps the value below; listen needs none, as its option is required.
struct ServeArgs {
  int procId = TRAP_RECEIVER_PROC_ID;
  int trapId = 1;
  std::string listen;
  std::vector<int> answerCodes;
  int threads = 2;
  bool verbose = false;
};

// Arguments are checked first, so a usage error returns before signals, root or library are
// touched. The order from there on matters: probe the port, block signals, redirect output,
// register processors, start, wait, close.
int RunServe(const ServeArgs& args) {
  std::string ip, error;
  int port = 0;
  if (!zephcom::ParseHostPort(args.listen, ip, port, error)) {
    return zephcom::Complain(zephcom::kExitUsage, error);
  }
  // Binding port 0 lets the kernel pick a free port, so the number would differ from the one given
  // here.
  if (port == 0) {
    return zephcom::Complain(zephcom::kExitUsage,
                             "--listen: give a port from 1 to 65535 (clients must know it)");
  }
  std::vector<int> answerCodes;  // without CMD_TEST_ECHO and repeats
  for (int code : args.answerCodes) {
    const bool control = (code >= CMD_ADD_SERVER && code <= CMD_EXIT) || code == CMD_CONN_FAIL ||
                         code == CMD_CONN_SUCCESS;
    if (control) {
      return zephcom::Complain(zephcom::kExitUsage,
                               "--answer " + std::to_string(code) +
                                   ": the library keeps this code for its own control frames "
                                   "(1-5, 12, 13)");
    }
    // CMD_TEST_ECHO is registered separately below. For example, --answer 20 --answer 11 --answer
    // 20 leaves just 20 in the list, while --answer 12 has already ended in the usage error above.
    if (code != CMD_TEST_ECHO &&
        std::find(answerCodes.begin(), answerCodes.end(), code) == answerCodes.end()) {
      answerCodes.push_back(code);
    }
  }
  if (!zephcom::CanListen(ip, port, error)) return zephcom::Complain(zephcom::kExitFailure, error);
  // New threads inherit the signal mask, so this must precede the processors' open and the
  // manager's start. A thread with SIGINT unblocked could receive it and end the process without a
  // close.
  zephcom::BlockStopSignals();
  zephcom::EnsureRoot();
  zephcom::SeparateLibraryOutput();

  Orvo_Com_Mgr* mgr = Orvo_Com_Mgr::Instance();
  if (mgr->InitEnv(args.procId) != 0)
    return zephcom::Complain(zephcom::kExitFailure, "InitEnv failed");
  // Processors outlive close(): their destructors set the library's exit flag.
  zephcom::NoticeProcessor notices(mgr->get_thread_mgr(), true);
  zephcom::AnsweringProcessor answers(mgr->get_thread_mgr(), args.verbose);
  notices.open(1);
  answers.open(args.threads);
  // The manager is given pointers to these locals, which therefore have to live until close has
  // returned. Registering before startServer means the first connection already finds its
  // processor.
  mgr->register_msg_processor(CMD_CONN_SUCCESS, &notices);
  mgr->register_msg_processor(CMD_CONN_FAIL, &notices);
  mgr->register_msg_processor(CMD_TEST_ECHO, &answers);
  for (int code : answerCodes) mgr->register_msg_processor(code, &answers);
  if (mgr->startServer(args.trapId, ip, port) != 0) {
    return zephcom::Complain(zephcom::kExitFailure, "the server could not start on " + args.listen);
  }
  zephcom::NoteStatusSocket();
  // The service manager hears of it once the port takes connections.
  if (zephcom::WaitListening(ip, port)) zephcom::NotifyServiceManager("READY=1");
  zephcom::WatchdogPinger watchdog;
  std::fprintf(zephcom::Out(), "serving as process %d (trap receiver %d) on %s; root %s; Ctrl-C stops\n",
              args.procId, args.trapId, zephcom::ListenText(ip, port).c_str(), std::getenv("ORVO"));
  std::fflush(zephcom::Out());

  // -1 means that no stop has come yet. WaitForStopOr also returns it when its 24 hours run out,
  // and the loop then simply waits again. A signal gives its number, the library's exit flag gives
  // 0.
  int sig = -1;
  // Runs at each look of the waiting loop. Its result is that of PrintRefusals, which is false, so
  // neither a ping nor a printed refusal ends the wait. As the pings come from this loop, they
  // cease if it hangs.
  auto everyLook = [&watchdog] {
    watchdog.tick();
    return zephcom::PrintRefusals();
  };
  while (sig == -1) sig = zephcom::WaitForStopOr(everyLook, std::chrono::hours(24));
  zephcom::NotifyServiceManager("STOPPING=1");
  std::fprintf(zephcom::Out(), "stopping (%s)\n", sig > 0 ? "signal" : "the library's exit flag was set");
  std::fflush(zephcom::Out());
  // The stop signals are still blocked and the wait above is over, so without this call a second
  // Ctrl-C would have no effect while close takes its seconds.
  zephcom::QuitOnNextStopSignal();
  mgr->close(0);
  std::fprintf(zephcom::Out(), "stopped: %d connect(s), %d disconnect(s)\n", notices.ups(), notices.downs());
  // Stopping by itself is a failure: it could not listen, or a peer sent CMD_EXIT.
  if (sig <= 0) {
    return zephcom::Complain(zephcom::kExitFailure,
                             "the server stopped by itself (it could not listen on " + args.listen +
                                 ", or a peer asked it to exit); " +
                                 zephcom::RunLogPath(args.procId, args.trapId) + " tells which");
  }
  return zephcom::kExitOk;
}

void SetupServe(CLI::App& cmd, zephcom::Runner& runner) {
  auto args = std::make_shared<ServeArgs>();
  cmd.add_option("--listen", args->listen,
                 "address and port to listen on, ADDR:PORT or [ADDR]:PORT")
      ->required()
      ->check(zephcom::CheckHostPort);
  cmd.add_option("--proc-id", args->procId,
                 "this process's id (default 10000, the id clients address trap receivers by)");
  cmd.add_option("--trap-id", args->trapId, "this server's trap receiver id (default 1)");
  cmd.add_option("--answer", args->answerCodes,
                 "also answer this command code by sending the body back (repeatable); "
                 "CMD_TEST_ECHO (11) is always answered; 1-5, 12 and 13 are the library's own")
      ->type_name("CODE");
  cmd.add_option("--threads", args->threads,
                 "worker threads of the answering processor (default 2)")
      ->check(CLI::Range(1, 64));
  cmd.add_flag("--verbose,-v", args->verbose, "print one line per received frame");
  cmd.footer(
      "Prints one line per connection notice. 127.0.0.1 listens on every IPv4 address "
      "(the library's address rule), and the first line says so. A second Ctrl-C while it "
      "stops quits at once.");
  zephcom::Reads(cmd, {zephcom::kReadsAllowPeers, zephcom::kReadsRunLog});
  // The subcommand has no nested ones, so cmd itself is the leaf. The lambda's copy of args keeps
  // the option targets alive through parsing and the run.
  runner.bind(&cmd, [args] { return RunServe(*args); });
}

}  // namespace

ZEPHCOM_SUBCOMMAND(serve, "run a server: accept, register and answer peers", SetupServe);
