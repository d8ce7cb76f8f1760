// The run log (debug kit): what it writes, in which file, in which order and
// when. Every check reads the real files (or the real standard error).
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "debugkit/debug_kit.h"
#include "test_support.h"
#include "zeph_com_diag.h"
#include "zeph_com_log.h"

namespace {

using namespace std::chrono_literals;

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

// "YYYY-MM-DD HH:MM:SS.uuuuuu" at the start of the line.
bool has_stamp(const std::string& line) {
  static const char shape[] = "dddd-dd-dd dd:dd:dd.dddddd";
  if (line.size() < sizeof shape - 1) return false;
  for (size_t i = 0; i + 1 < sizeof shape; ++i) {
    const bool digit = line[i] >= '0' && line[i] <= '9';
    if (shape[i] == 'd' ? !digit : line[i] != shape[i]) return false;
  }
  return true;
}

bool contains(const std::string& hay, const std::string& needle) {
  return hay.find(needle) != std::string::npos;
}

std::string run_log_dir(const zt::TempRoot& root) { return root.path() + "/var/logs/runlog"; }

exam::CDebugKit::Options own_kit(const std::string& dir, const std::string& name) {
  exam::CDebugKit::Options o;
  o.dir = dir;
  o.name = name;
  return o;
}

TEST(RunLog, LinesOfManyThreadsAllPresentInEachThreadsOrder) {
  zt::TempRoot root;
  const std::string path = root.path() + "/t.log";
  const int threads = 8, per_thread = 20000;
  {
    auto o = own_kit(root.path(), "t");
    o.full_wait_ms = 2000;  // a loaded machine may starve the writer: this test wants every line
    exam::CDebugKit kit(o);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
      workers.emplace_back([&kit, t] {
        for (int n = 0; n < per_thread; ++n) kit.RunLog("", '3', "worker %d line %d", t, n);
      });
    }
    for (auto& w : workers) w.join();
    kit.Flush();
    EXPECT_EQ(kit.Dropped(), 0u);
    EXPECT_EQ(kit.CurrentPath(), path);
  }
  const auto lines = split_lines(zt::read_file(path));
  ASSERT_EQ(lines.size(), static_cast<size_t>(threads * per_thread));
  // Every line: time stamp, OS thread id, level, text.
  std::vector<int> next(threads, 0);
  std::vector<std::string> tid_of(threads);
  for (const auto& line : lines) {
    ASSERT_TRUE(has_stamp(line)) << line;
    const size_t tid_end = line.find("] [3] worker ");
    ASSERT_EQ(line.compare(26, 4, " [0x"), 0) << line;
    ASSERT_NE(tid_end, std::string::npos) << line;
    int t = -1, n = -1;
    ASSERT_EQ(std::sscanf(line.c_str() + tid_end, "] [3] worker %d line %d", &t, &n), 2) << line;
    ASSERT_TRUE(t >= 0 && t < threads) << line;
    ASSERT_EQ(n, next[t]) << "thread " << t << " out of order";
    ++next[t];
    const std::string tid = line.substr(30, tid_end - 30);
    EXPECT_FALSE(tid.empty());
    EXPECT_EQ(tid.find_first_not_of("0123456789abcdef"), std::string::npos) << line;
    if (tid_of[t].empty()) tid_of[t] = tid;
    EXPECT_EQ(tid_of[t], tid) << "one thread, one id";
  }
  for (int t = 0; t < threads; ++t) EXPECT_EQ(next[t], per_thread);
}

// A deferred line's text: "deferred <thread> <n>" from two ints.
size_t deferred_text(const void* args, char* out) {
  int v[2];
  std::memcpy(v, args, sizeof v);
  return static_cast<size_t>(std::snprintf(out, exam::CDebugKit::kDeferredText, "deferred %d %d", v[0], v[1]));
}

