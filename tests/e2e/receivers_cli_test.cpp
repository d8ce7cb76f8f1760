// The zephcom tool's receivers subcommand, run as a program: add, list and
// remove on the default SQLite database and on the test PostgreSQL server,
// what clients then read through ZephComGetTrapRInfo, usage errors and help.
// PostgreSQL cases follow the rule of the database tests: skipped when
// ZEPHCOM_TEST_PG is unset, failed instead under ZEPHCOM_REQUIRE_PG=1.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <list>
#include <ostream>
#include <string>
#include <vector>

#include "test_support.h"
#include "zeph_com_systype.h"

namespace {

const char kTool[] = ZEPHCOM_BINARY_DIR "/tools/zephcom/zephcom";

struct Result {
  int code = -1;
  std::string out, err;
};

// Runs the tool with args; a non-empty root replaces ORVO in the child.
Result RunTool(const std::vector<std::string>& args, const std::string& root = "") {
  std::string out_path = zt::temp_template("zephcom-cli-out.");
  std::string err_path = zt::temp_template("zephcom-cli-err.");
  const int out_fd = ::mkstemp(&out_path[0]);
  const int err_fd = ::mkstemp(&err_path[0]);
  Result r;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out_fd, 1);
    ::dup2(err_fd, 2);
    if (!root.empty()) ::setenv("ORVO", root.c_str(), 1);
    std::vector<char*> argv{const_cast<char*>(kTool)};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(kTool, argv.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  ::close(out_fd);
  ::close(err_fd);
  r.out = zt::read_file(out_path);
  r.err = zt::read_file(err_path);
  ::unlink(out_path.c_str());
  ::unlink(err_path.c_str());
  return r;
}

void WriteFile(const std::string& path, const std::string& text) {
  std::string cmd = "mkdir -p '" + path.substr(0, path.rfind('/')) + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::ofstream(path) << text;
}

enum class Backend { kSqlite, kPostgres };

// Names the backend in test names and failure messages.
void PrintTo(Backend b, std::ostream* out) {
  *out << (b == Backend::kSqlite ? "Sqlite" : "Postgres");
}

class ReceiversCli : public testing::TestWithParam<Backend> {
 protected:
  // SQLite: the default database, no settings file. PostgreSQL: the test
  // server, skipped without it (failed under ZEPHCOM_REQUIRE_PG=1).
  void SetUp() override {
    if (GetParam() == Backend::kSqlite) return;
    const char* pg = std::getenv("ZEPHCOM_TEST_PG");
    if (pg == nullptr || *pg == '\0') {
      const char* require = std::getenv("ZEPHCOM_REQUIRE_PG");
      if (require != nullptr && std::string(require) == "1") {
        FAIL() << "ZEPHCOM_REQUIRE_PG=1 but ZEPHCOM_TEST_PG is not set: the PostgreSQL "
                  "test server did not start";
      }
      GTEST_SKIP() << "ZEPHCOM_TEST_PG is not set";
    }
    WriteFile(root_.path() + "/etc/fmdb.conf",
              std::string("[database]\nbackend = postgresql\nconnection = ") + pg +
                  "\ntable_prefix = cli" + std::to_string(::getpid()) + "_\n");
  }

