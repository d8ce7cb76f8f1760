// The dispatcher's flow control, fed through the reader's seam: a processor
// queue full by its bytes (two frames of 52 MB, never served) is decided at
// once for the next frame, at either priority: without receive backpressure
// the frame is dropped, counted and logged, with no wait for room; with it
// the connection stops reading and the next frame stays with the peer.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ostream>
#include <string>

#include "handler_fixture.h"
#include "test_support.h"
#include "zeph_com_flow_limit.h"
#include "zeph_com_frame_feed.h"
#include "zeph_com_message_processor.h"
#include "zeph_com_mgr.h"
#include "zeph_com_processor_queue.h"
#include "zeph_com_svc_handler.h"

namespace {

const int kCode = 100;
// Two bodies of this size pass the byte limit; each is below the receive limit.
const int32_t kBody = 52000000;

struct Case {
  const char* name;
  bool backpressure;
  int32_t priority;  // of the third frame
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class DispatchFlow : public ::testing::TestWithParam<Case> {};

TEST_P(DispatchFlow, QueueFullByBytesIsDecidedAtOnce) {
  const Case c = GetParam();
  ::setenv("ZEPHCOM_RECEIVE_BACKPRESSURE", c.backpressure ? "1" : "0", 1);
  zt::TempRoot root;
  zt::RunLogCapture log;
  Orvo_Com_Mgr* mgr = Orvo_Com_Mgr::Instance();
  mgr->InitEnv(3);
  auto* processor = new Com_Message_Processor(mgr->get_thread_mgr());
  processor->open(0);  // the water marks of an opened processor, and no worker
  ASSERT_EQ(mgr->register_msg_processor(kCode, processor), 0);

  auto* handler = new Orvo_Svc_Handler;
  std::string frame = zt::wire_header(kBody, 7, 3, 2, kCode, 1, 1, 1) + std::string(kBody, 'x');
  const auto began = std::chrono::steady_clock::now();
  for (int32_t id = 1; id <= 2; ++id) {
    frame.replace(0, 36, zt::wire_header(kBody, 7, 3, 2, kCode, 1, id, 1));
    ASSERT_EQ(zt::feed_bytes(*handler, frame), 0) << c.name << ", frame " << id;
  }
  frame.replace(0, 36, zt::wire_header(kBody, 7, 3, c.priority, kCode, 1, 3, 1));
  ZephComFrameFeed third;
  third.data = frame.data();
  third.left = frame.size();
  if (c.backpressure) {
    // The connection has stopped reading: the third frame stays with the peer.
    EXPECT_EQ(ZephComFrameFeed::Input(*handler, third), 0) << c.name;
    EXPECT_EQ(third.left, frame.size()) << c.name;
  } else {
    while (third.left > 0) ASSERT_EQ(ZephComFrameFeed::Input(*handler, third), 0) << c.name;
  }
  // No wait for room: far below the old 30 s deadline even under a sanitizer.
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(10)) << c.name;

  ACE_Message_Queue_Base* queue = processor->msg_queue();
  if (c.backpressure) {
    EXPECT_EQ(queue->message_count(), 2u) << c.name;
    EXPECT_EQ(processor->counters().dropped_full.load(), 0u) << c.name;
    EXPECT_FALSE(log.contains("dispatch_frame: enqueue_tail time out")) << c.name;
  } else {
    EXPECT_EQ(queue->message_count(), 2u) << c.name;
    EXPECT_TRUE(ZephComFlowFull(queue->message_count(), queue->message_bytes())) << c.name;
    EXPECT_EQ(processor->counters().dropped_full.load(), 1u) << c.name;
    EXPECT_TRUE(log.contains("dispatch_frame: enqueue_tail time out, cmdcode:100.")) << c.name;
  }
  delete handler;
  mgr->unregister_msg_processor(kCode);
  delete processor;
}

INSTANTIATE_TEST_SUITE_P(Cases, DispatchFlow,
                         ::testing::Values(Case{"DropNormal", false, 2}, Case{"DropHigh", false, 1},
                                           Case{"BackpressureNormal", true, 2},
                                           Case{"BackpressureHigh", true, 1}),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           return info.param.name;
                         });

}  // namespace