TEST(RunLog, DeferredLinesReadAsTextLinesInTheirThreadsOrder) {
  // Threads mix text lines and deferred lines (whose text the writer makes)
  // in a ring small enough to wrap many times: every line is there, in its
  // thread's order, and a deferred line looks as a text line of the same
  // thread does (time stamp, the same thread id, level).
  zt::TempRoot root;
  const int threads = 4, per_thread = 20000;
  {
    auto o = own_kit(root.path(), "d");
    o.ring_bytes = 64 * 1024;
    o.full_wait_ms = 2000;  // this test wants every line
    exam::CDebugKit kit(o);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
      workers.emplace_back([&kit, t] {
        for (int n = 0; n < per_thread; ++n) {
          if (n % 3 == 0) {
            kit.RunLog("", '3', "text %d %d", t, n);
          } else {
            const int v[2] = {t, n};
            kit.WriteDeferred(n % 5 == 0 ? '2' : '3', deferred_text, v, sizeof v);
          }
        }
      });
    }
    for (auto& w : workers) w.join();
    kit.Flush();
    ASSERT_EQ(kit.Dropped(), 0u);
  }
  const auto lines = split_lines(zt::read_file(root.path() + "/d.log"));
  ASSERT_EQ(lines.size(), static_cast<size_t>(threads * per_thread));
  std::vector<int> next(threads, 0);
  std::vector<std::string> tid_of(threads);
  for (const auto& line : lines) {
    ASSERT_TRUE(has_stamp(line)) << line;
    ASSERT_EQ(line.compare(26, 4, " [0x"), 0) << line;
    const size_t tid_end = line.find("] [", 30);
    ASSERT_NE(tid_end, std::string::npos) << line;
    char kind[16] = {0};
    char level = 0;
    int t = -1, n = -1;
    ASSERT_EQ(std::sscanf(line.c_str() + tid_end, "] [%c] %15s %d %d", &level, kind, &t, &n), 4) << line;
    ASSERT_TRUE(t >= 0 && t < threads) << line;
    ASSERT_EQ(n, next[t]++) << line;
    EXPECT_STREQ(kind, n % 3 == 0 ? "text" : "deferred") << line;
    EXPECT_EQ(level, n % 3 != 0 && n % 5 == 0 ? '2' : '3') << line;
    const std::string tid = line.substr(30, tid_end - 30);
    if (tid_of[t].empty()) tid_of[t] = tid;
    EXPECT_EQ(tid_of[t], tid) << "one thread, one id: " << line;
  }
  // A raw kit writes the text alone.
  {
    auto o = own_kit(root.path(), "raw");
    o.raw = true;
    exam::CDebugKit kit(o);
    const int v[2] = {7, 8};
    kit.WriteDeferred('3', deferred_text, v, sizeof v);
    kit.Flush();
  }
  EXPECT_EQ(zt::read_file(root.path() + "/raw.log"), "deferred 7 8\n");
}

// Lines "... [3] <name> <number>": the numbers of each name, in file order.
std::map<std::string, std::vector<int>> numbers_by_name(const std::vector<std::string>& lines) {
  std::map<std::string, std::vector<int>> out;
  for (const auto& line : lines) {
    const size_t at = line.find("] [3] ");
    if (at == std::string::npos) continue;
    const size_t space = line.find(' ', at + 6);
    if (space == std::string::npos) continue;
    out[line.substr(at + 6, space - at - 6)].push_back(std::atoi(line.c_str() + space + 1));
  }
  return out;
}

