// compare: zephcom side by side with ZeroMQ (and raw TCP) on loopback, in
// interleaved rounds of one run. Every measurement starts fresh processes
// for every transport (a hub and its leaves, see sides.h), every frame of
// every transport carries the same 36-byte header and a sequence number, and
// every receiver checks each frame's length and sequence. Each round
// measures, in an order that flips from round to round:
//   one-way SMALL bytes, frame log off and on   vs ZeroMQ PUSH/PULL (raw TCP shown)
//   one-way MEDIUM bytes, frame log on          vs ZeroMQ PUSH/PULL
//   one-way LARGE bytes, frame log on           vs ZeroMQ PUSH/PULL and raw TCP
//   round trip SMALL bytes (sync_send_msg)      vs ZeroMQ REQ/REP (raw TCP ping-pong shown)
//   fan-out SMALL bytes to N clients by key     vs ZeroMQ ROUTER/DEALER
//   fan-in SMALL bytes from N clients           vs ZeroMQ PUSH/PULL
// zephcom's receivers read with receive backpressure on. Raw TCP gathers its
// frames into 256 KiB writes. A stream's rate is taken where the frames end
// up, from the first frame received to the last. CPU per frame is each
// process's CPU time over its part divided by the frames.
//
// 2-core mode: --cores 10,11 pins this program and so every child to those
// cores (as taskset -c 10,11 would).
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>
#include <zmq.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child_link.h"
#include "sides.h"

