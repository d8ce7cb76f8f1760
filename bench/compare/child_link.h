// The plumbing between the compare benchmark and its children: each side of
// a measurement is this program run again in a child mode ("--child MODE
// ARGS..."), in a process of its own. A child reads commands from its
// standard input and writes results, one line each, to descriptor 3; its
// standard output (where the library prints its start-up lines) goes to
// /dev/null, its standard error stays the benchmark's.
#ifndef ZEPHCOM_BENCH_COMPARE_CHILD_LINK_H
#define ZEPHCOM_BENCH_COMPARE_CHILD_LINK_H

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace compare {

using Clock = std::chrono::steady_clock;

// Nanoseconds on the monotonic clock, which every process of the machine shares.
int64_t NowNs();

// ---- parent side ----

struct Child {
  pid_t pid = -1;
  int results = -1;   // the child's descriptor 3
  int commands = -1;  // the child's standard input
  std::string buffer; // bytes read but not yet ending a line
};

using Env = std::vector<std::pair<std::string, std::string>>;

// Starts this program as "--child args...", with env added to its environment.
bool Spawn(Child& child, const std::vector<std::string>& args, const Env& env = {});
// One result line; false on end of file or when seconds passed first.
bool ReadLine(Child& child, std::string& line, double seconds);
bool WriteLine(Child& child, const std::string& line);
// Closes the child's input (a child stops at its end), kills it when asked,
// and reaps it; its exit status, or -1 when it did not exit by itself.
int Finish(Child& child, bool kill);

// "key=value key=value" into a map; words without '=' are skipped.
std::map<std::string, double> ParseFields(const std::string& line);

// ---- child side ----

void Report(const std::string& line);
bool ReadCommand(std::string& line);

// A free TCP port on 127.0.0.1, chosen by the kernel.
int FreePort();
// A listening socket on 127.0.0.1 at a port the kernel chose; -1 on failure.
int ListenAnyPort(int& port);
int ConnectLoopback(int port);
bool WriteAll(int fd, const char* data, size_t size);
bool ReadAll(int fd, char* data, size_t size);

struct Latency {
  double p50 = 0;
  double p99 = 0;
};
Latency Percentiles(std::vector<double>& micros);

}  // namespace compare

#endif
