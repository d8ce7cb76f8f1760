// The buffered debug log writer on real files in a temporary root: file
// names, date lines, the line prefix and line-feed rule, rotation and
// deletion, the file list, shut-down, failures and many writers at once.
// The writer's clock is held still (or moved across midnight) through its
// clock seam. Every test runs in a process of its own.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <ace/Guard_T.h>
#include <ace/Thread_Mutex.h>
#include <ace/Time_Value.h>

#include "ostime/zeph_os_time.h"
#include "test_support.h"
#include "zeph_com_debug_info.h"
#include "zeph_com_debug_info_clock.h"
#include "zeph_com_diag.h"
#include "zeph_com_systype.h"

// White-box access to the writer's private state (declared a friend).
struct OrvoComDebugInfoProbe {
  static size_t queued(OrvoComDebugInfo* d) { return d->m_OutputQueue.message_count(); }
  static bool running(OrvoComDebugInfo* d) { return d->m_bRunning; }
  // Copied under the writer's list lock: the writer thread appends to it.
  static std::vector<std::string> tracked(OrvoComDebugInfo* d) {
    ACE_Guard<ACE_Thread_Mutex> hold(d->m_lstLogFileLock);
    return std::vector<std::string>(d->m_lstLogFile.begin(), d->m_lstLogFile.end());
  }
  // True once the writer has entered path as its newest file (it writes the
  // file's date line before it appends the name).
  static bool tracks_last(OrvoComDebugInfo* d, const std::string& path) {
    const std::vector<std::string> files = tracked(d);
    return !files.empty() && files.back() == path;
  }
};

