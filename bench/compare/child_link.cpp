// The compare benchmark's child processes: start, line protocol, reaping,
// and the loopback socket helpers both sides use.
#include "child_link.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

namespace compare {

namespace {

// Spawn's child half puts the pipe on this number and Report writes to it. Both run in the same
// program, before and after the exec, so this constant is their whole agreement.
const int kResultFd = 3;

// dup2 onto the same number keeps close-on-exec: clear it then.
void MoveTo(int fd, int target) {
  if (fd == target) {
    ::fcntl(fd, F_SETFD, 0);
  } else {
    ::dup2(fd, target);
  }
}

}  // namespace

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// Makes one pipe for each direction, forks, and runs this same executable again in the child. On
// success child holds the pid and the parent's two pipe ends, which Finish closes. True only means
// that the fork worked: a failed exec shows up as end of file in ReadLine.
bool Spawn(Child& child, const std::vector<std::string>& args, const Env& env) {
  int results[2];
  int commands[2];
  // Close-on-exec keeps these ends out of children started later. A sibling holding a copy of a
  // command pipe's write end would keep this child from ever seeing the end of its input.
  if (::pipe2(results, O_CLOEXEC) != 0) return false;
  if (::pipe2(commands, O_CLOEXEC) != 0) {
    ::close(results[0]);
    ::close(results[1]);
    return false;
  }
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    // A child never outlives the benchmark, however it ends.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before the prctl took effect, no death signal would come any more; the
    // changed parent pid reveals that case.
    if (::getppid() != parent) ::_exit(1);
    // The copies dup2 makes lack close-on-exec, so these two survive the exec while the original
    // pipe ends close. If the pipes took descriptors 3 to 6, results[1] is 4, and moving it to 3
    // replaces the child's copy of the parent's read end.
    MoveTo(commands[0], STDIN_FILENO);
    MoveTo(results[1], kResultFd);
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null >= 0) ::dup2(null, STDOUT_FILENO);
    for (const auto& [name, value] : env) ::setenv(name.c_str(), value.c_str(), 1);
    // The first word becomes argv[0], and "--child" is what main looks for. argv points into these
    // strings, so the vector must not change once the pointers are taken.
    std::vector<std::string> all{"compare", "--child"};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv("/proc/self/exe", argv.data());
    ::_exit(127);
  }
  ::close(results[1]);
  ::close(commands[0]);
  child.pid = pid;
  child.results = results[0];
  child.commands = commands[1];
  child.buffer.clear();
  return true;
}

// Hands out one line at a time. A single read can bring several lines, or part of one; what
// follows the newline stays in child.buffer for the next call, so the buffer is searched before
// waiting.
bool ReadLine(Child& child, std::string& line, double seconds) {
  const Clock::time_point deadline =
      Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  for (;;) {
    const size_t at = child.buffer.find('\n');
    if (at != std::string::npos) {
      line = child.buffer.substr(0, at);
      child.buffer.erase(0, at + 1);
      return true;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd watch{child.results, POLLIN, 0};
    // Waits at most a second at a time and then works out the rest again, so a long limit also
    // fits poll's int. A timeout or an interrupting signal simply goes round the loop.
    const int ready = ::poll(&watch, 1, static_cast<int>(std::min<long long>(left, 1000)));
    if (ready < 0 && errno != EINTR) return false;
    if (ready <= 0) continue;
    char chunk[4096];
    const ssize_t n = ::read(child.results, chunk, sizeof chunk);
    // At end of file an unfinished line is not handed out.
    if (n <= 0) return false;
    child.buffer.append(chunk, static_cast<size_t>(n));
  }
}

bool WriteLine(Child& child, const std::string& line) {
  const std::string text = line + "\n";
  return WriteAll(child.commands, text.data(), text.size());
}

// The input is closed first, since its end is what lets a waiting child stop; without kill,
// waitpid blocks until it does. Resetting child makes a second call return -1 at once, as does a
// child that was never started, so cleanup code may call this for every slot.
int Finish(Child& child, bool kill) {
  if (child.pid <= 0) return -1;
  if (child.commands >= 0) ::close(child.commands);
  if (kill) ::kill(child.pid, SIGKILL);
  int status = 0;
  ::waitpid(child.pid, &status, 0);
  ::close(child.results);
  child = Child{};
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// For "ready port=40123" the map holds port as 40123. Values that are not numbers become 0, so
// "error=bind" gives error as 0 and callers must test whether the key is there, not its value.
std::map<std::string, double> ParseFields(const std::string& line) {
  std::map<std::string, double> fields;
  std::istringstream words(line);
  std::string word;
  while (words >> word) {
    const size_t eq = word.find('=');
    if (eq == std::string::npos) continue;
    fields[word.substr(0, eq)] = std::atof(word.c_str() + eq + 1);
  }
  return fields;
}

// Written straight to the descriptor without a stdio buffer, so nothing is lost when the child
// ends with _Exit right after it.
void Report(const std::string& line) {
  const std::string text = line + "\n";
  WriteAll(kResultFd, text.data(), text.size());
}

// Reads byte by byte so that nothing behind the newline is taken and no state is kept between
// calls. A line cut off by the end of the input returns false.
bool ReadCommand(std::string& line) {
  line.clear();
  char c;
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    if (c == '\n') return true;
    line.push_back(c);
  }
}

// Binding with port 0 lets the kernel choose, and getsockname then tells which one it chose. port
// is set on success only.
int ListenAnyPort(int& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 512) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    return -1;
  }
  port = ntohs(addr.sin_port);
  return fd;
}

// The socket is closed again before returning, so the port is not held for the caller. -1 when no
// socket could listen.
int FreePort() {
  int port = -1;
  const int fd = ListenAnyPort(port);
  if (fd >= 0) ::close(fd);
  return port;
}

int ConnectLoopback(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  // Small requests leave at once instead of waiting for earlier data to be acknowledged.
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

bool WriteAll(int fd, const char* data, size_t size) {
  // SIGPIPE is ignored in every process of the benchmark: a gone reader is an error here.
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// False also when the stream ends partway; the bytes read until then are in data, but their number
// is not reported.
bool ReadAll(int fd, char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::read(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Sorts the caller's samples in place and picks by rank without interpolating: of 3000 samples,
// those at index 1500 and 2970. No samples give 0 for both.
Latency Percentiles(std::vector<double>& micros) {
  Latency result;
  if (micros.empty()) return result;
  std::sort(micros.begin(), micros.end());
  result.p50 = micros[micros.size() / 2];
  result.p99 = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
  return result;
}

}  // namespace compare
