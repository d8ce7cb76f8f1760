// The example host processes run as programs: echo_client asks echo_server
// over loopback and prints its answers; both stop on SIGTERM; a receiver in
// the old ID:ADDR:PORT form is a usage error that says the new one.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "child_process.h"
#include "test_support.h"

namespace {

// Adjacent string literals are joined at compile time, so ZEPHCOM_BINARY_DIR has to be a macro
// that expands to a string literal.
const char kServer[] = ZEPHCOM_BINARY_DIR "/examples/echo_server";
const char kClient[] = ZEPHCOM_BINARY_DIR "/examples/echo_client";
using std::chrono::seconds;

TEST(Examples, EchoClientGetsEchoServersAnswersAndBothStopOnSigterm) {
  zt::TempRoot root;
  const std::vector<std::string> env = {"ORVO=" + root.path(), "ZEPHCOM_TIME_SCALE=30"};
  const int port = zt::free_port();
  zt::ChildProcess server(kServer, {std::to_string(port)}, env);
  // The client is started only after this line appears, so its first connection finds a server
  // that is already serving.
  ASSERT_TRUE(server.wait_out("serving code 100 on port " + std::to_string(port))) << server.err();
  zt::ChildProcess client(kClient, {"--code", "100", "1=127.0.0.1:" + std::to_string(port)}, env);
  // The answer carries 200, the number the server reports below for the connected process. It is
  // not among the arguments given here, so the client supplies it itself.
  ASSERT_TRUE(client.wait_out("receiver 1 answered \"echo 1 from 200\"")) << client.out()
                                                                           << client.err();
  EXPECT_TRUE(server.wait_out("connected: process 200"));
  // The client goes first, while its server is still up. A wait result of 0 and the "stopped" line
  // show that SIGTERM led to an orderly end.
  client.signal(SIGTERM);
  EXPECT_EQ(client.wait(seconds(20)), 0) << client.err();
  EXPECT_NE(client.out().find("echo_client stopped"), std::string::npos) << client.out();
  server.signal(SIGTERM);
  EXPECT_EQ(server.wait(seconds(20)), 0) << server.err();
}

TEST(Examples, EchoClientRefusesTheOldReceiverForm) {
  zt::TempRoot root;
  struct Case {
    std::string arg, why;
  };
  // Each argument is paired with a fragment of the error it must give. In "1=::1:6000" the bare
  // IPv6 address has colons of its own, so where the port begins is unclear without brackets.
  const std::vector<Case> cases = {
      {"1:127.0.0.1:6000", "given as ID=ADDR:PORT"},
      {"1=::1:6000", "in brackets"},
      {"x=127.0.0.1:6000", "receiver id"},
      {"1=127.0.0.1:0", "port"},
      {"1=127.0.0.1", "no port"},
  };
  for (const Case& c : cases) {
    zt::ChildProcess client(kClient, {c.arg}, {"ORVO=" + root.path()});
    // A refused argument has to end the program by itself: no signal is sent, and the result must
    // be 2, unlike the 0 of an orderly stop.
    EXPECT_EQ(client.wait(seconds(10)), 2) << c.arg;
    EXPECT_NE(client.err().find(c.why), std::string::npos) << c.arg << ": " << client.err();
    EXPECT_NE(client.err().find("usage: echo_client"), std::string::npos) << client.err();
  }
}

}  // namespace
