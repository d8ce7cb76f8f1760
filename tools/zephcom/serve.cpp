// zephcom serve: runs a server of this library until SIGINT/SIGTERM.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "frame_printer.h"
#include "host.h"
#include "subcommand.h"

namespace {

struct ServeArgs {
  int procId = TRAP_RECEIVER_PROC_ID;
  int trapId = 1;
  std::string listen;
  std::vector<int> answerCodes;
  int threads = 2;
  bool verbose = false;
};

int RunServe(const ServeArgs& args) {
  std::string ip, error;
  int port = 0;
  if (!zephcom::ParseHostPort(args.listen, ip, port, error)) {
    return zephcom::Complain(zephcom::kExitUsage, error);
  }
  zephcom::BlockStopSignals();
  zephcom::EnsureRoot();

  Orvo_Com_Mgr* mgr = Orvo_Com_Mgr::Instance();
  if (mgr->InitEnv(args.procId) != 0) return zephcom::Complain(zephcom::kExitFailure, "InitEnv failed");
  // Processors outlive close(): their destructors set the library's exit flag.
  zephcom::NoticeProcessor notices(mgr->get_thread_mgr(), true);
  zephcom::AnsweringProcessor answers(mgr->get_thread_mgr(), args.verbose);
  notices.open(1);
  answers.open(args.threads);
  mgr->register_msg_processor(CMD_CONN_SUCCESS, &notices);
  mgr->register_msg_processor(CMD_CONN_FAIL, &notices);
  mgr->register_msg_processor(CMD_TEST_ECHO, &answers);
  for (int code : args.answerCodes) {
    if (code == CMD_TEST_ECHO) continue;
    if (mgr->register_msg_processor(code, &answers) != 0) {
      return zephcom::Complain(zephcom::kExitUsage, "--answer " + std::to_string(code) +
                                                        ": code reserved or given twice");
    }
  }
  if (mgr->startServer(args.trapId, ip, port) != 0) {
    return zephcom::Complain(zephcom::kExitFailure, "the server could not start on " + args.listen);
  }
  std::printf("serving as process %d (trap receiver %d) on %s; root %s; Ctrl-C stops\n",
              args.procId, args.trapId, args.listen.c_str(), std::getenv("ORVO"));
  std::fflush(stdout);

  int sig = zephcom::WaitForStop();
  std::printf("stopping (%s)\n", sig > 0 ? "signal" : "the library's exit flag was set");
  std::fflush(stdout);
  mgr->close(0);
  std::printf("stopped: %d connect(s), %d disconnect(s)\n", notices.ups(), notices.downs());
  return zephcom::kExitOk;
}

void SetupServe(CLI::App& cmd, zephcom::Runner& runner) {
  auto args = std::make_shared<ServeArgs>();
  cmd.add_option("--listen", args->listen, "address and port to listen on, ADDR:PORT or [ADDR]:PORT")
      ->required()
      ->check(zephcom::CheckHostPort);
  cmd.add_option("--proc-id", args->procId,
                 "this process's id (default 10000, the id clients address trap receivers by)");
  cmd.add_option("--trap-id", args->trapId, "this server's trap receiver id (default 1)");
  cmd.add_option("--answer", args->answerCodes,
                 "also answer this command code by sending the body back (repeatable); "
                 "CMD_TEST_ECHO (11) is always answered")
      ->type_name("CODE");
  cmd.add_option("--threads", args->threads, "worker threads of the answering processor (default 2)")
      ->check(CLI::Range(1, 64));
  cmd.add_flag("--verbose,-v", args->verbose, "print one line per received frame");
  cmd.footer("Prints one line per connection notice. 127.0.0.1 listens on every IPv4 address "
             "(the library's address rule); peers are admitted as ZEPHCOM_ALLOW_PEERS or "
             "<root>/etc/allow_peers.conf says (default: loopback only).");
  runner.bind(&cmd, [args] { return RunServe(*args); });
}

}  // namespace

ZEPHCOM_SUBCOMMAND(serve, "run a server: accept, register and answer peers", SetupServe);
