// A stream that a processor cannot keep up with, once with the default drop
// ("!!!Message_Processor Full" at 15000 queued frames, each drop counted) and
// once with ZEPHCOM_RECEIVE_BACKPRESSURE=1 (the event loop stops reading the
// connection while the queue is at the limit and reads it again once the
// queue has drained to half: no frame is lost, all arrive in order, and the
// queue never holds much more than the limit). A server of this library and a
// raw peer on loopback; every case runs in a process of its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "gated_processor.h"
#include "test_support.h"
#include "zeph_com_mgr.h"
#include "zeph_com_msg.h"
#include "zeph_com_systype.h"

namespace {

const int kServerProc = 10000;
const int kTrapId = 1;
const int kCode = 200;

using zt::GatedProcessor;

struct Case {
  const char* name;
  bool backpressure;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class ReceiveBackpressure : public ::testing::TestWithParam<Case> {};

TEST_P(ReceiveBackpressure, StreamToAStalledProcessor) {
  const Case c = GetParam();
  ::setenv("ZEPHCOM_RECEIVE_BACKPRESSURE", c.backpressure ? "1" : "0", 1);
  if (std::getenv("ZEPHCOM_TIME_SCALE") == nullptr) ::setenv("ZEPHCOM_TIME_SCALE", "100", 1);
  zt::TempRoot root;
  zt::RunLogCapture log;
  Orvo_Com_Mgr* mgr = Orvo_Com_Mgr::Instance();
  mgr->InitEnv(kServerProc);
  GatedProcessor gated(mgr->get_thread_mgr());
  ASSERT_EQ(mgr->register_msg_processor(kCode, &gated), 0);
  const int port = zt::free_port();
  ASSERT_EQ(mgr->startServer(kTrapId, "127.0.0.1", port), 0);
  ASSERT_TRUE(log.wait_contains("init_acceptor,accepting succeed!"));
  gated.open(1);

  zt::RawPeer peer;
  ASSERT_TRUE(peer.connect("127.0.0.1", port));
  zt::RawFrame f;
  f.send = 7;
  f.recv = kServerProc;
  f.cmd = kCode;
  f.type = MSG_TYPE_NORMAL;
  f.trap = kTrapId;
  f.body = std::string(100, 'b');
  f.id = 0;
  ASSERT_TRUE(peer.send_frame(f));
  ASSERT_TRUE(gated.wait_started());  // the worker holds frame 0

  // 40000 frames more (5.4 MB): more than the limit and the socket buffers
  // hold, so that with backpressure the peer's writes wait for the reader.
  const int sent = 40000;
  std::string burst;
  for (int i = 1; i <= sent; ++i) {
    f.id = i;
    burst += zt::wire_frame(f);
  }
  std::atomic<bool> written{false}, write_ok{false};
  std::thread writer([&] {
    write_ok = peer.send_bytes(burst);
    written = true;
  });
  // The most frames the queue held, sampled until every frame is served or dropped.
  std::atomic<bool> sampling{true};
  std::atomic<size_t> most{0};
  std::thread sampler([&] {
    while (sampling.load()) {
      const size_t n = gated.msg_queue()->message_count();
      if (n > most.load()) most = n;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });

  // (EXPECT from here on: the threads above are joined below in any case.)
  EXPECT_TRUE(zt::wait_for([&] { return gated.msg_queue()->message_count() >= 15000; }));
  if (!c.backpressure) {
    EXPECT_TRUE(log.wait_contains("!!!Message_Processor Full: cmdcode:200, msg_count:15"));
  }
  gated.open_gate();

  const uint64_t total = sent + 1;
  auto& counters = gated.counters();
  EXPECT_TRUE(zt::wait_for(
      [&] { return counters.processed.load() + counters.dropped_full.load() == total; },
      std::chrono::seconds(30)));
  writer.join();
  EXPECT_TRUE(write_ok.load());
  sampling = false;
  sampler.join();

  const std::vector<int> ids = gated.ids();
  EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
  EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end());  // no frame twice
  EXPECT_EQ(ids.size(), counters.processed.load());
  if (c.backpressure) {
    EXPECT_EQ(counters.dropped_full.load(), 0u);
    EXPECT_EQ(ids.size(), total);
    EXPECT_FALSE(log.contains("!!!Message_Processor Full"));
    // Stopped at the limit: at most one read (64 KiB, 481 of these frames) past it.
    EXPECT_LE(most.load(), 15000u + 481u + 1u);
  } else {
    EXPECT_GT(counters.dropped_full.load(), 0u);
    EXPECT_LT(ids.size(), total);
    EXPECT_LE(most.load(), 15000u + 1000u + 1u);
  }
  gated.msg_queue()->deactivate();
  mgr->unregister_msg_processor(kCode);
  mgr->close();
}

INSTANTIATE_TEST_SUITE_P(Modes, ReceiveBackpressure,
                         ::testing::Values(Case{"DefaultDrops", false}, Case{"Backpressure", true}),
                         [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

}  // namespace
