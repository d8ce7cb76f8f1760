// The zephcom tool's run, probe and measure subcommands, run as programs
// against each other on loopback: exit codes and what they print.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "child_process.h"
#include "test_support.h"
#include "zeph_com_msg.h"

namespace {

const char kTool[] = ZEPHCOM_BINARY_DIR "/tools/zephcom/zephcom";
using std::chrono::seconds;

// The number after "key": in a one-line JSON object; -1 when absent or not a number.
double JsonNumber(const std::string& json, const std::string& key) {
  const std::string needle = "\"" + key + "\":";
  const size_t at = json.find(needle);
  if (at == std::string::npos) return -1;
  const char* start = json.c_str() + at + needle.size();
  char* end = nullptr;
  const double value = std::strtod(start, &end);
  return end == start ? -1 : value;
}

class Tool : public testing::Test {
 protected:
  // Scaled delays keep every close() of a child short.
  std::vector<std::string> Env() const { return {"ORVO=" + root_.path(), "ZEPHCOM_TIME_SCALE=30"}; }
  std::unique_ptr<zt::ChildProcess> Start(const std::vector<std::string>& args) {
    return std::make_unique<zt::ChildProcess>(kTool, args, Env());
  }
  // A running server on a free port.
  std::unique_ptr<zt::ChildProcess> Serve(int& port) {
    port = zt::free_port();
    auto server = Start({"serve", "--listen", "127.0.0.1:" + std::to_string(port)});
    EXPECT_TRUE(server->wait_out("serving as")) << server->out() << server->err();
    return server;
  }
  zt::TempRoot root_;
};

TEST_F(Tool, RequestGetsTheEchoAnswerFromServe) {
  int port = 0;
  auto server = Serve(port);
  auto request = Start({"request", "--proc-id", "7", "--to", "1=127.0.0.1:" + std::to_string(port),
                        "--body", "hello", "--count", "3"});
  ASSERT_EQ(request->wait(seconds(30)), 0) << request->out() << request->err();
  // The default echo answer of a 5-byte body.
  EXPECT_NE(request->out().find("answer 3: 5 byte(s) \"   BA\""), std::string::npos)
      << request->out();
  EXPECT_NE(request->out().find("3 answer(s), 0 failure(s)"), std::string::npos);

  EXPECT_TRUE(server->wait_out("connected    #10000_7_1"));
  server->signal(SIGINT);
  EXPECT_EQ(server->wait(seconds(20)), 0) << server->err();
  EXPECT_NE(server->out().find("stopped: 1 connect(s), 1 disconnect(s)"), std::string::npos)
      << server->out();
  // Without --verbose the server prints notices only, not the request texts.
  EXPECT_EQ(server->out().find("hello"), std::string::npos) << server->out();
}

TEST_F(Tool, EchoAnswerIsTheLibrarysTextCutToTheRequestsLength) {
  int port = 0;
  auto server = Serve(port);
  const std::string to = "1=127.0.0.1:" + std::to_string(port);
  struct Case {
    std::string body, shown;
  };
  const std::vector<Case> cases = {
      {"0123456789abcde", "15 byte(s) \"   BACK. BACK.\\n\""},  // exactly the text, escaped
      {"0123456789abcdefghij",  // longer: the text, a zero byte, the request's bytes from 16
       "20 byte(s) 20 20 20 42 41 43 4b 2e 20 42 41 43 4b 2e 0a 00 67 68 69 6a"},
      {"", "0 byte(s) (empty)"},
  };
  for (const Case& c : cases) {
    auto request = Start({"request", "--proc-id", "7", "--to", to, "--body", c.body});
    ASSERT_EQ(request->wait(seconds(30)), 0) << c.body << request->err();
    EXPECT_NE(request->out().find("answer 1: " + c.shown + " in "), std::string::npos)
        << c.body << "\n"
        << request->out();
  }
}

TEST_F(Tool, ServeOnAPortInUseFailsAtOnceNamingThePort) {
  // A listening socket on every IPv4 address, as the server would bind for 127.0.0.1.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
  ASSERT_EQ(listen(fd, 1), 0);
  socklen_t len = sizeof any;
  getsockname(fd, reinterpret_cast<sockaddr*>(&any), &len);
  const std::string listen = "127.0.0.1:" + std::to_string(ntohs(any.sin_port));

  auto server = Start({"serve", "--listen", listen});
  EXPECT_EQ(server->wait(seconds(10)), 1) << server->out();
  EXPECT_NE(server->err().find("cannot listen on " + listen + ": Address already in use"),
            std::string::npos)
      << server->err();
  EXPECT_EQ(server->out().find("serving as"), std::string::npos) << server->out();
  close(fd);

  auto portZero = Start({"serve", "--listen", "127.0.0.1:0"});
  EXPECT_EQ(portZero->wait(seconds(10)), 2);
  EXPECT_NE(portZero->err().find("give a port from 1 to 65535"), std::string::npos)
      << portZero->err();
}

TEST_F(Tool, ServeStoppedByAPeersExitOrderExitsOne) {
  int port = 0;
  auto server = Serve(port);
  zt::RawPeer peer;
  ASSERT_TRUE(peer.connect("127.0.0.1", port));
  zt::RawFrame order;
  order.send = 7;
  order.recv = 10000;
  order.cmd = CMD_EXIT;
  order.trap = 1;
  order.body = std::string(1, '\0');
  ASSERT_TRUE(peer.send_frame(order));
  EXPECT_EQ(server->wait(seconds(20)), 1) << server->out() << server->err();
  EXPECT_NE(server->err().find("the server stopped by itself"), std::string::npos) << server->err();
}

TEST_F(Tool, SignalWhileWaitingForTheConnectionEndsRequestAtOnce) {
  const int port = zt::free_port();  // nothing listens there
  auto request = Start({"request", "--proc-id", "7", "--to", "1=127.0.0.1:" + std::to_string(port),
                        "--timeout", "60"});
  // Its run log exists once the client runs (stop signals are blocked by then).
  const std::string log = root_.path() + "/var/logs/runlog/OrvoComLog_p7_r0_runlog.log";
  ASSERT_TRUE(zt::wait_for([&] { return !zt::read_file(log).empty(); }, seconds(10)))
      << request->out();
  const auto start = std::chrono::steady_clock::now();
  request->signal(SIGINT);
  EXPECT_EQ(request->wait(seconds(30)), 1);
  EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(10));
  EXPECT_NE(request->err().find("interrupted by a signal"), std::string::npos) << request->err();
  EXPECT_EQ(request->err().find("no connection"), std::string::npos) << request->err();
}

