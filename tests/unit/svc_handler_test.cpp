// The connection handler's send side: open, the send thread with its batched
// writes, the heartbeat, the state notices and the default hooks. Real
// loopback TCP connections and real send threads; the far end is a raw peer.
#include <gtest/gtest.h>

#include <pthread.h>
#include <sys/socket.h>

#include <cerrno>
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "handler_fixture.h"
#include "ostime/zeph_os_time.h"
#include "test_support.h"
#include "zeph_com_drop_log.h"
#include "zeph_com_event_loop.h"
#include "zeph_com_mgr.h"
#include "zeph_com_svc_handler.h"

namespace {

using zt::RawFrame;
using zt::TestHandler;

ConnectionID make_id(int local, int remote, int trap) {
  ConnectionID id;
  std::memset(&id, 0, sizeof id);
  id.iLocalProcID = local;
  id.iRemoteProcID = remote;
  id.iTrapReceiverID = trap;
  return id;
}

RawFrame numbered(int n, size_t body_size, int prio = MSG_PRIORITY_NORMAL) {
  RawFrame f;
  f.send = 3;
  f.recv = 7;
  f.prio = prio;
  f.cmd = 100;
  f.type = MSG_TYPE_NORMAL;
  f.id = n;
  f.trap = 1;
  f.body.assign(body_size, static_cast<char>('a' + n % 26));
  return f;
}

// An accepted-style handler opened on the near end of a loopback connection.
struct Connected {
  zt::RawPeer far;
  TestHandler* handler = nullptr;

