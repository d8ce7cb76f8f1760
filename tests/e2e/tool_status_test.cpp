// What the zephcom tool tells an operator about running processes: the
// status subcommand over the real status sockets of real serve and client
// processes, and the terminal lines of serve and client (peer addresses,
// refusals, no usable receiver, failed connects in the run log).
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "child_process.h"
#include "test_support.h"

namespace {

const char kTool[] = ZEPHCOM_BINARY_DIR "/tools/zephcom/zephcom";
using std::chrono::seconds;

// Counts overlapping matches too, since each search starts one character after the last match:
// "aa" is found twice in "aaa".
size_t Occurrences(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

class ToolStatus : public testing::Test {
 protected:
  // All programs of a test share this root, which is how status finds the sockets of the server
  // and the client under var/run.
  std::vector<std::string> Env() const { return {"ORVO=" + root_.path(), "ZEPHCOM_TIME_SCALE=30"}; }
  std::unique_ptr<zt::ChildProcess> Start(const std::vector<std::string>& args,
                                          std::vector<std::string> extra = {}) {
    std::vector<std::string> env = Env();
    env.insert(env.end(), extra.begin(), extra.end());
    return std::make_unique<zt::ChildProcess>(kTool, args, env);
  }
  // A server with a client connected to it (both registered).
  void ServeWithClient() {
    port_ = zt::free_port();
    server_ = Start({"serve", "--listen", "127.0.0.1:" + std::to_string(port_)});
    ASSERT_TRUE(server_->wait_out("serving as")) << server_->err();
    client_ =
        Start({"client", "--proc-id", "7", "--receiver", "1=127.0.0.1:" + std::to_string(port_)});
    // Each end prints its own notice at its own time, so both are awaited before a test asks
    // either end for its status. The key starts with the id of the process that reports it:
    // #7_10000_1 at the client, #10000_7_1 at the server.
    ASSERT_TRUE(client_->wait_out("connected    #7_10000_1")) << client_->out() << client_->err();
    ASSERT_TRUE(server_->wait_out("connected    #10000_7_1 127.0.0.1:")) << server_->out();
  }
  // Members are destroyed in reverse order, so root_, declared first, outlives the two processes'
  // objects that were started with its path.
  zt::TempRoot root_;
  int port_ = 0;
  std::unique_ptr<zt::ChildProcess> server_, client_;
};

TEST_F(ToolStatus, TableAndJsonShowTheConnectionsOfBothEnds) {
  ServeWithClient();
  // The client's notice names the receiver's address.
  EXPECT_NE(client_->out().find("connected    #7_10000_1 127.0.0.1:" + std::to_string(port_)),
            std::string::npos)
      << client_->out();

  zt::ChildProcess table(kTool, {"status", "--proc-id", "10000", "--trap-id", "1"}, Env());
  ASSERT_EQ(table.wait(seconds(10)), 0) << table.err();
  EXPECT_NE(table.out().find("process 10000 (server, trap receiver 1"), std::string::npos)
      << table.out();
  EXPECT_NE(table.out().find("KEY"), std::string::npos);
  const size_t row = table.out().find("#10000_7_1");
  ASSERT_NE(row, std::string::npos) << table.out();
  const std::string line = table.out().substr(row, table.out().find('\n', row) - row);
  EXPECT_NE(line.find("127.0.0.1:"), std::string::npos) << line;
  EXPECT_NE(line.find("connected"), std::string::npos) << line;
  // A connection up for less than a second shows no rate (one frame in 44 ms
  // would read 22.7/s): KEY PEER STATE UP-FOR DOWN-FOR IN/S OUT/S QUEUE DROPS.
  std::vector<std::string> cells;
  for (size_t at = 0; at < line.size();) {
    const size_t end = std::min(line.find(' ', at), line.size());
    if (end > at) cells.push_back(line.substr(at, end - at));
    at = end + 1;
  }
  ASSERT_EQ(cells.size(), 9u) << line;
  if (cells[3] == "0s") {
    EXPECT_EQ(cells[5], "-") << line;
    EXPECT_EQ(cells[6], "-") << line;
  }

  zt::ChildProcess json(kTool, {"status", "--proc-id", "7", "--trap-id", "0", "--json"}, Env());
  ASSERT_EQ(json.wait(seconds(10)), 0) << json.err();
  const nlohmann::json doc = nlohmann::json::parse(json.out(), nullptr, false);
  ASSERT_FALSE(doc.is_discarded()) << json.out();
  EXPECT_EQ(doc["process"]["role"], "client");
  ASSERT_EQ(doc["connections"].size(), 1u) << json.out();
  const nlohmann::json& c = doc["connections"][0];
  EXPECT_EQ(c["key"], "#7_10000_1");
  EXPECT_EQ(c["side"], "local");
  EXPECT_EQ(c["peer_addr"], "127.0.0.1");
  EXPECT_EQ(c["peer_port"], port_);

  // Without ids: both processes, as one JSON array.
  zt::ChildProcess both(kTool, {"status", "--json"}, Env());
  ASSERT_EQ(both.wait(seconds(10)), 0) << both.err();
  const nlohmann::json all = nlohmann::json::parse(both.out(), nullptr, false);
  ASSERT_TRUE(all.is_array()) << both.out();
  EXPECT_EQ(all.size(), 2u);
}

// A socket whose process is gone (killed) is removed by the next status,
// which says so once; a socket made just now is left alone.
TEST_F(ToolStatus, StatusRemovesTheSocketsOfProcessesThatAreGone) {
  ServeWithClient();
  const std::string socket = root_.path() + "/var/run/zephcom_p7_r0.sock";
  ASSERT_EQ(::access(socket.c_str(), F_OK), 0);
  client_->signal(SIGKILL);
  client_->wait(seconds(10));
  // Made a minute ago, as a socket left by an earlier run would be.
  const timespec old[2] = {{std::time(nullptr) - 60, 0}, {std::time(nullptr) - 60, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, socket.c_str(), old, 0), 0);
  zt::ChildProcess first(kTool, {"status"}, Env());
  ASSERT_EQ(first.wait(seconds(10)), 0) << first.err();
  EXPECT_NE(first.err().find("removed status socket(s) left by processes that are gone:\n  " + socket),
            std::string::npos)
      << first.err();
  EXPECT_NE(::access(socket.c_str(), F_OK), 0);
  EXPECT_EQ(first.out().find("not answering"), std::string::npos) << first.out();
  // Bound just now and not (yet) listening, as a process that is starting.
  const std::string starting = root_.path() + "/var/run/zephcom_p8_r0.sock";
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", starting.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  zt::ChildProcess second(kTool, {"status"}, Env());
  ASSERT_EQ(second.wait(seconds(10)), 0) << second.err();
  EXPECT_EQ(second.err().find("removed"), std::string::npos) << second.err();
  EXPECT_NE(second.out().find("not answering:\n  " + starting), std::string::npos) << second.out();
  EXPECT_EQ(::access(starting.c_str(), F_OK), 0);
  ::close(fd);
}

// Piped, --watch prints one block after another, each with its time.
TEST_F(ToolStatus, PipedWatchBlocksCarryTheirTime) {
  ServeWithClient();
  auto watch = Start({"status", "--proc-id", "10000", "--watch", "0.2"});
  ASSERT_TRUE(zt::wait_for([&] { return Occurrences(watch->out(), "\n--- ") >= 2; }, seconds(20)))
      << watch->out();
  const std::string out = watch->out();
  EXPECT_EQ(out.compare(0, 4, "--- "), 0) << out;
  // "--- YYYY-MM-DD HH:MM:SS +ZZZZ", then the block.
  const size_t second = out.find("\n--- ");
  EXPECT_EQ(out.compare(second + 1, 4, "--- "), 0);
  EXPECT_EQ(out[second + 9], '-') << out.substr(second, 40);
  EXPECT_NE(out.find("process 10000 (server", second), std::string::npos) << out;
  watch->signal(SIGTERM);
  EXPECT_EQ(watch->wait(seconds(10)), 0);
}

// Connections that ended stay in the table with their counters and why;
// a connecting side that is down says since when, why, and when it tries
// again; each processor shows once with its codes.
TEST_F(ToolStatus, TheTableKeepsEndedConnectionsAndSaysWhenTheNextAttemptIs) {
  ServeWithClient();
  const std::string to = "1=127.0.0.1:" + std::to_string(port_);
  zt::ChildProcess send(kTool, {"send", "--proc-id", "5", "--to", to, "--count", "1234", "--cmd", "100"}, Env());
  ASSERT_EQ(send.wait(seconds(20)), 0) << send.err();
  std::string table;
  auto lost = [&](const std::string& text) {
    return zt::wait_for([&] {
      zt::ChildProcess run(kTool, {"status", "--proc-id", "10000"}, Env());
      run.wait(seconds(10));
      table = run.out();
      return table.find(text) != std::string::npos;
    });
  };
  ASSERT_TRUE(lost("1 connection(s) lost since the start")) << table;
  client_->signal(SIGKILL);
  client_->wait(seconds(10));
  ASSERT_TRUE(zt::wait_for([&] {
    zt::ChildProcess run(kTool, {"status", "--proc-id", "10000"}, Env());
    run.wait(seconds(10));
    table = run.out();
    return table.find("2 connection(s) lost since the start") != std::string::npos;
  })) << table;
  const size_t sent = table.find("\n#10000_5_1 ");
  ASSERT_NE(sent, std::string::npos) << table;
  const std::string row = table.substr(sent + 1, table.find('\n', sent + 1) - sent - 1);
  EXPECT_NE(row.find(" accepted "), std::string::npos) << row;
  EXPECT_NE(row.find(" 1235 "), std::string::npos) << row;  // the registration and 1234 frames
  EXPECT_NE(row.find("peer closed the connection"), std::string::npos) << row;
  EXPECT_LT(table.find("#10000_7_1 "), sent) << "newest first:\n" << table;
  EXPECT_NE(table.find("(no connection)"), std::string::npos) << table;
  EXPECT_NE(table.find("code 12,13 ("), std::string::npos) << table;

  // A receiver that does not listen.
  const int nobody = zt::free_port();
  auto lonely = Start({"client", "--proc-id", "9", "--receiver", "2=127.0.0.1:" + std::to_string(nobody)});
  ASSERT_TRUE(zt::wait_for([&] {
    zt::ChildProcess run(kTool, {"status", "--proc-id", "9"}, Env());
    run.wait(seconds(10));
    table = run.out();
    return table.find("next attempt in") != std::string::npos;
  })) << table;
  EXPECT_NE(table.find("last end: connect failed: Connection refused; next attempt in"),
            std::string::npos)
      << table;
  const size_t down = table.find("\n#9_10000_2 ");
  ASSERT_NE(down, std::string::npos) << table;
  const std::string downRow = zt::squeezed(table.substr(down + 1, table.find('\n', down + 1) - down - 1));
  // KEY PEER STATE UP-FOR DOWN-FOR ...: not up, down for some seconds.
  EXPECT_NE(downRow.find(" - "), std::string::npos) << downRow;
  EXPECT_NE(downRow.find("s -"), std::string::npos) << downRow;
}

TEST_F(ToolStatus, AClientConnectionCountsItsOutageAndReconnect) {
  ServeWithClient();
  auto client_json = [&] {
    zt::ChildProcess json(kTool, {"status", "--proc-id", "7", "--trap-id", "0", "--json"}, Env());
    EXPECT_EQ(json.wait(seconds(10)), 0) << json.err();
    const nlohmann::json doc = nlohmann::json::parse(json.out(), nullptr, false);
    return doc.is_discarded() || doc["connections"].empty() ? nlohmann::json()
                                                            : doc["connections"][0];
  };
  server_->signal(SIGTERM);
  ASSERT_EQ(server_->wait(seconds(20)), 0) << server_->err();
  ASSERT_TRUE(client_->wait_out("disconnected #7_10000_1")) << client_->out();
  // Down: every connection made has ended (a retry may have met the server
  // while it was still closing, so there may be more than one of each).
  nlohmann::json c;
  ASSERT_TRUE(zt::wait_for([&] {
    c = client_json();
    return !c.is_null() && !c["up"].get<bool>();
  }));
  EXPECT_GE(c["outages"].get<int>(), 1) << c.dump();
  EXPECT_EQ(c["generation"], c["outages"]) << c.dump();
  EXPECT_EQ(c["connected_since_ms"], 0);
  EXPECT_GE(c["unacked_at_loss"].get<int>(), 0) << c.dump();

  // The receiver comes back on the same port: the client reconnects.
  server_ = Start({"serve", "--listen", "127.0.0.1:" + std::to_string(port_)});
  ASSERT_TRUE(server_->wait_out("connected    #10000_7_1", std::chrono::seconds(20)))
      << server_->out();
  ASSERT_TRUE(zt::wait_for([&] {
    c = client_json();
    return !c.is_null() && c["up"].get<bool>();
  })) << c.dump();
  EXPECT_GE(c["generation"].get<int>(), 2);
  EXPECT_EQ(c["generation"].get<int>(), c["outages"].get<int>() + 1) << c.dump();
  EXPECT_GT(c["connected_since_ms"].get<int64_t>(), 0);
  const std::string log =
      zt::read_file(root_.path() + "/var/logs/runlog/OrvoComLog_p7_r0_runlog.log");
  EXPECT_NE(log.find("!!!Connection #7_10000_1 to 127.0.0.1:" + std::to_string(port_) +
                     " lost; next attempt in "),
            std::string::npos);
  EXPECT_NE(log.find("Connection #7_10000_1 down: "), std::string::npos);

  // Down again: each ended connection shows its own frames, which add up to
  // the handler's, counted over every connection it made (at most: a frame
  // written as its connection was lost may be counted after the loss was noted).
  server_->signal(SIGTERM);
  ASSERT_EQ(server_->wait(seconds(20)), 0) << server_->err();
  nlohmann::json doc;
  ASSERT_TRUE(zt::wait_for([&] {
    zt::ChildProcess json(kTool, {"status", "--proc-id", "7", "--trap-id", "0", "--json"}, Env());
    json.wait(seconds(10));
    doc = nlohmann::json::parse(json.out(), nullptr, false);
    return !doc.is_discarded() && !doc["connections"].empty() &&
           !doc["connections"][0]["up"].get<bool>() &&
           doc["ended"].size() == doc["connections"][0]["outages"].get<size_t>();
  })) << doc.dump();
  const nlohmann::json& handler = doc["connections"][0];
  uint64_t out = 0, in = 0;
  for (const nlohmann::json& ended : doc["ended"]) {
    EXPECT_EQ(ended["key"], "#7_10000_1");
    EXPECT_EQ(ended["side"], "local");
    out += ended["frames_out"].get<uint64_t>();
    in += ended["frames_in"].get<uint64_t>();
  }
  EXPECT_GE(out, 1u) << doc.dump();  // a registration
  EXPECT_LE(out, handler["frames_out"].get<uint64_t>()) << doc.dump();
  EXPECT_LE(in, handler["frames_in"].get<uint64_t>()) << doc.dump();
  EXPECT_EQ(doc["process"]["connections_lost"].get<size_t>(), doc["ended"].size());
}

TEST_F(ToolStatus, WatchPrintsOneBlockPerLookWhenPipedAndStopsOnSigint) {
  ServeWithClient();
  auto watch = Start({"status", "--proc-id", "10000", "--watch", "0.2"});
  // The key of the one connection serves as the mark of a printed block, so three of them show
  // that the table was printed again without a new command.
  ASSERT_TRUE(zt::wait_for([&] { return Occurrences(watch->out(), "#10000_7_1") >= 3; }))
      << watch->out() << watch->err();
  // For a watch, SIGINT is the normal way to end, so the exit code is 0.
  watch->signal(SIGINT);
  EXPECT_EQ(watch->wait(seconds(10)), 0) << watch->err();
  // Piped: plain lines, no terminal control sequences.
  EXPECT_EQ(watch->out().find('\033'), std::string::npos);
}

TEST_F(ToolStatus, NoProcessRunningSaysWhereItLooked) {
  zt::ChildProcess status(kTool, {"status"}, Env());
  EXPECT_EQ(status.wait(seconds(10)), 1);
  // Without ids the message shows the search pattern, with stars for both ids; with ids, as below,
  // it names the one socket that was expected.
  EXPECT_NE(status.err().find(root_.path() + "/var/run/zephcom_p*_r*.sock"), std::string::npos)
      << status.err();
  zt::ChildProcess one(kTool, {"status", "--proc-id", "5", "--trap-id", "2"}, Env());
  EXPECT_EQ(one.wait(seconds(10)), 1);
  EXPECT_NE(one.err().find(root_.path() + "/var/run/zephcom_p5_r2.sock"), std::string::npos)
      << one.err();
}

TEST_F(ToolStatus, ServePrintsRefusedPeersOnTheTerminal) {
  const int port = zt::free_port();
  auto server = Start({"serve", "--listen", "127.0.0.1:" + std::to_string(port)},
                      {"ZEPHCOM_ALLOW_PEERS=10.0.0.0/8"});
  ASSERT_TRUE(server->wait_out("serving as")) << server->err();
  zt::RawPeer peer;
  // The connect itself still succeeds, because the kernel completes the TCP handshake before the
  // server can look at the peer's address. The refusal shows only in the server's output.
  ASSERT_TRUE(peer.connect("127.0.0.1", port));
  EXPECT_TRUE(server->wait_out("refused     127.0.0.1:")) << server->out();
  EXPECT_TRUE(server->wait_out("not in the allow list (ZEPHCOM_ALLOW_PEERS")) << server->out();
}

TEST_F(ToolStatus, ClientSaysWhenTheDatabaseHoldsNoUsableReceiver) {
  // The added receiver has run flag 0, so the database can be read and has a row, but none that a
  // client uses. Without this step the client would fail on the missing database instead.
  zt::ChildProcess add(kTool, {"receivers", "add", "1", "off", "x", "5", "0", "--run-flag", "0"},
                       Env());
  ASSERT_EQ(add.wait(seconds(10)), 0) << add.err();
  auto client = Start({"client", "--proc-id", "7"});
  EXPECT_TRUE(
      client->wait_out("0 usable receivers: the database holds no trap receiver with RunFlag 1"))
      << client->out() << client->err();
  // Having no receiver does not end the client: it runs on until the signal and then exits with 0.
  client->signal(SIGTERM);
  EXPECT_EQ(client->wait(seconds(20)), 0) << client->err();
}

TEST_F(ToolStatus, AFailedConnectIsLoggedWithItsAddressErrnoAndNextAttempt) {
  const int port = zt::free_port();  // nobody listens there
  auto client =
      Start({"client", "--proc-id", "7", "--receiver", "1=127.0.0.1:" + std::to_string(port)});
  // The client reports itself as running although nothing has answered, so this line says nothing
  // about the connection.
  ASSERT_TRUE(client->wait_out("Ctrl-C stops")) << client->err();
  const std::string log = root_.path() + "/var/logs/runlog/OrvoComLog_p7_r0_runlog.log";
  // The expected text stops before the delay, so the test does not depend on how long the client
  // waits until its next attempt.
  const std::string expected = "!!!Connect #7_10000_1 to 127.0.0.1:" + std::to_string(port) +
                               " failed: Connection refused; next attempt in ";
  // The attempt runs on its own after the start line, so the log is read again until the failure
  // appears.
  EXPECT_TRUE(zt::wait_for([&] { return zt::read_file(log).find(expected) != std::string::npos; }))
      << zt::read_file(log);
  client->signal(SIGTERM);
  EXPECT_EQ(client->wait(seconds(20)), 0) << client->err();
}

}  // namespace
