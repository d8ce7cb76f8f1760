// ZephComGetTrapRInfo against real databases: a fresh SQLite file under a
// temporary root, and the PostgreSQL server that scripts/test starts
// (ZEPHCOM_TEST_PG). Every case of the table runs on both backends, each in a
// process of its own (the database layer opens its pool once per process).
//
// PostgreSQL cases skip when ZEPHCOM_TEST_PG is unset, except under
// ZEPHCOM_REQUIRE_PG=1 (set by scripts/test), where they fail: there the
// server should have been started, and a silent skip would hide that.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <list>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "fmdb/fmdb.h"
#include "fmdb/fmdb_session.h"
#include "fmdb/fmdb_settings.h"
#include "fmdb/soci_wrap.h"
#include "test_support.h"
#include "trace/trace_client.h"
#include "zeph_com_systype.h"

namespace {

// The choice drives TestDb: it decides which settings file Prepare writes and whether the
// destructor has a table to drop. The fixtures also look at it in SetUp, where only kPostgres can
// skip or fail a test.
enum class Backend { kSqlite, kPostgres };

// Names the backend in test names and failure messages.
void PrintTo(Backend b, std::ostream* out) {
  *out << (b == Backend::kSqlite ? "Sqlite" : "Postgres");
}

// One table row to store, with members in the column order of CreateTable, so a braced list reads
// like an SQL values list. Insert narrows the numbers to int, so they must fit one.
struct Row {
  long id;
  std::string name, ip;
  long lst, udp;
  std::string notes;
  long def, run;
};

struct Want {
  int id;
  std::string name, ip;
  int lst, udp;
  std::string notes;
  int def, run;
};

// One line of the table run by ReadsAsPrescribed. Rows left out of want must be dropped by the
// call without making it fail.
struct Case {
  const char* name;
  std::vector<Row> rows;
  std::string hosts;             // content of <root>/etc/hosts.conf; none when empty
  std::vector<Want> want;        // records appended, in order
  std::vector<std::string> log;  // run-log lines expected
  bool preexisting = false;      // the list holds two records before the call
};

// These strings sit on both sides of the length limits: 127 characters of name and 255 of notes
// are kept, one more drops the whole row. The long address can only arrive through hosts.conf,
// because a row with DefaultFlag 0 gets the loopback address whatever its ServerIP says.
const std::string kName127(127, 'n');
const std::string kName128(128, 'n');
const std::string kNotes255(255, 'x');
const std::string kNotes256(256, 'x');
const std::string kIp128(128, '9');
const std::string kHostA = "[hostA]\nfloatServerName = 10.9.8.7\n";

// The table is built on the first call and then shared. Tests are parameterised by index into it,
// so both the instantiation and the test body must see the same order.
const std::vector<Case>& Cases() {
  // Two rules are easiest to see with numbers. ServerID comes back as the signed remainder by
  // 65536: 65537 gives 1, 65536 gives 0 and -65537 gives -1. RunFlag 0 hides a row only when
  // DefaultFlag is 1: "off" is dropped, while "local", with both flags 0, is returned.
  static const std::vector<Case> cases = {
      {"NoMatchingRows", {{1, "off", "hostA", 1, 2, "", 1, 0}}, kHostA, {}, {}},
      {"NoRowsKeepsTheList", {}, "", {}, {}, true},
      {"DefaultFlag0GivesLoopback",
       {{7, "local", "10.1.2.3", 6000, 6001, "note", 0, 0}},
       "",
       {{7, "local", "127.0.0.1", 6000, 6001, "note", 0, 0}},
       {}},
      {"DefaultFlag1Ipv4IsNotHostId",
       {{8, "v4", "192.168.0.9", 1, 2, "", 1, 1}},
       "",
       {},
       {"ZephComGetTrapRInfo IP=192.168.0.9 is not hostid"}},
      {"DefaultFlag1Ipv6IsNotHostId",
       {{9, "v6", "fe80::1", 1, 2, "", 1, 1}},
       "",
       {},
       {"ZephComGetTrapRInfo IP=fe80::1 is not hostid"}},
      {"UnknownHostId",
       {{10, "u", "hostX", 1, 2, "", 1, 1}},
       kHostA,
       {},
       {"ZephComGetTrapRInfo getHostInfo fail, HOSTID=hostX"}},
      {"NoHostsFile",
       {{10, "u", "hostA", 1, 2, "", 1, 1}},
       "",
       {},
       {"ZephComGetTrapRInfo getHostInfo fail, HOSTID=hostA"}},
      {"HostWithoutFloatServerName",
       {{11, "h", "hostB", 1, 2, "", 1, 1}},
       "[hostB]\nserverName = b1\n",
       {},
       {"ZephComGetTrapRInfo floatServerName not found, HOSTID=hostB"}},
      {"HostIdResolved",
       {{12, "r", "hostA", 5000, 5001, "float", 1, 1}},
       kHostA,
       {{12, "r", "10.9.8.7", 5000, 5001, "float", 1, 1}},
       {"ZephComGetTrapRInfo hostid:hostA, ip:10.9.8.7"}},
      {"ServerIdModulo65536",
       {{65537, "a", "x", 1, 1, "", 0, 1},
        {-1, "b", "x", 1, 1, "", 0, 1},
        {65536, "c", "x", 1, 1, "", 0, 1},
        {-65537, "d", "x", 1, 1, "", 0, 1}},
       "",
       {{1, "a", "127.0.0.1", 1, 1, "", 0, 1},
        {-1, "b", "127.0.0.1", 1, 1, "", 0, 1},
        {0, "c", "127.0.0.1", 1, 1, "", 0, 1},
        {-1, "d", "127.0.0.1", 1, 1, "", 0, 1}},
       {}},
      {"LengthLimits",
       {{1, kName127, "x", 1, 1, kNotes255, 0, 1},
        {2, kName128, "x", 1, 1, "", 0, 1},
        {3, "n", "x", 1, 1, kNotes256, 0, 1},
        {4, "ip", "hostLong", 1, 1, "", 1, 1}},
       "[hostLong]\nfloatServerName = " + kIp128 + "\n",
       {{1, kName127, "127.0.0.1", 1, 1, kNotes255, 0, 1}},
       {}},
      {"ExistingRecordsStayInFront",
       {{5, "new", "x", 1, 2, "", 0, 1}},
       "",
       {{5, "new", "127.0.0.1", 1, 2, "", 0, 1}},
       {},
       true},
      {"DuplicateIdsBothAppended",
       {{4, "first", "x", 1, 2, "", 0, 1}, {4, "second", "hostA", 3, 4, "", 1, 1}},
       kHostA,
       {{4, "first", "127.0.0.1", 1, 2, "", 0, 1}, {4, "second", "10.9.8.7", 3, 4, "", 1, 1}},
       {}},
  };
  return cases;
}

// Creates the parent folder first, as a fresh root may lack etc. The path needs a slash and must
// hold no single quote, since it is quoted for the shell. A failed ASSERT here returns from this
// helper only; the calling test goes on, already marked as failed.
void WriteFile(const std::string& path, const std::string& text) {
  std::string dir = path.substr(0, path.rfind('/'));
  std::string cmd = "mkdir -p '" + dir + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  // Opening truncates, so a second call on the same path replaces the old content. The stream is
  // closed on return, which puts the full text in place before the code under test reads it.
  std::ofstream out(path);
  out << text;
}

// The PostgreSQL connect string, or "" when the test server is not there.
std::string PgConnect() {
  const char* pg = std::getenv("ZEPHCOM_TEST_PG");
  return pg != nullptr ? pg : "";
}

// Only the exact value "1" counts; "0", "yes" or an empty value behave as if the variable were
// unset.
bool PgRequired() {
  const char* require = std::getenv("ZEPHCOM_REQUIRE_PG");
  return require != nullptr && std::string(require) == "1";
}

// Skips the test without PostgreSQL, or fails it when PostgreSQL is required.
#define SKIP_WITHOUT_PG()                                                                     \
  do {                                                                                        \
    if (PgConnect().empty()) {                                                                \
      if (PgRequired()) {                                                                     \
        FAIL() << "ZEPHCOM_REQUIRE_PG=1 but ZEPHCOM_TEST_PG is not set: the PostgreSQL test " \
                  "server did not start (see the pg-test-server lines of scripts/test)";      \
      }                                                                                       \
      GTEST_SKIP() << "ZEPHCOM_TEST_PG is not set";                                           \
    }                                                                                         \
  } while (0)

// A root for one test: the settings file for the backend (none for SQLite,
// so the default file is used), the table and helpers to fill it.
class TestDb {
 public:
  // Only stores the backend. The session and the table name exist after Prepare has returned true,
  // so nothing else may be called before that.
  explicit TestDb(Backend backend) : backend_(backend) {}
  // The PostgreSQL table lives on a shared server and would outlast the test, so it is dropped
  // here. The SQLite file lies under the temporary root and needs no such step. The members are
  // still alive in this body, so the session can be used.
  ~TestDb() {
    if (backend_ == Backend::kPostgres && session_ != nullptr) {
      // An exception leaving a destructor would end the process, so a failed drop is swallowed.
      // This also covers a session whose opening failed in Open.
      try {
        *session_ << "drop table if exists " + table();
      } catch (const std::exception&) {
      }
    }
  }