TEST(RunLog, BusyThreadsOwnBuffersKeepOrderAcrossEndsAndKits) {
  // A thread that writes 1024 lines within 0.1 s goes on in a buffer of its
  // own, up to 16 of them. Threads that end with lines still buffered, more
  // busy threads at once than there are buffers, a thread that goes on in a second
  // run log after the first was destroyed, and two threads taking turns line
  // by line: every line is written, each thread's in order, and turns taken
  // one after the other come out one after the other.
  zt::TempRoot root;
  const int lines = 2000;
  std::thread walker;
  std::atomic<bool> first_gone{false}, second_ready{false}, walker_wrote{false};
  std::unique_ptr<exam::CDebugKit> second;
  {
    auto o = own_kit(root.path(), "a");
    o.full_wait_ms = 2000;  // this test wants every line
    exam::CDebugKit kit(o);
    // Short-lived threads: eight at a time, twice, then 24 at once.
    int first = 0;
    for (int at_once : {8, 8, 24}) {
      std::vector<std::thread> workers;
      for (int t = first; t < first + at_once; ++t) {
        workers.emplace_back([&kit, t, lines] {
          for (int n = 0; n < lines; ++n) kit.RunLog("", '3', "short%d %d", t, n);
        });
      }
      for (auto& w : workers) w.join();
      first += at_once;
    }
    // A thread that outlives this run log and writes to a second one.
    walker = std::thread([&] {
      for (int n = 0; n < lines; ++n) kit.RunLog("", '3', "walker %d", n);
      walker_wrote.store(true);
      while (!second_ready.load()) std::this_thread::yield();
      while (!first_gone.load()) std::this_thread::yield();
      for (int n = 0; n < lines; ++n) second->RunLog("", '3', "walker %d", lines + n);
    });
    // Two threads taking turns.
    std::atomic<int> turn{0};
    auto taker = [&](int me, const char* name) {
      for (int n = 0; n < 2 * lines; ++n) {
        while (turn.load() % 2 != me) std::this_thread::yield();
        kit.RunLog("", '3', "%s %d", name, n);
        turn.fetch_add(1);
      }
    };
    std::thread ping(taker, 0, "ping"), pong(taker, 1, "pong");
    ping.join();
    pong.join();
    auto o2 = own_kit(root.path(), "b");
    o2.full_wait_ms = 2000;
    second.reset(new exam::CDebugKit(o2));
    second_ready.store(true);
    while (!walker_wrote.load()) std::this_thread::yield();
    kit.Flush();
    EXPECT_EQ(kit.Dropped(), 0u);
  }
  first_gone.store(true);
  walker.join();
  second->Flush();
  EXPECT_EQ(second->Dropped(), 0u);
  second.reset();

  const auto a = split_lines(zt::read_file(root.path() + "/a.log"));
  auto by_name = numbers_by_name(a);
  for (int t = 0; t < 40; ++t) {
    const auto& got = by_name["short" + std::to_string(t)];
    ASSERT_EQ(got.size(), static_cast<size_t>(lines)) << "thread " << t;
    for (int n = 0; n < lines; ++n) ASSERT_EQ(got[static_cast<size_t>(n)], n) << "thread " << t;
  }
  auto walked = by_name["walker"];
  const auto b = split_lines(zt::read_file(root.path() + "/b.log"));
  const auto walked_b = numbers_by_name(b)["walker"];
  walked.insert(walked.end(), walked_b.begin(), walked_b.end());
  ASSERT_EQ(walked.size(), static_cast<size_t>(2 * lines));
  for (int n = 0; n < 2 * lines; ++n) ASSERT_EQ(walked[static_cast<size_t>(n)], n);
  // The turns: ping 0, pong 0, ping 1, pong 1, ...
  std::vector<std::string> turns;
  for (const auto& line : a) {
    const size_t at = line.find("] [3] p");
    if (at != std::string::npos) turns.push_back(line.substr(at + 6));
  }
  ASSERT_EQ(turns.size(), static_cast<size_t>(4 * lines));
  for (int n = 0; n < 2 * lines; ++n) {
    ASSERT_EQ(turns[static_cast<size_t>(2 * n)], "ping " + std::to_string(n));
    ASSERT_EQ(turns[static_cast<size_t>(2 * n + 1)], "pong " + std::to_string(n));
  }
}

// The hook of the next test: holds the thread that set t_hold_line between
// reserving its line in the shared ring and publishing it.
thread_local bool t_hold_line = false;
std::atomic<bool> g_line_held{false}, g_release_line{false};
void HoldReservedLine() {
  if (!t_hold_line) return;
  t_hold_line = false;
  g_line_held.store(true);
  while (!g_release_line.load()) std::this_thread::yield();
}

