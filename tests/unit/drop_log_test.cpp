// The per-second limit of the drop lines: a flood of drops writes a bounded
// number of run-log lines, every drop is accounted for (written or summed),
// and the history written before the flood stays in the real run-log file.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <string>

#include "test_support.h"
#include "zeph_com_counters.h"
#include "zeph_com_drop_log.h"
#include "zeph_com_log.h"
#include "handler_fixture.h"
#include "zeph_com_acceptor_svc_handler.h"
#include "zeph_com_mgr.h"

namespace {

// Lines of text holding needle, and the sum of the numbers before " more frames".
void tally(const std::string& text, const std::string& needle, size_t& lines,
           unsigned long& summed) {
  lines = 0;
  summed = 0;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.find(needle) == std::string::npos) continue;
    ++lines;
    const size_t more = line.find(" more frames dropped in the last second");
    if (more == std::string::npos) continue;
    const size_t start = line.rfind(' ', more - 1);
    summed += std::strtoul(line.c_str() + start + 1, nullptr, 10);
  }
}

TEST(DropLog, FloodWritesFewLinesAccountsForEveryDropAndKeepsTheHistory) {
  zt::TempRoot root;
  zt::RunLogCapture log;
  ZephComRunLog("history before the flood", 0, 1);
  const int kDrops = 200000;
  const auto began = std::chrono::steady_clock::now();
  for (int i = 0; i < kDrops; ++i) ZephComDropQueueFull(nullptr, 7, 1, 100, 15000);
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - began)
          .count();
  ZephComDropSummarySweep(true);

  const std::string text = log.text();
  EXPECT_NE(text.find("history before the flood"), std::string::npos);
  size_t lines = 0;
  unsigned long summed = 0;
  tally(text, "!!!Queue Full: procid:7, traprid:1, cmdcode:100", lines, summed);
  // One first line and one sum per second the flood lasted.
  EXPECT_LE(lines, static_cast<size_t>(2 * (seconds + 2)));
  size_t first_lines = 0;
  unsigned long ignored = 0;
  tally(text, "msg_count:15000.", first_lines, ignored);
  EXPECT_GE(first_lines, 1u);
  EXPECT_EQ(first_lines + summed, static_cast<unsigned long>(kDrops));
  EXPECT_EQ(ZephComRead(g_zephCounters.drop_lines_summarised), summed);
}

TEST(DropLog, FirstDropOfEachConnectionAndCodeIsWritten) {
  int a = 0, b = 0;
  struct Case {
    const char* name;
    ZephDropKind kind;
    const void* conn;
    int code;
    bool due;
  } cases[] = {
      {"first of a/100", ZEPH_DROP_QUEUE_FULL, &a, 100, true},
      {"first of b/100", ZEPH_DROP_QUEUE_FULL, &b, 100, true},
      {"first of a/101", ZEPH_DROP_QUEUE_FULL, &a, 101, true},
      {"first send failure of a/100", ZEPH_DROP_SEND_FAILED, &a, 100, true},
      {"second of a/100", ZEPH_DROP_QUEUE_FULL, &a, 100, false},
      {"second of b/100", ZEPH_DROP_QUEUE_FULL, &b, 100, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ZephComDropLineDue(c.kind, c.conn, c.code, 0, 0), c.due) << c.name;
}

TEST(DropLog, ProcessorDropsAreCountedEvenWhenTheirLineIsSummed) {
  Com_Message_Processor processor(Orvo_Com_Mgr::Instance()->get_thread_mgr());
  for (int i = 0; i < 5; ++i) ZephComDropProcessorFull(&processor, nullptr, 100, 15000);
  EXPECT_EQ(ZephComRead(processor.counters().dropped_full), 5u);
}

}  // namespace

namespace {

// Sends to a connection that is not in the table, as a server streaming to a
// peer that has gone does: the "Can not find svc handler" line is limited
// like the drop lines (a first line and a sum per second), every refusal is
// accounted for, and the history before the flood stays.
TEST(DropLog, SendsToAMissingConnectionWriteFewLines) {
  zt::TempRoot root;
  zt::RunLogCapture log;
  Orvo_Com_Mgr* mgr = Orvo_Com_Mgr::Instance();
  mgr->InitEnv(3);
  ZephComRunLog("history before the flood", 0, 1);
  const int kSends = 100000;
  const char body[8] = {};
  const auto began = std::chrono::steady_clock::now();
  for (int i = 0; i < kSends; ++i) {
    Msg_Header header(sizeof body, 3, 9, 0, MSG_PRIORITY_NORMAL, 100, MSG_TYPE_NORMAL, 0, 1, 0);
    ASSERT_EQ(mgr->send_msg(header, body), -1);
  }
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - began)
          .count();
  ZephComDropSummarySweep(true);
  const std::string text = log.text();
  EXPECT_NE(text.find("history before the flood"), std::string::npos);
  size_t lines = 0, first_lines = 0;
  unsigned long summed = 0, ignored = 0;
  tally(text, "Can not find svc handler: #3_9_1, cmdcode:100", lines, ignored);
  EXPECT_LE(lines, static_cast<size_t>(2 * (seconds + 2)));
  tally(text, "Can not find svc handler: #3_9_1, cmdcode:100.", first_lines, ignored);
  EXPECT_GE(first_lines, 1u);
  // The sums: " ... N more lines like it in the last second."
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    const size_t more = line.find(" more lines like it in the last second");
    if (line.find("Can not find svc handler: #3_9_1") == std::string::npos || more == std::string::npos)
      continue;
    const size_t start = line.rfind(' ', more - 1);
    summed += std::strtoul(line.c_str() + start + 1, nullptr, 10);
  }
  EXPECT_EQ(first_lines + summed, static_cast<unsigned long>(kSends));
}

}  // namespace

namespace {

// A peer that sends add-server notices the library cannot decode, one after
// another: their line is limited like the drop lines, and every one is
// accounted for (written or summed).
TEST(DropLog, AFloodOfUndecodableNoticesWritesFewLines) {
  zt::TempRoot root;
  zt::RunLogCapture log;
  Orvo_Com_Mgr::Instance()->InitEnv(3);
  auto* handler = new Orvo_Acceptor_Svc_Handler;
  const int kNotices = 20000;
  std::string burst;
  for (int i = 0; i < kNotices; ++i)
    burst += zt::wire_header(4, 7, 3, MSG_PRIORITY_HIGH, CMD_ADD_SERVER, MSG_TYPE_NORMAL, i, 1) + "\xff\xff\xff\xff";
  const auto began = std::chrono::steady_clock::now();
  ASSERT_EQ(zt::feed_bytes(*handler, burst), 0);
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - began)
          .count();
  ZephComDropSummarySweep(true);
  delete handler;
  const std::string text = log.text();
  size_t lines = 0, sums = 0;
  unsigned long summed = 0, ignored = 0;
  tally(text, "acceptor handle_special: asn decode fail.", lines, ignored);
  EXPECT_GE(lines, 1u);
  EXPECT_LE(lines, static_cast<size_t>(seconds + 2));
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    const size_t more = line.find(" more lines like it in the last second");
    if (line.find("handle_special: cmdcode:1, ...") == std::string::npos || more == std::string::npos)
      continue;
    ++sums;
    const size_t start = line.rfind(' ', more - 1);
    summed += std::strtoul(line.c_str() + start + 1, nullptr, 10);
  }
  EXPECT_LE(sums, static_cast<size_t>(2 * (seconds + 2)));
  EXPECT_EQ(lines + summed, static_cast<unsigned long>(kNotices))
      << "written " << lines << ", summed " << summed;
}

}  // namespace