  // false when the backend is not available (the test was skipped or failed).
  bool Prepare(const std::string& prefix = "") {
    // The prefix goes both into the settings file and into prefix_, so that table() here and the
    // call under test arrive at the same table name. The file must be written before Open, which
    // loads it.
    if (backend_ == Backend::kPostgres) {
      pg_ = PgConnect();
      if (pg_.empty()) return false;  // the fixture has skipped or failed the test
      // Tests run in parallel on one server: each process has its own table.
      prefix_ = prefix.empty() ? "zt" + std::to_string(::getpid()) + "_" : prefix;
      WriteFile(root_.path() + "/etc/fmdb.conf", "[database]\nbackend = postgresql\nconnection = " +
                                                     pg_ + "\ntable_prefix = " + prefix_ + "\n");
    } else {
      prefix_ = prefix;
      if (!prefix.empty()) {
        WriteFile(root_.path() + "/etc/fmdb.conf", "[database]\ntable_prefix = " + prefix + "\n");
      }
      // The default SQLite file is under var/db, and opening it does not create that folder;
      // DefaultDatabaseFolderMissing relies on this.
      std::string cmd = "mkdir -p '" + root_.path() + "/var/db'";
      EXPECT_EQ(std::system(cmd.c_str()), 0);
    }
    return Open();
  }