TEST(RunLog, ALineAfterAnotherThreadsLineComesAfterItWhileAThirdLineIsUnpublished) {
  // A thread is held between reserving its line in the shared ring and
  // publishing it. Meanwhile the main thread writes a line to the ring
  // (behind the held one) and then a busy thread, in a buffer of its own,
  // writes a line after it. The busy thread's line must not be written
  // before the main thread's, however long the held line blocks the ring.
  zt::TempRoot root;
  auto o = own_kit(root.path(), "order");
  o.drain_ms = 5;
  o.full_wait_ms = 2000;
  exam::CDebugKit kit(o);
  const std::string file = root.path() + "/order.log";
  std::atomic<int> step{0};
  std::thread busy([&] {
    for (int n = 0; n < 3000; ++n) kit.RunLog("", '3', "warm %d", n);  // past 1024: a buffer of its own
    step.store(1);
    while (step.load() != 2) std::this_thread::yield();
    kit.RunLog("", '3', "second");
    step.store(3);
  });
  zt::wait_for([&] { return step.load() == 1; }, 10s);
  exam::CDebugKit::SetReservedHook(&HoldReservedLine);
  std::thread holder([&] {
    t_hold_line = true;
    kit.RunLog("", '3', "held");
  });
  ASSERT_TRUE(zt::wait_for([] { return g_line_held.load(); }, 10s));
  kit.RunLog("", '3', "first");
  step.store(2);
  ASSERT_TRUE(zt::wait_for([&] { return step.load() == 3; }, 10s));
  // The writer drains every 5 ms: time enough to write "second" out of turn.
  zt::wait_for([&] { return contains(zt::read_file(file), "second"); }, 300ms);
  g_release_line.store(true);
  holder.join();
  busy.join();
  exam::CDebugKit::SetReservedHook(nullptr);
  kit.Flush();
  const auto lines = split_lines(zt::read_file(file));
  int first = -1, second = -1, held = -1;
  for (int i = 0; i < static_cast<int>(lines.size()); ++i) {
    const std::string& line = lines[static_cast<size_t>(i)];
    if (contains(line, "] [3] first")) first = i;
    if (contains(line, "] [3] second")) second = i;
    if (contains(line, "] [3] held")) held = i;
  }
  ASSERT_GE(first, 0);
  ASSERT_GE(held, 0);
  EXPECT_LT(first, second) << "the busy thread's line came out ahead of the line written before it";
  EXPECT_EQ(lines.size(), 3003u);
}

// The time printed at the start of a line, in µs since the epoch.
int64_t printed_micros(const std::string& line) {
  tm local{};
  int micros = 0;
  if (std::sscanf(line.c_str(), "%d-%d-%d %d:%d:%d.%d", &local.tm_year, &local.tm_mon, &local.tm_mday,
                  &local.tm_hour, &local.tm_min, &local.tm_sec, &micros) != 7)
    return -1;
  local.tm_year -= 1900;
  local.tm_mon -= 1;
  local.tm_isdst = -1;
  return static_cast<int64_t>(std::mktime(&local)) * 1000000 + micros;
}

int64_t clock_micros() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

TEST(RunLog, PrintedTimesAreTheClocksWhenLinesAreWritten) {
  // Lines written in quick runs and after pauses: each printed time lies
  // between the clock read just before and just after its line (to the
  // microsecond: a stamp is the monotonic clock plus the wall clock's offset
  // from it, which may be nanoseconds off, across a microsecond's edge).
  zt::TempRoot root;
  ZephComRunLog("clock warm-up", 0, 1);
  const int lines = 3000;
  std::vector<std::pair<int64_t, int64_t>> bounds;
  for (int i = 0; i < lines; ++i) {
    const int64_t before = clock_micros();
    ZephComRunLogf(64, "timed %d", i);
    bounds.emplace_back(before, clock_micros());
    if (i % 500 == 499) ZephComRunLogFlush();  // gaps of the length of a flush
  }
  ZephComRunLogFlush();
  const auto numbers = split_lines(zt::read_all_files(run_log_dir(root)));
  int seen = 0;
  for (const auto& line : numbers) {
    const size_t at = line.find("] [3] timed ");
    if (at == std::string::npos) continue;
    const int i = std::stoi(line.substr(at + 12));
    ASSERT_TRUE(i >= 0 && i < lines) << line;
    const int64_t printed = printed_micros(line);
    EXPECT_GE(printed, bounds[static_cast<size_t>(i)].first - 1) << line;
    EXPECT_LE(printed, bounds[static_cast<size_t>(i)].second + 1) << line;
    ++seen;
  }
  EXPECT_EQ(seen, lines);
}