namespace compare {
namespace {

// What the command line can change; the values here are the defaults. The frame counts mean
// different things: frames and large_frames are per stream, fan_frames is shared out over all
// clients.
struct Options {
  int rounds = 5;
  int small = 64;
  int medium = 1024;
  int large = 65536;
  int64_t frames = 1000000;  // per one-way stream of the small and medium sizes
  int64_t large_frames = 10000;
  int64_t fan_frames = 500000;  // per fan-out or fan-in stream, in all
  int round_trips = 3000;
  std::vector<int> clients = {10, 100};
  std::string rows = "oneway,large,rtt,fanout,fanin";
  std::string cores;
  // Kept as text because it is handed to the children unchanged, as the value of an environment
  // variable.
  std::string fan_frame_log = "0";
};

using Fields = std::map<std::string, double>;

// How long the parent waits for one result line before it counts the measurement as failed.
const double kResultSeconds = 600;

// No fields at all means that no usable line came. The error key is tested by presence, since
// ParseFields turns its text into 0.
bool Failed(const Fields& f) { return f.empty() || f.count("error") != 0; }

// What one measurement gave.
struct Result {
  bool ok = false;
  // NaN marks a figure that was not measured. Median drops such values and Ratio and Si print them
  // as "-", so a failed round does not pull a median towards 0.
  double rate = NAN;       // frames per second
  double p50 = NAN, p99 = NAN;
  double sender_ns = NAN;  // CPU per frame of the sending process(es)
  double receiver_ns = NAN;
  double lost = 0, bad = 0;
  double refused = 0;  // zephcom: sends refused by a full queue and offered again
  double threads = NAN;  // zephcom fan-out: the sending process's threads at the end
};

// Passes over the "hellos" line a fan-out hub sends before its result. Each line read gets the
// full waiting time anew.
bool ReadResult(Child& child, std::string& line) {
  while (ReadLine(child, line, kResultSeconds)) {
    if (line.compare(0, 6, "hellos") != 0) return true;
  }
  return false;
}

// Gives names such as "zmq-hub", which RunChild compares with in the child.
std::string Mode(const std::string& transport, const char* role) { return transport + "-" + role; }

// The order is a contract with RunChild, which reads by position: mode, kind, leaves, size,
// frames. A leaf gets its port and index appended as the sixth and seventh.
std::vector<std::string> JobArgs(const std::string& mode, const Job& job) {
  return {mode, job.kind, std::to_string(job.leaves), std::to_string(job.size), std::to_string(job.frames)};
}

// One measurement: a fresh hub and fresh leaves, "go", the results.
Result Measure(const std::string& transport, const Job& job, const Env& env) {
  Result r;
  std::vector<std::string> roots;
  // Gives each zephcom process an empty directory of its own, passed as ORVO, so that hub and
  // leaves share none. The other transports get the environment unchanged. The paths are kept in
  // roots for cleanup to remove.
  auto with_root = [&]() {
    Env e = env;
    if (transport != "zeph") return e;
    char dir[] = "/tmp/zephcom_compare_XXXXXX";
    if (::mkdtemp(dir) != nullptr) {
      roots.push_back(dir);
      e.push_back({"ORVO", dir});
    }
    return e;
  };
  Child hub;
  std::vector<Child> leaves(static_cast<size_t>(job.leaves));
  // Every way out of Measure after this point runs this. The processes are killed and reaped
  // before their directories are removed, so none is still writing there. Leaves that were never
  // started are harmless, as Finish returns at once for them.
  auto cleanup = [&]() {
    for (Child& leaf : leaves) Finish(leaf, true);
    Finish(hub, true);
    std::error_code ignored;
    for (const std::string& root : roots) std::filesystem::remove_all(root, ignored);
  };
  std::string line;
  // The hub has to be up before any leaf starts, because its "ready" line carries the port they
  // connect to.
  if (!Spawn(hub, JobArgs(Mode(transport, "hub"), job), with_root()) || !ReadLine(hub, line, 60) ||
      line.compare(0, 5, "ready") != 0) {
    std::fprintf(stderr, "compare: %s hub did not start (%s)\n", transport.c_str(), line.c_str());
    cleanup();
    return r;
  }
  const std::string port = std::to_string(static_cast<int>(ParseFields(line)["port"]));
  for (int i = 0; i < job.leaves; ++i) {
    std::vector<std::string> args = JobArgs(Mode(transport, "leaf"), job);
    args.push_back(port);
    args.push_back(std::to_string(i));
    if (!Spawn(leaves[static_cast<size_t>(i)], args, with_root())) {
      cleanup();
      return r;
    }
  }
  // All leaves must be ready before anyone is told to go, so that process start and connecting
  // stay outside the measurement.
  for (Child& leaf : leaves) {
    if (!ReadLine(leaf, line, 120) || line != "ready") {
      std::fprintf(stderr, "compare: %s leaf did not start (%s)\n", transport.c_str(), line.c_str());
      cleanup();
      return r;
    }
  }
  // A child that is not yet reading finds the word in its pipe later, so a fan-out hub still
  // collecting hellos does not miss it.
  WriteLine(hub, "go");
  for (Child& leaf : leaves) WriteLine(leaf, "go");
  bool ok = true;
  if (job.kind == "sink") {
    double sender_cpu = 0;
    for (Child& leaf : leaves) {
      Fields f;
      // f is filled inside the condition. If no line came it stays empty, the lookups below give
      // 0, and ok keeps those zeros out of the result.
      if (!ReadResult(leaf, line) || Failed(f = ParseFields(line))) ok = false;
      sender_cpu += f["cpu_ns"];
      r.refused += f["refused"];
    }
    // Sent once every sending leaf has reported or failed. The baselines' hubs report by
    // themselves and read this word only while waiting for the end.
    WriteLine(hub, "end");
    Fields f;
    if (!ReadResult(hub, line) || Failed(f = ParseFields(line))) ok = false;
    if (ok && f["seconds"] > 0) {
      // The clock starts with the first frame, so n frames span n - 1 intervals: 1000000 frames in
      // 0.5 s give 999999 / 0.5, or 1999998 per second. Bad frames count too, since they were also
      // carried.
      r.rate = (f["frames"] + f["bad"] - 1) / f["seconds"];
      r.lost = f["lost"];
      r.bad = f["bad"];
      r.receiver_ns = f["cpu_ns"];
      r.sender_ns = sender_cpu;  // each leaf's per frame of its own; summed over leaves, per frame of all
      // The mean of the leaves' own figures: ten leaves at 500 ns each sum to 5000 and give 500.
      r.sender_ns = sender_cpu / job.leaves;
    }
  } else if (job.kind == "fanout") {
    Fields h;
    if (!ReadResult(hub, line) || Failed(h = ParseFields(line))) ok = false;
    for (Child& leaf : leaves) WriteLine(leaf, "end");
    // Starting values that any real time replaces. If no leaf received anything, last stays below
    // first and no rate is computed.
    double first = INFINITY, last = 0, frames = 0, lost = 0, bad = 0;
    for (Child& leaf : leaves) {
      Fields f;
      if (!ReadResult(leaf, line) || Failed(f = ParseFields(line))) {
        ok = false;
        continue;
      }
      // A leaf without good frames may report 0 as its first time, which would stretch the
      // interval back to the clock's origin.
      if (f["frames"] > 0) {
        first = std::min(first, f["first"]);
        last = std::max(last, f["last"]);
      }
      frames += f["frames"];
      lost += f["lost"];
      bad += f["bad"];
    }
    if (ok && last > first) {
      // The interval runs from the earliest first frame of any leaf to the latest end of any, in
      // nanoseconds. The rate is thus that of the whole fan-out, not of one client.
      r.rate = frames / ((last - first) / 1e9);
      r.lost = lost;
      r.bad = bad;
      r.sender_ns = h["cpu_ns"];
      r.refused = h["refused"];
      // Tested by presence, as the baselines report no such field and a plain lookup would turn
      // "not measured" into 0.
      if (h.count("threads") != 0) r.threads = h["threads"];
    }
  } else {
    Fields f;
    // In an echo job only the leaf reports. The hub goes on answering until cleanup kills it. A
    // single failed trip spoils the measurement.
    if (!ReadResult(leaves[0], line) || Failed(f = ParseFields(line)) || f["failed"] != 0) ok = false;
    r.p50 = f["p50"];
    r.p99 = f["p99"];
  }
  r.ok = ok;
  if (!ok) std::fprintf(stderr, "compare: %s %s failed (%s)\n", transport.c_str(), job.kind.c_str(), line.c_str());
  cleanup();
  return r;
}

// NaN is removed first, both because it stands for "not measured" and because std::sort needs
// values with a consistent order. An even count averages the middle two: 1, 2, 3, 10 give 2.5. The
// vector is a copy, so the caller's stays in round order.
double Median(std::vector<double> values) {
  values.erase(std::remove_if(values.begin(), values.end(), [](double v) { return std::isnan(v); }),
               values.end());
  if (values.empty()) return NAN;
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Shortens large figures: 1234567 becomes "1.235 M" and 12345 becomes "12.3 k".
std::string Si(double v) {
  char text[32];
  if (std::isnan(v)) return "-";
  if (v >= 1e6) std::snprintf(text, sizeof text, "%.3f M", v / 1e6);
  else if (v >= 1e3) std::snprintf(text, sizeof text, "%.1f k", v / 1e3);
  else std::snprintf(text, sizeof text, "%.1f", v);
  return text;
}

std::string Ratio(double v) {
  char text[32];
  if (std::isnan(v)) return "-";
  std::snprintf(text, sizeof text, "%.2fx", v);
  return text;
}

// Every measurement's results over the rounds, by key ("zeph.fanout.10", ...).
using Samples = std::map<std::string, std::vector<Result>>;

// One figure of the summary: zephcom's samples against a baseline's.
struct Figure {
  std::string label;
  std::string zeph;
  std::string base;
  std::string base_name;
  std::string what;  // rate, MB/s, p50, p99
  double goal;       // NaN: none
};

// The scale applies to rates alone. For MB/s it is the body size in millions of bytes: at 65536
// bytes, 10000 frames per second become 655.36.
double Value(const Result& r, const std::string& what, double scale) {
  if (what == "p50") return r.p50;
  if (what == "p99") return r.p99;
  return r.rate * scale;
}

// Splits at commas and compares whole names without trimming, so " rtt" with a space in front does
// not match "rtt".
bool HasRow(const Options& o, const std::string& row) {
  std::stringstream rows(o.rows);
  std::string one;
  while (std::getline(rows, one, ','))
    if (one == row) return true;
  return false;
}

// Collects the round's measurements as groups of steps first and runs them afterwards, so that the
// order within a group can be turned round. Each run adds one Result per key, failed or not, which
// keeps index i of every series at round i; Summarise pairs the series by that.
void RunRound(const Options& o, int round, Samples& s) {
  // Rounds alternate between baselines first and zephcom first, so that a slow drift of the
  // machine does not favour one side.
  const bool flip = round % 2 == 1;
  using Step = std::function<void()>;
  std::vector<std::vector<Step>> groups;
  auto step = [&](const std::string& key, const std::string& transport, Job job, Env env = {}) -> Step {
    // Everything but the samples is captured by value, because the step runs after the arguments
    // of this call are gone.
    return [&s, key, transport, job, env] { s[key].push_back(Measure(transport, job, env)); };
  };
  // The baselines get neither variable; these settings go to zephcom's processes alone.
  const Env off = {{"ZEPHCOM_FRAME_LOG", "0"}, {"ZEPHCOM_RECEIVE_BACKPRESSURE", "1"}};
  const Env on = {{"ZEPHCOM_FRAME_LOG", "1"}, {"ZEPHCOM_RECEIVE_BACKPRESSURE", "1"}};
  const Env fan = {{"ZEPHCOM_FRAME_LOG", o.fan_frame_log}, {"ZEPHCOM_RECEIVE_BACKPRESSURE", "1"}};
  if (HasRow(o, "oneway")) {
    groups.push_back({step("zmq.small", "zmq", {"sink", 1, o.small, o.frames}),
                      step("tcp.small", "tcp", {"sink", 1, o.small, o.frames}),
                      step("zeph.small.off", "zeph", {"sink", 1, o.small, o.frames}, off),
                      step("zeph.small.on", "zeph", {"sink", 1, o.small, o.frames}, on)});
    groups.push_back({step("zmq.medium", "zmq", {"sink", 1, o.medium, o.frames}),
                      step("zeph.medium", "zeph", {"sink", 1, o.medium, o.frames}, on)});
  }
  if (HasRow(o, "large"))
    groups.push_back({step("zmq.large", "zmq", {"sink", 1, o.large, o.large_frames}),
                      step("tcp.large", "tcp", {"sink", 1, o.large, o.large_frames}),
                      step("zeph.large", "zeph", {"sink", 1, o.large, o.large_frames}, on)});
  if (HasRow(o, "rtt"))
    groups.push_back({step("zmq.rtt", "zmq", {"echo", 1, o.small, o.round_trips}),
                      step("tcp.rtt", "tcp", {"echo", 1, o.small, o.round_trips}),
                      step("zeph.rtt", "zeph", {"echo", 1, o.small, o.round_trips}, on)});
  // Each client count makes groups of its own, and the count becomes the end of the key, as in
  // "zeph.fanout.10".
  for (int n : o.clients) {
    const std::string tag = std::to_string(n);
    if (HasRow(o, "fanout"))
      groups.push_back({step("zmq.fanout." + tag, "zmq", {"fanout", n, o.small, o.fan_frames}),
                        step("zeph.fanout." + tag, "zeph", {"fanout", n, o.small, o.fan_frames}, fan)});
    // A sink counts frames per leaf, so the total is divided here: 500000 over 100 clients is 5000
    // each. The fan-out above passes the total and the hub shares it out.
    if (HasRow(o, "fanin"))
      groups.push_back({step("zmq.fanin." + tag, "zmq", {"sink", n, o.small, o.fan_frames / n}),
                        step("zeph.fanin." + tag, "zeph", {"sink", n, o.small, o.fan_frames / n}, fan)});
  }
  for (auto& group : groups) {
    // Only the order within a group changes. The groups keep theirs, so the transports being
    // compared still run next to each other.
    if (flip) std::reverse(group.begin(), group.end());
    for (Step& one : group) one();
  }
  std::printf("round %d%s:", round + 1, flip ? " (zephcom first)" : " (baselines first)");
  for (auto& [key, results] : s) {
    // The newest entry is this round's, as each step of the round has just added one.
    const Result& r = results.back();
    // Only round-trip results carry a p50, so it decides whether latencies or a rate are printed.
    if (!std::isnan(r.p50))
      std::printf(" %s=%.0f/%.0fus", key.c_str(), r.p50, r.p99);
    else
      std::printf(" %s=%s%s", key.c_str(), Si(r.rate).c_str(), r.lost + r.bad > 0 ? "(LOSS)" : "");
  }
  std::printf("\n");
  std::fflush(stdout);
}

// Prints the comparison table and then the CPU figures. Each table row pairs a zephcom series with
// a baseline's; a row's ratio is taken round by round before the median, so both halves of each
// ratio come from neighbouring runs.
void Summarise(const Options& o, Samples& s) {
  // The goals hold for these three body sizes only. With any other size goal() gives NaN and the
  // column stays empty.
  const bool issue_sizes = o.small == 64 && o.medium == 1024 && o.large == 65536;
  auto goal = [&](double v) { return issue_sizes ? v : NAN; };
  const std::string sm = std::to_string(o.small), md = std::to_string(o.medium), lg = std::to_string(o.large);
  // The label, the measured series, the one it is divided by, that one's name, the kind of figure,
  // and the goal for the ratio. The keys must be spelled as in RunRound, as a row whose key is
  // missing is left out.
  std::vector<Figure> figures = {
      {"one-way " + sm + " B, frame log off", "zeph.small.off", "zmq.small", "ZeroMQ", "rate", goal(2.0)},
      {"one-way " + sm + " B, frame log on", "zeph.small.on", "zmq.small", "ZeroMQ", "rate", goal(1.2)},
      {"  raw TCP, batched", "tcp.small", "zmq.small", "ZeroMQ", "rate", NAN},
      {"one-way " + md + " B, frame log on", "zeph.medium", "zmq.medium", "ZeroMQ", "rate", goal(3.0)},
      {"one-way " + lg + " B, frame log on", "zeph.large", "zmq.large", "ZeroMQ", "MB/s", NAN},
      {"  the same against raw TCP", "zeph.large", "tcp.large", "raw TCP", "MB/s", goal(0.85)},
      {"round trip " + sm + " B, p50", "zeph.rtt", "zmq.rtt", "ZeroMQ", "p50", goal(0.6)},
      {"round trip " + sm + " B, p99", "zeph.rtt", "zmq.rtt", "ZeroMQ", "p99", goal(0.7)},
      {"  raw TCP ping-pong, p50", "tcp.rtt", "zmq.rtt", "ZeroMQ", "p50", NAN},
  };
  for (int n : o.clients) {
    const std::string tag = std::to_string(n);
    figures.push_back({"fan-out " + sm + " B to " + tag + " clients", "zeph.fanout." + tag, "zmq.fanout." + tag,
                       "ROUTER", "rate", goal(1.5)});
    figures.push_back({"fan-in " + sm + " B from " + tag + " clients", "zeph.fanin." + tag, "zmq.fanin." + tag,
                       "PUSH", "rate", goal(1.5)});
  }
  std::printf("\nmedians of %d rounds (ratio: median of the per-round ratios, [lowest..highest])\n", o.rounds);
  std::printf("%-36s %-9s %11s %11s %-8s %7s %-15s %-16s %s\n", "figure", "unit", "zephcom", "baseline", "",
              "ratio", "spread", "goal", "lost/bad by zephcom");
  for (const Figure& f : figures) {
    // Rows that were not asked for have no samples. Testing with count also avoids creating empty
    // series through operator[].
    if (s.count(f.zeph) == 0 || s.count(f.base) == 0) continue;
    const std::vector<Result>& z = s[f.zeph];
    const std::vector<Result>& b = s[f.base];
    const double scale = f.what == "MB/s" ? o.large / 1e6 : 1;
    std::vector<double> zv, bv, ratios;
    double lost = 0, bad = 0;
    for (size_t i = 0; i < z.size(); ++i) {
      zv.push_back(Value(z[i], f.what, scale));
      lost += z[i].lost;
      bad += z[i].bad;
    }
    for (size_t i = 0; i < b.size(); ++i) bv.push_back(Value(b[i], f.what, scale));
    // Pairs the same round on both sides. If either side failed, its NaN makes the ratio NaN, and
    // that round drops out of the median and the spread.
    for (size_t i = 0; i < z.size() && i < b.size(); ++i) ratios.push_back(zv[i] / bv[i]);
    const double ratio = Median(ratios);
    double lo = INFINITY, hi = -INFINITY;
    for (double v : ratios)
      if (!std::isnan(v)) lo = std::min(lo, v), hi = std::max(hi, v);
    // Rates are better when higher, latencies when lower, which decides the direction of the goal.
    const bool higher = f.what != "p50" && f.what != "p99";
    std::string goal_text;
    if (!std::isnan(f.goal)) {
      char text[64];
      // A ratio of 1.90 misses a rate goal of 2.00, while 0.55 meets a p50 goal of 0.60. With no
      // valid round the goal counts as not met.
      const bool met = !std::isnan(ratio) && (higher ? ratio >= f.goal : ratio <= f.goal);
      std::snprintf(text, sizeof text, "%s%.2fx %s", higher ? ">=" : "<=", f.goal, met ? "met" : "NOT met");
      goal_text = text;
    }
    char spread[48];
    std::snprintf(spread, sizeof spread, "[%.2f..%.2f]", lo, hi);
    char losses[64];
    std::snprintf(losses, sizeof losses, "%.0f/%.0f", lost, bad);
    std::printf("%-36s %-9s %11s %11s %-8s %7s %-15s %-16s %s\n", f.label.c_str(),
                f.what == "rate" ? "frames/s" : f.what == "MB/s" ? "MB/s" : "us", Si(Median(zv)).c_str(),
                Si(Median(bv)).c_str(), f.base_name.c_str(), Ratio(ratio).c_str(), spread, goal_text.c_str(),
                f.zeph.rfind("tcp", 0) == 0 ? "" : losses);
  }
  std::printf("\nCPU per frame (medians, ns): sender process, receiver process; sends refused by a full"
              " queue (and offered again after 50 us), median per stream\n");
  for (auto& [key, results] : s) {
    std::vector<double> snd, rcv, refused, threads;
    for (const Result& r : results) {
      snd.push_back(r.sender_ns);
      rcv.push_back(r.receiver_ns);
      refused.push_back(r.refused);
      threads.push_back(r.threads);
    }
    // Round trips record no CPU time, so their series have NaN on both sides and are left out
    // here.
    if (std::isnan(Median(snd)) && std::isnan(Median(rcv))) continue;
    std::printf("  %-20s sender %7.0f  receiver %7.0f  refused %.0f", key.c_str(), Median(snd), Median(rcv),
                Median(refused));
    if (!std::isnan(Median(threads))) std::printf("  sender threads %.0f", Median(threads));
    std::printf("\n");
  }
}

// The first three words of the file are the averages over 1, 5 and 15 minutes; the rest is not
// used.
std::string LoadAverage() {
  std::ifstream file("/proc/loadavg");
  std::string a, b, c;
  file >> a >> b >> c;
  return a + " " + b + " " + c;
}

// Sets the affinity of this process, which children inherit through fork and exec, so none has to
// be pinned by itself. "10,11" sets bits 10 and 11. False when the kernel refuses the set.
bool PinTo(const std::string& cores) {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::stringstream list(cores);
  std::string one;
  while (std::getline(list, one, ',')) CPU_SET(std::atoi(one.c_str()), &set);
  return ::sched_setaffinity(0, sizeof set, &set) == 0;
}

int RunParent(const Options& o) {
  // Done before any child is started, since only later children inherit the pinning. A failure
  // ends the run rather than measuring on other cores.
  if (!o.cores.empty() && !PinTo(o.cores)) {
    std::fprintf(stderr, "compare: cannot pin to cores %s\n", o.cores.c_str());
    return 1;
  }
  int major = 0, minor = 0, patch = 0;
  zmq_version(&major, &minor, &patch);
  std::printf("compare: zephcom against ZeroMQ %d.%d.%d (defaults; ROUTER_MANDATORY for fan-out) and raw TCP"
              " over loopback, %d rounds, fresh processes for every measurement\n",
              major, minor, patch, o.rounds);
  std::printf("machine: %u cores online, %s, load average %s\n", std::thread::hardware_concurrency(),
              o.cores.empty() ? "all cores" : ("pinned to cores " + o.cores).c_str(), LoadAverage().c_str());
  std::printf("one-way: %lld frames of %d and %d bytes, %lld of %d bytes; fan-out/fan-in: %lld frames of %d bytes"
              " in all (frame log %s); round trips: %d after %d to warm up\n\n",
              static_cast<long long>(o.frames), o.small, o.medium, static_cast<long long>(o.large_frames), o.large,
              static_cast<long long>(o.fan_frames), o.small, o.fan_frame_log == "0" ? "off" : "on", o.round_trips,
              kWarmUpRoundTrips);
  // Shows the heading at once even when the output goes to a pipe or a file, as the first round
  // may take long.
  std::fflush(stdout);
  Samples samples;
  const Clock::time_point start = Clock::now();
  for (int round = 0; round < o.rounds; ++round) RunRound(o, round, samples);
  Summarise(o, samples);
  std::printf("\nload average at the end %s; %.0f s in all\n", LoadAverage().c_str(),
              std::chrono::duration<double>(Clock::now() - start).count());
  return 0;
}

// The child's half of JobArgs: takes the words apart again and runs the side the mode names. Its
// return value becomes the exit status, 2 for a call it does not understand.
int RunChild(const std::vector<std::string>& a) {
  if (a.size() < 5) return 2;
  // A missing argument reads as 0. Hubs are started without port and index, and their functions
  // take neither.
  auto arg = [&](size_t i) { return i < a.size() ? std::atoll(a[i].c_str()) : 0LL; };
  Job job;
  job.kind = a[1];
  job.leaves = static_cast<int>(arg(2));
  job.size = static_cast<int>(arg(3));
  job.frames = arg(4);
  const int port = static_cast<int>(arg(5)), index = static_cast<int>(arg(6));
  const std::string& mode = a[0];
  if (mode == "zeph-hub") return RunZephHub(job);
  if (mode == "zeph-leaf") return RunZephLeaf(job, port, index);
  if (mode == "zmq-hub") return RunZmqHub(job);
  if (mode == "zmq-leaf") return RunZmqLeaf(job, port, index);
  if (mode == "tcp-hub") return RunTcpHub(job);
  if (mode == "tcp-leaf") return RunTcpLeaf(job, port, index);
  std::fprintf(stderr, "compare: unknown child mode %s\n", mode.c_str());
  return 2;
}

}  // namespace
}  // namespace compare

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  // Decided before the option parser is set up, because the child's words are positional and the
  // parser knows no --child option.
  if (argc >= 3 && std::string(argv[1]) == "--child")
    return compare::RunChild(std::vector<std::string>(argv + 2, argv + argc));