namespace {

using Probe = OrvoComDebugInfoProbe;

const char kStem[] = "OrvoComLog_p0_r0_";
constexpr unsigned kSwitchSize = 5242880;

// The writer's clock, held at a chosen time.
std::atomic<long> g_clockSec{0};
std::atomic<long> g_clockUsec{0};
ACE_Time_Value HeldClock() { return ACE_Time_Value(g_clockSec.load(), g_clockUsec.load()); }

// Local time y-m-d h:mi:s as seconds since the epoch.
time_t LocalTime(int y, int mo, int d, int h, int mi, int s) {
  struct tm t {};
  t.tm_year = y - 1900;
  t.tm_mon = mo - 1;
  t.tm_mday = d;
  t.tm_hour = h;
  t.tm_min = mi;
  t.tm_sec = s;
  t.tm_isdst = -1;
  return std::mktime(&t);
}

void HoldClock(time_t sec, long usec) {
  g_clockSec = static_cast<long>(sec);
  g_clockUsec = usec;
  ZephDebugClock::SetNow(&HeldClock);
}

std::string LogDir(const zt::TempRoot& root) { return root.path() + "/var/logs/qcdlog/"; }

// Names of the writer's files (those of this stem) in dir, sorted. The
// directory also holds the debug manager's file.
std::vector<std::string> StemFiles(const std::string& dir) {
  std::vector<std::string> names;
  for (const std::string& full : zt::list_files(dir)) {
    const std::string name = full.substr(full.rfind('/') + 1);
    if (name.rfind(kStem, 0) == 0) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::string> LogFiles(const zt::TempRoot& root) { return StemFiles(LogDir(root)); }

long FileSize(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : -1;
}

std::string Hex(unsigned long v) {
  char text[32];
  std::snprintf(text, sizeof text, "%lx", v);
  return text;
}

// The prefix of a line added by the calling thread at the held time of day.
std::string Prefix(const std::string& timeOfDay) {
  return timeOfDay + ".T" + Hex(ZephOs::ThreadId()) + ":";
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary);
  out << content;
}

// Prepares the debug start-up and creates the writer; waits until its
// thread-start line is in the first file, so that later lines follow it.
OrvoComDebugInfo* StartWriter(const std::string& firstFile) {
  EXPECT_EQ(OrvoComInitDebug(0), 1);
  OrvoComDebugInfo* writer = OrvoComDebugInfo::Instance();
  EXPECT_NE(writer, nullptr);
  EXPECT_TRUE(zt::wait_for([&] {
    return zt::read_file(firstFile).find("[Thread Start]") != std::string::npos;
  }));
  return writer;
}

void Add(OrvoComDebugInfo* writer, const std::string& text, int toScreen = 1, int toFile = 1) {
  std::string copy = text;
  writer->AddOutputString(&copy[0], toScreen, toFile);
}

// Adds lines from this thread until the current file holds target bytes; the
// last one is cut to fit. Returns false if the file did not grow as expected.
bool FillTo(OrvoComDebugInfo* writer, const std::string& file, long target,
            const std::string& prefix) {
  const long chunk = 1000000;
  for (;;) {
    const long current = FileSize(file);
    const long remaining = target - current;
    const long overhead = static_cast<long>(prefix.size()) + 1;  // prefix and the added line feed
    const long length = remaining > chunk + overhead + 100 ? chunk : remaining - overhead;
    if (length < 1) return false;
    Add(writer, std::string(static_cast<size_t>(length), 'a'), 0, 1);
    if (length != chunk) return true;
    if (!zt::wait_for([&] { return FileSize(file) == current + length + overhead; })) {
      return false;
    }
  }
}

TEST(DebugInfo, FirstFileIsNamedAndBeginsWithTwoDateLines) {
  zt::TempRoot root;
  HoldClock(LocalTime(2026, 6, 15, 12, 0, 0), 250000);
  const std::string first = LogDir(root) + kStem + "_20260615_120000.log";
  testing::internal::CaptureStdout();
  OrvoComDebugInfo* writer = StartWriter(first);
  ASSERT_NE(writer, nullptr);
  OrvoComDebugInfo::Destroy();
  const std::string screen = testing::internal::GetCapturedStdout();

  EXPECT_EQ(LogFiles(root), std::vector<std::string>{std::string(kStem) + "_20260615_120000.log"});
  const std::vector<std::string> lines = Lines(zt::read_file(first));
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "Current date&time:2026-06-15 12:00:00.250000");
  EXPECT_EQ(lines[1], lines[0]);
  // The writer's own start line: queued like any other, prefixed with its thread id.
  const std::string start = lines[2];
  ASSERT_EQ(start.rfind("12:00:00.250000.T", 0), 0u) << start;
  const std::string tid = start.substr(17, start.find(':', 17) - 17);
  EXPECT_EQ(start, "12:00:00.250000.T" + tid + ":[Thread Start] threadID = 0x" + tid + ".");
  // The exit line goes straight to the file, without a prefix.
  EXPECT_EQ(lines[3], "[Thread Exit] threadID = 0x" + tid + ".");
  EXPECT_NE(screen.find(start + "\n"), std::string::npos) << screen;
  EXPECT_EQ(screen.find("[Thread Exit]"), std::string::npos) << screen;
}

TEST(DebugInfo, LineFeedRulePrefixAndTargets) {
  zt::TempRoot root;
  HoldClock(LocalTime(2026, 6, 15, 9, 5, 7), 123000);
  const std::string first = LogDir(root) + kStem + "_20260615_090507.log";
  testing::internal::CaptureStdout();
  OrvoComDebugInfo* writer = StartWriter(first);
  ASSERT_NE(writer, nullptr);

  struct Case {
    const char* text;
    int toScreen, toFile;
  } cases[] = {
      {"alpha", 1, 1},    // line feed added
      {"beta\n", 1, 1},   // no second line feed
      {"", 1, 1},         // empty: counts as ending with one, nothing added
      {"delta", 2, 1},    // 2 is not true
      {"echo", -1, 1},    // -1 is not true
      {"fox", 1, 0},      // screen only
      {"golf", 1, 2},     // 2 is not true
      {"hotel", 0, -1},   // neither
      {"100%d %s", 1, 1}  // written literally
  };
  for (const Case& c : cases) Add(writer, c.text, c.toScreen, c.toFile);
  OrvoComDebugInfo::Destroy();
  const std::string screen = testing::internal::GetCapturedStdout();
  const std::string file = zt::read_file(first);

  const std::string p = Prefix("09:05:07.123000");
  EXPECT_NE(file.find(p + "alpha\n" + p + "beta\n" + p + p + "delta\n" + p + "echo\n" + p +
                      "100%d %s\n[Thread Exit]"),
            std::string::npos)
      << file;
  EXPECT_NE(screen.find(p + "alpha\n" + p + "beta\n" + p + p + "fox\n" + p + "golf\n" + p +
                        "100%d %s\n"),
            std::string::npos)
      << screen;
  for (const char* absent : {"fox", "golf", "hotel"}) {
    EXPECT_EQ(file.find(absent), std::string::npos) << absent;
  }
  for (const char* absent : {"delta", "echo", "hotel"}) {
    EXPECT_EQ(screen.find(absent), std::string::npos) << absent;
  }
}

TEST(DebugInfo, FirstLineOfANewDayFollowsADateLine) {
  zt::TempRoot root;
  HoldClock(LocalTime(2026, 6, 15, 23, 59, 59), 900000);
  const std::string first = LogDir(root) + kStem + "_20260615_235959.log";
  OrvoComDebugInfo* writer = StartWriter(first);
  ASSERT_NE(writer, nullptr);
  Add(writer, "before midnight", 0, 1);
  Add(writer, "still the same day", 0, 1);
  ASSERT_TRUE(zt::wait_for(
      [&] { return zt::read_file(first).find("same day") != std::string::npos; }));
  HoldClock(LocalTime(2026, 6, 16, 0, 0, 0), 100000);
  Add(writer, "after midnight", 0, 1);
  Add(writer, "later", 0, 1);
  OrvoComDebugInfo::Destroy();

  const std::string file = zt::read_file(first);
  EXPECT_NE(file.find(Prefix("23:59:59.900000") + "before midnight\n" +
                      Prefix("23:59:59.900000") + "still the same day\n" +
                      "Current date&time:2026-06-16 00:00:00.100000\n" +
                      Prefix("00:00:00.100000") + "after midnight\n" +
                      Prefix("00:00:00.100000") + "later\n"),
            std::string::npos)
      << file;
  // One date line per day change, and the day change alone starts no new file.
  size_t dateLines = 0;
  for (size_t at = file.find("Current date&time:"); at != std::string::npos;
       at = file.find("Current date&time:", at + 1)) {
    ++dateLines;
  }
  EXPECT_EQ(dateLines, 3u);
  EXPECT_EQ(LogFiles(root).size(), 1u);
}

TEST(DebugInfo, NewFileOnlyOncePastFiveMebibytes) {
  struct Case {
    long extra;
    size_t files;
  } cases[] = {{0, 1}, {1, 2}};
  for (const Case& c : cases) {
    zt::TempRoot root;
    HoldClock(LocalTime(2026, 6, 15, 12, 0, 0), 0);
    const std::string first = LogDir(root) + kStem + "_20260615_120000.log";
    OrvoComDebugInfo* writer = StartWriter(first);
    ASSERT_NE(writer, nullptr);
    const std::string p = Prefix("12:00:00.000000");
    ASSERT_TRUE(FillTo(writer, first, kSwitchSize + c.extra, p)) << c.extra;

    // A line that goes nowhere: once it has left the queue, the writer has
    // finished the line before it, switch included.
    Add(writer, "barrier", 0, 0);
    ASSERT_TRUE(zt::wait_for([&] { return Probe::queued(writer) == 0; }));
    EXPECT_EQ(LogFiles(root).size(), c.files) << c.extra;
    const std::string closing = "Current date&time:2026-06-15 12:00:00.000000\n";
    if (c.files == 1) {
      EXPECT_EQ(FileSize(first), static_cast<long>(kSwitchSize));
      EXPECT_TRUE(Probe::tracked(writer).empty());
    } else {
      // The old file ends with a date line; the second file of the same
      // second gets a sequence number instead of truncating the first.
      const std::string second = LogDir(root) + kStem + "_20260615_120000_001.log";
      EXPECT_EQ(FileSize(first), static_cast<long>(kSwitchSize + 1 + closing.size()));
      Add(writer, "next", 0, 1);
      EXPECT_TRUE(zt::wait_for(
          [&] { return zt::read_file(second).find(p + "next\n") != std::string::npos; }));
      EXPECT_EQ(zt::read_file(second), closing + p + "next\n");
      // Only the file opened by the switch is tracked.
      EXPECT_EQ(Probe::tracked(writer), std::vector<std::string>{second});
    }
    OrvoComDebugInfo::Destroy();
  }
}

TEST(DebugInfo, ReadLogFileOrderAndDeletionOfTheOldestOfTen) {
  zt::TempRoot root;
  const std::string dir = LogDir(root);
  ASSERT_EQ(std::system(("mkdir -p '" + dir + "'").c_str()), 0);
  // Nine older files of this stem, made out of order, and two of others.
  const int days[] = {5, 2, 9, 1, 7, 3, 8, 4, 6};
  std::vector<std::string> expected;
  for (int day : days) {
    char name[64];
    std::snprintf(name, sizeof name, "%s_202606%02d_080000.log", kStem, day);
    WriteFile(dir + name, "old\n");
  }
  for (int day = 1; day <= 9; ++day) {
    char name[64];
    std::snprintf(name, sizeof name, "%s_202606%02d_080000.log", kStem, day);
    expected.push_back(dir + name);
  }
  WriteFile(dir + "OrvoComLog_p9_r9__20260601_000000.log", "other process\n");
  WriteFile(dir + "notes.txt", "unrelated\n");

  HoldClock(LocalTime(2026, 6, 15, 12, 0, 0), 0);
  const std::string first = dir + kStem + "_20260615_120000.log";
  OrvoComDebugInfo* writer = StartWriter(first);
  ASSERT_NE(writer, nullptr);
  EXPECT_TRUE(Probe::tracked(writer).empty());  // the first file is not tracked by itself
  writer->ReadLogFile();
  expected.push_back(first);
  ASSERT_EQ(Probe::tracked(writer), expected);

  // Past 5 MiB: with 10 tracked, the oldest goes before the next file opens.
  const std::string p = Prefix("12:00:00.000000");
  ASSERT_TRUE(FillTo(writer, first, kSwitchSize + 1, p));
  const std::string next = dir + kStem + "_20260615_120000_001.log";
  ASSERT_TRUE(zt::wait_for([&] { return Probe::tracks_last(writer, next); }));
  EXPECT_EQ(FileSize(expected[0]), -1) << "oldest kept";
  EXPECT_EQ(zt::read_file(expected[1]), "old\n");
  expected.erase(expected.begin());
  expected.push_back(next);
  EXPECT_EQ(Probe::tracked(writer), expected);
  EXPECT_GT(FileSize(first), static_cast<long>(kSwitchSize));  // not truncated by the next file
  EXPECT_EQ(LogFiles(root).size(), 10u);  // the tracked ones
  EXPECT_EQ(zt::read_file(dir + "OrvoComLog_p9_r9__20260601_000000.log"), "other process\n");

  // A second switch: the list is at 10 again, so the next oldest goes too.
  ASSERT_TRUE(FillTo(writer, next, kSwitchSize + 1, p));
  const std::string third = dir + kStem + "_20260615_120000_002.log";
  ASSERT_TRUE(zt::wait_for([&] { return Probe::tracks_last(writer, third); }));
  EXPECT_EQ(FileSize(expected[0]), -1);
  EXPECT_EQ(Probe::tracked(writer).size(), 10u);
  EXPECT_EQ(Probe::tracked(writer).back(), third);
  OrvoComDebugInfo::Destroy();
}

// Names of one second sort in the order their files were opened, also after
// the rotation has deleted the oldest of them and across a restart: a new
// file takes the number after the highest of its second. The directory holds
// nine files of 12:00:00 from an earlier run; the writer that starts then
// opens _009, deletes the plain one at its switch and opens _010; a second
// writer started within the same second opens _011, finds the ten newest in
// opening order, and its switch deletes the two oldest.
TEST(DebugInfo, NamesOfOneSecondKeepTheOrderOfOpeningAcrossARotationAndARestart) {
  zt::TempRoot root;
  const std::string dir = LogDir(root);
  ASSERT_EQ(std::system(("mkdir -p '" + dir + "'").c_str()), 0);
  HoldClock(LocalTime(2026, 6, 15, 12, 0, 0), 0);
  auto name = [&](unsigned sequence) {
    char part[16] = "";
    if (sequence > 0) std::snprintf(part, sizeof part, "_%03u", sequence);
    return dir + kStem + "_20260615_120000" + part + ".log";
  };
  auto names = [&](unsigned first, unsigned last) {
    std::vector<std::string> out;
    for (unsigned n = first; n <= last; ++n) out.push_back(name(n));
    return out;
  };
  for (unsigned n = 0; n <= 8; ++n) WriteFile(name(n), "earlier run\n");
  const std::string p = Prefix("12:00:00.000000");

  OrvoComDebugInfo* writer = StartWriter(name(9));
  ASSERT_NE(writer, nullptr);
  writer->ReadLogFile();
  ASSERT_EQ(Probe::tracked(writer), names(0, 9));
  ASSERT_TRUE(FillTo(writer, name(9), kSwitchSize + 1, p));
  ASSERT_TRUE(zt::wait_for([&] { return Probe::tracked(writer).size() == 10 && Probe::tracks_last(writer, name(10)); }))
      << "newest: " << Probe::tracked(writer).back();
  EXPECT_EQ(FileSize(name(0)), -1) << "the oldest goes";
  EXPECT_EQ(Probe::tracked(writer), names(1, 10));
  OrvoComDebugInfo::Destroy();

  // The restart, in the same second.
  writer = StartWriter(name(11));
  ASSERT_NE(writer, nullptr);
  writer->ReadLogFile();
  ASSERT_EQ(Probe::tracked(writer), names(1, 11)) << "ascending is oldest first";
  ASSERT_TRUE(FillTo(writer, name(11), kSwitchSize + 1, p));
  ASSERT_TRUE(zt::wait_for([&] { return Probe::tracks_last(writer, name(12)); }));
  EXPECT_EQ(Probe::tracked(writer), names(3, 12));
  EXPECT_EQ(FileSize(name(1)), -1);
  EXPECT_EQ(FileSize(name(2)), -1);
  for (unsigned n = 3; n <= 12; ++n) EXPECT_GT(FileSize(name(n)), 0) << n;
  OrvoComDebugInfo::Destroy();
  EXPECT_EQ(LogFiles(root).size(), 10u);
}

// A number opened in this process is not given again when its file has been
// moved away: the tracked list never names one file twice.
TEST(DebugInfo, ANumberOfOneSecondIsNotGivenTwiceInAProcess) {
  zt::TempRoot root;
  const std::string dir = LogDir(root);
  HoldClock(LocalTime(2026, 6, 15, 12, 0, 0), 0);
  const std::string first = dir + kStem + "_20260615_120000.log";
  const std::string second = dir + kStem + "_20260615_120000_001.log";
  const std::string third = dir + kStem + "_20260615_120000_002.log";
  OrvoComDebugInfo* writer = StartWriter(first);
  ASSERT_NE(writer, nullptr);
  const std::string p = Prefix("12:00:00.000000");
  ASSERT_TRUE(FillTo(writer, first, kSwitchSize + 1, p));
  ASSERT_TRUE(zt::wait_for([&] { return Probe::tracks_last(writer, second); }));

  // Moved away while the writer still writes to it.
  const std::string moved = dir + "moved.txt";
  ASSERT_EQ(::rename(second.c_str(), moved.c_str()), 0);
  ASSERT_TRUE(FillTo(writer, moved, kSwitchSize + 1, p));
  ASSERT_TRUE(zt::wait_for([&] { return Probe::tracked(writer).size() == 2; }));
  EXPECT_EQ(Probe::tracked(writer), (std::vector<std::string>{second, third}));
  EXPECT_EQ(FileSize(second), -1);
  OrvoComDebugInfo::Destroy();
}

TEST(DebugInfo, ReadLogFileKeepsTheListWhenItCannotReadTheDirectory) {
  zt::TempRoot root;
  HoldClock(LocalTime(2026, 6, 15, 12, 0, 0), 0);
  const std::string dir = LogDir(root);
  const std::string first = dir + kStem + "_20260615_120000.log";
  OrvoComDebugInfo* writer = StartWriter(first);
  ASSERT_NE(writer, nullptr);
  writer->ReadLogFile();
  ASSERT_EQ(Probe::tracked(writer), std::vector<std::string>{first});

  // The directory replaced by a plain file: it cannot be opened.
  const std::string moved = root.path() + "/var/logs/moved";
  ASSERT_EQ(::rename(dir.substr(0, dir.size() - 1).c_str(), moved.c_str()), 0);
  WriteFile(dir.substr(0, dir.size() - 1), "not a directory");
  testing::internal::CaptureStdout();
  writer->ReadLogFile();
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "open log path : " + dir + " fail");
  EXPECT_EQ(Probe::tracked(writer), std::vector<std::string>{first});

