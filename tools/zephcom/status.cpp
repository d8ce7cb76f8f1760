// zephcom status: asks running processes of this library over their status
// sockets (<root>/var/run/zephcom_p<proc>_r<trap>.sock) and shows one row per
// connection, or the JSON document with --json; --watch redraws every few
// seconds (in place on a terminal, one block after another when piped).
#include <glob.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "host.h"
#include "subcommand.h"
#include "zeph_com_status.h"

namespace {

using nlohmann::json;

struct StatusArgs {
  // Negative means any: Sockets then puts * in the pattern. 0 is a real id (a client's trap id),
  // so tests must be >= 0, not a check for non-zero.
  int procId = -1;
  int trapId = -1;
  std::string socket;
  bool json = false;
  // Seconds between looks; 0, reachable only by leaving the option out, means a single look.
  double watch = 0;
  int ended = 10;  // rows of ended connections in the table
};

// True when path is a socket file nobody listens on, made more than a
// second ago (a process that is just starting may not listen yet), and it
// could be removed.
bool LeftBehind(const std::string& path) {
  struct stat st;
  // lstat does not follow a symbolic link, so a link that leads to a socket fails the S_ISSOCK
  // test and is left alone.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return false;
  // Both times are whole seconds, so a difference of 1 may be a few milliseconds. A socket made at
  // 10.9 and seen at 11.0 differs by 1 and stays; seen at 12.0 it differs by 2 and is at least 1.1
  // s old.
  if (std::time(nullptr) - st.st_mtime < 2) return false;
  return ::unlink(path.c_str()) == 0;
}

// One status request; "" and error set (cause: its errno, 0 for other
// failures) when the socket does not answer.
std::string Ask(const std::string& path, std::string& error, int& cause) {
  cause = 0;
  sockaddr_un addr{};
  // Equal length is refused too: one byte must remain for the terminating zero, which the
  // zero-initialised addr supplies since memcpy copies only the characters.
  if (path.size() >= sizeof addr.sun_path) {
    error = "path too long for a socket";
    return "";
  }
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // Read before close, which may change errno. Look compares cause with ECONNREFUSED to tell a
    // socket without a listener from other failures, so it is set only for socket and connect.
    cause = errno;
    error = std::strerror(errno);
    if (fd >= 0) ::close(fd);
    return "";
  }
  const char request[] = "status\n";
  // The size less one leaves out the string's terminating zero. MSG_NOSIGNAL turns a peer that has
  // already closed into an EPIPE error here; otherwise SIGPIPE would end the tool.
  if (::send(fd, request, sizeof request - 1, MSG_NOSIGNAL) !=
      static_cast<ssize_t>(sizeof request - 1)) {
    error = std::strerror(errno);
    ::close(fd);
    return "";
  }
  std::string answer;
  // One deadline for the whole answer, not for each read: a peer that sends a little at a time
  // cannot hold the tool longer than about 3 s.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    // The cast to milliseconds truncates, so less than 1 ms left counts as expired. Testing left
    // first also keeps a negative value from poll, which would take it as waiting without limit.
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
      error = "no answer within 3 s";
      ::close(fd);
      return "";
    }
    char buf[65536];
    const ssize_t got = ::recv(fd, buf, sizeof buf, 0);
    if (got < 0 && errno == EINTR) continue;
    // The answer carries no length; the peer marks its end by closing. A read error also ends the
    // loop, and a document cut short by it is then rejected when Look parses it.
    if (got <= 0) break;
    answer.append(buf, static_cast<size_t>(got));
  }
  ::close(fd);
  if (answer.empty()) error = "closed without an answer";
  return answer;
}

// The sockets to ask, and the pattern or path looked for (for the message
// when none answers).
std::vector<std::string> Sockets(const StatusArgs& args, std::string& lookedFor) {
  // An explicit path is returned without checking that it exists; Ask reports the failure. An
  // empty result therefore comes only from a pattern that matched nothing.
  if (!args.socket.empty()) {
    lookedFor = args.socket;
    return {args.socket};
  }
  const std::string dir = std::string(std::getenv("ORVO")) + "/var/run/";
  // With procId 7 and no trapId the pattern becomes zephcom_p7_r*.sock.
  std::string pattern = "zephcom_p";
  pattern += args.procId >= 0 ? std::to_string(args.procId) : "*";
  pattern += "_r";
  pattern += args.trapId >= 0 ? std::to_string(args.trapId) : "*";
  pattern += ".sock";
  lookedFor = dir + pattern;
  std::vector<std::string> found;
  glob_t matches{};
  // A pattern without matches makes glob return non-zero, leaving found empty. The paths are
  // copied into strings because globfree releases the originals.
  if (::glob(lookedFor.c_str(), 0, nullptr, &matches) == 0) {
    for (size_t i = 0; i < matches.gl_pathc; ++i) found.push_back(matches.gl_pathv[i]);
  }
  ::globfree(&matches);
  return found;
}

