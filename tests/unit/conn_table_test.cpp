// The connection table's integer index: every entry made, erased or swapped
// in is found (or no longer found) by its key's three integers, only an
// exact key text is indexed, and a change waits for the readers of the index.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "test_support.h"
#include "zeph_com_conn_table.h"

namespace {

Orvo_Svc_Handler* fake(int n) { return reinterpret_cast<Orvo_Svc_Handler*>(static_cast<uintptr_t>(0x1000 * n)); }

TEST(ConnTable, RoutesFollowEveryChangeOfTheEntries) {
  ZephComConnTable table;
  EXPECT_EQ(table.route(1, 2, 3), nullptr);
  ASSERT_TRUE(table.emplace("#1_2_3", fake(1)).second);
  ASSERT_TRUE(table.emplace("#-4_2147483647_-2147483648", fake(2)).second);
  EXPECT_EQ(table.route(1, 2, 3), fake(1));
  EXPECT_EQ(table.route(-4, 2147483647, -2147483647 - 1), fake(2));
  EXPECT_EQ(table.route(1, 2, 4), nullptr);
  EXPECT_EQ(table.route(2, 1, 3), nullptr);

  // A taken key keeps its entry, in the text and in the index.
  EXPECT_FALSE(table.emplace("#1_2_3", fake(3)).second);
  EXPECT_EQ(table.route(1, 2, 3), fake(1));

  table.erase(table.find("#1_2_3"));
  EXPECT_EQ(table.route(1, 2, 3), nullptr);
  EXPECT_EQ(table.size(), 1u);

  // Swapped out, then in again.
  ZephComConnTable::Map entries;
  table.swap(entries);
  EXPECT_EQ(table.route(-4, 2147483647, -2147483647 - 1), nullptr);
  EXPECT_EQ(table.size(), 0u);
  entries.emplace("#7_8_1", fake(4));
  table.swap(entries);
  EXPECT_EQ(table.route(7, 8, 1), fake(4));
  EXPECT_EQ(table.route(-4, 2147483647, -2147483647 - 1), fake(2));

  // A null entry routes nowhere.
  ASSERT_TRUE(table.emplace("#9_9_9", nullptr).second);
  EXPECT_EQ(table.route(9, 9, 9), nullptr);
}

TEST(ConnTable, OnlyTheExactKeyTextIsIndexed) {
  const char* const others[] = {"#01_2_3", "#1_2_3 ", "#1_2", "#1_2_3_4", "1_2_3", "#+1_2_3",
                                "#1__2_3", "#1_2_", "#4294967297_2_3", "#"};
  for (const char* text : others) {
    ZephComConnTable table;
    ASSERT_TRUE(table.emplace(text, fake(1)).second) << text;
    EXPECT_EQ(table.route(1, 2, 3), nullptr) << text;
    EXPECT_EQ(table.route(4294967297LL & 0xffffffff, 2, 3), nullptr) << text;
    table.erase(table.find(text));
  }
}

TEST(ConnTable, EveryChangeWaitsForTheReadersOfTheIndex) {
  ZephComConnTable table;
  ASSERT_TRUE(table.emplace("#1_2_3", fake(1)).second);
  ASSERT_TRUE(table.emplace("#4_5_6", fake(2)).second);
  struct Change {
    const char* what;
    std::function<void()> run;
  } changes[] = {
      {"erase", [&] { table.erase(table.find("#1_2_3")); }},
      {"emplace", [&] { table.emplace("#7_8_9", fake(3)); }},
      {"replace", [&] { table.replace(table.find("#4_5_6"), fake(4)); }},
      {"swap", [&] {
         ZephComConnTable::Map none;
         table.swap(none);
       }},
  };
  for (Change& change : changes) {
    std::atomic<bool> done{false};
    std::thread writer;
    {
      // This thread reads the index: the change on the other thread waits.
      const ZephComConnTable::ReadHold hold(table);
      writer = std::thread([&] {
        change.run();
        done = true;
      });
      EXPECT_FALSE(zt::wait_for([&] { return done.load(); }, std::chrono::milliseconds(200)))
          << change.what << " went on while the index was read";
    }
    EXPECT_TRUE(zt::wait_for([&] { return done.load(); })) << change.what;
    writer.join();
  }
  EXPECT_EQ(table.size(), 0u);
}

}  // namespace