  // No root known.
  ::unsetenv("ORVO");
  testing::internal::CaptureStdout();
  writer->ReadLogFile();
  out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "Get $ORVO fail!");
  EXPECT_EQ(Probe::tracked(writer), std::vector<std::string>{first});
  OrvoComDebugInfo::Destroy();
}

TEST(DebugInfo, WriterRunsOnAndDropsLinesWhenTheFileCannotBeOpened) {
  zt::TempRoot root;
  HoldClock(LocalTime(2026, 6, 15, 12, 0, 0), 0);
  const std::string dir = LogDir(root);
  ASSERT_EQ(std::system(("mkdir -p '" + root.path() + "/var/logs'").c_str()), 0);
  WriteFile(dir.substr(0, dir.size() - 1), "not a directory");

  ASSERT_EQ(OrvoComInitDebug(0), 1);
  testing::internal::CaptureStdout();
  OrvoComDebugInfo* writer = OrvoComDebugInfo::Instance();
  ASSERT_NE(writer, nullptr);
  for (int i = 0; i < 100; ++i) Add(writer, "dropped line", 1, i % 2);
  EXPECT_TRUE(zt::wait_for([&] { return Probe::running(writer) && Probe::queued(writer) == 0; }));
  OrvoComDebugInfo::Destroy();
  const std::string out = testing::internal::GetCapturedStdout();

  EXPECT_EQ(out, "I will print.\nOrvoDebugInfo::OrvoDebugInfo Open file " + dir + kStem +
                     "_20260615_120000.log Error!\nI had print.\n");
  EXPECT_EQ(zt::read_file(dir.substr(0, dir.size() - 1)), "not a directory");
  EXPECT_EQ(g_pComRootPath, nullptr);
}