  // Opens a session of the test's own, apart from the pool used by ZephComGetTrapRInfo, but from
  // the same settings, so both reach the same database. A failure is recorded here, and the caller
  // only has to return on false.
  bool Open() {
    ORVOfmdb::FmdbSettings settings;
    std::string error;
    if (!ORVOfmdb::LoadFmdbSettings(root_.path(), settings, error)) {
      ADD_FAILURE() << error;
      return false;
    }
    // The pointer is set before the opening is known to succeed, so a non-null session_ does not
    // prove a usable connection; the result of Open does.
    session_ = std::make_unique<soci::session>();
    if (!ORVOfmdb::FmdbOpenSession(*session_, settings, error)) {
      ADD_FAILURE() << error;
      return false;
    }
    // Dropping a table that does not exist makes PostgreSQL send a notice, which CreateTable would
    // otherwise cause on nearly every run.
    if (backend_ == Backend::kPostgres) *session_ << "set client_min_messages = warning";
    return true;
  }

  // Drops first because the default prefix comes from the process id, which the system reuses, so
  // a table from an interrupted run may still be there. The text columns have no length limit, so
  // overlong values reach the reading code instead of being refused by the server.
  void CreateTable() {
    *session_ << "drop table if exists " + table();
    *session_ << "create table " + table() +
                     " (ServerID integer, ServerName text, ServerIP text, ServerLstPort integer,"
                     " ServerUdpPort integer, ServerNotes text, DefaultFlag integer,"
                     " RunFlag integer)";
  }

  void Insert(const Row& r) {
    // SOCI binds these by reference and runs the statement at the end of the full expression, so
    // the int copies must be named variables that live until then. The values are matched to :a to
    // :h by position, and their order must follow the columns.
    int id = static_cast<int>(r.id), lst = static_cast<int>(r.lst), udp = static_cast<int>(r.udp),
        def = static_cast<int>(r.def), run = static_cast<int>(r.run);
    *session_ << "insert into " + table() + " values (:a, :b, :c, :d, :e, :f, :g, :h)",
        soci::use(id), soci::use(r.name), soci::use(r.ip), soci::use(lst), soci::use(udp),
        soci::use(r.notes), soci::use(def), soci::use(run);
  }

  std::string table() const { return prefix_ + "tbl_TrapServerInfo"; }
  const std::string& root() const { return root_.path(); }
  soci::session& session() { return *session_; }

