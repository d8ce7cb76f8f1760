// compare: zephcom side by side with ZeroMQ (and raw TCP) on loopback, in
// interleaved rounds of one run. Each round measures, in an order that flips
// from round to round:
//   one-way SMALL bytes, frame log off and on      vs ZeroMQ PUSH/PULL
//   one-way MEDIUM bytes (frame log on)            vs ZeroMQ PUSH/PULL
//   one-way LARGE bytes (frame log on)             vs ZeroMQ PUSH/PULL and raw TCP
//   round trip SMALL bytes (sync_send_msg)         vs ZeroMQ REQ/REP (raw TCP ping-pong shown too)
// and prints each figure per round, then the medians, the median of the
// per-round ratios and the frames dropped by the server's processor.
//
// zephcom runs as a server host and a client host (two processes per frame-log
// setting, started once); the client streams one-way frames with send_msg to
// a processor with one worker that does nothing, or makes round trips with
// sync_send_msg to a processor that answers. A stream's rate is taken where
// the frames end up, from the first frame received to the last, the same way
// on every transport.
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
#include <string>
#include <thread>
#include <vector>

#include "child_link.h"
#include "sides.h"

namespace compare {
namespace {

// Runs the comparison from the parent process and, when started with --child, turns into one end
// of a measurement instead. RunParent starts two zephcom pairs that live through all the rounds,
// while Baseline starts a fresh pair of children for each measurement. RunRound turns their result
// lines into Fields and appends one sample per figure to Samples, with NaN standing for a failure.
// Because of that, index i means the same round in each series of values, which Summarise needs to
// form its ratios. The options set sizes and counts, and their accepted ranges are checked in
// main.
struct Options {
  int rounds = 5;
  int small = 64;
  int medium = 1024;
  int large = 65536;
  int64_t frames = 1000000;    // per stream of the small and medium sizes
  int64_t large_frames = 10000;
  int round_trips = 3000;
};

using Fields = std::map<std::string, double>;

// The longest wait for one measurement's result line. When it runs out the caller gets empty
// Fields, which Failed counts as a failure.
const double kResultSeconds = 600;

// Empty means that no line came. The error key is tested by presence because its text parses to 0.
bool Failed(const Fields& fields) { return fields.empty() || fields.count("error") != 0; }

// One zephcom server host and client host with one frame-log setting.
struct ZephPair {
  // Handed to both processes as ZEPHCOM_FRAME_LOG; RunParent uses "0" for off and "1" for on.
  const char* frame_log;
  Child server;
  Child client;
  // Temporary directories passed as ORVO, [0] to the server and [1] to the client, so the two do
  // not share one. StopPair deletes them.
  std::string roots[2];
};

bool WaitReady(Child& child, const char* who, std::string* line_out = nullptr) {
  std::string line;
  // Only the first five characters are compared, so "ready" and "ready port=P" both pass, while
  // "error=bind", a timeout and an early exit are refused.
  if (!ReadLine(child, line, 60) || line.compare(0, 5, "ready") != 0) {
    std::fprintf(stderr, "compare: %s did not start (%s)\n", who, line.c_str());
    return false;
  }
  if (line_out != nullptr) *line_out = line;
  return true;
}

bool StartPair(ZephPair& pair) {
  for (std::string& root : pair.roots) {
    // mkdtemp writes the directory's name over the X's, so it needs a writable array, made anew
    // for each root.
    char dir[] = "/tmp/zephcom_compare_XXXXXX";
    if (::mkdtemp(dir) == nullptr) return false;
    root = dir;
  }
  // Unlike the baseline listeners, the zephcom server is told its port, so the parent picks one
  // first and gives the same number to both ends.
  const int port = FreePort();
  // The client is spawned only after the server said it is ready. On failure what was started
  // stays in pair, and the caller must run StopPair.
  if (!Spawn(pair.server, {"zeph-server", std::to_string(port)},
             {{"ORVO", pair.roots[0]}, {"ZEPHCOM_FRAME_LOG", pair.frame_log}}) ||
      !WaitReady(pair.server, "the zephcom server"))
    return false;
  return Spawn(pair.client, {"zeph-client", std::to_string(port)},
               {{"ORVO", pair.roots[1]}, {"ZEPHCOM_FRAME_LOG", pair.frame_log}}) &&
         WaitReady(pair.client, "the zephcom client");
}

// Also handles a pair that started only in part: Finish skips a child without a pid, and empty
// roots are passed over. The processes are gone before their directories are removed.
void StopPair(ZephPair& pair) {
  Finish(pair.client, true);
  Finish(pair.server, true);
  // Passing an error code makes remove_all report a failure there instead of throwing, so cleanup
  // goes on to the next root.
  std::error_code ignored;
  for (const std::string& root : pair.roots)
    if (!root.empty()) std::filesystem::remove_all(root, ignored);
}

Fields ZephCommand(ZephPair& pair, const std::string& command) {
  std::string line;
  // One command gets one reply line, and the next command is not sent before it is read. The
  // server is not addressed here; its figures come through the client.
  if (!WriteLine(pair.client, command) || !ReadLine(pair.client, line, kResultSeconds)) return {};
  return ParseFields(line);
}

// A baseline measurement: the first child listens and says where, the second
// connects; the result comes from whichever end measured it.
Fields Baseline(const std::vector<std::string>& listener_args, std::vector<std::string> connector_args,
                bool result_from_listener) {
  // Both start with pid -1, so Finish may be called on either one whether or not its Spawn
  // succeeded.
  Child listener, connector;
  std::string ready;
  if (!Spawn(listener, listener_args) || !WaitReady(listener, listener_args[0].c_str(), &ready)) {
    Finish(listener, true);
    return {};
  }
  // The port goes right after the mode, where RunChild expects it: {"zmq-push", "64", "1000000"}
  // becomes {"zmq-push", "45123", "64", "1000000"}.
  connector_args.insert(connector_args.begin() + 1,
                        std::to_string(static_cast<int>(ParseFields(ready)["port"])));
  Fields result;
  std::string line;
  if (Spawn(connector, connector_args) &&
      ReadLine(result_from_listener ? listener : connector, line, kResultSeconds))
    result = ParseFields(line);
  // With a good result the connector is left to end by itself; with a failed one it may be blocked
  // on its peer, so it is killed to keep the wait from hanging.
  Finish(connector, Failed(result));
  // Killed in either case, because the ZeroMQ answering end loops without a normal exit. The
  // result was read before this point.
  Finish(listener, true);
  return result;
}

// The receiver is the listener, so the final true takes the result from the end where the frames
// arrive.
Fields BaselineStream(const std::string& kind, int size, int64_t frames) {
  const bool zmq = kind == "zmq";
  return Baseline({zmq ? "zmq-pull" : "tcp-sink", std::to_string(size), std::to_string(frames)},
                  {zmq ? "zmq-push" : "tcp-source", std::to_string(size), std::to_string(frames)}, true);
}

// Here the connector sends the requests and holds the clock, so the result is read from it.
Fields BaselineRoundTrips(const std::string& kind, int size, int count) {
  const bool zmq = kind == "zmq";
  return Baseline({zmq ? "zmq-rep" : "tcp-echo", std::to_string(size)},
                  {zmq ? "zmq-req" : "tcp-ping", std::to_string(size), std::to_string(count)}, false);
}

double Median(std::vector<double> values) {
  // NaN has to go before the sort, since it compares false with everything and would break the
  // ordering std::sort relies on. {3, NaN, 1, 2, 4} leaves 1, 2, 3, 4 and gives 2.5. The vector is
  // a copy, so the caller's round order is kept.
  values.erase(std::remove_if(values.begin(), values.end(), [](double v) { return std::isnan(v); }),
               values.end());
  if (values.empty()) return NAN;
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Frames per second of a stream result (of the frames that arrived); NaN when it failed.
double Rate(const Fields& f) {
  if (Failed(f) || f.at("seconds") <= 0) return NAN;
  // N frames span N - 1 gaps from first to last: 1000000 frames in 0.5 s give 999999 / 0.5 =
  // 1999998 per second.
  return (f.at("frames") - 1) / f.at("seconds");
}

// Samples per figure over the rounds, and the frames dropped per zephcom stream.
struct Samples {
  // Keyed by names such as "zeph.small.on" or "zmq.rtt.p50". A failed measurement must still add
  // its NaN, or later rounds would slip out of step with the other series.
  std::map<std::string, std::vector<double>> values;
  std::map<std::string, std::vector<double>> dropped;
  std::map<std::string, std::vector<double>> refused;
  // CPU ns per frame of a zephcom stream: "client", "server", "worker".
  std::map<std::string, std::map<std::string, std::vector<double>>> cpu;
};

std::string Si(double v) {
  char text[32];
  // Checked first, because NaN fails both comparisons below and would be printed as a number.
  // Otherwise 1234567 becomes "1.235 M" and 45678 becomes "45.7 k".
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

// One figure of the summary: zephcom's samples against a baseline's.
struct Figure {
  std::string label;
  // This and base are keys into Samples::values. The raw TCP ping-pong rows put a tcp key here, so
  // their zephcom column shows raw TCP.
  std::string zeph;
  std::string base;
  std::string base_name;
  std::string unit;
  // True for rates and false for latencies; it decides whether the ratio must reach the goal or
  // stay below it.
  bool higher_is_better;
  double goal;  // NaN: no goal for these sizes
  std::string drops;  // the zephcom stream whose drops this row shows
};

void RunRound(const Options& o, int round, ZephPair& off, ZephPair& on, Samples& s) {
  // round counts from 0, so the first round runs the baselines first and the second is reversed.
  // Alternating evens out an advantage that comes from position alone.
  const bool flip = round % 2 == 1;
  auto put = [&](const std::string& key, double v) { s.values[key].push_back(v); };
  auto stream = [&](ZephPair& pair, const std::string& key, int size, int64_t frames) {
    Fields f = ZephCommand(pair, "stream " + std::to_string(size) + " " + std::to_string(frames));
    // NaN rather than 0 keeps a failed stream from passing as one without drops.
    const double dropped = Failed(f) ? NAN : f["dropped"];
    put(key, Rate(f));
    s.dropped[key].push_back(dropped);
    s.refused[key].push_back(Failed(f) ? NAN : f["refused"]);
    // Reads the fields client_ns, server_ns and worker_ns from the result line.
    for (const char* side : {"client", "server", "worker"})
      s.cpu[key][side].push_back(Failed(f) ? NAN : f[std::string(side) + "_ns"]);
    if (Failed(f)) std::fprintf(stderr, "compare: zephcom stream %s failed\n", key.c_str());
  };
  auto base_stream = [&](const std::string& kind, const std::string& key, int size, int64_t frames) {
    Fields f = BaselineStream(kind, size, frames);
    put(key, Rate(f));
    if (Failed(f)) std::fprintf(stderr, "compare: %s stream %s failed\n", kind.c_str(), key.c_str());
  };
  auto trips = [&](const std::string& key, Fields f) {
    // A single failed trip voids both percentiles of the round, since the run stopped early and
    // its samples are incomplete.
    put(key + ".p50", Failed(f) || f["failed"] != 0 ? NAN : f["p50"]);
    put(key + ".p99", Failed(f) || f["failed"] != 0 ? NAN : f["p99"]);
    if (Failed(f) || f["failed"] != 0) std::fprintf(stderr, "compare: round trips %s failed\n", key.c_str());
  };
  using Step = std::function<void()>;
  // A group holds the measurements that are compared with each other, so they run back to back
  // under similar machine load. The steps capture locals by reference and are run before this
  // function returns.
  std::vector<std::vector<Step>> groups = {
      {[&] { base_stream("zmq", "zmq.small", o.small, o.frames); },
       [&] { stream(off, "zeph.small.off", o.small, o.frames); },
       [&] { stream(on, "zeph.small.on", o.small, o.frames); }},
      {[&] { base_stream("zmq", "zmq.medium", o.medium, o.frames); },
       [&] { stream(on, "zeph.medium", o.medium, o.frames); }},
      {[&] { base_stream("zmq", "zmq.large", o.large, o.large_frames); },
       [&] { base_stream("tcp", "tcp.large", o.large, o.large_frames); },
       [&] { stream(on, "zeph.large", o.large, o.large_frames); }},
      {[&] { trips("zmq.rtt", BaselineRoundTrips("zmq", o.small, o.round_trips)); },
       [&] { trips("tcp.rtt", BaselineRoundTrips("tcp", o.small, o.round_trips)); },
       [&] { trips("zeph.rtt", ZephCommand(on, "rtt " + std::to_string(o.small) + " " +
                                                   std::to_string(o.round_trips))); }}};
  for (auto& group : groups) {
    // Reverses the steps inside a group; the groups themselves keep their order.
    if (flip) std::reverse(group.begin(), group.end());
    for (Step& step : group) step();
  }

  // back() needs a non-empty series, which holds because the steps above have added one value for
  // each key, failures included.
  auto last = [&](const std::string& key) { return s.values[key].back(); };
  auto drops = [&](const std::string& key) { return s.dropped[key].back(); };
  std::printf("round %d%s\n", round + 1, flip ? " (zephcom first)" : " (baselines first)");
  std::printf("  one-way %5d B  frames/s  zephcom off %-10s on %-10s ZeroMQ %-10s  %s %s  dropped %g %g\n",
              o.small, Si(last("zeph.small.off")).c_str(), Si(last("zeph.small.on")).c_str(),
              Si(last("zmq.small")).c_str(), Ratio(last("zeph.small.off") / last("zmq.small")).c_str(),
              Ratio(last("zeph.small.on") / last("zmq.small")).c_str(), drops("zeph.small.off"),
              drops("zeph.small.on"));
  std::printf("  one-way %5d B  frames/s  zephcom %-10s ZeroMQ %-10s  %s  dropped %g\n", o.medium,
              Si(last("zeph.medium")).c_str(), Si(last("zmq.medium")).c_str(),
              Ratio(last("zeph.medium") / last("zmq.medium")).c_str(), drops("zeph.medium"));
  // Rates are stored in frames per second and converted here: 20000 frames/s of 65536 bytes is
  // 1310.72 MB/s, which Si prints as "1.3 k".
  std::printf("  one-way %5d B  MB/s      zephcom %-10s ZeroMQ %-10s raw TCP %-10s  %s %s  dropped %g\n",
              o.large, Si(last("zeph.large") * o.large / 1e6).c_str(),
              Si(last("zmq.large") * o.large / 1e6).c_str(), Si(last("tcp.large") * o.large / 1e6).c_str(),
              Ratio(last("zeph.large") / last("zmq.large")).c_str(),
              Ratio(last("zeph.large") / last("tcp.large")).c_str(), drops("zeph.large"));
  std::printf("  round trip %2d B  p50/p99 us  zephcom %.0f/%.0f ZeroMQ %.0f/%.0f raw TCP %.0f/%.0f  %s %s\n",
              o.small, last("zeph.rtt.p50"), last("zeph.rtt.p99"), last("zmq.rtt.p50"), last("zmq.rtt.p99"),
              last("tcp.rtt.p50"), last("tcp.rtt.p99"), Ratio(last("zeph.rtt.p50") / last("zmq.rtt.p50")).c_str(),
              Ratio(last("zeph.rtt.p99") / last("zmq.rtt.p99")).c_str());
  // Shows a finished round at once even when the output goes to a file or a pipe, where stdout is
  // buffered in blocks.
  std::fflush(stdout);
}

void Summarise(const Options& o, Samples& s) {
  // The goals are tied to the default sizes. With another size each goal turns into NaN and its
  // column stays empty.
  const bool issue_sizes = o.small == 64 && o.medium == 1024 && o.large == 65536;
  auto goal = [&](double v) { return issue_sizes ? v : NAN; };
  const std::string sm = std::to_string(o.small), md = std::to_string(o.medium), lg = std::to_string(o.large);
  const std::vector<Figure> figures = {
      {"one-way " + sm + " B, frame log off", "zeph.small.off", "zmq.small", "ZeroMQ", "frames/s", true,
       goal(1.5), "zeph.small.off"},
      {"one-way " + sm + " B, frame log on", "zeph.small.on", "zmq.small", "ZeroMQ", "frames/s", true,
       goal(1.0), "zeph.small.on"},
      {"one-way " + md + " B, frame log on", "zeph.medium", "zmq.medium", "ZeroMQ", "frames/s", true,
       goal(2.0), "zeph.medium"},
      {"one-way " + lg + " B, frame log on", "zeph.large", "zmq.large", "ZeroMQ", "MB/s", true, goal(1.0),
       "zeph.large"},
      {"  the same against raw TCP", "zeph.large", "tcp.large", "raw TCP", "MB/s", true, goal(0.6), ""},
      {"round trip " + sm + " B, p50", "zeph.rtt.p50", "zmq.rtt.p50", "ZeroMQ", "us", false, goal(0.6), ""},
      {"round trip " + sm + " B, p99", "zeph.rtt.p99", "zmq.rtt.p99", "ZeroMQ", "us", false, goal(1.0), ""},
      {"  raw TCP ping-pong, p50", "tcp.rtt.p50", "zmq.rtt.p50", "ZeroMQ", "us", false, NAN, ""},
      {"  raw TCP ping-pong, p99", "tcp.rtt.p99", "zmq.rtt.p99", "ZeroMQ", "us", false, NAN, ""},
  };
  std::printf("\nmedians of %d rounds (ratio: median of the per-round ratios to the baseline)\n", o.rounds);
  std::printf("%-34s %-9s %12s %12s %-8s %8s %-7s %s\n", "figure", "unit", "zephcom", "baseline", "", "ratio",
              "goal", "dropped by zephcom");
  for (const Figure& f : figures) {
    const std::vector<double>& z = s.values[f.zeph];
    const std::vector<double>& b = s.values[f.base];
    // Applies to the medians shown, not to the ratio, where the size would cancel out. The MB/s
    // rows all use the large size.
    const double scale = f.unit == "MB/s" ? o.large / 1e6 : 1;
    std::vector<double> ratios;
    // Dividing round by round compares measurements taken close together. Rates {10, 30, 20}
    // against {10, 10, 20} give 1, 3, 1 and a median of 1, whereas the medians 20 and 10 would
    // give 2. A NaN on either side makes the quotient NaN, and Median leaves it out.
    for (size_t i = 0; i < z.size() && i < b.size(); ++i) ratios.push_back(z[i] / b[i]);
    const double ratio = Median(ratios);
    std::string goal_text = "";
    if (!std::isnan(f.goal)) {
      char text[64];
      // A row without a usable ratio counts as not met. For a latency goal of 0.6, a ratio of 0.55
      // prints "<=0.6x met".
      const bool met = !std::isnan(ratio) && (f.higher_is_better ? ratio >= f.goal : ratio <= f.goal);
      std::snprintf(text, sizeof text, "%s%.1fx %s", f.higher_is_better ? ">=" : "<=", f.goal,
                    met ? "met" : "NOT met");
      goal_text = text;
    }
    std::string drop_text;
    if (!f.drops.empty()) {
      const std::vector<double>& d = s.dropped[f.drops];
      double total = 0;
      int lossy = 0;
      for (double v : d) {
        // Failed streams add nothing to the total or to lossy but still count in d.size(): {0, 12,
        // NaN} prints "12 in 1 of 3 streams".
        if (std::isnan(v)) continue;
        total += v;
        if (v > 0) ++lossy;
      }
      char text[96];
      std::snprintf(text, sizeof text, "%.0f in %d of %zu streams of %lld", total, lossy, d.size(),
                    static_cast<long long>(f.zeph == "zeph.large" ? o.large_frames : o.frames));
      drop_text = text;
    }
    std::printf("%-34s %-9s %12s %12s %-8s %8s %-14s %s\n", f.label.c_str(), f.unit.c_str(),
                Si(Median(z) * scale).c_str(), Si(Median(b) * scale).c_str(), f.base_name.c_str(),
                Ratio(ratio).c_str(), goal_text.c_str(), drop_text.c_str());
  }
}

// Where the CPU time of a zephcom stream went, per frame.
void SummariseCpu(const Options& o, Samples& s) {
  // Needs an entry for each key that RunRound passes to its stream lambda, because labels.at
  // throws on a missing one. Add a label here when adding a zephcom stream there.
  const std::map<std::string, std::string> labels = {
      {"zeph.small.off", std::to_string(o.small) + " B, frame log off"},
      {"zeph.small.on", std::to_string(o.small) + " B, frame log on"},
      {"zeph.medium", std::to_string(o.medium) + " B, frame log on"},
      {"zeph.large", std::to_string(o.large) + " B, frame log on"}};
  std::printf("\nCPU time per frame of the zephcom streams (medians, ns): client process (caller, send thread,"
              " its event loop), server process (event loop, worker, run-log writer), the worker alone\n");
  // The map iterates in key order, so large comes first, then medium, then small without and with
  // the frame log.
  for (auto& [key, sides] : s.cpu) {
    std::printf("  %-24s client %6.0f  server %6.0f  worker %6.0f\n", labels.at(key).c_str(), Median(sides["client"]),
                Median(sides["server"]), Median(sides["worker"]));
  }
}

std::string LoadAverage() {
  std::ifstream file("/proc/loadavg");
  std::string a, b, c;
  // The first three fields are the averages over 1, 5 and 15 minutes. If the file cannot be read,
  // the strings stay empty and only the spaces are returned.
  file >> a >> b >> c;
  return a + " " + b + " " + c;
}

int RunParent(const Options& o) {
  int major = 0, minor = 0, patch = 0;
  zmq_version(&major, &minor, &patch);
  std::printf("compare: zephcom against ZeroMQ %d.%d.%d (defaults) and raw TCP over loopback, %d rounds\n",
              major, minor, patch, o.rounds);
  std::printf("machine: %u cores online, load average %s\n", std::thread::hardware_concurrency(),
              LoadAverage().c_str());
  std::printf("streams: %lld frames of %d and %d bytes, %lld of %d bytes, to one worker that only counts;"
              " rate from the first frame received to the last\n",
              static_cast<long long>(o.frames), o.small, o.medium, static_cast<long long>(o.large_frames),
              o.large);
  std::printf("round trips: %d of %d bytes after %d to warm up; zephcom: sync_send_msg to a processor that"
              " answers\n\n",
              o.round_trips, o.small, kWarmUpRoundTrips);
  // Puts the header out before the pairs start, which can take up to a minute for each process
  // that is slow to get ready.
  std::fflush(stdout);

  ZephPair off{"0", {}, {}, {}};
  ZephPair on{"1", {}, {}, {}};
  // The second pair is not started when the first fails, yet both are stopped, since StopPair
  // accepts a pair that was not started.
  if (!StartPair(off) || !StartPair(on)) {
    StopPair(off);
    StopPair(on);
    return 1;
  }
  Samples samples;
  // Started once both pairs are ready, so the total printed at the end leaves out their start-up.
  const Clock::time_point start = Clock::now();
  for (int round = 0; round < o.rounds; ++round) RunRound(o, round, off, on, samples);
  // The summaries need only the collected samples, so the processes and their directories go
  // first.
  StopPair(off);
  StopPair(on);
  Summarise(o, samples);
  SummariseCpu(o, samples);
  std::printf("\nload average at the end %s; %.0f s in all\n", LoadAverage().c_str(),
              std::chrono::duration<double>(Clock::now() - start).count());
  // Also returned when single measurements failed; those show up on stderr and as missing values
  // in the tables.
  return 0;
}

int RunChild(const std::vector<std::string>& a) {
  // A missing argument reads as 0, as does text that is not a number.
  auto arg = [&](size_t i) { return i < a.size() ? std::atoll(a[i].c_str()) : 0LL; };
  // a has at least one element, because main calls this only with argc of 3 or more.
  const std::string& mode = a[0];
  // Ports and sizes fit an int, while frame counts are passed on from arg unshortened, as they are
  // 64-bit in the functions that take them.
  const int i1 = static_cast<int>(arg(1)), i2 = static_cast<int>(arg(2));
  if (mode == "zeph-server") return RunZephServer(i1);
  if (mode == "zeph-client") return RunZephClient(i1);
  if (mode == "zmq-pull") return RunZmqPull(i1, arg(2));
  if (mode == "zmq-push") return RunZmqPush(i1, i2, arg(3));
  if (mode == "zmq-rep") return RunZmqRep(i1);
  if (mode == "zmq-req") return RunZmqReq(i1, i2, static_cast<int>(arg(3)));
  if (mode == "tcp-sink") return RunTcpSink(i1, arg(2));
  if (mode == "tcp-source") return RunTcpSource(i1, i2, arg(3));
  if (mode == "tcp-echo") return RunTcpEcho(i1);
  if (mode == "tcp-ping") return RunTcpPing(i1, i2, static_cast<int>(arg(3)));
  std::fprintf(stderr, "compare: unknown child mode %s\n", mode.c_str());
  return 2;
}

}  // namespace
}  // namespace compare

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  // Tested before CLI11 sees the arguments, since a child's mode and numbers are positional and
  // not options of the parser. SIGPIPE is already ignored here, so it holds for parent and
  // children alike.
  if (argc >= 3 && std::string(argv[1]) == "--child")
    return compare::RunChild(std::vector<std::string>(argv + 2, argv + argc));