TEST(DebugInfo, WriterRunsOnWhenTheNextFileCannotBeOpened) {
  zt::TempRoot root;
  HoldClock(LocalTime(2026, 6, 15, 12, 0, 0), 0);
  const std::string dir = LogDir(root);
  const std::string first = dir + kStem + "_20260615_120000.log";
  OrvoComDebugInfo* writer = StartWriter(first);
  ASSERT_NE(writer, nullptr);

  // The open file stays usable under its new directory name; new opens fail.
  const std::string moved = root.path() + "/var/logs/moved/";
  ASSERT_EQ(::rename(dir.substr(0, dir.size() - 1).c_str(),
                     moved.substr(0, moved.size() - 1).c_str()), 0);
  WriteFile(dir.substr(0, dir.size() - 1), "not a directory");
  const std::string movedFirst = moved + kStem + "_20260615_120000.log";
  testing::internal::CaptureStdout();
  ASSERT_TRUE(FillTo(writer, movedFirst, kSwitchSize + 1, Prefix("12:00:00.000000")));
  ASSERT_TRUE(zt::wait_for([&] {
    return FileSize(movedFirst) > static_cast<long>(kSwitchSize + 1);  // closing date line
  }));
  Add(writer, "after the failed switch", 1, 1);
  EXPECT_TRUE(zt::wait_for([&] { return Probe::queued(writer) == 0; }));
  EXPECT_TRUE(Probe::running(writer));
  OrvoComDebugInfo::Destroy();
  const std::string out = testing::internal::GetCapturedStdout();

  EXPECT_EQ(out, "") << "a failed switch reports nothing";
  EXPECT_EQ(zt::read_file(movedFirst).find("after the failed switch"), std::string::npos);
  EXPECT_EQ(StemFiles(moved).size(), 1u);
}