 private:
  Backend backend_;
  // Declared before session_, so it is destroyed after it: the connection is closed before the
  // temporary root that holds the SQLite file goes away.
  zt::TempRoot root_;
  std::string pg_;
  std::string prefix_;
  std::unique_ptr<soci::session> session_;
};

// A recognisable record that is in the list before the call. For 900 the name is "marker900";
// members not set here keep their defaults.
ServerStructInfo Marker(int id) {
  ServerStructInfo r;
  r.lServerID = id;
  std::snprintf(r.strServerName, sizeof r.strServerName, "marker%d", id);
  return r;
}

// The members use EXPECT so that one run shows every mismatch, while the byte loops use ASSERT to
// stop at the first stray byte instead of reporting hundreds. The loops start at the length of the
// expected text, so for "a" they check from byte 1, the terminator, to the end of the array.
void ExpectRecord(const ServerStructInfo& got, const Want& want, const std::string& where) {
  EXPECT_EQ(got.lServerID, want.id) << where;
  EXPECT_EQ(std::string(got.strServerName), want.name) << where;
  EXPECT_EQ(std::string(got.strServerIP), want.ip) << where;
  EXPECT_EQ(got.lServerLstPort, want.lst) << where;
  EXPECT_EQ(got.lServerUdpPort, want.udp) << where;
  EXPECT_EQ(std::string(got.strServerNotes), want.notes) << where;
  EXPECT_EQ(got.lDefaultFlag, want.def) << where;
  EXPECT_EQ(got.lRunFlag, want.run) << where;
  // The rest of each text array stays zero.
  for (size_t i = want.name.size(); i < sizeof got.strServerName; ++i) {
    ASSERT_EQ(got.strServerName[i], 0) << where << " name byte " << i;
  }
  for (size_t i = want.notes.size(); i < sizeof got.strServerNotes; ++i) {
    ASSERT_EQ(got.strServerNotes[i], 0) << where << " notes byte " << i;
  }
}

// The result becomes part of test names, which may hold only letters, digits and underscores.
std::string BackendName(Backend b) { return b == Backend::kSqlite ? "Sqlite" : "Postgres"; }

// The second parameter is an index into Cases(), not the case itself.
class TrapInfoCase : public testing::TestWithParam<std::tuple<Backend, int>> {
 protected:
  // The macro returns from SetUp, and googletest does not run the test body after a skip or a
  // fatal failure there. That is why the bodies can simply return when Prepare gives false.
  void SetUp() override {
    if (std::get<0>(GetParam()) == Backend::kPostgres) SKIP_WITHOUT_PG();
  }
};

// Table, rows and hosts.conf must all be in place before the call. For LengthLimits, four rows are
// stored, three are dropped for their lengths and one record is appended, yet the call returns 1:
// dropped rows are no failure.
TEST_P(TrapInfoCase, ReadsAsPrescribed) {
  const Backend backend = std::get<0>(GetParam());
  const Case& c = Cases()[static_cast<size_t>(std::get<1>(GetParam()))];
  TestDb db(backend);
  if (!db.Prepare()) return;
  db.CreateTable();
  for (const Row& r : c.rows) db.Insert(r);
  if (!c.hosts.empty()) WriteFile(db.root() + "/etc/hosts.conf", c.hosts);

  std::list<ServerStructInfo> list;
  if (c.preexisting) {
    list.push_back(Marker(900));
    list.push_back(Marker(901));
  }
  zt::RunLogCapture log;
  ASSERT_EQ(ZephComGetTrapRInfo(list), 1) << log.text();
  // This has to be an ASSERT: the loops below advance the iterator by the expected number of
  // records and would run past the end of a shorter list.
  ASSERT_EQ(list.size(), c.want.size() + (c.preexisting ? 2 : 0)) << log.text();
  auto it = list.begin();
  if (c.preexisting) {
    EXPECT_EQ(std::string(it->strServerName), "marker900");
    ++it;
    EXPECT_EQ(std::string(it->strServerName), "marker901");
    ++it;
  }
  // The iterator already stands behind the two markers when there are any, so new records are
  // checked to follow the old ones, in row order.
  for (size_t i = 0; i < c.want.size(); ++i, ++it) {
    ExpectRecord(*it, c.want[i], std::string(c.name) + " record " + std::to_string(i));
  }
  const std::string text = log.text();
  EXPECT_NE(text.find("enter ZephComGetTrapRInfo..."), std::string::npos);
  for (const std::string& line : c.log) {
    EXPECT_NE(text.find(line), std::string::npos) << "missing run-log line: " << line << "\n"
                                                  << text;
  }
}

// Every case is combined with both backends, and the range follows the size of the table, so a new
// entry in Cases() is picked up without a change here.
INSTANTIATE_TEST_SUITE_P(Table, TrapInfoCase,
                         testing::Combine(testing::Values(Backend::kSqlite, Backend::kPostgres),
                                          testing::Range(0, static_cast<int>(Cases().size()))),
                         [](const testing::TestParamInfo<std::tuple<Backend, int>>& info) {
                           // Gives names such as Sqlite_LengthLimits. Case names must therefore be
                           // unique and made of letters, digits and underscores.
                           return BackendName(std::get<0>(info.param)) + "_" +
                                  Cases()[static_cast<size_t>(std::get<1>(info.param))].name;
                         });

class TrapInfoBackend : public testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    if (GetParam() == Backend::kPostgres) SKIP_WITHOUT_PG();
  }
};

// CreateTable is left out on purpose, so the connection works and the query itself fails. The log
// must carry both the database's own error, which names the table, and the general failure line.
TEST_P(TrapInfoBackend, MissingTableGivesZeroAndKeepsTheList) {
  TestDb db(GetParam());
  if (!db.Prepare()) return;
  std::list<ServerStructInfo> list{Marker(1)};
  zt::RunLogCapture log;
  EXPECT_EQ(ZephComGetTrapRInfo(list), 0);
  EXPECT_EQ(list.size(), 1u);
  const std::string text = log.text();
  EXPECT_NE(text.find("ZephComGetTrapRInfo: database error:"), std::string::npos) << text;
  EXPECT_NE(text.find("tbl_TrapServerInfo"), std::string::npos) << text;
  EXPECT_NE(text.find("ZephComGetTrapRInfo except found! get trap connection info failed!"),
            std::string::npos)
      << text;
}