TEST(RunLog, SmallRingManyLapsLinesOfEveryLengthStayIntact) {
  // Lines of changing lengths wrap around a 64 KiB ring many times while the
  // writer drains it: every line must come out whole and in its thread's order.
  zt::TempRoot root;
  const int threads = 4, per_thread = 30000;
  {
    auto o = own_kit(root.path(), "laps");
    o.ring_bytes = 64 * 1024;
    o.full_wait_ms = 2000;  // this test wants every line, not the drop policy
    exam::CDebugKit kit(o);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
      workers.emplace_back([&kit, t] {
        std::string pad;
        for (int n = 0; n < per_thread; ++n) {
          pad.assign(static_cast<size_t>((n * 7 + t * 13) % 300), static_cast<char>('a' + (n % 26)));
          kit.RunLog("", '3', "w%d n%d len%zu %s.", t, n, pad.size(), pad.c_str());
        }
      });
    }
    for (auto& w : workers) w.join();
    kit.Flush();
    ASSERT_EQ(kit.Dropped(), 0u);
  }
  const auto lines = split_lines(zt::read_file(root.path() + "/laps.log"));
  ASSERT_EQ(lines.size(), static_cast<size_t>(threads * per_thread));
  std::vector<int> next(threads, 0);
  for (const auto& line : lines) {
    ASSERT_TRUE(has_stamp(line)) << line;
    const size_t at = line.find("] [3] w");
    ASSERT_NE(at, std::string::npos) << line;
    int t = -1, n = -1;
    size_t len = 0;
    ASSERT_EQ(std::sscanf(line.c_str() + at, "] [3] w%d n%d len%zu ", &t, &n, &len), 3) << line;
    ASSERT_TRUE(t >= 0 && t < threads) << line;
    ASSERT_EQ(n, next[t]++) << line;
    const size_t text = line.find(' ', line.find(" len", at) + 1) + 1;
    ASSERT_EQ(line.size() - text, len + 1) << line;  // the pad and the final '.'
    EXPECT_EQ(line.back(), '.');
  }
}

TEST(RunLog, TextOfZephComRunLogIsWrittenLiterallyToTheProcessFile) {
  zt::TempRoot root;
  ZephComRunLog("value %d and %s and %n stay as they are", 0, 1);
  RunLogThreadInfo(__FILE__, __LINE__, THREAD_START);
  ZephComRunLogFlush();
  const auto files = zt::list_files(run_log_dir(root));
  ASSERT_EQ(files.size(), 1u);
  // Before the debug start-up the file is named after the program and its pid.
  EXPECT_TRUE(contains(files[0], "_" + std::to_string(::getpid()) + "_runlog.log")) << files[0];
  const std::string text = zt::read_file(files[0]);
  EXPECT_TRUE(contains(text, "] [3] value %d and %s and %n stay as they are\n")) << text;
  // A text ending with a line feed gets no second one.
  EXPECT_TRUE(contains(text, "[Thread Start] threadID = 0x")) << text;
  EXPECT_FALSE(contains(text, ".\n\n")) << text;
}

TEST(RunLog, FormatsTagsAndLongLines) {
  zt::TempRoot root;
  const std::string big(100 * 1024, 'x');
  {
    exam::CDebugKit kit(own_kit(root.path(), "f"));
    struct Case {
      const char* tag;
      const char* format;
      const char* arg;
      const char* expected;  // text after the level
    } cases[] = {
        {"", "%s", "plain", "plain"},
        {"", "%s", "ends with feed\n", "ends with feed"},
        {"", "n=%d %s", "five", "n=5 five"},
        {"mod", "%s", "tagged", "mod: tagged"},
        {"", "%s", nullptr, "(null)"},
    };
    for (const auto& c : cases) {
      if (std::strcmp(c.format, "n=%d %s") == 0)
        kit.RunLog(c.tag, '3', "n=%d %s", 5, c.arg);
      else
        kit.RunLog(c.tag, '3', "%s", c.arg);
    }
    kit.RunLog("", '3', "%s", big.c_str());
    kit.RunLog("", '3', "big %s", big.c_str());
    kit.Flush();
    const auto lines = split_lines(zt::read_file(root.path() + "/f.log"));
    ASSERT_EQ(lines.size(), 7u);
    for (size_t i = 0; i < 5; ++i) {
      const std::string& line = lines[i];
      const size_t at = line.find("] [3] ");
      ASSERT_NE(at, std::string::npos) << line;
      EXPECT_EQ(line.substr(at + 6), cases[i].expected) << "case " << i;
    }
    // Lines are cut at 64 KiB, line feed included.
    EXPECT_EQ(lines[5].size() + 1, 64u * 1024);
    EXPECT_EQ(lines[6].size() + 1, 64u * 1024);
    EXPECT_TRUE(contains(lines[6], "] [3] big xxx"));
  }
}