TEST(DebugInfo, LinesAddedBeforeDestroyAreAllWritten) {
  zt::TempRoot root;
  HoldClock(LocalTime(2026, 6, 15, 12, 0, 0), 0);
  const std::string first = LogDir(root) + kStem + "_20260615_120000.log";
  OrvoComDebugInfo* writer = StartWriter(first);
  ASSERT_NE(writer, nullptr);
  const int count = 20000;
  for (int i = 0; i < count; ++i) Add(writer, "line " + std::to_string(i), 0, 1);
  OrvoComDebugInfo::Destroy();

  const std::vector<std::string> lines = Lines(zt::read_file(first));
  const std::string p = Prefix("12:00:00.000000");
  int next = 0;
  for (const std::string& line : lines) {
    if (line.rfind(p + "line ", 0) != 0) continue;
    ASSERT_EQ(line, p + "line " + std::to_string(next));
    ++next;
  }
  EXPECT_EQ(next, count);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back().rfind("[Thread Exit]", 0), 0u);

  // The debug start-up's buffers are released: no writer until it runs again.
  EXPECT_EQ(g_pComRootPath, nullptr);
  EXPECT_EQ(g_pComLogFileName, nullptr);
  EXPECT_EQ(OrvoComDebugInfo::Instance(), nullptr);
  ASSERT_EQ(OrvoComInitDebug(0), 1);
  OrvoComDebugInfo* again = OrvoComDebugInfo::Instance();
  ASSERT_NE(again, nullptr);
  OrvoComDebugInfo::Destroy();
  // The second writer opened in the same second: its own name, the first file intact.
  EXPECT_EQ(LogFiles(root), (std::vector<std::string>{std::string(kStem) + "_20260615_120000.log",
                                                      std::string(kStem) +
                                                          "_20260615_120000_001.log"}));
  EXPECT_EQ(Lines(zt::read_file(first)).size(), lines.size());
}