TEST_F(Tool, NothingToReachFromTheDatabaseIsAFailureThatSaysWhy) {
  // No database file in a fresh root: the library cannot read the receivers.
  auto client = Start({"client", "--proc-id", "7"});
  EXPECT_EQ(client->wait(seconds(30)), 1) << client->out();
  EXPECT_NE(client->err().find("the trap receivers could not be read from the database"),
            std::string::npos)
      << client->err();

  // A table without a receiver that clients read (RunFlag 0).
  zt::ChildProcess add(kTool, {"receivers", "add", "1", "off", "x", "5", "0", "--run-flag", "0"},
                       Env());
  ASSERT_EQ(add.wait(seconds(10)), 0) << add.err();
  auto ask = Start({"ask-all", "--proc-id", "9", "--wait", "1"});
  EXPECT_EQ(ask->wait(seconds(30)), 1) << ask->out();
  EXPECT_NE(ask->err().find("no receiver to ask"), std::string::npos) << ask->err();
}

TEST_F(Tool, ARefusedPeerFailsWithTheRunLogFileToRead) {
  // A server whose allow list leaves loopback out closes the request's connection.
  const int port = zt::free_port();
  std::vector<std::string> env = Env();
  env.push_back("ZEPHCOM_ALLOW_PEERS=10.0.0.0/8");
  zt::ChildProcess server(kTool, {"serve", "--listen", "127.0.0.1:" + std::to_string(port)}, env);
  ASSERT_TRUE(server.wait_out("serving as")) << server.err();
  auto request = Start({"request", "--proc-id", "8", "--to", "1=127.0.0.1:" + std::to_string(port),
                        "--timeout", "1"});
  EXPECT_EQ(request->wait(seconds(30)), 1) << request->err();
  EXPECT_NE(request->err().find(root_.path() + "/var/logs/runlog/OrvoComLog_p8_r0_runlog.log"),
            std::string::npos)
      << request->err();
}

