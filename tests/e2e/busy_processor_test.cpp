// One peer's big frames for a processor that is busy do not hold up another
// peer's requests to another processor of the same server: eight 30 MiB
// frames fill the busy processor's queue past its byte limit (the rest are
// dropped at once and counted), while a second peer asks the echo processor
// 40 requests, 100 ms apart; every one is answered, the slowest well under a
// second. A server of this library and two raw peers on loopback.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "gated_processor.h"
#include "notice_server.h"
#include "test_support.h"
#include "zeph_com_mgr.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

const int kBusyCode = 200;
const int32_t kBig = 30 * 1024 * 1024;

TEST(BusyProcessor, BigFramesForItDoNotHoldUpRequestsToAnother) {
  ::setenv("ZEPHCOM_TIME_SCALE", "10", 1);
  zt::NoticeServer server;
  const int port = zt::free_port();
  ASSERT_TRUE(server.start("127.0.0.1", port));
  Orvo_Com_Mgr* mgr = server.mgr();
  zt::GatedProcessor busy(mgr->get_thread_mgr());
  Com_Message_Processor echo(mgr->get_thread_mgr());  // answers CMD_TEST_ECHO
  ASSERT_EQ(mgr->register_msg_processor(kBusyCode, &busy), 0);
  ASSERT_EQ(mgr->register_msg_processor(CMD_TEST_ECHO, &echo), 0);
  busy.open(1);
  echo.open(1);

  zt::RawPeer loader, asker;
  ASSERT_TRUE(loader.connect("127.0.0.1", port));
  ASSERT_TRUE(loader.register_as(7));
  ASSERT_TRUE(asker.connect("127.0.0.1", port));
  ASSERT_TRUE(asker.register_as(8));
  ASSERT_TRUE(zt::wait_for([&] { return server.success().count() == 2; }));

  zt::RawFrame f;
  f.send = 7;
  f.recv = 10000;
  f.cmd = kBusyCode;
  f.trap = 1;
  f.id = 1;
  f.body = "first";
  ASSERT_TRUE(loader.send_frame(f));
  ASSERT_TRUE(busy.wait_started());  // the worker holds it until the end
  std::atomic<bool> loaded{false};
  std::thread load([&] {
    std::string big =
        zt::wire_header(kBig, 7, 10000, 2, kBusyCode, 1, 2, 1) + std::string(kBig, 'x');
    for (int32_t id = 2; id < 10; ++id) {
      big.replace(0, 36, zt::wire_header(kBig, 7, 10000, 2, kBusyCode, 1, id, 1));
      if (!loader.send_bytes(big)) return;
    }
    loaded = true;
  });

  long slowest = 0;
  int answered = 0;
  for (int32_t i = 0; i < 40; ++i) {
    zt::RawFrame ask;
    ask.send = 8;
    ask.recv = 10000;
    ask.cmd = CMD_TEST_ECHO;
    ask.trap = 1;
    ask.id = 1000 + i;
    ask.body = "hello";
    const Clock::time_point sent = Clock::now();
    ASSERT_TRUE(asker.send_frame(ask));
    zt::RawFrame answer;
    if (asker.read_until(
            answer, [&](const zt::RawFrame& a) { return a.type == MSG_TYPE_ACK && a.id == ask.id; },
            milliseconds(2000))) {
      ++answered;
      slowest = std::max<long>(
          slowest, std::chrono::duration_cast<milliseconds>(Clock::now() - sent).count());
    }
    std::this_thread::sleep_for(milliseconds(100));
  }
  EXPECT_TRUE(zt::wait_for([&] { return loaded.load(); }, std::chrono::seconds(30)));
  std::printf("%d of 40 requests answered beside the big frames, the slowest in %ld ms\n", answered,
              slowest);
  EXPECT_EQ(answered, 40);
  EXPECT_LT(slowest, 500);
  // Past the byte limit the frames were dropped at once, each counted.
  EXPECT_TRUE(zt::wait_for([&] {
    return busy.msg_queue()->message_count() + busy.counters().dropped_full.load() == 9;
  }));
  EXPECT_GT(busy.counters().dropped_full.load(), 0u);
  EXPECT_TRUE(server.log().contains("dispatch_frame: enqueue_tail time out, cmdcode:200."));

  busy.open_gate();
  busy.msg_queue()->deactivate();
  echo.msg_queue()->deactivate();
  mgr->unregister_msg_processor(kBusyCode);
  mgr->unregister_msg_processor(CMD_TEST_ECHO);
  load.join();
  server.close();
}

}  // namespace
