// zephcom client: runs a client of this library until SIGINT/SIGTERM, with its
// trap receivers from the command line or, when none is given, the database.
#include <cstdio>
#include <cstdlib>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "frame_printer.h"
#include "host.h"
#include "subcommand.h"

namespace {

// Runs a long-lived client whose receivers come either from the parsed options or, when there are
// none, from the database. SetupClient binds the options to a ClientArgs and hands it to
// RunClient, which checks the endpoints, starts a session, blocks until a signal or the library's
// exit flag, then closes the session and prints its connection counts. The source of the receivers
// is decided once and also selects which warnings and exit codes apply.
struct ClientArgs {
  int procId = 0;
  std::vector<std::string> receivers;
  bool verbose = false;
};

int RunClient(const ClientArgs& args) {
  std::vector<zephcom::Endpoint> receivers;
  std::string error;
  if (!zephcom::ParseEndpoints(args.receivers, receivers, error)) {
    return zephcom::Complain(zephcom::kExitUsage, error);
  }
  zephcom::BlockStopSignals();
  zephcom::EnsureRoot();
  zephcom::SeparateLibraryOutput();

  zephcom::ClientSession session(true, args.verbose);
  const bool fromDatabase = receivers.empty();
  error = session.Start(args.procId, receivers, fromDatabase);
  if (!error.empty()) return zephcom::Complain(zephcom::kExitFailure, error);
  std::fprintf(zephcom::Out(), "client process %d, receivers from %s; root %s; Ctrl-C stops\n", args.procId,
              fromDatabase ? "the database" : "the command line", std::getenv("ORVO"));
  if (fromDatabase) {
    // The library reads the same rows; a table it cannot read stops it (below).
    std::list<ServerStructInfo> usable;
    if (ZephComGetTrapRInfo(usable) != 0 && usable.empty()) {
      std::fprintf(zephcom::Out(), "0 usable receivers: the database holds no trap receiver with RunFlag 1 "
                  "('zephcom receivers list' shows the table, 'zephcom receivers add' adds one)\n");
    }
  }
  std::fflush(zephcom::Out());

  int sig = zephcom::WaitForStop();
  int rc = zephcom::kExitOk;
  if (sig == 0) {
    std::fprintf(zephcom::Out(), "stopping: the library's exit flag was set (see %s)\n",
                zephcom::RunLogPath(args.procId, 0).c_str());
    if (fromDatabase && session.notices.ups() == 0) {
      rc = zephcom::Complain(zephcom::kExitFailure,
                             "the trap receivers could not be read from the database; " +
                                 zephcom::RunLogPath(args.procId, 0) +
                                 " names the cause, 'zephcom receivers list' shows the table");
    }
  } else {
    std::fprintf(zephcom::Out(), "stopping (signal)\n");
  }
  std::fflush(zephcom::Out());
  zephcom::QuitOnNextStopSignal();
  session.Close();
  std::fprintf(zephcom::Out(), "stopped: %d connect(s), %d disconnect(s)\n", session.notices.ups(),
              session.notices.downs());
  return rc;
}

void SetupClient(CLI::App& cmd, zephcom::Runner& runner) {
  // Parsing writes into these fields after this function has returned, so the struct is shared and
  // the callback's copy of the pointer keeps it alive.
  auto args = std::make_shared<ClientArgs>();
  cmd.add_option("--proc-id", args->procId, "this process's id")->required();
  cmd.add_option(
         "--receiver", args->receivers,
         "a trap receiver, ID=ADDR:PORT (repeatable; default: the receivers of the database)")
      ->check(zephcom::CheckEndpoint);
  cmd.add_flag("--verbose,-v", args->verbose, "print one line per received frame");
  cmd.footer("Prints one line per connection notice; answers CMD_TEST_ECHO.");
  zephcom::Reads(cmd, {std::string("without --receiver: ") + zephcom::kReadsDatabase,
                       std::string("without --receiver: ") + zephcom::kReadsHosts,
                       zephcom::kReadsRunLog});
  runner.bind(&cmd, [args] { return RunClient(*args); });
}

}  // namespace

ZEPHCOM_SUBCOMMAND(client, "run a client: connect to the trap receivers, register, reconnect",
                   SetupClient);