TEST_P(TrapInfoBackend, TablePrefixIsUsed) {
  TestDb db(GetParam());
  // An explicit prefix makes Prepare write a settings file for SQLite too, which the other tests
  // of this fixture do without. The process id keeps parallel runs on one PostgreSQL server apart.
  if (!db.Prepare("fm_" + std::to_string(::getpid()) + "_")) return;
  db.CreateTable();
  db.Insert({3, "p", "x", 1, 2, "", 0, 1});
  std::list<ServerStructInfo> list;
  ASSERT_EQ(ZephComGetTrapRInfo(list), 1);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list.front().lServerID, 3);
}

// The test's own session does not start the pool, so the eight threads also compete to start it on
// their first calls. Together they make 80 calls, each with a list of its own, so a wrong size
// means rows were lost or mixed between calls.
TEST_P(TrapInfoBackend, ConcurrentCallsEachGetEveryRow) {
  TestDb db(GetParam());
  if (!db.Prepare()) return;
  db.CreateTable();
  for (int i = 0; i < 5; ++i) db.Insert({i, "r" + std::to_string(i), "x", 1, 2, "", 0, 1});
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&bad] {
      for (int n = 0; n < 10; ++n) {
        std::list<ServerStructInfo> list;
        if (ZephComGetTrapRInfo(list) != 1 || list.size() != 5) ++bad;
      }
    });
  }
  // The joins must come before bad is read, and before db leaves scope and drops the table that
  // the threads query.
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad.load(), 0);
}

TEST_P(TrapInfoBackend, NonNumericIdEndsTheReadingAfterEarlierRows) {
  // A column that cannot be read as a number is a database error: 0, and the
  // records appended before it stay in the list.
  TestDb db(GetParam());
  if (!db.Prepare()) return;
  // Replaces CreateTable because ServerID has to be text here to hold a value that is no number.
  // The table name still comes from db, so the destructor drops it.
  db.session() << "drop table if exists " + db.table();
  db.session() << "create table " + db.table() +
                      " (ServerID text, ServerName text, ServerIP text, ServerLstPort integer,"
                      " ServerUdpPort integer, ServerNotes text, DefaultFlag integer,"
                      " RunFlag integer)";
  db.session() << "insert into " + db.table() + " values ('1', 'a', 'x', 1, 2, '', 0, 1)";
  // The test depends on '1' being read before 'two': read the other way round, the failure would
  // come first and leave the list empty.
  db.session() << "insert into " + db.table() + " values ('two', 'b', 'x', 1, 2, '', 0, 1)";
  std::list<ServerStructInfo> list;
  zt::RunLogCapture log;
  EXPECT_EQ(ZephComGetTrapRInfo(list), 0);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list.front().lServerID, 1);
  EXPECT_TRUE(log.contains("not a whole number")) << log.text();
}

INSTANTIATE_TEST_SUITE_P(Backends, TrapInfoBackend,
                         testing::Values(Backend::kSqlite, Backend::kPostgres),
                         [](const testing::TestParamInfo<Backend>& info) {
                           return BackendName(info.param);
                         });

TEST(TrapInfoDefaults, FreshRecord) {
  ServerStructInfo r;
  EXPECT_EQ(r.lServerID, 0);
  EXPECT_EQ(r.lServerLstPort, 0);
  EXPECT_EQ(r.lServerUdpPort, 0);
  // The one default that is not zero. A record meant to have DefaultFlag 0 must set it.
  EXPECT_EQ(r.lDefaultFlag, 1);
  EXPECT_EQ(r.lRunFlag, 0);
  for (char ch : r.strServerName) ASSERT_EQ(ch, 0);
  for (char ch : r.strServerIP) ASSERT_EQ(ch, 0);
  for (char ch : r.strServerNotes) ASSERT_EQ(ch, 0);
}

TEST(TrapInfoFailures, DefaultDatabaseFolderMissing) {
  zt::TempRoot root;  // no settings file and no var/db folder
  std::list<ServerStructInfo> list;
  zt::RunLogCapture log;
  EXPECT_EQ(ZephComGetTrapRInfo(list), 0);
  EXPECT_TRUE(list.empty());
  EXPECT_TRUE(
      log.contains("cannot open the sqlite3 database (db=" + root.path() + "/var/db/fm.sqlite3"))
      << log.text();
}

// A pool of one connection with no waiting time makes the shortage immediate. The test takes that
// connection from the same process-wide pool that ZephComGetTrapRInfo uses, so the call finds none
// free and must return 0 with the list unchanged.
TEST(TrapInfoFailures, NoFreePooledConnectionGivesZero) {
  zt::TempRoot root;
  WriteFile(root.path() + "/etc/fmdb.conf", "[database]\npool_size = 1\npool_timeout_ms = 0\n");
  std::string cmd = "mkdir -p '" + root.path() + "/var/db'";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  ORVOfmdb::CDBMaintain* maintain = ORVOfmdb::CDBMaintain::instance();
  ASSERT_EQ(maintain->Init(5), ORVOfmdb::FMDB_INIT_READY);
  SAConnection* held = maintain->GetDBPool()->Lease(0);  // the only connection
  ASSERT_NE(held, nullptr);
  std::list<ServerStructInfo> list{Marker(1)};
  EXPECT_EQ(ZephComGetTrapRInfo(list), 0);
  EXPECT_EQ(list.size(), 1u);
  // Must precede the second call, which would otherwise fail for the same lack of a connection and
  // never reach the query whose error line is checked.
  maintain->GetDBPool()->GiveBack(held);
  // With the connection back, the same call reaches the database (no table: 0 with its line).
  zt::RunLogCapture log;
  EXPECT_EQ(ZephComGetTrapRInfo(list), 0);
  EXPECT_TRUE(log.contains("ZephComGetTrapRInfo except found!")) << log.text();
}