TEST(DebugInfo, ManyThreadsLoseNoLineAndKeepEachThreadsOrder) {
  zt::TempRoot root;
  const std::string dir = LogDir(root);
  OrvoComDebugInfo* writer = nullptr;
  ASSERT_EQ(OrvoComInitDebug(0), 1);
  writer = OrvoComDebugInfo::Instance();
  ASSERT_NE(writer, nullptr);

  const int threads = 8;
  const int perThread = 5000;
  std::vector<std::thread> workers;
  std::vector<std::string> ids(threads);
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      ids[t] = Hex(ZephOs::ThreadId());
      for (int i = 0; i < perThread; ++i) {
        Add(writer, "w" + std::to_string(t) + " " + std::to_string(i), 0, 1);
      }
    });
  }
  for (std::thread& w : workers) w.join();
  OrvoComDebugInfo::Destroy();

  std::string all;
  for (const std::string& name : LogFiles(root)) all += zt::read_file(dir + name);
  std::vector<int> next(threads, 0);
  for (const std::string& line : Lines(all)) {
    const size_t colon = line.find(":w");
    if (colon == std::string::npos) continue;
    int t = -1, i = -1;
    ASSERT_EQ(std::sscanf(line.c_str() + colon + 1, "w%d %d", &t, &i), 2) << line;
    ASSERT_TRUE(t >= 0 && t < threads) << line;
    ASSERT_EQ(i, next[t]) << "thread " << t << " out of order: " << line;
    // The prefix names the thread that added the line.
    ASSERT_NE(line.find(".T" + ids[t] + ":w"), std::string::npos) << line;
    ++next[t];
  }
  for (int t = 0; t < threads; ++t) EXPECT_EQ(next[t], perThread) << "thread " << t;
}