  compare::Options o;
  CLI::App app{"zephcom side by side with ZeroMQ and raw TCP on loopback, in interleaved rounds"};
  app.add_option("--rounds", o.rounds, "rounds (default 5)")->check(CLI::Range(1, 1000));
  // At least 2 frames, because a rate needs a gap between a first and a last one. The large stream
  // has the same lower bound.
  app.add_option("--frames", o.frames, "frames per one-way stream of the small and medium sizes (default 1000000)")
      ->check(CLI::Range(int64_t{2}, int64_t{1000000000}));
  app.add_option("--large-frames", o.large_frames, "frames per one-way stream of the large size (default 10000)")
      ->check(CLI::Range(int64_t{2}, int64_t{100000000}));
  app.add_option("--round-trips", o.round_trips, "measured round trips per transport and round (default 3000)")
      ->check(CLI::Range(1, 10000000));
  app.add_option("--small", o.small, "small body bytes: one-way and round trip (default 64)")
      ->check(CLI::Range(1, 1 << 20));
  app.add_option("--medium", o.medium, "medium body bytes (default 1024)")->check(CLI::Range(1, 1 << 24));
  app.add_option("--large", o.large, "large body bytes (default 65536)")->check(CLI::Range(1, 1 << 24));
  // Returns from main by itself on a bad option or on --help, so RunParent sees only values within
  // the ranges above.
  CLI11_PARSE(app, argc, argv);
  return compare::RunParent(o);
}