TEST_F(Tool, ASecondSignalEndsARequestWaitingForItsAnswer) {
  // A raw server that reads the request and never answers it.
  zt::RawListener listener;
  auto request =
      Start({"request", "--proc-id", "8", "--to", "1=127.0.0.1:" + std::to_string(listener.port()),
             "--cmd", "300", "--timeout", "60"});
  zt::RawPeer peer;
  ASSERT_TRUE(listener.accept(peer));
  zt::RawFrame got;
  ASSERT_TRUE(peer.read_until(got, [](const zt::RawFrame& f) { return f.cmd == 300; }));
  request->signal(SIGINT);
  ASSERT_TRUE(zt::wait_for([&] {
    return request->err().find("second Ctrl-C") != std::string::npos;
  })) << request->err();
  const auto start = std::chrono::steady_clock::now();
  request->signal(SIGINT);
  EXPECT_EQ(request->wait(seconds(30)), 1);
  EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(10));
}

TEST_F(Tool, RootMayComeBeforeOrAfterTheSubcommand) {
  zt::TempRoot other;
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--root", other.path(), "receivers", "list"},
        std::vector<std::string>{"receivers", "list", "--root", other.path()}}) {
    zt::ChildProcess run(kTool, args, Env());
    EXPECT_EQ(run.wait(seconds(10)), 0) << args[0] << run.err();
    EXPECT_NE(run.out().find("db=" + other.path() + "/var/db/fm.sqlite3"), std::string::npos)
        << args[0] << run.out();
  }
}

TEST_F(Tool, SendAndAnswerOfAnyCode) {
  int port = zt::free_port();
  auto server = Start(
      {"serve", "--listen", "127.0.0.1:" + std::to_string(port), "--answer", "200", "--verbose"});
  ASSERT_TRUE(server->wait_out("serving as"));
  const std::string to = "1=127.0.0.1:" + std::to_string(port);
  auto request = Start({"request", "--proc-id", "8", "--to", to, "--cmd", "200", "--body", "ping"});
  ASSERT_EQ(request->wait(seconds(30)), 0) << request->err();
  EXPECT_NE(request->out().find("answer 1: 4 byte(s) \"ping\""), std::string::npos)
      << request->out();

  auto send = Start({"send", "--proc-id", "9", "--to", to, "--cmd", "200", "--count", "4"});
  ASSERT_EQ(send->wait(seconds(30)), 0) << send->err();
  EXPECT_NE(send->out().find("4 frame(s) queued, 0 failure(s)"), std::string::npos) << send->out();
  // --verbose prints each received frame's header summary.
  EXPECT_TRUE(zt::wait_for([&] {
    const std::string out = server->out();
    size_t n = 0;
    for (size_t at = out.find("SPID=9 "); at != std::string::npos; at = out.find("SPID=9 ", at + 1))
      ++n;
    return n == 4;
  })) << server->out();
}

TEST_F(Tool, RequestToAReceiverThatDoesNotListenFailsAfterItsTimeOut) {
  const int port = zt::free_port();  // nothing listens there
  const auto start = std::chrono::steady_clock::now();
  auto request = Start({"request", "--proc-id", "7", "--to", "1=127.0.0.1:" + std::to_string(port),
                        "--timeout", "1"});
  EXPECT_EQ(request->wait(seconds(30)), 1);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, std::chrono::milliseconds(900));
  EXPECT_LT(took, seconds(15));
  EXPECT_NE(request->err().find("no connection to receiver 1 at 127.0.0.1:" + std::to_string(port) +
                                " within 1 s"),
            std::string::npos)
      << request->err();
}