// Shows the two largest units and drops the rest without rounding: 59999 ms gives 59s, 3725000 ms
// gives 1h02m, and 90000000 ms gives 1d01h. Negative input is the callers' way to say unknown.
std::string Duration(int64_t ms) {
  if (ms < 0) return "-";
  int64_t s = ms / 1000;
  char text[32];
  if (s < 60)
    std::snprintf(text, sizeof text, "%llds", static_cast<long long>(s));
  else if (s < 3600)
    std::snprintf(text, sizeof text, "%lldm%02llds", static_cast<long long>(s / 60),
                  static_cast<long long>(s % 60));
  else if (s < 86400)
    std::snprintf(text, sizeof text, "%lldh%02lldm", static_cast<long long>(s / 3600),
                  static_cast<long long>(s / 60 % 60));
  else
    std::snprintf(text, sizeof text, "%lldd%02lldh", static_cast<long long>(s / 86400),
                  static_cast<long long>(s / 3600 % 24));
  return text;
}

// The contains test must come first: operator[] on a const json may not be used with a missing
// key. Missing and non-numeric values both become 0, which callers treat as "no such time" or a
// zero count.
uint64_t U(const json& j, const char* key) {
  return j.contains(key) && j[key].is_number() ? j[key].get<uint64_t>() : 0;
}
int64_t I(const json& j, const char* key) {
  return j.contains(key) && j[key].is_number() ? j[key].get<int64_t>() : 0;
}
std::string S(const json& j, const char* key) {
  return j.contains(key) && j[key].is_string() ? j[key].get<std::string>() : "";
}

// Frames in and out of one connection at the previous look, for the rates.
struct Seen {
  // The asked process's own now_ms at that look, not this tool's clock.
  int64_t at = 0;
  uint64_t in = 0, out = 0;
};

// A rate over less than a second says little (one frame in 44 ms would read
// 22.7/s): "-" instead.
const int64_t kShortestRateSpanMs = 1000;

// The subtraction is unsigned, so now must not be below then; PrintTable uses an earlier look only
// when neither counter has gone back. 150 more frames in 2000 ms gives 75.0.
std::string Rate(uint64_t now, uint64_t then, int64_t ms) {
  if (ms < kShortestRateSpanMs) return "-";
  char text[32];
  std::snprintf(text, sizeof text, "%.1f",
                static_cast<double>(now - then) * 1000.0 / static_cast<double>(ms));
  return text;
}

// "ADDR:PORT" of a connection's JSON, IPv6 in brackets.
std::string PeerText(const json& c) {
  std::string peer = S(c, "peer_addr");
  // Only IPv6 addresses contain a colon; without brackets the port would run into them. fe80::1
  // with port 9000 becomes [fe80::1]:9000.
  if (peer.find(':') != std::string::npos) peer = "[" + peer + "]";
  return peer + ":" + std::to_string(I(c, "peer_port"));
}

// Every frame the connection dropped, all causes (older documents lack the total).
uint64_t Drops(const json& c) {
  const json& d = c.contains("dropped") ? c["dropped"] : json::object();
  // The total wins when present; adding the separate causes to it would count the same frames
  // twice.
  if (d.contains("total")) return U(d, "total");
  return U(d, "queue_full") + U(d, "deadline") + U(d, "write_failed") + U(d, "connection_lost") +
         U(d, "processor_full");
}

// Time of day in this tool's time zone, without the date; zero or less means the event has no time
// and shows "-".
std::string Clock(int64_t ms) {
  if (ms <= 0) return "-";
  const std::time_t at = static_cast<std::time_t>(ms / 1000);
  char text[16];
  std::strftime(text, sizeof text, "%H:%M:%S", std::localtime(&at));
  return text;
}