// The password holds a quote and a backslash, which are escaped in the connect string, so its text
// there differs from the text in the file. Looking for the fragment "Secret" catches a leak in
// either form.
TEST(TrapInfoFailures, UnreachablePostgresMasksThePassword) {
  zt::TempRoot root;
  WriteFile(root.path() + "/etc/fmdb.conf",
            "[database]\nbackend = postgresql\nconnection = host=127.0.0.1 port=" +
                std::to_string(zt::free_port()) +
                " dbname=x user=y connect_timeout=5\npassword = Top'Secret\\pw\n");
  std::list<ServerStructInfo> list{Marker(1)};
  zt::RunLogCapture log;
  EXPECT_EQ(ZephComGetTrapRInfo(list), 0);
  EXPECT_EQ(list.size(), 1u);
  const std::string text = log.text();
  EXPECT_NE(text.find("cannot open the postgresql database"), std::string::npos) << text;
  EXPECT_NE(text.find("password=***"), std::string::npos) << text;
  EXPECT_EQ(text.find("Secret"), std::string::npos) << text;
}

TEST(TrapInfoFailures, PasswordNeverLoggedOnARealServer) {
  // This test has no fixture, so the check stands in the body and must come before PgConnect is
  // used.
  SKIP_WITHOUT_PG();
  const std::string pg = PgConnect();
  zt::TempRoot root;  // trust authentication: the password is accepted and ignored
  // The prefix leads to a table that does not exist, which forces an error line on a connection
  // that did open. The test above covers the failed connection; this one covers the error after
  // it.
  WriteFile(root.path() + "/etc/fmdb.conf", "[database]\nbackend = postgresql\nconnection = " + pg +
                                                "\npassword = hush-hush-42\ntable_prefix = nosuch" +
                                                std::to_string(::getpid()) + "_\n");
  std::list<ServerStructInfo> list;
  zt::RunLogCapture log;
  EXPECT_EQ(ZephComGetTrapRInfo(list), 0);  // the table does not exist
  const std::string text = log.text();
  EXPECT_NE(text.find("password=***"), std::string::npos) << text;
  EXPECT_EQ(text.find("hush-hush-42"), std::string::npos) << text;
}

TEST(TrapInfoFailures, BadSettingsNameTheFileAndTheProblem) {
  struct Bad {
    const char* content;
    const char* problem;
  } cases[] = {
      {"[database]\nbackend = mysql\n", "line 2: unknown backend \"mysql\""},
      {"[database]\nthis is not a setting\n", "line 2: not a \"key = value\" line"},
      {"[database]\npasword = x\n", "line 2: unknown setting \"pasword\""},
      {"[db]\nbackend = sqlite3\n", "unknown section [db]"},
      {"[database]\npool_size = many\n", "pool_size \"many\" is not a number"},
      {"[database]\npool_timeout_ms = -5\n", "pool_timeout_ms \"-5\" is not a number"},
      {"[database]\ntable_prefix = x; drop table y\n", "table_prefix may hold only"},
      {"[database]\ntable_prefix = a b\n", "table_prefix may hold only"},
      {"[database]\nbackend = postgresql\n", "backend postgresql needs a connection string"},
      {"[database]\nbackend = postgresql\nconnection = postgresql://u@h/db\n",
       "use libpq's keyword form"},
  };
  for (const Bad& c : cases) {
    zt::TempRoot root;
    const std::string file = root.path() + "/etc/fmdb.conf";
    WriteFile(file, c.content);
    ORVOfmdb::FmdbSettings settings;
    std::string error;
    EXPECT_FALSE(ORVOfmdb::LoadFmdbSettings(root.path(), settings, error)) << c.content;
    EXPECT_NE(error.find(file), std::string::npos) << error;
    EXPECT_NE(error.find(c.problem), std::string::npos) << error;
  }
}