TEST(RunLog, ProcessLogIsWrittenWithinASecondWithoutFlush) {
  zt::TempRoot root;
  const auto start = std::chrono::steady_clock::now();
  ZephComRunLog("periodic drain line", 0, 1);
  // No flush: the writer's periodic drain must bring it to the file.
  EXPECT_TRUE(zt::wait_for([&] { return contains(zt::read_all_files(run_log_dir(root)), "periodic drain line"); },
                           1500ms));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
}

TEST(RunLog, ErrorLineIsWrittenAtOnceWithTheLinesBeforeIt) {
  zt::TempRoot root;
  auto o = own_kit(root.path(), "e");
  o.drain_ms = 60000;  // no periodic drain during the test
  exam::CDebugKit kit(o);
  const std::string path = root.path() + "/e.log";
  kit.RunLog("", '3', "%s", "first");
  kit.Flush();
  ASSERT_TRUE(contains(zt::read_file(path), "first"));
  kit.RunLog("", '3', "%s", "info before");
  // An information line waits for a drain...
  EXPECT_FALSE(zt::wait_for([&] { return contains(zt::read_file(path), "info before"); }, 300ms));
  // ...an error line is written at once, after what the thread wrote before it.
  kit.RunLog("", exam::CDebugKit::kError, "%s", "error now");
  ASSERT_TRUE(zt::wait_for([&] { return contains(zt::read_file(path), "error now"); }, 2s));
  const std::string text = zt::read_file(path);
  EXPECT_LT(text.find("info before"), text.find("error now"));
  EXPECT_TRUE(contains(text, "] [1] error now"));
  kit.RunLog("", exam::CDebugKit::kFatal, "%s", "fatal too");
  EXPECT_TRUE(zt::wait_for([&] { return contains(zt::read_file(path), "fatal too"); }, 2s));
}

TEST(RunLog, RotatesBySizeKeepingTheNewestFiles) {
  zt::TempRoot root;
  auto o = own_kit(root.path(), "r");
  o.file_bytes = 4096;
  o.files_kept = 3;
  const int lines_written = 400;
  {
    exam::CDebugKit kit(o);
    for (int i = 0; i < lines_written; ++i) kit.RunLog("", '3', "rotation line %04d padding-padding-padding", i);
    kit.Flush();
  }
  auto files = zt::list_files(root.path());
  std::sort(files.begin(), files.end());
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(files[0], root.path() + "/r.1.log");
  EXPECT_EQ(files[1], root.path() + "/r.2.log");
  EXPECT_EQ(files[2], root.path() + "/r.log");
  // Oldest first: r.2.log, r.1.log, r.log; whole lines; each file within its size.
  int previous = -1;
  for (const char* name : {"/r.2.log", "/r.1.log", "/r.log"}) {
    const std::string text = zt::read_file(root.path() + name);
    EXPECT_LE(text.size(), 4096u) << name;
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    for (const auto& line : split_lines(text)) {
      EXPECT_TRUE(has_stamp(line)) << line;
      const size_t at = line.find("rotation line ");
      ASSERT_NE(at, std::string::npos) << line;
      const int n = std::stoi(line.substr(at + 14, 4));
      EXPECT_EQ(n, previous < 0 ? n : previous + 1) << name;
      previous = n;
    }
  }
  EXPECT_EQ(previous, lines_written - 1);  // the newest line is in r.log
}