// The table of one process. seen carries the previous look (per socket and
// key); at most endedRows of the ended connections are shown.
void PrintTable(const std::string& path, const json& doc, std::map<std::string, Seen>& seen,
                int endedRows) {
  // Look has already checked that "process" exists; the const operator[] relies on that.
  const json& p = doc["process"];
  // Every age and span below is measured against this value, so the stamps compared all come from
  // the document and a difference from the local clock does not matter.
  const int64_t now = I(p, "now_ms");
  std::printf("process %lld (%s, trap receiver %lld, pid %lld), up %s; %s\n",
              static_cast<long long>(I(p, "proc_id")), S(p, "role").c_str(),
              static_cast<long long>(I(p, "trap_id")), static_cast<long long>(I(p, "pid")),
              Duration(I(p, "started_ms") > 0 ? now - I(p, "started_ms") : -1).c_str(),
              path.c_str());
  std::printf("%-20s %-28s %-10s %-8s %-9s %9s %9s %7s %7s\n", "KEY", "PEER", "STATE", "UP FOR",
              "DOWN FOR", "IN/S", "OUT/S", "QUEUE", "DROPS");
  for (const json& c : doc.value("connections", json::array())) {
    const std::string key = S(c, "key");
    const uint64_t in = U(c, "frames_in"), out = U(c, "frames_out");
    const int64_t since = I(c, "connected_since_ms");
    const int64_t down = I(c, "down_since_ms");
    // First look: the average since the connection came up.
    Seen before{since, 0, 0};
    auto it = seen.find(path + key);
    // An earlier look counts only if it was taken during the present connection and no counter has
    // dropped since. Example: 100 frames at 10000 ms and 160 at 12000 ms give 30.0/s; but if the
    // connection came up at 11000 ms, the old entry is ignored and the average since 11000 ms is
    // used.
    if (it != seen.end() && it->second.at >= since && in >= it->second.in && out >= it->second.out)
      before = it->second;
    // A connection that is not up has since 0; the span of 0 makes Rate print "-".
    const int64_t span = since > 0 ? now - before.at : 0;
    // At most one of UP FOR and DOWN FOR has a value: the first needs since above 0, the second
    // needs it to be 0 and a down time to exist.
    std::printf("%-20s %-28s %-10s %-8s %-9s %9s %9s %7llu %7llu\n", key.c_str(),
                PeerText(c).c_str(), S(c, "state").c_str(),
                since > 0 ? Duration(now - since).c_str() : "-",
                since == 0 && down > 0 ? Duration(now - down).c_str() : "-",
                Rate(in, before.in, span).c_str(), Rate(out, before.out, span).c_str(),
                static_cast<unsigned long long>(U(c, "queue_frames")),
                static_cast<unsigned long long>(Drops(c)));
    // A connecting side that is down: why, and when it tries again.
    const int64_t next = I(c, "next_attempt_ms");
    // Only the side that connects has a next attempt to report. A next time that is not in the
    // future, 0 included, reads as "now (connecting)".
    if (since == 0 && S(c, "side") == "local" && (down > 0 || next > 0)) {
      std::printf("%-20s   %s%snext attempt %s\n", "",
                  S(c, "last_end").empty() ? "" : ("last end: " + S(c, "last_end") + "; ").c_str(),
                  "", next > now ? ("in " + Duration(next - now)).c_str() : "now (connecting)");
    }
    // Stored for connections that are down as well. The path is part of the key because two
    // processes may use the same connection key.
    seen[path + key] = Seen{now, in, out};
  }
  if (doc.value("connections", json::array()).empty()) std::printf("(no connection)\n");

  const json ended = doc.value("ended", json::array());
  // The first number is the process's running total, the second the length of the list in this
  // document, so they can differ.
  std::printf("ended: %llu connection(s) lost since the start; the last %zu kept%s\n",
              static_cast<unsigned long long>(U(p, "connections_lost")), ended.size(),
              ended.empty() ? "" : ", newest first:");
  if (!ended.empty()) {
    std::printf("%-20s %-28s %-8s %-8s %-8s %-8s %9s %9s %7s %8s  %s\n", "KEY", "PEER", "SIDE", "UP AT",
                "DOWN AT", "LASTED", "IN", "OUT", "DROPS", "UNACKED", "WHY");
  }
  int shown = 0;
  for (const json& c : ended) {
    // Compares before counting: with 12 entries and a limit of 10, the eleventh pass prints "2
    // more" and stops. A limit of 0 prints that line at once and no rows.
    if (shown++ == endedRows) {
      std::printf("(%zu more: --ended N shows more, --json all)\n", ended.size() - endedRows);
      break;
    }
    const int64_t up = I(c, "connected_since_ms"), down = I(c, "down_since_ms");
    // LASTED needs a known start and an end not before it; otherwise it shows "-".
    std::printf("%-20s %-28s %-8s %-8s %-8s %-8s %9llu %9llu %7llu %8lld  %s\n", S(c, "key").c_str(),
                PeerText(c).c_str(), S(c, "side").c_str(), Clock(up).c_str(), Clock(down).c_str(),
                up > 0 && down >= up ? Duration(down - up).c_str() : "-",
                static_cast<unsigned long long>(U(c, "frames_in")),
                static_cast<unsigned long long>(U(c, "frames_out")),
                static_cast<unsigned long long>(Drops(c)),
                static_cast<long long>(I(c, "unacked_at_loss")), S(c, "last_end").c_str());
  }

  // Each processor once, with every code it serves.
  std::string procs;
  for (const json& q : doc.value("processors", json::array())) {
    std::string codes;
    // A processor without the cmd_codes list is treated as having a list of one, its single
    // cmd_code, or 0 when that is absent too.
    for (const json& code : q.value("cmd_codes", json::array({q.value("cmd_code", 0)})))
      codes += (codes.empty() ? "" : ",") + std::to_string(code.is_number() ? code.get<long long>() : 0);
    char text[200];
    std::snprintf(text, sizeof text,
                  "%scode %s (%lld worker(s), queue %llu, processed %llu, dropped %llu)",
                  procs.empty() ? "" : ", ", codes.c_str(),
                  static_cast<long long>(I(q, "workers")),
                  static_cast<unsigned long long>(U(q, "queue_frames")),
                  static_cast<unsigned long long>(U(q, "processed")),
                  static_cast<unsigned long long>(U(q, "dropped_full")));
    procs += text;
  }
  std::printf("processors: %s\n", procs.empty() ? "(none)" : procs.c_str());
  std::printf(
      "refused peers %llu%s, duplicate registrations %llu, frames without processor %llu, "
      "decode failures %llu, late answers %llu, run-log lines dropped %llu\n",
      static_cast<unsigned long long>(U(p, "refused_peers")),
      S(p, "last_refused_peer").empty() ? ""
                                        : (" (latest " + S(p, "last_refused_peer") + ")").c_str(),
      static_cast<unsigned long long>(U(p, "duplicate_registrations")),
      static_cast<unsigned long long>(U(p, "no_processor")),
      static_cast<unsigned long long>(U(p, "decode_failures")),
      static_cast<unsigned long long>(U(p, "late_answers")),
      static_cast<unsigned long long>(U(p, "runlog_dropped")));
}

