// The trace client: off unless ZEPHCOM_TRACE_LEVEL enables levels, enabled
// traces land in the run log, and every body block is taken over. Each test
// runs in a process of its own, so the setting is read fresh.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include <ace/Message_Block.h>

#include "test_support.h"
#include "trace/trace_client.h"

namespace {

using ORVOcommon::TraceClient;

TEST(Trace, DisabledByDefault) {
  ::unsetenv("ZEPHCOM_TRACE_LEVEL");
  zt::TempRoot root;
  zt::RunLogCapture capture;
  TraceClient* client = TraceClient::Instance();
  EXPECT_EQ(client->level(), 0);
  for (int level : {0, 1, 3, 5, 100}) EXPECT_FALSE(client->checkValid(level, 16)) << level;
  client->trace(3, 16, client->setBody("hidden %d", 3));  // the block is released all the same
  EXPECT_FALSE(capture.contains("hidden 3"));
}

TEST(Trace, SettingEnablesLevelsUpToItsValue) {
  ::setenv("ZEPHCOM_TRACE_LEVEL", "3", 1);
  zt::TempRoot root;
  zt::RunLogCapture capture;
  TraceClient* client = TraceClient::Instance();
  struct Case {
    int level;
    bool on;
  } cases[] = {{0, false}, {1, true}, {3, true}, {4, false}, {5, false}, {-1, false}};
  for (const auto& c : cases) EXPECT_EQ(client->checkValid(c.level, 16), c.on) << c.level;

  client->trace(3, 16, client->setBody("Orvo_Com_Mgr::register_msg_processor, mapsize:%d", 4));
  client->trace(5, 16, client->setBody("%s", "ZephComGetTrapRInfo"));
  client->trace(3, 16, nullptr);  // a failed setBody is ignored
  EXPECT_TRUE(capture.contains("] [4] trace L3 M16: Orvo_Com_Mgr::register_msg_processor, mapsize:4\n"))
      << capture.text();
  EXPECT_FALSE(capture.contains("ZephComGetTrapRInfo"));

  client->setLevel(0);
  EXPECT_FALSE(client->checkValid(1, 16));
}

TEST(Trace, BadSettingMeansNone) {
  ::setenv("ZEPHCOM_TRACE_LEVEL", "lots", 1);
  EXPECT_EQ(TraceClient::Instance()->level(), 0);
}

TEST(Trace, SetBodyFormatsAndCutsLongTexts) {
  TraceClient* client = TraceClient::Instance();
  ACE_Message_Block* block = client->setBody("%d-%s", 7, "seven");
  ASSERT_NE(block, nullptr);
  EXPECT_STREQ(block->rd_ptr(), "7-seven");
  block->release();
  const std::string big(5000, 'y');
  block = client->setBody("%s", big.c_str());
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(std::string(block->rd_ptr()), big.substr(0, 1023));
  block->release();
}

}  // namespace
