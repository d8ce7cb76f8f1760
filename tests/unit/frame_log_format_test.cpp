// The frame-log formatters against printf with the formats they replace, over
// the extremes of every field and many random headers and thread ids.
#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "zeph_com_frame_log.h"

namespace {

// Builds the expected text with snprintf and compares it, byte for byte, with what the
// hand-written formatters put in a caller's buffer. The test feeds headers and thread ids to
// expect_same, which checks both formatters and PrintString on each. The longest header text is 57
// fixed characters plus eight numbers of up to 11, 145 in all, so 256 bytes never truncate and the
// snprintf result is the true length.
std::string printf_header(const Msg_Header& h) {
  char text[256];
  const int n = std::snprintf(text, sizeof text,
                              " SPID=%d RPID=%d TRID=%d MType=%d MCmdCode=%d MLength=%d MPry=%d MsgID=%d",
                              h.nSendProcID_, h.nRecvProcID_, h.nTrapRecvID_, h.nMsgType_, h.nCmdCode_,
                              h.nBodyLen_, h.nPriority_, h.nMsgID_);
  return std::string(text, static_cast<size_t>(n));
}

std::string printf_taken(unsigned long thread, const Msg_Header& h) {
  char text[512];
  const int n = std::snprintf(text, sizeof text, "com_msg=0x%lx,%d,%d,%d,%d", thread, h.nCmdCode_,
                              h.nSendProcID_, h.nRecvProcID_, h.nTrapRecvID_);
  return std::string(text, static_cast<size_t>(n));
}

void expect_same(const Msg_Header& h, unsigned long thread, const std::string& what) {
  char line[zeph_frame_log::kLineBytes];
  // Filling the buffer with a non-zero byte proves that the formatter writes the terminator
  // itself; the returned length does not count it.
  std::memset(line, 'x', sizeof line);
  const size_t n = zeph_frame_log::FormatHeader(h, line);
  EXPECT_EQ(std::string(line, n), printf_header(h)) << what;
  EXPECT_EQ(line[n], '\0') << what;
  // Refilled so that nothing left by the first formatter can pass for output of the second.
  std::memset(line, 'x', sizeof line);
  const size_t m = zeph_frame_log::FormatTaken(thread, h, line);
  EXPECT_EQ(std::string(line, m), printf_taken(thread, h)) << what;
  EXPECT_EQ(line[m], '\0') << what;
  EXPECT_EQ(Msg_Header(h).PrintString(), printf_header(h)) << what;
}

TEST(FrameLogFormat, SameTextAsPrintfForEveryValue) {
  // These values sit where the digit count or sign changes; INT_MIN matters because its negation
  // does not fit in an int.
  const int values[] = {0, 1, -1, 9, 10, -10, 99, 100, 12345, -99999, 1000000000, INT_MAX, INT_MIN,
                        INT_MIN + 1};
  const unsigned long threads[] = {0, 1, 0xf, 0x10, 0x1a2b, 0xffffffffUL, ULONG_MAX};
  for (int v : values) {
    for (unsigned long t : threads) {
      Msg_Header h(v, v, v, 0, v, v, v, v, v, v);
      expect_same(h, t, "value " + std::to_string(v) + " thread " + std::to_string(t));
    }
  }
  std::mt19937_64 random(20261225);
  std::uniform_int_distribution<int> any(INT_MIN, INT_MAX);
  for (int i = 0; i < 20000; ++i) {
    // Independent values per field expose two fields printed in each other's place, which the
    // equal values above cannot show.
    Msg_Header h(any(random), any(random), any(random), 0, any(random), any(random), any(random),
                 any(random), any(random), any(random));
    // The shift varies the number of hex digits: with a 64-bit long, i = 60 leaves four bits, a
    // single digit.
    expect_same(h, static_cast<unsigned long>(random()) >> (i % 64), "random case " + std::to_string(i));
  }
}

}  // namespace