// One look at every socket: 0 when at least one answered.
int Look(const StatusArgs& args, std::map<std::string, Seen>& seen) {
  std::string lookedFor;
  const std::vector<std::string> sockets = Sockets(args, lookedFor);
  if (sockets.empty()) {
    return zephcom::Complain(zephcom::kExitFailure,
                             "no process of this library is running here: no status socket " +
                                 lookedFor +
                                 " (a process started with ZEPHCOM_STATUS_SOCKET=0 has none)");
  }
  // All sockets are asked before any table or document is printed, so a complete failure gives
  // only the error message.
  std::vector<std::pair<std::string, json>> answers;
  std::string failures, removed;
  for (const std::string& path : sockets) {
    std::string error;
    int cause = 0;
    const std::string text = Ask(path, error, cause);
    // The last argument turns parse exceptions off: bad text yields a discarded value, which the
    // next test catches along with valid JSON that has no "process".
    json doc = text.empty() ? json() : json::parse(text, nullptr, false);
    if (text.empty() || doc.is_discarded() || !doc.contains("process")) {
      // Nobody listens on it: its process is gone (killed, or ended without
      // close). Found by the pattern, it is removed; a socket named with
      // --socket is only reported.
      if (cause == ECONNREFUSED && args.socket.empty() && LeftBehind(path)) {
        removed += "\n  " + path;
        continue;
      }
      failures += "\n  " + path + ": " + (text.empty() ? error : "not a status document") +
                  (cause == ECONNREFUSED ? " (left by a process that is gone, or not listening yet)" : "");
      continue;
    }
    answers.emplace_back(path, std::move(doc));
  }
  if (!removed.empty())
    std::fprintf(stderr, "zephcom: removed status socket(s) left by processes that are gone:%s\n",
                 removed.c_str());
  if (answers.empty()) {
    return zephcom::Complain(zephcom::kExitFailure,
                             "no process answered; looked for " + lookedFor + ":" + failures);
  }
  if (args.json) {
    // One answer is printed as the document itself, several as an array of documents, so a reader
    // of --json must accept both forms.
    if (answers.size() == 1) {
      std::printf("%s\n", answers[0].second.dump().c_str());
    } else {
      json all = json::array();
      for (auto& a : answers) all.push_back(a.second);
      std::printf("%s\n", all.dump().c_str());
    }
  } else {
    for (size_t i = 0; i < answers.size(); ++i) {
      if (i > 0) std::printf("\n");
      PrintTable(answers[i].first, answers[i].second, seen, args.ended);
    }
    if (!failures.empty()) std::printf("not answering:%s\n", failures.c_str());
  }
  std::fflush(stdout);
  return zephcom::kExitOk;
}

