// zephcom ask-all: connect as a client to every configured receiver, ask each
// the same question in turn (the broadcast request) and print the answers and
// the failures in a table.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "frame_printer.h"
#include "host.h"
#include "subcommand.h"

namespace {

struct AskAllArgs {
  int procId = 0;
  std::vector<std::string> receivers;
  int cmd = CMD_TEST_ECHO;
  std::string body;
  int timeout = 5;
  int wait = 5;
};

// The receivers of the database, added to the running client: read here
// rather than by the library's start-up, so that a table with none to ask or
// one that cannot be read is reported at once (the start-up also paces its
// connects 3 seconds apart). "" or the error.
std::string AddDatabaseReceivers(Orvo_Com_Mgr& mgr, int procId) {
  std::list<ServerStructInfo> found;
  if (ZephComGetTrapRInfo(found) == 0) {
    return "the trap receivers could not be read from the database; " +
           zephcom::RunLogPath(procId, 0) + " names the cause";
  }
  if (found.empty()) {
    return "no receiver to ask: the database holds none with RunFlag 1 "
           "('zephcom receivers list'), and none was given with --receiver";
  }
  for (ServerStructInfo& info : found) {
    if (mgr.AddNewTrapReceiver(info) != 0) {
      return "receiver " + std::to_string(info.lServerID) +
             " of the database could not be added (the same id twice?)";
    }
  }
  return std::string();
}

// Asks, prints the table and returns the exit code (the client is running).
int AskAll(zephcom::ClientSession& session, const AskAllArgs& args) {
  Orvo_Com_Mgr* mgr = session.mgr;
  // The receivers in the table get --wait seconds in all to become usable;
  // the ones that don't are reported as failures by the broadcast request
  // itself. A stop signal sets the exit flag, which ends the wait.
  {
    std::list<ConnIDQueueSate> states;
    mgr->get_conn_queue_state(states);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(args.wait);
    for (const ConnIDQueueSate& state : states) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (mgr->wait_connected(TRAP_RECEIVER_PROC_ID, state.sConnID.iTrapReceiverID,
                              std::max<long>(0, static_cast<long>(left.count()))) != 0 &&
          errno == ESHUTDOWN)
        break;
    }
  }
  if (zephcom::StopRequested())
    return zephcom::Complain(zephcom::kExitFailure, "interrupted by a signal");
  if (ZephComIsExit()) {
    return zephcom::Complain(zephcom::kExitFailure,
                             "the library stopped the client; " +
                                 zephcom::RunLogPath(args.procId, 0) + " names the cause");
  }
  {
    std::list<ConnIDQueueSate> states;
    mgr->get_conn_queue_state(states);
    if (states.empty()) return zephcom::Complain(zephcom::kExitFailure, "no receiver to ask");
  }
  // The broadcast request asks the connections in key order and returns the
  // answers in that order, so the table's own key order tells which
  // receiver each answer came from.
  std::list<ConnIDQueueSate> asked;
  mgr->get_conn_queue_state(asked);
  Msg_Header header(static_cast<int>(args.body.size()), args.procId, TRAP_RECEIVER_PROC_ID, 0,
                    MSG_PRIORITY_NORMAL, args.cmd, MSG_TYPE_NORMAL, 0, 0, 0);
  std::list<Msg_Frame*> replies;
  std::list<ConnectionID> failed;
  auto start = std::chrono::steady_clock::now();
  int result = mgr->sync_send_msg_bc(header, args.body.data(), args.timeout, replies, failed);
  double ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();