TEST(DebugInfo, NoInstanceBeforeTheDebugStartUp) {
  zt::TempRoot root;
  EXPECT_EQ(OrvoComDebugInfo::Instance(), nullptr);
  EXPECT_TRUE(zt::list_files(root.path()).empty());
}

TEST(DebugInfo, NoNewInstanceAfterTheExitFlag) {
  zt::TempRoot root;
  ASSERT_EQ(OrvoComInitDebug(0), 1);
  OrvoComDebugInfo* writer = OrvoComDebugInfo::Instance();
  ASSERT_NE(writer, nullptr);
  ZephComSetExitFlag();
  EXPECT_EQ(OrvoComDebugInfo::Instance(), writer);  // an existing writer is still handed out
  OrvoComDebugInfo::Destroy();
  ASSERT_EQ(OrvoComInitDebug(0), 1);
  EXPECT_EQ(OrvoComDebugInfo::Instance(), nullptr);
}

TEST(DebugInfo, DestroyRunsAtProcessExit) {
  zt::TempRoot root;
  HoldClock(LocalTime(2026, 6, 15, 12, 0, 0), 0);
  const std::string first = LogDir(root) + kStem + "_20260615_120000.log";
  ::setenv("ZEPHCOM_TIME_SCALE", "100", 1);  // the shut-down's 1-second look at the writer
  GTEST_FLAG_SET(death_test_style, "fast");
  EXPECT_EXIT(
      {
        if (OrvoComInitDebug(0) != 1) std::_Exit(2);
        OrvoComDebugInfo* writer = OrvoComDebugInfo::Instance();
        if (writer == nullptr) std::_Exit(3);
        for (int i = 0; i < 1000; ++i) Add(writer, "queued before exit " + std::to_string(i), 0, 1);
        std::exit(0);
      },
      testing::ExitedWithCode(0), "");
  const std::string file = zt::read_file(first);
  EXPECT_NE(file.find("queued before exit 999\n"), std::string::npos);
  EXPECT_NE(file.find("[Thread Exit]"), std::string::npos);
}

}  // namespace