TEST(RunLog, GoesToStandardErrorWithoutRoot) {
  ::unsetenv("ORVO");
  zt::RunLogCapture capture;
  ZephComRunLog("no root line %d", 0, 1);
  EXPECT_TRUE(capture.wait_contains("] [3] no root line %d"));
}

TEST(RunLog, DebugStartUpNamesTheFileAfterTheProcess) {
  zt::TempRoot root;
  ZephComRunLog("before start-up", 0, 1);
  ZephComRunLogFlush();
  ASSERT_EQ(OrvoComInitDebug(4), 1);
  ZephComRunLog("after start-up", 0, 1);
  ZephComRunLogFlush();
  const std::string named = zt::read_file(run_log_dir(root) + "/OrvoComLog_p0_r4_runlog.log");
  EXPECT_TRUE(contains(named, "after start-up")) << named;
  EXPECT_FALSE(contains(named, "before start-up"));
  EXPECT_TRUE(contains(zt::read_all_files(run_log_dir(root)), "before start-up"));
  OrvoComReleaseDebug();
}

TEST(RunLog, FullBufferNeverBlocksTheCallerAndCountsDrops) {
  // The writer is stuck on a pipe nobody reads: callers must still return,
  // dropping what does not fit; the drops are reported once it moves again.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const int saved = ::dup(2);
  ::dup2(fds[1], 2);
  std::string out;
  std::thread reader;
  {
    exam::CDebugKit::Options o;
    o.to_stderr = true;
    o.ring_bytes = 64 * 1024;
    o.full_wait_ms = 1;
    exam::CDebugKit kit(o);
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 20000; ++i) kit.RunLog("", '3', "stuck writer line %05d with some padding text", i);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_GT(kit.Dropped(), 0u);
    reader = std::thread([&] {
      char buf[65536];
      ssize_t n;
      while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    });
    kit.Flush();
  }
  ::dup2(saved, 2);
  ::close(saved);
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);
  EXPECT_TRUE(contains(out, "lines dropped, buffer full")) << out.size();
  EXPECT_TRUE(contains(out, "stuck writer line 00000"));
}

TEST(RunLog, ThreadThatNeverWaitsDropsAtOnceOnAFullBufferAndKeepsItsLinesOtherwise) {
  // The writer is stuck on a pipe nobody reads and an ordinary caller would
  // wait 20 s per line for room: a thread marked never to wait returns at
  // once, dropping (and counting) what does not fit. The lines that fit are
  // written whole, in its order, and the drops are reported.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const int saved = ::dup(2);
  ::dup2(fds[1], 2);
  std::string out;
  std::thread reader;
  std::atomic<bool> marked_done{false};
  {
    exam::CDebugKit::Options o;
    o.to_stderr = true;
    o.ring_bytes = 64 * 1024;
    o.full_wait_ms = 20000;
    exam::CDebugKit kit(o);
    std::thread marked([&] {
      exam::CDebugKit::SetThreadNeverWaits(true);
      for (int i = 0; i < 20000; ++i) kit.RunLog("", '3', "never waits line %05d with some padding text", i);
      for (int i = 0; i < 200; ++i) {
        const char args[4] = {static_cast<char>('a' + i % 26), 0, 0, 0};
        kit.WriteDeferred('3', [](const void* a, char* text) {
          std::memcpy(text, "deferred ", 9);
          text[9] = *static_cast<const char*>(a);
          return size_t{10};
        }, args, sizeof args);
      }
      marked_done = true;
    });
    // Far sooner than one wait of an ordinary caller would end.
    const bool returned = zt::wait_for([&] { return marked_done.load(); }, 10s);
    marked.join();
    ASSERT_TRUE(returned);
    EXPECT_GT(kit.Dropped(), 0u);
    reader = std::thread([&] {
      char buf[65536];
      ssize_t n;
      while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    });
    kit.Flush();
  }
  ::dup2(saved, 2);
  ::close(saved);
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);
  EXPECT_TRUE(contains(out, "lines dropped, buffer full")) << out.size();
  int last = -1;
  int seen = 0;
  for (const std::string& line : split_lines(out)) {
    const size_t at = line.find("never waits line ");
    if (at == std::string::npos) continue;
    ASSERT_TRUE(has_stamp(line)) << line;
    ASSERT_EQ(line.substr(at + 17 + 5), " with some padding text") << line;
    const int number = std::atoi(line.c_str() + at + 17);
    EXPECT_GT(number, last) << line;
    last = number;
    ++seen;
  }
  EXPECT_GT(seen, 0);
  EXPECT_LT(seen, 20000);
}