  auto peerOf = [](const ConnectionID& id) {
    return std::string(id.strRemoteProcIP) + ":" + std::to_string(id.iRemoteLstPort);
  };
  auto isFailed = [&](const ConnectionID& id) {
    for (const ConnectionID& f : failed) {
      if (ZephComConnectionKey(f) == ZephComConnectionKey(id)) return true;
    }
    return false;
  };
  std::fprintf(zephcom::Out(), "%-10s %-8s %-24s %s\n", "RECEIVER", "RESULT", "PEER", "ANSWER");
  auto reply = replies.begin();
  for (const ConnIDQueueSate& state : asked) {
    const ConnectionID& id = state.sConnID;
    if (isFailed(id)) {
      std::fprintf(zephcom::Out(), "%-10d %-8s %-24s %s\n", id.iTrapReceiverID, "failed", peerOf(id).c_str(),
                  "not connected or no answer in time");
    } else if (reply != replies.end()) {
      Msg_Frame* frame = *reply++;
      std::fprintf(zephcom::Out(), "%-10d %-8s %-24s %s\n", id.iTrapReceiverID, "answer", peerOf(id).c_str(),
                  zephcom::RenderBody(frame->body_, frame->header_.nBodyLen_, 64).c_str());
    }
  }
  for (; reply != replies.end(); ++reply) {
    std::fprintf(zephcom::Out(), "%-10s %-8s %-24s %s\n", "?", "answer", "?",
                zephcom::RenderBody((*reply)->body_, (*reply)->header_.nBodyLen_, 64).c_str());
  }
  for (Msg_Frame* frame : replies) delete frame;
  std::fprintf(zephcom::Out(), "%zu answer(s), %zu failure(s) in %.0f ms\n", replies.size(), failed.size(), ms);
  if (zephcom::StopRequested())
    return zephcom::Complain(zephcom::kExitFailure, "interrupted by a signal");
  if (result != 0)
    return zephcom::Complain(zephcom::kExitFailure, "the broadcast request failed (see " +
                                                        zephcom::RunLogPath(args.procId, 0) + ")");
  return failed.empty() ? zephcom::kExitOk : zephcom::kExitFailure;
}

int RunAskAll(const AskAllArgs& args) {
  std::vector<zephcom::Endpoint> receivers;
  std::string error;
  if (!zephcom::ParseEndpoints(args.receivers, receivers, error)) {
    return zephcom::Complain(zephcom::kExitUsage, error);
  }
  zephcom::BlockStopSignals();
  zephcom::WatchStopSignals();
  zephcom::EnsureRoot();
  zephcom::SeparateLibraryOutput();

  zephcom::ClientSession session(false, false);
  error = session.Start(args.procId, receivers, false);
  if (error.empty() && receivers.empty()) error = AddDatabaseReceivers(*session.mgr, args.procId);
  // Nothing is left to send once the answers are in: no close wait.
  zephcom::EndWithoutClose(error.empty() ? AskAll(session, args)
                                         : zephcom::Complain(zephcom::kExitFailure, error));
}

void SetupAskAll(CLI::App& cmd, zephcom::Runner& runner) {
  auto args = std::make_shared<AskAllArgs>();
  cmd.add_option("--proc-id", args->procId, "this process's id")->required();
  cmd.add_option(
         "--receiver", args->receivers,
         "a trap receiver, ID=ADDR:PORT (repeatable; default: the receivers of the database)")
      ->check(zephcom::CheckEndpoint);
  cmd.add_option("--cmd", args->cmd, "command code (default 11, CMD_TEST_ECHO)");
  cmd.add_option("--body", args->body, "body text");
  cmd.add_option("--timeout", args->timeout, "seconds each receiver has to answer (default 5)")
      ->check(CLI::Range(0, 3600));
  cmd.add_option("--wait", args->wait, "seconds the receivers have to connect first (default 5)")
      ->check(CLI::Range(0, 3600));
  cmd.footer("Exit code 1 when any receiver failed to answer.");
  zephcom::Reads(cmd, {std::string("without --receiver: ") + zephcom::kReadsDatabase,
                       std::string("without --receiver: ") + zephcom::kReadsHosts,
                       zephcom::kReadsRunLog});
  runner.bind(&cmd, [args] { return RunAskAll(*args); });
}

}  // namespace

// Registered by hand: the command's name has a dash.
static const zephcom::Registrar ask_all_registrar(
    "ask-all", "ask every receiver the same question in turn and collect the answers", SetupAskAll);