// Returns the exit code for the command; while watching, that is the result of the last look, so a
// failed look does not end the loop.
int RunStatus(const StatusArgs& args) {
  if (!args.socket.empty() && (args.procId >= 0 || args.trapId >= 0))
    return zephcom::Complain(zephcom::kExitUsage,
                             "--socket and --proc-id/--trap-id exclude each other");
  std::map<std::string, Seen> seen;
  // With seen empty, a single look shows averages since each connection came up.
  if (args.watch <= 0) return Look(args, seen);

  // The stop signals have to be blocked for sigtimedwait below to collect them; unblocked, they
  // would be delivered in the usual way and could end the process in the middle of a look.
  zephcom::BlockStopSignals();
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGINT);
  sigaddset(&stops, SIGTERM);
  const bool terminal = ::isatty(STDOUT_FILENO) == 1;
  int rc = zephcom::kExitOk;
  for (bool first = true;; first = false) {
    if (terminal) {
      std::printf("\033[H\033[2J");  // redrawn in place
    } else if (!args.json) {
      // One block after another: each begins with when it was taken.
      if (!first) std::printf("\n");
      std::time_t now = std::time(nullptr);
      char when[40];
      std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S %z", std::localtime(&now));
      std::printf("--- %s\n", when);
    }
    rc = Look(args, seen);
    // Look returns early on failure without flushing, so the screen clearing or heading printed
    // above could otherwise stay in the buffer during the wait.
    std::fflush(stdout);
    const long ms = static_cast<long>(args.watch * 1000);
    // Splits milliseconds into seconds and nanoseconds: 2.5 s becomes 2500 ms, then 2 s and
    // 500000000 ns.
    timespec wait{ms / 1000, (ms % 1000) * 1000000};
    // The wait doubles as the pause between looks: a time-out returns -1 and the loop goes on,
    // while SIGINT or SIGTERM returns its positive number and ends it at once.
    if (::sigtimedwait(&stops, nullptr, &wait) > 0) break;
  }
  return rc;
}

void SetupStatus(CLI::App& cmd, zephcom::Runner& runner) {
  // The options keep references to these fields and parsing fills them after this function has
  // returned, so args cannot be a local object. The bound lambda shares ownership and keeps it
  // alive until the action runs.
  auto args = std::make_shared<StatusArgs>();
  cmd.add_option("--proc-id", args->procId,
                 "the process id of the process to ask (default: every one)");
  cmd.add_option("--trap-id", args->trapId,
                 "its trap receiver id (a server's, 0 for a client; default: any)");
  cmd.add_option("--socket", args->socket, "the status socket to ask")->type_name("PATH");
  cmd.add_flag("--json", args->json, "print the status document (JSON) instead of the table");
  cmd.add_option("--ended", args->ended,
                 "rows of ended connections shown, newest first (default 10; --json has every "
                 "one kept)")
      ->type_name("N")
      ->check(CLI::Range(0, 64));
  cmd.add_option("--watch", args->watch, "ask again every SECONDS until SIGINT/SIGTERM")
      ->type_name("SECONDS")
      ->check(CLI::PositiveNumber);
  cmd.footer(
      "Asks running processes over <root>/var/run/zephcom_p<proc>_r<trap>.sock. One row per "
      "connection: its key, peer, state, time up (or down), frames in and out per second (since "
      "the previous look, or on average since it came up), send queue depth and frames dropped "
      "(every cause, the processor's full queue included); a connecting side that is down says "
      "why and when it tries again. Then the connections that ended (the last 64 are kept, "
      "with their counters and why they ended), each processor once with the codes it serves, "
      "and the process counters. "
      "Exit 1 when no process answers.");
  zephcom::Reads(cmd, {"<root>/var/run/zephcom_p<proc>_r<trap>.sock: the status sockets of the "
                       "running processes"});
  // Bound as a reader of the root, so the directory has to exist already; the default for bind is
  // a writer.
  runner.bind(&cmd, [args] { return RunStatus(*args); }, zephcom::kRootReads);
}

}  // namespace

// Defines a static Registrar whose constructor adds the entry during start-up; the first argument
// is also turned into the subcommand's name.
ZEPHCOM_SUBCOMMAND(status, "show the connections and counters of running processes", SetupStatus);
