// zephcom send / zephcom request: connect as a client to one receiver, wait
// until the connection is usable (wait_connected), send one-way frames or
// synchronous requests, print the answers and round-trip times, and exit.
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "frame_printer.h"
#include "host.h"
#include "latency.h"
#include "subcommand.h"

namespace {

// Connects to one receiver as a client, then either queues one-way frames or sends requests one at
// a time and times the answers. SetupSend and SetupRequest share Setup, which fills a RequestArgs
// and passes on a bool that picks the mode for Run. Run checks the endpoint and the body before it
// touches signals or the library, so usage errors return early. Once the session is started, the
// outcome is gathered in rc and the process ends through EndWithoutClose, except when queued
// frames are not written in time: that path closes the session and returns.
struct RequestArgs {
  int procId = 0;
  std::string to;
  int cmd = CMD_TEST_ECHO;
  std::string body;
  std::string bodyFile;
  int count = 1;
  int timeout = 5;
  bool quiet = false;
};

// Takes the file when one is named, otherwise the text of --body. An empty file is valid and gives
// an empty body; only a file that cannot be opened sets error.
bool LoadBody(const RequestArgs& args, std::string& body, std::string& error) {
  if (args.bodyFile.empty()) {
    body = args.body;
    return true;
  }
  std::ifstream in(args.bodyFile, std::ios::binary);
  if (!in) {
    error = "cannot read --body-file " + args.bodyFile;
    return false;
  }
  // istreambuf_iterator copies the raw bytes. An istream_iterator would skip whitespace and so
  // change the body.
  body.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

int Run(const RequestArgs& args, bool request) {
  zephcom::Endpoint to;
  std::string error, body;
  if (!zephcom::ParseEndpoint(args.to, to, error))
    return zephcom::Complain(zephcom::kExitUsage, error);
  if (!LoadBody(args, body, error)) return zephcom::Complain(zephcom::kExitUsage, error);
  // A body of exactly MSG_MAX_LENGTH bytes is still accepted.
  if (body.size() > MSG_MAX_LENGTH) return zephcom::Complain(zephcom::kExitUsage, "body too long");
  // Signal handling is set up before the session starts, because a new thread inherits the signal
  // mask of the thread that creates it.
  zephcom::BlockStopSignals();
  zephcom::WatchStopSignals();
  zephcom::EnsureRoot();
  zephcom::SeparateLibraryOutput();

  zephcom::ClientSession session(false, false);
  Orvo_Com_Mgr* mgr = session.mgr;
  // An empty text means that the session started; the checks below use it as the success flag.
  error = session.Start(args.procId, {to}, false);
  int rc = zephcom::kExitOk;
  int queued = 0;  // one-way frames send_msg accepted
  if (!error.empty()) {
    rc = zephcom::Complain(zephcom::kExitFailure, error);
  } else if (mgr->wait_connected(TRAP_RECEIVER_PROC_ID, to.id, args.timeout * 1000) != 0) {
    // A stop signal is reported below, not as a connection failure.
    if (!zephcom::StopRequested()) {
      rc = zephcom::Complain(zephcom::kExitFailure,
                             "no connection to receiver " + std::to_string(to.id) + " at " + to.ip +
                                 ":" + std::to_string(to.port) + " within " +
                                 std::to_string(args.timeout) + " s (is it listening there? " +
                                 zephcom::RunLogPath(args.procId, 0) + " tells more)");
    }
  } else {
    std::vector<double> rtts;
    int failures = 0;
    const int length = static_cast<int>(body.size());
    for (int i = 0; i < args.count && !ZephComIsExit(); ++i) {
      // A receiver is addressed by two values, TRAP_RECEIVER_PROC_ID and its own to.id.
      // wait_connected and wait_sent are given the same pair.
      Msg_Header header(length, args.procId, TRAP_RECEIVER_PROC_ID, 0, MSG_PRIORITY_NORMAL,
                        args.cmd, MSG_TYPE_NORMAL, 0, to.id, 0);
      if (!request) {
        // 0 means that the frame was accepted into the queue, not that it was written. The
        // wait_sent call after the loop covers the writing.
        if (mgr->send_msg(header, body.data()) != 0) {
          ++failures;
          std::fprintf(stderr, "zephcom: frame %d could not be queued (see %s)\n", i + 1,
                       zephcom::RunLogPath(args.procId, 0).c_str());
        }
        continue;
      }
      Msg_Frame* reply = nullptr;
      // The steady clock is not moved by changes of the system time. The measured span covers the
      // whole sync_send_msg call, and the next request starts only when this one has ended.
      const auto start = std::chrono::steady_clock::now();
      const int result = mgr->sync_send_msg(header, body.data(), args.timeout, reply);
      double us =
          std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
              .count();
      if (result == 0 && reply != nullptr) {
        // Only answered requests are recorded, so timeouts do not distort the percentiles. If 2 of
        // 10 requests time out, the summary covers 8 answers and reports 2 failures.
        rtts.push_back(us);
        if (!args.quiet) {
          std::fprintf(zephcom::Out(), "answer %d: %d byte(s) %s in %.0f us\n", i + 1, reply->header_.nBodyLen_,
                      zephcom::RenderBody(reply->body_, reply->header_.nBodyLen_).c_str(), us);
        }
        // The reply belongs to this function and is freed once its body has been printed.
        delete reply;
      } else {
        ++failures;
        // -2 is the timeout result; other failures get the text about a connection that does not
        // take the request.
        const std::string why =
            result == -2 ? "no answer within " + std::to_string(args.timeout) + " s (see " +
                               zephcom::RunLogPath(args.procId, 0) + ")"
                         : "could not be sent: no connection takes it (a server closes peers "
                           "its allow list does not admit; see " +
                               zephcom::RunLogPath(args.procId, 0) + ")";
        std::fprintf(stderr, "zephcom: request %d: %s\n", i + 1, why.c_str());
      }
    }
    if (request) {
      zephcom::LatencySummary s = zephcom::Summarise(rtts);
      std::fprintf(zephcom::Out(), "%zu answer(s), %d failure(s)", s.count, failures);
      if (s.count)
        std::fprintf(zephcom::Out(), "; round trip us: min %.0f p50 %.0f p99 %.0f max %.0f", s.min, s.p50, s.p99,
                    s.max);
      std::fprintf(zephcom::Out(), "\n");
    } else {
      queued = args.count - failures;
      std::fprintf(zephcom::Out(), "%d frame(s) queued, %d failure(s)\n", queued, failures);
    }
    // One failure is enough: with 99 of 100 requests answered, the command still exits with
    // kExitFailure.
    if (failures) rc = zephcom::kExitFailure;
  }
  // The frames send_msg accepted are written by the connection's send thread:
  // the process ends once they are out. Should they not get out in time, the
  // library's close still gives them its wait.
  if (queued > 0 && mgr->wait_sent(TRAP_RECEIVER_PROC_ID, to.id, args.timeout * 1000) != 0) {
    // errno is saved first, because the calls that build the message may change it.
    const int cause = errno;
    rc = zephcom::Complain(zephcom::kExitFailure,
                           "the queued frames were not all written within " +
                               std::to_string(args.timeout) + " s (" + std::strerror(cause) +
                               "; see " + zephcom::RunLogPath(args.procId, 0) + ")");
    session.Close();
    return rc;
  }
  // Checked last, so an interrupted run ends as a failure even when the frames sent until then
  // went well.
  if (zephcom::StopRequested())
    rc = zephcom::Complain(zephcom::kExitFailure, "interrupted by a signal");
  zephcom::EndWithoutClose(rc);
}

// Both commands get the same options except --quiet, which only request has; for send, args->quiet
// stays false.
void Setup(CLI::App& cmd, zephcom::Runner& runner, bool request) {
  auto args = std::make_shared<RequestArgs>();
  cmd.add_option("--proc-id", args->procId, "this process's id")->required();
  cmd.add_option("--to", args->to, "the receiver, ID=ADDR:PORT")
      ->required()
      ->check(zephcom::CheckEndpoint);
  cmd.add_option("--cmd", args->cmd, "command code (default 11, CMD_TEST_ECHO)");
  auto* body = cmd.add_option("--body", args->body, "body text");
  cmd.add_option("--body-file", args->bodyFile, "body read from a file")->excludes(body);
  cmd.add_option("--count", args->count, "how many frames (default 1)")
      ->check(CLI::Range(1, 100000000));
  // The value is in seconds. sync_send_msg takes it as it is, while wait_connected and wait_sent
  // get it times 1000; the upper limit of 3600 becomes 3600000 ms, which fits an int. For send it
  // also bounds the wait for the queued frames to be written.
  cmd.add_option("--timeout", args->timeout,
                 request ? "seconds to wait for the connection and for each answer (default 5)"
                         : "seconds to wait for the connection (default 5)")
      ->check(CLI::Range(1, 3600));
  if (request) cmd.add_flag("--quiet,-q", args->quiet, "print only the summary");
  zephcom::Reads(cmd, {zephcom::kReadsRunLog});
  runner.bind(&cmd, [args, request] { return Run(*args, request); });
}

void SetupSend(CLI::App& cmd, zephcom::Runner& runner) { Setup(cmd, runner, false); }
void SetupRequest(CLI::App& cmd, zephcom::Runner& runner) { Setup(cmd, runner, true); }

}  // namespace

ZEPHCOM_SUBCOMMAND(send, "connect to one receiver and send one-way frames", SetupSend);
ZEPHCOM_SUBCOMMAND(request, "connect to one receiver, send requests and print the answers",
                   SetupRequest);