TEST_F(Tool, AskAllReportsAnswersAndFailuresInKeyOrder) {
  int port = 0;
  auto server = Serve(port);
  const int dead = zt::free_port();
  auto ask =
      Start({"ask-all", "--proc-id", "9", "--receiver", "2=127.0.0.1:" + std::to_string(dead),
             "--receiver", "1=127.0.0.1:" + std::to_string(port), "--body", "ping", "--timeout",
             "1", "--wait", "3"});
  EXPECT_EQ(ask->wait(seconds(30)), 1) << ask->err();  // one receiver failed
  const std::string out = ask->out();
  const std::string rows = zt::squeezed(out);
  EXPECT_NE(rows.find("1 answer 127.0.0.1:" + std::to_string(port) + " "), std::string::npos)
      << out;
  EXPECT_NE(rows.find("2 failed 127.0.0.1:" + std::to_string(dead) + " "), std::string::npos)
      << out;
  EXPECT_LT(out.find("1          answer"), out.find("2          failed")) << out;
  EXPECT_NE(out.find("1 answer(s), 1 failure(s)"), std::string::npos) << out;
}

TEST_F(Tool, ClientConnectsAndStopsOnSigterm) {
  int port = 0;
  auto server = Serve(port);
  auto client =
      Start({"client", "--proc-id", "7", "--receiver", "1=127.0.0.1:" + std::to_string(port)});
  ASSERT_TRUE(client->wait_out("connected    #7_10000_1")) << client->out() << client->err();
  ASSERT_TRUE(server->wait_out("connected    #10000_7_1")) << server->out();
  client->signal(SIGTERM);
  EXPECT_EQ(client->wait(seconds(20)), 0) << client->err();
  EXPECT_TRUE(server->wait_out("disconnected #10000_7_1")) << server->out();
}

TEST_F(Tool, BenchJsonIsParsableWithNonZeroRates) {
  for (const char* mode : {"oneway", "request"}) {
    auto bench = Start({"bench", "--count", "1000", "--size", "100", "--mode", mode, "--json"});
    ASSERT_EQ(bench->wait(seconds(60)), 0) << mode << ": " << bench->out() << bench->err();
    const std::string out = bench->out();
    // One object on one line.
    ASSERT_TRUE(out.size() > 2 && out.front() == '{' &&
                out.compare(out.size() - 2, 2, "}\n") == 0 && out.find('\n') == out.size() - 1)
        << out;
    EXPECT_EQ(JsonNumber(out, "frames"), 1000.0) << mode << out;
    EXPECT_GT(JsonNumber(out, "frames_per_s"), 0.0) << mode << out;
    EXPECT_GT(JsonNumber(out, "mb_per_s"), 0.0) << mode << out;
    if (std::string(mode) == "request") {
      EXPECT_GT(JsonNumber(out, "p99"), 0.0) << out;
    }
    // Not a terminal: no progress bar.
    EXPECT_EQ(out.find('\r'), std::string::npos);
  }
  // The bench processes log under a root of their own, apart from a "serve" (also p10000_r1).
  const std::string stem = "/var/logs/runlog/OrvoComLog_p10000_r1_runlog.log";
  EXPECT_FALSE(zt::read_file(root_.path() + "/bench" + stem).empty());
  EXPECT_TRUE(zt::read_file(root_.path() + stem).empty());
}