  compare::Options o;
  CLI::App app{"zephcom side by side with ZeroMQ and raw TCP on loopback, in interleaved rounds"};
  app.add_option("--rounds", o.rounds, "rounds (default 5)")->check(CLI::Range(1, 1000));
  app.add_option("--frames", o.frames, "frames per one-way stream of the small and medium sizes (default 1000000)")
      ->check(CLI::Range(int64_t{2}, int64_t{1000000000}));
  app.add_option("--large-frames", o.large_frames, "frames per one-way stream of the large size (default 10000)")
      ->check(CLI::Range(int64_t{2}, int64_t{100000000}));
  app.add_option("--fan-frames", o.fan_frames, "frames per fan-out or fan-in stream, in all (default 500000)")
      ->check(CLI::Range(int64_t{200}, int64_t{1000000000}));
  app.add_option("--round-trips", o.round_trips, "measured round trips per transport and round (default 3000)")
      ->check(CLI::Range(1, 10000000));
  // The lower limit of 8 for all body sizes is the room the sequence number takes at the start of
  // each body.
  app.add_option("--small", o.small, "small body bytes: one-way, round trip, fan-out, fan-in (default 64)")
      ->check(CLI::Range(8, 1 << 20));
  app.add_option("--medium", o.medium, "medium body bytes (default 1024)")->check(CLI::Range(8, 1 << 24));
  app.add_option("--large", o.large, "large body bytes (default 65536)")->check(CLI::Range(8, 1 << 24));
  app.add_option("--clients", o.clients, "client counts of the fan-out and fan-in rows (default 10 100)");
  app.add_option("--rows", o.rows, "rows to run: oneway,large,rtt,fanout,fanin (default all)");
  app.add_option("--cores", o.cores, "pin every process to these cores, e.g. 10,11 (default: no pinning)");
  app.add_option("--fan-frame-log", o.fan_frame_log, "ZEPHCOM_FRAME_LOG of the fan rows (default 0)");
  // This macro returns from main by itself after --help or a wrong option, so the benchmark starts
  // only with values that passed the checks above.
  CLI11_PARSE(app, argc, argv);
  return compare::RunParent(o);
}