  Connected() {
    int near = -1;
    if (!zt::tcp_pair(near, far)) return;
    handler = new TestHandler;
    if (handler->open_on(near) != 0) {
      delete handler;
      handler = nullptr;
    }
  }
  ~Connected() {
    if (handler == nullptr) return;
    handler->stop_sender();
    delete handler;
  }
};

TEST(SvcHandler, OutboundQueueRefusesFramesUntilOpen) {
  Orvo_Com_Mgr::Instance()->InitEnv(3);
  zt::RawPeer far;
  int near = -1;
  ASSERT_TRUE(zt::tcp_pair(near, far));
  auto* handler = new TestHandler(4321, "127.0.0.1", 0, make_id(3, 10000, 2));
  EXPECT_EQ(handler->state(), Orvo_Svc_Handler::SVC_STATE_IDLE);
  EXPECT_EQ(handler->getTimeout(), 10);
  EXPECT_EQ(handler->queue_flag(), 0);
  EXPECT_EQ(handler->remote_addr().get_port_number(), 4321);
  EXPECT_EQ(handler->conn_id().iTrapReceiverID, 2);

  ACE_Message_Block* early = zt::wire_block(numbered(1, 4));
  ACE_Time_Value poll = ACE_Time_Value::zero;
  EXPECT_EQ(handler->msg_queue()->enqueue_tail(early, &poll), -1);
  EXPECT_EQ(errno, ESHUTDOWN);
  early->release();

  ASSERT_EQ(handler->open_on(near), 0);
  EXPECT_EQ(handler->state(), Orvo_Svc_Handler::SVC_STATE_CONNECTED);
  EXPECT_EQ(handler->getTimeout(), 20);
  // The peer address now comes from the socket.
  EXPECT_NE(handler->remote_addr().get_port_number(), 4321);
  // The large water marks hold for outbound handlers too.
  EXPECT_EQ(handler->msg_queue()->high_water_mark(), 102400000u);
  EXPECT_EQ(handler->msg_queue()->low_water_mark(), 102400000u);

  ACE_Message_Block* later = zt::wire_block(numbered(2, 4));
  ASSERT_NE(handler->msg_queue()->enqueue_tail(later, &poll), -1);
  ASSERT_EQ(handler->start_sender(), 0);
  RawFrame got;
  ASSERT_TRUE(far.read_frame(got));
  EXPECT_EQ(got.id, 2);
  EXPECT_EQ(got.body, std::string(4, 'c'));
  handler->stop_sender();
  delete handler;
}

TEST(SvcHandler, OpenRegistersForReadingWithTheLibraryReactor) {
  Connected c;
  ASSERT_NE(c.handler, nullptr);
  ACE_Reactor* reactor = Orvo_Alm_Reactor::Instance()->GetReactor();
  EXPECT_EQ(c.handler->reactor(), reactor);
  EXPECT_EQ(reactor->handler(c.handler->get_handle(), ACE_Event_Handler::READ_MASK), 0);
  EXPECT_EQ(c.handler->msg_queue()->high_water_mark(), 102400000u);
  EXPECT_EQ(c.handler->local_addr().get_port_number() != 0, true);
  ASSERT_EQ(c.handler->start_sender(), 0);
}

TEST(SvcHandler, HeartbeatIsRefusedUntilQueueFlagThenWritten) {
  zt::RunLogCapture log;
  Orvo_Com_Mgr* mgr = Orvo_Com_Mgr::Instance();
  mgr->InitEnv(3);
  Connected c;
  ASSERT_NE(c.handler, nullptr);
  EXPECT_EQ(c.handler->send_shk_hand_msg(7, 1), -1);
  EXPECT_TRUE(log.wait_contains("Svc handle queueflag is false, send fail."));
  EXPECT_EQ(c.handler->msg_queue()->message_count(), 0u);

  ASSERT_EQ(c.handler->start_sender(), 0);
  const int next_id = mgr->get_message_id() + 1;
  EXPECT_EQ(c.handler->send_shk_hand_msg(7, 9), 0);
  RawFrame hb;
  ASSERT_TRUE(c.far.read_frame(hb));
  EXPECT_EQ(hb.len, 1);
  EXPECT_EQ(hb.send, 3);
  EXPECT_EQ(hb.recv, 7);
  EXPECT_EQ(hb.prio, MSG_PRIORITY_HIGH);
  EXPECT_EQ(hb.cmd, CMD_SHAKE_HAND);
  EXPECT_EQ(hb.type, MSG_TYPE_SHAKE_HAND);
  EXPECT_EQ(hb.id, next_id);
  EXPECT_EQ(hb.trap, 9);
  EXPECT_EQ(hb.ip, 0);
  EXPECT_EQ(hb.body, std::string(1, '\0'));
}

TEST(SvcHandler, HeartbeatOvertakesQueuedFramesAndOneBatchKeepsOrder) {
  Orvo_Com_Mgr::Instance()->InitEnv(3);
  Connected c;
  ASSERT_NE(c.handler, nullptr);
  c.handler->queue_flag(1);  // senders are let in before the send thread runs
  for (int n = 1; n <= 5; ++n)
    ASSERT_NE(c.handler->msg_queue()->enqueue_tail(zt::wire_block(numbered(n, 10 * n))), -1);
  ASSERT_EQ(c.handler->send_shk_hand_msg(7, 1), 0);
  ASSERT_NE(c.handler->msg_queue()->enqueue_head(zt::wire_block(numbered(6, 3, MSG_PRIORITY_HIGH))), -1);
  ASSERT_EQ(c.handler->start_sender(), 0);

  // Both head entries come first (the last one put at the head leads), then
  // the queued frames in their order, each intact.
  RawFrame got;
  ASSERT_TRUE(c.far.read_frame(got));
  EXPECT_EQ(got.id, 6);
  ASSERT_TRUE(c.far.read_frame(got));
  EXPECT_EQ(got.cmd, CMD_SHAKE_HAND);
  for (int n = 1; n <= 5; ++n) {
    ASSERT_TRUE(c.far.read_frame(got)) << n;
    EXPECT_EQ(got.id, n);
    EXPECT_EQ(got.body, numbered(n, 10 * n).body) << n;
  }
}

TEST(SvcHandler, BatchedWritesKeepOrderThroughPartialWrites) {
  Connected c;
  ASSERT_NE(c.handler, nullptr);
  // A small send buffer forces partial gathering writes.
  int small = 4096;
  ::setsockopt(c.handler->get_handle(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  ASSERT_EQ(c.handler->start_sender(), 0);

  // Sizes vary from empty bodies to one frame beyond the batch byte limit.
  const int total = 3000;
  auto size_of = [](int n) -> size_t {
    if (n == 1500) return 300 * 1024;
    return static_cast<size_t>((n * 37) % 700);
  };
  std::thread producer([&] {
    for (int n = 0; n < total; ++n)
      c.handler->msg_queue()->enqueue_tail(zt::wire_block(numbered(n, size_of(n))));
  });
  int bad = 0;
  for (int n = 0; n < total; ++n) {
    RawFrame got;
    if (!c.far.read_frame(got)) {
      ADD_FAILURE() << "frame " << n << " missing";
      break;
    }
    if (got.id != n || got.body != numbered(n, size_of(n)).body) ++bad;
  }
  producer.join();
  EXPECT_EQ(bad, 0);
}

TEST(SvcHandler, FailedWriteDropsTheBatchWithItsLogLinesAndGoesOn) {
  zt::RunLogCapture log;
  Connected c;
  ASSERT_NE(c.handler, nullptr);
  // The far end resets the connection, so every later write fails.
  linger reset{1, 0};
  ::setsockopt(c.far.fd(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  c.far.close();
  ASSERT_TRUE(zt::wait_for([&] {
    char byte;
    return ::recv(c.handler->get_handle(), &byte, 1, MSG_DONTWAIT) == -1 && errno != EAGAIN;
  }));
  ZephComConnCounters& counters = c.handler->counters();
  auto dropped = [&] {
    return counters.drop_write_failed.load() + counters.drop_conn_lost.load();
  };
  // Every dropped frame is written as a line or summed up in one per second.
  auto accounted = [&](const std::string& text, const std::string& line) {
    size_t n = 0;
    for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) {
      const size_t end = text.find('\n', at);
      const std::string rest = text.substr(at, end - at);
      const size_t more = rest.find(" more frames dropped in the last second");
      if (more == std::string::npos) {
        ++n;
      } else {
        const size_t start = rest.rfind(' ', more - 1);
        n += std::strtoul(rest.c_str() + start + 1, nullptr, 10);
      }
    }
    return n;
  };

  for (int n = 1; n <= 5; ++n)
    ASSERT_NE(c.handler->msg_queue()->enqueue_tail(zt::wire_block(numbered(n, 100))), -1);
  ASSERT_EQ(c.handler->start_sender(), 0);
  ASSERT_TRUE(zt::wait_for([&] { return dropped() >= 5; }));
  EXPECT_EQ(counters.frames_out.load(), 0u);
  ZephComDropSummarySweep(true);
  std::string text = log.text();
  EXPECT_EQ(accounted(text, "Orvo_Svc_Handler::svc, send msg fail!"), 5u);
  EXPECT_GE(zt::count_of(text, "Orvo_Svc_Handler::send_message failed!"), 1u);
  EXPECT_GE(zt::count_of(text, "Send a message failed."), 1u);

  // The thread goes on: a later frame is taken and fails on its own.
  ASSERT_NE(c.handler->msg_queue()->enqueue_tail(zt::wire_block(numbered(6, 1))), -1);
  EXPECT_TRUE(zt::wait_for([&] { return dropped() == 6; }));
  ZephComDropSummarySweep(true);
  EXPECT_EQ(accounted(log.text(), "Orvo_Svc_Handler::svc, send msg fail!"), 6u);
  EXPECT_EQ(c.handler->msg_queue()->message_count(), 0u);

  // Closing the queue ends the thread with its exit lines.
  c.handler->stop_sender();
  text = log.text();
  EXPECT_NE(text.find("Orvo_Svc_Handler::svc, queue deactivated!"), std::string::npos);
  EXPECT_NE(text.find("   *********** Svc_handle:svc exit.\n"), std::string::npos);
  EXPECT_NE(text.find("[Thread Exit] threadID = 0x"), std::string::npos);
}

TEST(SvcHandler, HeartbeatRefusedWhenTheQueueHolds15000Frames) {
  zt::RunLogCapture log;
  Orvo_Com_Mgr::Instance()->InitEnv(3);
  Connected c;
  ASSERT_NE(c.handler, nullptr);
  c.handler->conn_id().iRemoteProcID = 7;
  c.handler->conn_id().iTrapReceiverID = 1;
  c.handler->queue_flag(1);
  for (int n = 0; n < 15000; ++n)
    ASSERT_NE(c.handler->msg_queue()->enqueue_tail(zt::wire_block(numbered(n, 0))), -1);

  // 999 heartbeats pass without a look at the queue; the 1000th is refused.
  c.handler->send_counter().store(998);
  EXPECT_EQ(c.handler->send_shk_hand_msg(7, 1), 0);
  EXPECT_EQ(c.handler->queue_full_flag(), 0);
  EXPECT_EQ(c.handler->send_shk_hand_msg(7, 1), -1);
  EXPECT_EQ(c.handler->queue_full_flag(), 1);
  EXPECT_EQ(c.handler->send_counter().load(), 1000);
  EXPECT_TRUE(log.wait_contains("!!!Queue Full: procid:7, traprid:1, cmdcode:3, msg_count:15001.\n"));

  // Once the queue has drained below 15000 the next heartbeat clears the flag.
  ACE_Message_Block* taken = nullptr;
  for (int n = 0; n < 2; ++n) {
    ASSERT_NE(c.handler->msg_queue()->dequeue_head(taken), -1);
    taken->release();
  }
  EXPECT_EQ(c.handler->send_shk_hand_msg(7, 1), 0);
  EXPECT_EQ(c.handler->queue_full_flag(), 0);
  EXPECT_EQ(c.handler->send_counter().load(), 0);
}

TEST(SvcHandler, ConnStateInformQueuesALocalNotice) {
  zt::RunLogCapture log;
  Orvo_Com_Mgr* mgr = Orvo_Com_Mgr::Instance();
  mgr->InitEnv(3);
  auto* handler = new TestHandler(4000, "127.0.0.1", 0, make_id(3, 10000, 2));

  EXPECT_EQ(handler->conn_state_inform(2), -1);
  EXPECT_EQ(handler->conn_state_inform(SVC_CONN_SUCCESS), 0);
  EXPECT_TRUE(log.wait_contains("No processor to conn_state_inform."));

  auto* processor = new zt::RecordingProcessor(mgr->get_thread_mgr());
  ASSERT_EQ(mgr->register_msg_processor(CMD_CONN_FAIL, processor), 0);
  ASSERT_EQ(processor->open(1), 0);
  const int next_id = mgr->get_message_id() + 1;
  EXPECT_EQ(handler->conn_state_inform(SVC_CONN_FAIL), 0);
  ASSERT_TRUE(processor->wait_count(1));
  RawFrame notice = processor->frames()[0];
  EXPECT_EQ(notice.len, 1);
  EXPECT_EQ(notice.send, 3);
  EXPECT_EQ(notice.recv, 10000);
  EXPECT_EQ(notice.prio, 1);
  EXPECT_EQ(notice.cmd, CMD_CONN_FAIL);
  EXPECT_EQ(notice.type, MSG_TYPE_NORMAL);
  EXPECT_EQ(notice.id, next_id);
  EXPECT_EQ(notice.trap, 2);
  EXPECT_EQ(notice.body, std::string(1, '\0'));

  // A processor whose queue holds 15000 frames refuses the 1000th notice.
  mgr->unregister_msg_processor(CMD_CONN_FAIL);
  auto* idle = new zt::RecordingProcessor(mgr->get_thread_mgr());  // never opened: nothing drains
  idle->msg_queue()->high_water_mark(102400000);
  ASSERT_EQ(mgr->register_msg_processor(CMD_CONN_SUCCESS, idle), 0);
  for (int n = 0; n < 15000; ++n) idle->msg_queue()->enqueue_tail(zt::wire_block(numbered(n, 0)));
  idle->dispatch_counter().store(999);
  EXPECT_EQ(handler->conn_state_inform(SVC_CONN_SUCCESS), -1);
  EXPECT_EQ(idle->queue_full().load(), 1);
  EXPECT_TRUE(log.wait_contains("!!!Message_Processor Full: cmdcode:13, msg_count:15000.\n"));
  mgr->unregister_msg_processor(CMD_CONN_SUCCESS);

  delete handler;
  delete idle;
  delete processor;
}

// A handler whose send thread starts as a connection's does.
class SenderHandler : public TestHandler {
 public:
  int start() { return start_send_thread(0); }
};

TEST(SvcHandler, SendThreadRunsOnASmallStack) {
  // One send thread per connection: 15,000 connections must not reserve
  // 8 MiB of stack each.
  auto* handler = new SenderHandler;
  ASSERT_EQ(handler->start(), 0);
  ACE_hthread_t thread{};
  ASSERT_EQ(handler->thr_mgr()->hthread_list(handler, &thread, 1), 1);
  pthread_attr_t attr;
  ASSERT_EQ(pthread_getattr_np(thread, &attr), 0);
  size_t stack = 0;
  EXPECT_EQ(pthread_attr_getstacksize(&attr, &stack), 0);
  pthread_attr_destroy(&attr);
#if defined(__SANITIZE_THREAD__)
  EXPECT_LT(stack, 2u * 1024 * 1024);  // ThreadSanitizer adds room of its own to every stack
#else
  EXPECT_LE(stack, 256u * 1024);
#endif
  EXPECT_GE(stack, 128u * 1024);
  // The closed queue ends the thread, which drops its reference; the owner's
  // goes last.
  const int destroyed = TestHandler::destroyed.load();
  handler->msg_queue()->deactivate();
  handler->release();
  EXPECT_TRUE(zt::wait_for([&] { return TestHandler::destroyed.load() == destroyed + 1; }, std::chrono::seconds(10)));
}

TEST(SvcHandler, DefaultHooksOnlyLog) {
  auto* handler = new TestHandler;
  EXPECT_EQ(handler->handle_timeout(ACE_Time_Value::zero, nullptr), 0);
  EXPECT_EQ(handler->handle_close(), 0);
  EXPECT_EQ(handler->handle_special(nullptr), 0);
  delete handler;
}

}  // namespace

namespace {

// A heartbeat from the handlers' timers runs on the event loop, which never
// waits for room: on a send queue full by bytes it is refused at once with
// its line, where another thread waits up to the 30 s deadline.
TEST(SvcHandler, HeartbeatFromTheEventLoopNeverWaitsForRoom) {
  ::setenv("ZEPHCOM_TIME_SCALE", "1", 1);
  ASSERT_EQ(ZephOs::TimeScale(), 1.0);
  zt::RunLogCapture log;
  Orvo_Com_Mgr::Instance()->InitEnv(3);
  Connected c;
  ASSERT_NE(c.handler, nullptr);
  c.handler->conn_id().iRemoteProcID = 7;
  c.handler->conn_id().iTrapReceiverID = 1;
  c.handler->queue_flag(1);
  c.handler->msg_queue()->high_water_mark(64);
  ASSERT_NE(c.handler->msg_queue()->enqueue_tail(new ACE_Message_Block(64)), -1);
  std::atomic<long> took_ms{-1};
  std::atomic<int> result{-2};
  std::thread loop([&] {
    ZephComMarkEventLoop();
    const auto began = std::chrono::steady_clock::now();
    result = c.handler->send_shk_hand_msg(7, 1);
    took_ms = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                    std::chrono::steady_clock::now() - began)
                                    .count());
  });
  loop.join();
  EXPECT_EQ(result.load(), 0);  // a heartbeat that did not get in is logged, not an error
  EXPECT_LT(took_ms.load(), 5000);
  EXPECT_TRUE(log.wait_contains("!!!EnQueue time out: procid:7, traprid:1, cmdcode:3.\n"));
  ACE_Message_Block* taken = nullptr;
  ACE_Time_Value now = ACE_Time_Value::zero;
  while (c.handler->msg_queue()->dequeue_head(taken, &now) != -1) taken->release();
}

}  // namespace