// bench counts what the server's processor took: frames it dropped are lost,
// a load cut by --timeout says so, and either fails the run.
TEST_F(Tool, BenchReportsLostFramesAndATimeOutAndFails) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string backpressure;
    int code;
    bool lost;
    bool timedOut;
  };
  const std::vector<Case> cases = {
      {"a stalled processor that drops", {"--count", "30000", "--stall-ms", "1000"}, "0", 1, true, false},
      {"a stalled processor that holds the reads", {"--count", "30000", "--stall-ms", "1000"}, "1", 0, false, false},
      {"a load longer than --timeout", {"--count", "1000000000", "--size", "0", "--timeout", "1"}, "1", 1, false, true},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"bench", "--json"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    std::vector<std::string> env = Env();
    env.push_back("ZEPHCOM_RECEIVE_BACKPRESSURE=" + c.backpressure);
    zt::ChildProcess bench(kTool, args, env);
    EXPECT_EQ(bench.wait(seconds(60)), c.code) << c.name << ": " << bench.out() << bench.err();
    const std::string out = bench.out();
    const double sent = JsonNumber(out, "frames_sent"), got = JsonNumber(out, "frames"),
                 lost = JsonNumber(out, "frames_lost");
    EXPECT_GT(sent, 0) << c.name << out;
    EXPECT_EQ(got + lost, sent) << c.name << out;
    EXPECT_EQ(lost > 0, c.lost) << c.name << out;
    EXPECT_NE(out.find(c.timedOut ? "\"timed_out\":true" : "\"timed_out\":false"), std::string::npos)
        << c.name << out;
    if (c.lost) {
      EXPECT_NE(bench.err().find("sent and never received"), std::string::npos) << c.name;
    }
    if (c.timedOut) {
      EXPECT_NE(bench.err().find("within --timeout 1 s"), std::string::npos) << c.name;
    }
  }
}

TEST_F(Tool, BadArgumentsExitTwoWithAUsageLine) {
  const std::vector<std::vector<std::string>> cases = {
      {"request", "--proc-id", "7"},                           // --to missing
      {"request", "--proc-id", "7", "--to", "1=127.0.0.1"},    // no port
      {"request", "--proc-id", "7", "--to", "x=127.0.0.1:5"},  // id not a number
      {"serve", "--listen", "127.0.0.1:99999"},                // port out of range
      {"serve", "--listen", "::1:5"},                          // IPv6 without brackets
      {"bench", "--mode", "sideways"},
      {"serve", "--listen", "127.0.0.1:5", "--answer", "4"},  // a control code of the library
      {"client", "--proc-id", "7", "--receiver", "1=127.0.0.1:5", "--receiver", "1=127.0.0.1:6"},
      {"send", "--proc-id", "7", "--to", "1=127.0.0.1:5", "--body", "a", "--body-file", "f"},
      {"no-such-command"},
      {},
  };
  for (const auto& args : cases) {
    std::string line;
    for (const auto& a : args) line += a + " ";
    zt::ChildProcess run(kTool, args, Env());
    EXPECT_EQ(run.wait(seconds(10)), 2) << line << run.err();
    const std::string err = run.err();
    // A short usage, not the whole help: the error, the usage line, where the
    // options are; every line ends, none runs into the next.
    EXPECT_EQ(err.compare(0, 9, "zephcom: "), 0) << line << err;
    EXPECT_NE(err.find("\nUsage: zephcom"), std::string::npos) << line << err;
    EXPECT_NE(err.find("--help' for the options.\n"), std::string::npos) << line << err;
    EXPECT_LE(std::count(err.begin(), err.end(), '\n'), 4) << line << err;
    EXPECT_EQ(err.back(), '\n') << line << err;
  }
}

// A root that cannot be used fails before anything runs, saying why; a
// reader (status, receivers list) under a root that does not exist creates
// nothing.
TEST_F(Tool, ARootThatCannotBeUsedFailsAtOnceSayingWhy) {
  const std::string missing = root_.path() + "/no/such/root";
  const std::string file = root_.path() + "/a-file";
  zt::write_file(file, "x");
  const std::string port = "127.0.0.1:" + std::to_string(zt::free_port());
  struct Case {
    std::vector<std::string> args;
    const char* says;
  };
  const std::vector<Case> cases = {
      {{"--root", missing, "receivers", "list"}, "does not exist"},
      {{"status", "--root", missing}, "does not exist"},
      {{"--root", file, "serve", "--listen", port}, "is not a directory"},
      {{"--root", file, "client", "--proc-id", "3"}, "is not a directory"},
      {{"--root", file + "/sub", "serve", "--listen", port}, "cannot make the root directory"},
      {{"--root", file, "status"}, "is not a directory"},
  };
  for (const Case& c : cases) {
    zt::ChildProcess run(kTool, c.args, Env());
    EXPECT_EQ(run.wait(seconds(10)), 1) << c.args[2] << run.out() << run.err();
    EXPECT_NE(run.err().find(c.says), std::string::npos) << c.args[2] << run.err();
    EXPECT_EQ(run.out().find("serving as"), std::string::npos) << run.out();
  }
  EXPECT_NE(::access((root_.path() + "/no").c_str(), F_OK), 0) << "a reader made its root";
}