  zt::TempRoot root_;
};

TEST_P(ReceiversCli, AddListRemoveRoundTrip) {
  WriteFile(root_.path() + "/etc/hosts.conf", "[hostA]\nfloatServerName = 10.0.0.5\n");

  Result r = RunTool({"receivers", "list"});
  ASSERT_EQ(r.code, 0) << r.err;  // the table is created on first use
  EXPECT_NE(r.out.find("0 receiver(s)"), std::string::npos) << r.out;

  r = RunTool({"receivers", "add", "1", "local-rx", "anything", "6000", "6001", "--default-flag",
               "0", "--notes", "on this host"});
  ASSERT_EQ(r.code, 0) << r.err;
  r = RunTool({"receivers", "add", "65538", "float-rx", "hostA", "7000", "7001"});
  ASSERT_EQ(r.code, 0) << r.err;
  r = RunTool({"receivers", "add", "3", "idle-rx", "hostA", "8000", "8001", "--run-flag", "0"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.err.find("clients will not read this receiver"), std::string::npos) << r.err;

  r = RunTool({"receivers", "add", "1", "again", "hostA", "1", "2"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("a receiver with id 1 already exists"), std::string::npos) << r.err;

  r = RunTool({"receivers", "list"});
  ASSERT_EQ(r.code, 0) << r.err;
  for (const char* text :
       {"local-rx", "float-rx", "idle-rx", "on this host", "65538", "3 receiver(s)"}) {
    EXPECT_NE(r.out.find(text), std::string::npos) << text << "\n" << r.out;
  }

  // What a client reads from the rows the tool wrote.
  std::list<ServerStructInfo> list;
  ASSERT_EQ(ZephComGetTrapRInfo(list), 1);
  ASSERT_EQ(list.size(), 2u);
  auto local = list.front().lServerID == 1 ? list.front() : list.back();
  auto floating = list.front().lServerID == 1 ? list.back() : list.front();
  EXPECT_EQ(local.lServerID, 1);
  EXPECT_STREQ(local.strServerIP, "127.0.0.1");
  EXPECT_EQ(local.lServerLstPort, 6000);
  EXPECT_STREQ(local.strServerNotes, "on this host");
  EXPECT_EQ(floating.lServerID, 2);  // 65538 modulo 65536
  EXPECT_STREQ(floating.strServerIP, "10.0.0.5");
  EXPECT_EQ(floating.lServerUdpPort, 7001);

  r = RunTool({"receivers", "remove", "1"});
  ASSERT_EQ(r.code, 0) << r.err;
  r = RunTool({"receivers", "remove", "1"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("no receiver with id 1"), std::string::npos) << r.err;
  r = RunTool({"receivers", "list"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out.find("local-rx"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("2 receiver(s)"), std::string::npos) << r.out;
}

INSTANTIATE_TEST_SUITE_P(Backends, ReceiversCli,
                         testing::Values(Backend::kSqlite, Backend::kPostgres),
                         [](const testing::TestParamInfo<Backend>& info) {
                           return info.param == Backend::kSqlite ? "Sqlite" : "Postgres";
                         });

TEST(ReceiversCliUsage, BadArgumentsExit2WithAUsageLine) {
  zt::TempRoot root;
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"nosuch"},
      {"receivers"},
      {"receivers", "add", "1", "name", "addr", "6000"},
      {"receivers", "add", "x", "name", "addr", "6000", "6001"},
      {"receivers", "add", "1", "name", "addr", "70000", "6001"},
      {"receivers", "add", "1", "name", "addr", "6000", "6001", "--run-flag", "yes"},
      {"receivers", "add", "1", std::string(128, 'n'), "addr", "6000", "6001"},
      {"receivers", "add", "1", "name", "addr", "6000", "6001", "--notes", std::string(256, 'x')},
      {"receivers", "remove"},
      {"receivers", "list", "extra"},
  };
  for (const auto& args : cases) {
    std::string shown;
    for (const auto& a : args) shown += (a.size() > 20 ? a.substr(0, 20) + "..." : a) + " ";
    Result r = RunTool(args);
    EXPECT_EQ(r.code, 2) << shown << "\n" << r.err;
    EXPECT_NE(r.err.find("Usage: zephcom"), std::string::npos) << shown << "\n" << r.err;
  }
  // Nothing was written by any of them.
  Result r = RunTool({"receivers", "list"});
  EXPECT_NE(r.out.find("0 receiver(s)"), std::string::npos) << r.out << r.err;
}

// A row that clients read (RunFlag 1) with DefaultFlag 1 names a host id of
// hosts.conf; one that hosts.conf does not resolve would be skipped by every
// client, so it is refused with the fixes in the message unless --force.
TEST(ReceiversCliUsage, AnAddressHostsConfDoesNotKnowIsRefusedUnlessForced) {
  zt::TempRoot root;
  WriteFile(root.path() + "/etc/hosts.conf",
            "[hostA]\nfloatServerName = 10.0.0.5\n[bare]\nother = 1\n");
  struct Case {
    std::vector<std::string> args;
    int code;
    std::vector<std::string> err;  // texts the error output must hold
  };
  const std::string hosts = root.path() + "/etc/hosts.conf";
  const std::vector<Case> cases = {
      {{"1", "rx", "hostB", "6000", "0"}, 2,
       {"'hostB' is none there", hosts, "[hostB]\n  floatServerName = ", "--default-flag 0", "--force"}},
      {{"2", "rx", "bare", "6000", "0"}, 2, {"'bare' is none there"}},  // no floatServerName
      {{"3", "rx", "10.0.0.5", "6000", "0"}, 2, {"'10.0.0.5' is an address", "--default-flag 0"}},
      {{"4", "rx", "hostA", "6000", "0"}, 0, {}},
      {{"5", "rx", "hostB", "6000", "0", "--default-flag", "0"}, 0, {}},
      {{"6", "rx", "hostB", "6000", "0", "--run-flag", "0"}, 0, {"clients will not read"}},
      {{"7", "rx", "hostB", "6000", "0", "--force"}, 0, {"until " , "resolves 'hostB'"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args{"receivers", "add"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Result r = RunTool(args);
    EXPECT_EQ(r.code, c.code) << c.args[0] << "\n" << r.err;
    for (const std::string& text : c.err)
      EXPECT_NE(r.err.find(text), std::string::npos) << c.args[0] << ": " << text << "\n" << r.err;
  }
  // Only the accepted rows are in the table.
  Result r = RunTool({"receivers", "list"});
  EXPECT_NE(r.out.find("4 receiver(s)"), std::string::npos) << r.out;
  for (const char* refused : {"\n1 ", "\n2 ", "\n3 "})
    EXPECT_EQ(r.out.find(refused), std::string::npos) << refused << r.out;
}

TEST(ReceiversCliUsage, HelpOnEverySubcommand) {
  zt::TempRoot root;
  const std::vector<std::vector<std::string>> cases = {
      {"--help"},
      {"receivers", "--help"},
      {"receivers", "list", "--help"},
      {"receivers", "add", "--help"},
      {"receivers", "remove", "-h"},
  };
  for (const auto& args : cases) {
    Result r = RunTool(args);
    EXPECT_EQ(r.code, 0) << args.back();
    EXPECT_NE(r.out.find("Usage: zephcom"), std::string::npos) << r.out;
  }
}

TEST(ReceiversCliUsage, RootOptionAndSettingsErrors) {
  zt::TempRoot other;
  zt::TempRoot root;  // ORVO of this process and of the tool from here on
  // --root wins over ORVO.
  Result r = RunTool({"--root", other.path(), "receivers", "add", "4", "n", "a", "1", "2",
                      "--default-flag", "0"});
  EXPECT_EQ(r.code, 0) << r.err;
  r = RunTool({"receivers", "list"}, other.path());
  EXPECT_NE(r.out.find("1 receiver(s)"), std::string::npos) << r.out;
  r = RunTool({"receivers", "list"});
  EXPECT_NE(r.out.find("0 receiver(s)"), std::string::npos) << r.out;

  const std::string conf = root.path() + "/etc/fmdb.conf";
  WriteFile(conf, "[database]\nbackend = mongo\n");
  r = RunTool({"receivers", "list"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find(conf + ": line 2: unknown backend \"mongo\""), std::string::npos) << r.err;
}

// The password setting never shows in what the tool prints: not on an
// unreachable server, not in a listing of the real one (trust authentication
// there accepts and ignores it).
TEST(ReceiversCliUsage, PasswordNeverPrinted) {
  zt::TempRoot root;
  const std::string conf = root.path() + "/etc/fmdb.conf";
  WriteFile(conf, "[database]\nbackend = postgresql\nconnection = host=127.0.0.1 port=" +
                      std::to_string(zt::free_port()) +
                      " dbname=x user=y connect_timeout=5\npassword = Tool-Secret-77\n");
  Result r = RunTool({"receivers", "list"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("password=***"), std::string::npos) << r.err;
  EXPECT_EQ((r.out + r.err).find("Tool-Secret-77"), std::string::npos) << r.out << r.err;

  const char* pg = std::getenv("ZEPHCOM_TEST_PG");
  if (pg == nullptr || *pg == '\0') return;  // the round-trip test reports a missing server
  WriteFile(conf, std::string("[database]\nbackend = postgresql\nconnection = ") + pg +
                      "\npassword = Tool-Secret-77\ntable_prefix = pw" +
                      std::to_string(::getpid()) + "_\n");
  r = RunTool({"receivers", "add", "5", "n", "hostA", "1", "2", "--default-flag", "0"});
  EXPECT_EQ(r.code, 0) << r.err;
  r = RunTool({"receivers", "list"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("password=***"), std::string::npos) << r.out;
  EXPECT_EQ((r.out + r.err).find("Tool-Secret-77"), std::string::npos) << r.out << r.err;
  r = RunTool({"receivers", "remove", "5"});
  EXPECT_EQ(r.code, 0) << r.err;
}

}  // namespace
