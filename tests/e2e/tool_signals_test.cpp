// The zephcom subcommands that run to completion (request, send, bench) end
// soon after SIGINT/SIGTERM, and bench takes its child processes with it.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "child_process.h"
#include "test_support.h"

namespace {

// Runs the real tool as a child process, waits for a printed line or a process state that shows
// how far it has got, then signals it and checks its exit code and output. The fixture gives each
// test its own root directory. The bench tests read /proc in two steps: LiveChildren collects the
// pids while bench still runs, because the parent link is lost once bench exits, and Gone then
// checks those saved pids. An interrupted command exits 1, as does a server signalled twice, while
// a server stopped by one signal exits 0.
const char kTool[] = ZEPHCOM_BINARY_DIR "/tools/zephcom/zephcom";
using std::chrono::seconds;

class ToolSignals : public testing::Test {
 protected:
  std::vector<std::string> Env() const { return {"ORVO=" + root_.path(), "ZEPHCOM_TIME_SCALE=100"}; }
  std::unique_ptr<zt::ChildProcess> Start(const std::vector<std::string>& args) {
    return std::make_unique<zt::ChildProcess>(kTool, args, Env());
  }
  // Outlives the processes a test starts: they are locals of the test body, destroyed before the
  // fixture's members.
  zt::TempRoot root_;
};

// The pids whose parent is parent and that are not zombies.
std::vector<pid_t> LiveChildren(pid_t parent) {
  std::vector<pid_t> out;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return out;
  while (dirent* e = readdir(proc)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    // Keeps purely numeric names: "self" parses as 0, and "12ab" stops at 'a'.
    if (pid <= 0 || *end != '\0') continue;
    // A process may end between the listing and the read: its text is then empty.
    const std::string text = zt::read_file(std::string("/proc/") + e->d_name + "/stat");
    // The command name may itself hold spaces and parentheses, so fields are counted from the last
    // ')': "42 (a) b) S 7" gives state S and parent 7.
    size_t close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(text.substr(close + 1));
    char state = 0;
    long ppid = 0;
    fields >> state >> ppid;
    if (ppid == parent && state != 'Z') out.push_back(static_cast<pid_t>(pid));
  }
  closedir(proc);
  return out;
}

bool Gone(pid_t pid) {
  const std::string text = zt::read_file("/proc/" + std::to_string(pid) + "/stat");
  if (text.empty()) return true;  // no such process, or it ended while being read
  size_t close = text.rfind(')');
  // The state follows ") ": in "42 (zephcom) Z 1" the ')' is at 11 and the Z at 13. A zombie has
  // ended and only waits to be reaped, so it counts as gone.
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

TEST_F(ToolSignals, RequestAndSendEndOnASignalPartWay) {
  const int port = zt::free_port();
  auto server = Start({"serve", "--listen", "127.0.0.1:" + std::to_string(port)});
  ASSERT_TRUE(server->wait_out("serving as")) << server->err();
  const std::string to = "1=127.0.0.1:" + std::to_string(port);
  struct Case {
    const char* command;
    // Differs per case, so the connected line of the first run cannot satisfy the wait of the
    // second.
    int procId;
    int sig;
  } cases[] = {{"request", 7, SIGTERM}, {"send", 8, SIGINT}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    auto run = Start({c.command, "--proc-id", std::to_string(c.procId), "--to", to, "--count", "100000000",
                      "--timeout", "3"});
    ASSERT_TRUE(server->wait_out("connected    #10000_" + std::to_string(c.procId) + "_1")) << server->out();
    run->signal(c.sig);
    EXPECT_EQ(run->wait(seconds(15)), 1) << run->err();
    EXPECT_NE(run->err().find("interrupted by a signal"), std::string::npos) << run->err();
  }
  server->signal(SIGTERM);
  EXPECT_EQ(server->wait(seconds(15)), 0);
}

TEST_F(ToolSignals, BenchStopsItsChildrenOnSigterm) {
  auto bench = Start({"bench", "--connections", "2", "--size", "0", "--count", "1000000000", "--timeout", "600"});
  std::vector<pid_t> children;
  // Each poll replaces the list, so success leaves the pids of one complete look.
  ASSERT_TRUE(zt::wait_for([&] {
    children = LiveChildren(bench->pid());
    return children.size() == 3;  // the server and two clients
  }, seconds(20)));
  bench->signal(SIGTERM);
  EXPECT_EQ(bench->wait(seconds(20)), 1) << bench->err();
  EXPECT_NE(bench->err().find("interrupted by a signal"), std::string::npos) << bench->err();
  // Checked without waiting: the children must have ended by the time bench exits.
  for (pid_t child : children) EXPECT_TRUE(Gone(child)) << child;
}

TEST_F(ToolSignals, BenchChildrenStopWhenBenchIsKilled) {
  auto bench = Start({"bench", "--connections", "2", "--size", "0", "--count", "1000000000", "--timeout", "600"});
  std::vector<pid_t> children;
  ASSERT_TRUE(zt::wait_for([&] {
    children = LiveChildren(bench->pid());
    return children.size() == 3;
  }, seconds(20)));
  // SIGKILL cannot be caught, so bench has no chance to stop its children; they must end by
  // themselves, hence the polling below.
  bench->signal(SIGKILL);
  bench->wait(seconds(10));
  for (pid_t child : children) {
    EXPECT_TRUE(zt::wait_for([&] { return Gone(child); }, seconds(20))) << child;
  }
}

// serve's close waits 3 s (unscaled here) for the event loop to leave: a
// second signal meanwhile ends it at once, its status socket removed.
TEST_F(ToolSignals, ASecondSignalStopsServeAtOnce) {
  const int port = zt::free_port();
  // Built without Env(), whose time scale would shorten the close wait that the second signal has
  // to interrupt.
  auto server = std::make_unique<zt::ChildProcess>(
      kTool, std::vector<std::string>{"serve", "--listen", "127.0.0.1:" + std::to_string(port)},
      std::vector<std::string>{"ORVO=" + root_.path()});
  ASSERT_TRUE(server->wait_out("serving as")) << server->err();
  const std::string socket = root_.path() + "/var/run/zephcom_p10000_r1.sock";
  // Without this the final check that the socket is gone could pass because it was never made.
  ASSERT_TRUE(zt::wait_for([&] { return (::access(socket.c_str(), F_OK) == 0); }, seconds(10)));
  server->signal(SIGINT);
  // The first signal must be taken before the second is sent, as two pending SIGINTs merge into
  // one.
  ASSERT_TRUE(server->wait_out("stopping (signal)")) << server->out();
  const auto second = std::chrono::steady_clock::now();
  server->signal(SIGINT);
  EXPECT_EQ(server->wait(seconds(10)), 1) << server->err();
  // The limit lies below the 3 s close wait, to tell an immediate exit from a full wait.
  EXPECT_LT(std::chrono::steady_clock::now() - second, std::chrono::milliseconds(2500));
  EXPECT_NE(server->err().find("quit at once (second signal)"), std::string::npos) << server->err();
  EXPECT_EQ(server->out().find("stopped:"), std::string::npos) << server->out();
  EXPECT_FALSE((::access(socket.c_str(), F_OK) == 0));
}

}  // namespace