// Every short command removes the status socket it served; only the
// running server's is left.
TEST_F(Tool, ShortCommandsLeaveNoStatusSocket) {
  int port = 0;
  auto server = Serve(port);
  const std::string to = "1=127.0.0.1:" + std::to_string(port);
  const std::vector<std::vector<std::string>> runs = {
      {"send", "--proc-id", "21", "--to", to, "--count", "3"},
      {"request", "--proc-id", "22", "--to", to},
      {"ask-all", "--proc-id", "23", "--receiver", to},
  };
  for (const auto& args : runs) {
    zt::ChildProcess run(kTool, args, Env());
    EXPECT_EQ(run.wait(seconds(20)), 0) << args[0] << run.err();
  }
  EXPECT_EQ(zt::list_dir(root_.path() + "/var/run"),
            std::vector<std::string>{"zephcom_p10000_r1.sock"});
}

// serve's first line names the address it really listens on.
TEST_F(Tool, ServeSaysWhereItReallyListens) {
  int port = 0;
  auto server = Serve(port);
  EXPECT_NE(server->out().find("on 0.0.0.0:" + std::to_string(port) + " (every IPv4 address)"),
            std::string::npos)
      << server->out();
}

// Milliseconds from start until run ends; its exit code in code.
long MillisUntilExit(zt::ChildProcess& run, std::chrono::steady_clock::time_point start,
                     int& code) {
  code = run.wait(seconds(30));
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::steady_clock::now() - start)
                               .count());
}

// The short commands end once their work is done, without the library's
// 3-second close wait: run here without ZEPHCOM_TIME_SCALE, where that wait
// would show in full.
TEST_F(Tool, ShortCommandsEndWithoutTheCloseWait) {
  int port = 0;
  auto server = Serve(port);
  const std::string to = "1=127.0.0.1:" + std::to_string(port);
  const std::vector<std::string> unscaled = {"ORVO=" + root_.path()};
  struct Case {
    std::vector<std::string> args;
    int code;
    long atLeastMs, belowMs;
    std::string out;  // a text standard output must hold
  };
  const std::vector<Case> cases = {
      {{"request", "--proc-id", "7", "--to", to, "--count", "3"}, 0, 0, 2000, "3 answer(s), 0 failure(s)"},
      {{"send", "--proc-id", "8", "--to", to, "--count", "3"}, 0, 0, 2000, "3 frame(s) queued"},
      // serve answers no code 300: the request waits its time-out, then ends.
      {{"request", "--proc-id", "9", "--to", to, "--cmd", "300", "--timeout", "1"}, 1, 900, 2500,
       "0 answer(s), 1 failure(s)"},
      // Nothing to ask: a fresh root has no database to read receivers from.
      {{"ask-all", "--proc-id", "10", "--root", root_.path() + "/empty"}, 1, 0, 2000, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args.back());
    const auto start = std::chrono::steady_clock::now();
    zt::ChildProcess run(kTool, c.args, unscaled);
    int code = -1;
    const long took = MillisUntilExit(run, start, code);
    EXPECT_EQ(code, c.code) << run.out() << run.err();
    EXPECT_GE(took, c.atLeastMs);
    EXPECT_LT(took, c.belowMs) << run.out() << run.err();
    EXPECT_NE(run.out().find(c.out), std::string::npos) << run.out();
  }
}

