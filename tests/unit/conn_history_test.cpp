// The history of ended connections: the newest first, at most
// ZEPH_STATUS_ENDED_KEPT of them, every one counted.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zeph_com_conn_history.h"

namespace {

TEST(ConnHistory, KeepsTheNewestUpToTheLimitAndCountsEveryOne) {
  const size_t added = ZEPH_STATUS_ENDED_KEPT + 6;
  for (size_t i = 0; i < added; ++i) {
    ZephComConnStatus ended;
    ended.key = "#1_" + std::to_string(i) + "_1";
    ended.down_since_ms = static_cast<int64_t>(1000 + i);
    ZephComConnHistoryAdd(ended);
  }
  std::vector<ZephComConnStatus> kept;
  ZephComConnHistoryCopy(kept);
  ASSERT_EQ(kept.size(), ZEPH_STATUS_ENDED_KEPT);
  EXPECT_EQ(kept.front().key, "#1_" + std::to_string(added - 1) + "_1");  // newest first
  EXPECT_EQ(kept.back().key, "#1_" + std::to_string(added - ZEPH_STATUS_ENDED_KEPT) + "_1");
  for (size_t i = 1; i < kept.size(); ++i)
    EXPECT_GT(kept[i - 1].down_since_ms, kept[i].down_since_ms) << i;
  EXPECT_EQ(ZephComConnectionsLost(), added);
}

}  // namespace
