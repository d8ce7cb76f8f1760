// The dead-peer detection settings read from their texts: defaults, explicit
// values, the time scale with its one-second floor, 0 turning each off, and
// malformed texts falling back to their defaults with one line naming them;
// the connect time-out the same way.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zeph_com_keepalive.h"

namespace {

// One row's expected settings, which the table test compares field by field with the parsed
// result. The time-out text is in seconds but user_ms is in milliseconds, so "120" gives 120000.
// Where keepalive is false, idle, interval and probes are not compared; those numbers only show
// what the texts say.
struct Expect {
  bool keepalive;
  int idle, interval, probes, user_ms;
};

TEST(Keepalive, SettingsFromTheirTexts) {
  struct Case {
    const char* name;
    const char *idle, *interval, *probes, *user;
    // Times are divided by this, and fractions are dropped: at 2, an interval of 5 gives 2 and a
    // time-out of 30 s gives 15000 ms. At 10 the interval would be 0.5 and is raised to 1.
    double scale;
    Expect expect;
    // One for each malformed text, so 32768 for idle and 128 for probes in the same row give 2.
    size_t complaints;
  } cases[] = {
      {"defaults", nullptr, nullptr, nullptr, nullptr, 1, {true, 10, 5, 3, 30000}, 0},
      {"empty texts are unset", "", "", "", "", 1, {true, 10, 5, 3, 30000}, 0},
      {"explicit", "60", "7", "9", "120", 1, {true, 60, 7, 9, 120000}, 0},
      {"scaled by 10", nullptr, nullptr, nullptr, nullptr, 10, {true, 1, 1, 3, 3000}, 0},
      {"scaled by 2", nullptr, nullptr, nullptr, nullptr, 2, {true, 5, 2, 3, 15000}, 0},
      {"never below one second", nullptr, nullptr, nullptr, nullptr, 1000, {true, 1, 1, 3, 1000}, 0},
      {"probes are not scaled", nullptr, nullptr, "5", nullptr, 100, {true, 1, 1, 5, 1000}, 0},
      {"idle 0 turns keepalive off", "0", nullptr, nullptr, nullptr, 1, {false, 0, 5, 3, 30000}, 0},
      {"interval 0 turns keepalive off", nullptr, "0", nullptr, nullptr, 1, {false, 10, 0, 3, 30000}, 0},
      {"probes 0 turn keepalive off", nullptr, nullptr, "0", nullptr, 1, {false, 10, 5, 0, 30000}, 0},
      {"user time-out 0 is off", nullptr, nullptr, nullptr, "0", 10, {true, 1, 1, 3, 0}, 0},
      {"0 stays off when scaled", "0", "0", "0", "0", 10, {false, 0, 0, 0, 0}, 0},
      {"not a number", "ten", nullptr, nullptr, nullptr, 1, {true, 10, 5, 3, 30000}, 1},
      {"trailing unit", nullptr, "5s", nullptr, nullptr, 1, {true, 10, 5, 3, 30000}, 1},
      {"negative", nullptr, nullptr, "-1", nullptr, 1, {true, 10, 5, 3, 30000}, 1},
      {"above the kernel's limit", "32768", nullptr, "128", nullptr, 1, {true, 10, 5, 3, 30000}, 2},
      {"too long for milliseconds", nullptr, nullptr, nullptr, "2147484", 1, {true, 10, 5, 3, 30000}, 1},
      {"overflow", nullptr, nullptr, nullptr, "99999999999999999999", 1, {true, 10, 5, 3, 30000}, 1},
      {"largest values", "32767", "32767", "127", "2147483", 1, {true, 32767, 32767, 127, 2147483000}, 0},
  };
  for (const Case& c : cases) {
    // A new vector for each row, so that the count belongs to that row alone.
    std::vector<std::string> complaints;
    const ZephComKeepalive k =
        ZephComKeepaliveParse(c.idle, c.interval, c.probes, c.user, c.scale, complaints);
    EXPECT_EQ(k.keepalive, c.expect.keepalive) << c.name;
    if (k.keepalive) {
      EXPECT_EQ(k.idle_seconds, c.expect.idle) << c.name;
      EXPECT_EQ(k.interval_seconds, c.expect.interval) << c.name;
      EXPECT_EQ(k.probes, c.expect.probes) << c.name;
    }
    // Compared even with keepalive off, because the two are separate: idle "0" still leaves the
    // time-out at 30000.
    EXPECT_EQ(k.user_timeout_ms, c.expect.user_ms) << c.name;
    EXPECT_EQ(complaints.size(), c.complaints) << c.name;
  }
}

TEST(Keepalive, AComplaintNamesTheSettingItsTextAndTheDefault) {
  std::vector<std::string> complaints;
  // Two of the four texts are malformed. Their complaints come in parameter order, the interval
  // before the user time-out, and the two unset texts add none.
  ZephComKeepaliveParse(nullptr, "5s", nullptr, "x", 1, complaints);
  ASSERT_EQ(complaints.size(), 2u);
  EXPECT_EQ(complaints[0],
            "ZEPHCOM_KEEPALIVE_INTERVAL=\"5s\" is not a whole number from 0 to 32767; the default 5 "
            "is used.");
  EXPECT_NE(complaints[1].find("ZEPHCOM_USER_TIMEOUT=\"x\""), std::string::npos);
  EXPECT_NE(complaints[1].find("the default 30 is used"), std::string::npos);
}

// The text is in seconds and the result in milliseconds. At scale 50 the default 4000 would become
// 80 and is raised to 1000, while "0" stays 0 and is not raised to that floor.
TEST(Keepalive, ConnectTimeoutFromItsText) {
  struct Case {
    const char* name;
    const char* text;
    double scale;
    long ms;
    size_t complaints;
  } cases[] = {
      {"default", nullptr, 1, 4000, 0},
      {"explicit", "10", 1, 10000, 0},
      {"scaled by 2", nullptr, 2, 2000, 0},
      {"never below one second", nullptr, 50, 1000, 0},
      {"0 is off", "0", 10, 0, 0},
      {"malformed", "4s", 1, 4000, 1},
      {"negative", "-1", 1, 4000, 1},
  };
  for (const Case& c : cases) {
    std::vector<std::string> complaints;
    EXPECT_EQ(ZephComConnectTimeoutParse(c.text, c.scale, complaints), c.ms) << c.name;
    EXPECT_EQ(complaints.size(), c.complaints) << c.name;
  }
}

}  // namespace