// send ends without the close wait but only once every frame send_msg took is
// written: a raw server counts them after the sender has gone. The frames are
// large enough to fill the socket buffers, so the sender is still writing
// when its loop has queued the last one.
TEST_F(Tool, SendEndsOnlyOnceEveryQueuedFrameIsWritten) {
  const std::string bodyFile = root_.path() + "/body";
  {
    std::string body(60000, 'b');
    FILE* f = std::fopen(bodyFile.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(body.data(), 1, body.size(), f);
    std::fclose(f);
  }
  const int frames = 150;  // 9 MB
  zt::RawListener listener;
  std::vector<std::string> env = Env();
  env.push_back("ZEPHCOM_FRAME_LOG=0");
  zt::ChildProcess sender(kTool, {"send", "--proc-id", "8", "--to", "1=127.0.0.1:" + std::to_string(listener.port()),
                     "--cmd", "200", "--count", std::to_string(frames), "--body-file", bodyFile}, env);
  zt::ChildProcess* send = &sender;
  zt::RawPeer peer;
  ASSERT_TRUE(listener.accept(peer, seconds(10)));
  int got = 0;
  zt::RawFrame frame;
  // Frames until the sender's exit closes the connection.
  while (peer.read_frame(frame, seconds(20))) {
    if (frame.cmd == 200 && frame.body.size() == 60000) ++got;
  }
  EXPECT_EQ(send->wait(seconds(30)), 0) << send->err();
  EXPECT_EQ(got, frames);
  EXPECT_NE(send->out().find(std::to_string(frames) + " frame(s) queued, 0 failure(s)"),
            std::string::npos)
      << send->out();
}

// Standard output carries the tool's own lines; the library's start lines
// ("Orvo_Com_Mgr::StartEventLoop: begin thread(...)", "init_acceptor,accepting
// at PORT") go to standard error.
TEST_F(Tool, StandardOutputCarriesOnlyTheToolsLines) {
  int port = 0;
  auto server = Serve(port);
  auto request = Start({"request", "--proc-id", "7", "--to", "1=127.0.0.1:" + std::to_string(port),
                        "--body", "hi", "--count", "2"});
  ASSERT_EQ(request->wait(seconds(30)), 0) << request->err();
  const std::string out = request->out();
  size_t at = 0;
  int lines = 0;
  while (at < out.size()) {
    const size_t end = out.find('\n', at);
    ASSERT_NE(end, std::string::npos) << out;
    const std::string line = out.substr(at, end - at);
    EXPECT_TRUE(line.rfind("answer ", 0) == 0 || line.rfind("2 answer(s)", 0) == 0) << line;
    ++lines;
    at = end + 1;
  }
  EXPECT_EQ(lines, 3) << out;
  EXPECT_NE(request->err().find("Orvo_Com_Mgr::StartEventLoop: begin thread(0x"), std::string::npos)
      << request->err();

  EXPECT_EQ(server->out().find("init_acceptor"), std::string::npos) << server->out();
  EXPECT_EQ(server->out().find("StartEventLoop"), std::string::npos) << server->out();
  EXPECT_NE(server->err().find("init_acceptor,accepting at " + std::to_string(port)),
            std::string::npos)
      << server->err();
}

// --version, an unknown option named in its error (CLI11 would first report
// a missing required one), and the settings each subcommand reads in its help.
TEST_F(Tool, VersionUnknownOptionsAndSettingsInHelp) {
  zt::ChildProcess version(kTool, {"--version"}, Env());
  EXPECT_EQ(version.wait(seconds(10)), 0);
  const std::string v = version.out();
  ASSERT_EQ(v.rfind("zephcom ", 0), 0u) << v;
  int dots = 0;
  for (char c : v.substr(8, v.size() - 9)) {
    if (c == '.') ++dots;
    else EXPECT_TRUE(c >= '0' && c <= '9') << v;
  }
  EXPECT_EQ(dots, 2) << v;
  EXPECT_EQ(v.back(), '\n');

  zt::ChildProcess help(kTool, {"--help"}, Env());
  EXPECT_EQ(help.wait(seconds(10)), 0);
  EXPECT_NE(help.out().find("Standard output carries the tool's own lines only."), std::string::npos)
      << help.out();

  const std::vector<std::vector<std::string>> unknown = {
      {"serve", "--bogus"},
      {"request", "--proc-id", "7", "--to", "1=127.0.0.1:5", "--bogus"},
      {"receivers", "add", "--bogus"},
  };
  for (const auto& args : unknown) {
    zt::ChildProcess run(kTool, args, Env());
    EXPECT_EQ(run.wait(seconds(10)), 2) << args[0];
    EXPECT_NE(run.err().find("unknown option or argument: --bogus"), std::string::npos)
        << args[0] << run.err();
    EXPECT_EQ(run.err().find("is required"), std::string::npos) << args[0] << run.err();
  }

  struct Help {
    std::vector<std::string> args;
    std::string reads;  // one setting its help must name
  };
  const std::vector<Help> helps = {
      {{"serve", "--help"}, "ZEPHCOM_ALLOW_PEERS"},
      {{"client", "--help"}, "/etc/fmdb.conf"},
      {{"request", "--help"}, "ZEPHCOM_FRAME_LOG"},
      {{"send", "--help"}, "var/logs/runlog"},
      {{"ask-all", "--help"}, "/etc/hosts.conf"},
      {{"bench", "--help"}, "<root>/bench/"},
      {{"receivers", "list", "--help"}, "/etc/fmdb.conf"},
      {{"receivers", "add", "--help"}, "/etc/hosts.conf"},
      {{"status", "--help"}, "/var/run/zephcom_p"},
  };
  for (const Help& h : helps) {
    zt::ChildProcess run(kTool, h.args, Env());
    EXPECT_EQ(run.wait(seconds(10)), 0) << h.args[0];
    const std::string out = run.out();
    EXPECT_NE(out.find("Settings read:\n  --root DIR"), std::string::npos) << h.args[0] << out;
    EXPECT_NE(out.find(h.reads), std::string::npos) << h.args[0] << out;
  }
}

// The manual page is built from --help-all with every subcommand in it.
TEST_F(Tool, ManualPageIsBuiltFromTheHelp) {
  const std::string page = zt::read_file(ZEPHCOM_BINARY_DIR "/tools/zephcom/zephcom.1");
  ASSERT_FALSE(page.empty()) << "no tools/zephcom/zephcom.1 (is help2man installed?)";
  EXPECT_NE(page.find(".TH ZEPHCOM \"1\""), std::string::npos);
  for (const char* text : {".SS \"zephcom serve:\"", ".SS \"zephcom ask-all:\"", ".SS \"zephcom receivers add:\"",
                           "Settings read:", "\\-\\-version"}) {
    EXPECT_NE(page.find(text), std::string::npos) << text;
  }
  // Every section an operator looks for, in the usual order.
  size_t last = 0;
  for (const char* section : {".SH NAME", ".SH SYNOPSIS", ".SH DESCRIPTION", ".SH COMMANDS",
                              ".SH \"EXIT STATUS\"", ".SH ENVIRONMENT", ".SH FILES", ".SH EXAMPLES",
                              ".SH \"SEE ALSO\""}) {
    const size_t at = page.find(section);
    EXPECT_NE(at, std::string::npos) << section;
    EXPECT_GT(at, last) << section;
    if (at != std::string::npos) last = at;
  }
  EXPECT_LT(page.find(".SH COMMANDS"), page.find(".SS \"zephcom serve:\""));
  for (const char* text : {"NOTIFY_SOCKET", "zephcom_p<proc>_r<trap>.sock", "zephcom@NAME"})
    EXPECT_NE(page.find(text), std::string::npos) << text;
  // The library's page points to the guide and the reference.
  const std::string library = zt::read_file(ZEPHCOM_SOURCE_DIR "/docs/man/zephcom.7");
  EXPECT_NE(library.find(".TH ZEPHCOM 7"), std::string::npos);
  EXPECT_NE(library.find("host-guide.md"), std::string::npos);
  EXPECT_NE(library.find("html/index.html"), std::string::npos);
}

TEST_F(Tool, EveryCommandHasHelp) {
  for (const char* cmd : {"serve", "client", "send", "request", "ask-all", "bench", "receivers"}) {
    zt::ChildProcess run(kTool, {cmd, "--help"}, Env());
    EXPECT_EQ(run.wait(seconds(10)), 0) << cmd;
    EXPECT_NE(run.out().find("Usage:"), std::string::npos) << cmd << run.out();
  }
}

}  // namespace