TEST(RunLog, ThreadThatNeverWaitsWritesEveryLineInOrderWhenThereIsRoom) {
  // With room in the run log, a thread marked never to wait writes the same
  // lines as any other, in its order, among an ordinary thread's lines.
  zt::TempRoot root;
  std::string path;
  {
    exam::CDebugKit::Options o = own_kit(root.path(), "nowait");
    o.full_wait_ms = 2000;
    exam::CDebugKit kit(o);
    std::thread marked([&] {
      exam::CDebugKit::SetThreadNeverWaits(true);
      for (int i = 0; i < 3000; ++i) kit.RunLog("", '3', "marked %04d", i);
    });
    for (int i = 0; i < 3000; ++i) kit.RunLog("", '3', "plain %04d", i);
    marked.join();
    kit.Flush();
    EXPECT_EQ(kit.Dropped(), 0u);
    path = kit.CurrentPath();
  }
  int marked = 0;
  int plain = 0;
  for (const std::string& line : split_lines(zt::read_file(path))) {
    ASSERT_TRUE(has_stamp(line)) << line;
    char expected[16];
    if (line.find("] marked ") != std::string::npos) {
      std::snprintf(expected, sizeof expected, "marked %04d", marked++);
      EXPECT_TRUE(line.size() >= 11 && line.compare(line.size() - 11, 11, expected) == 0) << line;
    } else if (line.find("] plain ") != std::string::npos) {
      std::snprintf(expected, sizeof expected, "plain %04d", plain++);
      EXPECT_TRUE(line.size() >= 10 && line.compare(line.size() - 10, 10, expected) == 0) << line;
    }
  }
  EXPECT_EQ(marked, 3000);
  EXPECT_EQ(plain, 3000);
}

// A child process logs and ends; the parent reads what reached the file.
int run_child(const std::string& root, void (*body)()) {
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv("ORVO", root.c_str(), 1);
    body();
    std::exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

TEST(RunLog, LinesWrittenBeforeExitAreAllOnDisk) {
  // Fork before this process ever logs, so the child starts its own writer.
  zt::TempRoot root;
  const int status = run_child(root.path(), [] {
    for (int i = 0; i < 5000; ++i) ZephComRunLogf(128, "exit line %d", i);
    // A thread that keeps logging while the process exits.
    std::thread([] {
      for (;;) ZephComRunLog("late thread", 0, 1);
    }).detach();
  });
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  const std::string text = zt::read_all_files(run_log_dir(root));
  for (int i : {0, 2500, 4999}) EXPECT_TRUE(contains(text, "exit line " + std::to_string(i) + "\n")) << i;
}

size_t count_of(const std::string& hay, const std::string& needle) {
  size_t n = 0;
  for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) ++n;
  return n;
}

TEST(RunLog, ForkedChildWritesItsOwnLinesOnceAndNotTheParents) {
  zt::TempRoot root;
  // Lines still in the ring or in the thread's own buffer (past its first
  // 1024 lines in a burst) at the fork belong to the parent alone.
  for (int i = 0; i < 3000; ++i) ZephComRunLogf(64, "parent before fork %d", i);
  const int status = run_child(root.path(), [] {
    ZephComRunLog("child line", 0, 1);
    ZephComRunLogFlush();
  });
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  ZephComRunLog("parent after fork", 0, 1);
  ZephComRunLogFlush();
  const std::string text = zt::read_all_files(run_log_dir(root));
  EXPECT_EQ(count_of(text, "parent before fork 999\n"), 1u);
  EXPECT_EQ(count_of(text, "parent before fork 2999\n"), 1u);
  EXPECT_EQ(count_of(text, "parent before fork 0\n"), 1u);
  EXPECT_EQ(count_of(text, "child line\n"), 1u);
  EXPECT_EQ(count_of(text, "parent after fork\n"), 1u);
}

}  // namespace