// A line longer than the parser's buffer is refused whole: no part of it (the
// tail of a password) is read as a setting of its own or shown in the error.
TEST(TrapInfoFailures, OverlongSettingsLineIsRefusedWithoutShowingIt) {
  zt::TempRoot root;
  const std::string file = root.path() + "/etc/fmdb.conf";
  // The value has 209 characters and "password = " another 11, so the line has 220. Cut after 199,
  // the rest would be seven a's and "Tail:Of=Secret", which has separators of its own and could
  // pass for another setting.
  const std::string secret = std::string(195, 'a') + "Tail:Of=Secret";
  WriteFile(file, "[database]\npassword = " + secret + "\npool_size = 2\n");
  ORVOfmdb::FmdbSettings settings;
  std::string error;
  EXPECT_FALSE(ORVOfmdb::LoadFmdbSettings(root.path(), settings, error));
  EXPECT_NE(error.find(file + ": line 2: longer than 199 characters"), std::string::npos) << error;
  EXPECT_EQ(error.find("Tail"), std::string::npos) << error;
  // The start of the value must stay hidden as well as its tail, so a short run of its letters is
  // searched for.
  EXPECT_EQ(error.find("aaaa"), std::string::npos) << error;

  // 199 characters fit, also when the file ends without a line feed.
  const std::string fits(199 - std::string("password = ").size(), 'b');
  // The prefix takes 11 characters, so fits has 188 and the line exactly 199. The line feed does
  // not count towards the limit.
  for (const char* end : {"\n", ""}) {
    WriteFile(file, "[database]\npassword = " + fits + end);
    ASSERT_TRUE(ORVOfmdb::LoadFmdbSettings(root.path(), settings, error)) << error;
    EXPECT_EQ(settings.password, fits);
  }
}

TEST(TrapInfoFailures, BadSettingsGiveZeroThenAFixedFileWorks) {
  zt::TempRoot root;
  const std::string file = root.path() + "/etc/fmdb.conf";
  WriteFile(file, "[database]\nbackend = oracle\n");
  std::list<ServerStructInfo> list;
  {
    // The block ends this capture before the second half of the test begins.
    zt::RunLogCapture log;
    EXPECT_EQ(ZephComGetTrapRInfo(list), 0);
    EXPECT_TRUE(log.contains("fmdb: bad database settings: " + file +
                             ": line 2: unknown backend \"oracle\""))
        << log.text();
  }
  // The failed start leaves nothing behind: the next call reads the file again.
  WriteFile(file, "[database]\nbackend = sqlite3\nconnection = db=" + root.path() + "/f.db\n");
  {
    // The inner block closes this session before the call under test opens the same file. The
    // table has no prefix because the new settings file sets none. That file's connection value
    // contains an equals sign itself, so only the first one on the line separates key and value.
    soci::session s(*soci::factory_sqlite3(), "db=" + root.path() + "/f.db");
    s << "create table tbl_TrapServerInfo (ServerID integer, ServerName text, ServerIP text,"
         " ServerLstPort integer, ServerUdpPort integer, ServerNotes text, DefaultFlag integer,"
         " RunFlag integer)";
    s << "insert into tbl_TrapServerInfo values (2, 'n', 'x', 1, 2, '', 0, 1)";
  }
  EXPECT_EQ(ZephComGetTrapRInfo(list), 1);
  EXPECT_EQ(list.size(), 1u);
}

TEST(TrapInfoFailures, NoRootGivesZero) {
  ::unsetenv("ORVO");
  // No TempRoot is made here, and the variable is removed in case the process inherited it, so the
  // call has no place to look for settings.
  std::list<ServerStructInfo> list;
  zt::RunLogCapture log;
  EXPECT_EQ(ZephComGetTrapRInfo(list), 0);
  EXPECT_TRUE(log.contains("ORVO is not set")) << log.text();
}

// The failures before the query are traced at level 5, module 16, with the
// function name in the text; with level 5 off nothing is traced.
TEST(TrapInfoTraces, ConnectionFailuresAreTracedAtLevel5) {
  ORVOcommon::TraceClient* trace = ORVOcommon::TraceClient::Instance();
  zt::TempRoot root;
  const std::string file = root.path() + "/etc/fmdb.conf";
  WriteFile(file, "[database]\nbackend = oracle\n");
  std::list<ServerStructInfo> list{Marker(1)};
  const std::string initFail =
      "trace L5 M16: ZephComGetTrapRInfo:FMDB_CONNECTION_GUARD_WITH_LOGERR get database "
      "connection fail!";
  {
    // One below the level of the traces, so the same failing call must leave none. It can be
    // repeated in the next block because a failed start is not remembered.
    trace->setLevel(4);
    zt::RunLogCapture log;
    EXPECT_EQ(ZephComGetTrapRInfo(list), 0);
    EXPECT_FALSE(log.contains("trace L5")) << log.text();
  }
  {
    trace->setLevel(5);
    zt::RunLogCapture log;
    EXPECT_EQ(ZephComGetTrapRInfo(list), 0);
    EXPECT_TRUE(log.contains(initFail)) << log.text();
  }
  // A ready pool whose only connection is taken: no usable connection.
  WriteFile(file, "[database]\npool_size = 1\npool_timeout_ms = 0\n");
  std::string cmd = "mkdir -p '" + root.path() + "/var/db'";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  ORVOfmdb::CDBMaintain* maintain = ORVOfmdb::CDBMaintain::instance();
  // The earlier starts failed on the bad file; this one reads the new file and succeeds. The
  // failure traced below is therefore the missing connection, not the start, and has a different
  // text.
  ASSERT_EQ(maintain->Init(5), ORVOfmdb::FMDB_INIT_READY);
  SAConnection* held = maintain->GetDBPool()->Lease(0);
  ASSERT_NE(held, nullptr);
  {
    zt::RunLogCapture log;
    EXPECT_EQ(ZephComGetTrapRInfo(list), 0);
    EXPECT_TRUE(log.contains("trace L5 M16: ZephComGetTrapRInfo: get database connection fail!"))
        << log.text();
  }
  maintain->GetDBPool()->GiveBack(held);
  EXPECT_EQ(list.size(), 1u);
  // The trace client is one object for the whole process, so the level is put back.
  trace->setLevel(0);
}

