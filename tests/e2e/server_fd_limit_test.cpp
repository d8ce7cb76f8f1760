// A server out of file descriptors: the listener pauses instead of failing
// the same accept in a loop, and accepts again once descriptors are free.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "child_process.h"
#include "test_support.h"

namespace {

const char kTool[] = ZEPHCOM_BINARY_DIR "/tools/zephcom/zephcom";
using std::chrono::seconds;

// User plus system CPU time of a process, in clock ticks.
long CpuTicks(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(text.substr(close + 2));
  std::string skip;
  for (int i = 0; i < 11; ++i) fields >> skip;  // state .. cmajflt
  long utime = 0, stime = 0;
  fields >> utime >> stime;
  return utime + stime;
}

TEST(ServerFdLimit, AcceptingPausesWhileOutOfDescriptorsAndResumes) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // UBSan's vptr check reads memory through a pipe: in a process without a
  // free descriptor it reports every object it has not seen before as
  // having an invalid vptr, and the server stops on that false report.
  GTEST_SKIP() << "a sanitized server cannot run out of descriptors";
#endif
  zt::TempRoot root;
  const std::vector<std::string> env = {"ORVO=" + root.path(), "ZEPHCOM_TIME_SCALE=100"};
  const int port = zt::free_port();
  const std::string listen = "127.0.0.1:" + std::to_string(port);
  zt::ChildProcess server("/bin/sh", {"-c", "ulimit -n 64 && exec \"$0\" serve --listen " + listen, kTool}, env);
  ASSERT_TRUE(server.wait_out("serving as")) << server.err();

  // The run log opens its file on its first write: before the descriptors run out.
  const std::string runlog = root.path() + "/var/logs/runlog/OrvoComLog_p10000_r1_runlog.log";
  ASSERT_TRUE(zt::wait_for([&] { return zt::read_file(runlog).find("accepting succeed") != std::string::npos; },
                           seconds(10)));

  // More peers than the server has descriptors: the last ones wait in the listen queue.
  std::vector<std::unique_ptr<zt::RawPeer>> peers;
  for (int i = 0; i < 100; ++i) {
    peers.push_back(std::make_unique<zt::RawPeer>());
    ASSERT_TRUE(peers.back()->connect("127.0.0.1", port));
  }
  ASSERT_TRUE(zt::wait_for([&] { return zt::read_file(runlog).find("accepting paused") != std::string::npos; },
                           seconds(10)))
      << zt::read_file(runlog).substr(0, 2000);
  EXPECT_NE(zt::read_file(runlog).find("!!!Orvo_Acceptor: accept failed (Too many open files)"), std::string::npos);

  // While the peers hold every descriptor the server idles (a failing accept
  // in a loop would take a whole core).
  const long hz = sysconf(_SC_CLK_TCK);
  const long before = CpuTicks(server.pid());
  const auto start = std::chrono::steady_clock::now();
  zt::wait_for([] { return false; }, seconds(1));
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double busy = static_cast<double>(CpuTicks(server.pid()) - before) / hz;
  EXPECT_LT(busy, 0.5 * wall) << busy << " s of CPU in " << wall << " s";

  // Descriptors free again: a client is accepted and answered.
  peers.clear();
  zt::ChildProcess request(kTool, {"request", "--proc-id", "7", "--to", "1=" + listen, "--body", "hi",
                                   "--timeout", "10"}, env);
  EXPECT_EQ(request.wait(seconds(30)), 0) << request.err();
  EXPECT_NE(request.out().find("1 answer(s), 0 failure(s)"), std::string::npos) << request.out();

  server.signal(SIGTERM);
  EXPECT_EQ(server.wait(seconds(15)), 0) << server.err();
}

}  // namespace