// Run-log lines with a value are formatted into 256 bytes: cut at 255 characters.
TEST(TrapInfoRunLog, LongHostIdLineIsCutAt255) {
  // The first part of the line has 45 characters, which leaves room for 210 of the 300 h's. The
  // checks ask for 210 and refuse 211. The row is dropped as an unknown host, so the call still
  // returns 1 with an empty list.
  TestDb db(Backend::kSqlite);
  if (!db.Prepare()) return;
  db.CreateTable();
  const std::string hostId(300, 'h');
  db.Insert({1, "n", hostId, 1, 2, "", 1, 1});
  std::list<ServerStructInfo> list;
  zt::RunLogCapture log;
  ASSERT_EQ(ZephComGetTrapRInfo(list), 1);
  EXPECT_TRUE(list.empty());
  const std::string head = "ZephComGetTrapRInfo getHostInfo fail, HOSTID=";
  const std::string text = log.text();
  EXPECT_NE(text.find(head + std::string(255 - head.size(), 'h')), std::string::npos) << text;
  EXPECT_EQ(text.find(head + std::string(256 - head.size(), 'h')), std::string::npos) << text;
}

// Inside the quoted password both the quote and the backslash get a backslash, so it's\me becomes
// 'it\'s\\me'. For display, a password keyword is found in either case and its quoted value is
// masked whole, space included. Masked also replaces the password where it stands alone in a
// message.
TEST(FmdbSettings, MaskingAndConnectString) {
  ORVOfmdb::FmdbSettings s;
  s.backend = "postgresql";
  s.connection = "host=h password='in line' user=u PASSWORD=plain";
  s.password = "it's\\me";
  EXPECT_EQ(s.ConnectString(),
            "host=h password='in line' user=u PASSWORD=plain connect_timeout=10 "
            "password='it\\'s\\\\me'");
  EXPECT_EQ(s.ShownConnection(),
            "host=h password=*** user=u PASSWORD=*** connect_timeout=10 password=***");
  EXPECT_EQ(s.Masked("failed for it's\\me at host=h password = x"),
            "failed for *** at host=h password=***");
  s.backend = "sqlite3";
  s.connection = "db=/x.db";
  EXPECT_EQ(s.ConnectString(), "db=/x.db");  // the password is a postgresql setting only
}

// A missing file is no error: the load succeeds with defaults, and from_file tells the two
// situations apart. The second load goes into the same object and must replace those defaults. It
// also shows that a value keeps its inner space and that a prefix may contain a dot.
TEST(FmdbSettings, FileValuesAndDefaults) {
  zt::TempRoot root;
  ORVOfmdb::FmdbSettings s;
  std::string error;
  ASSERT_TRUE(ORVOfmdb::LoadFmdbSettings(root.path(), s, error)) << error;
  EXPECT_FALSE(s.from_file);
  EXPECT_EQ(s.backend, "sqlite3");
  EXPECT_EQ(s.connection, "db=" + root.path() + "/var/db/fm.sqlite3 timeout=5");
  EXPECT_EQ(s.pool_timeout_ms, 5000u);
  EXPECT_EQ(s.pool_size, 0u);
  EXPECT_EQ(s.table_prefix, "");

  WriteFile(root.path() + "/etc/fmdb.conf",
            "; comment\n[database]\nbackend = postgresql\nconnection = host=/tmp dbname=a\n"
            "password = p w\ntable_prefix = fm.t_\npool_size = 3\npool_timeout_ms = 250\n");
  ASSERT_TRUE(ORVOfmdb::LoadFmdbSettings(root.path(), s, error)) << error;
  EXPECT_TRUE(s.from_file);
  EXPECT_EQ(s.backend, "postgresql");
  EXPECT_EQ(s.connection, "host=/tmp dbname=a");
  EXPECT_EQ(s.password, "p w");
  EXPECT_EQ(s.table_prefix, "fm.t_");
  EXPECT_EQ(s.pool_size, 3u);
  EXPECT_EQ(s.pool_timeout_ms, 250u);
}

}  // namespace
