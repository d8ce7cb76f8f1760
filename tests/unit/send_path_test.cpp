// Sending and routing: send_msg, send_ack_msg and the routing operation,
// through real handlers on socket pairs entered in the connection table.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <list>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "send_fixture.h"
#include "ostime/zeph_os_time.h"
#include "zeph_com_event_loop.h"

namespace {

using st::Conn;
using st::connect_pair;
using st::make_id;
using st::request;

// The fixture's connect_pair and Conn::close work on this same instance, so a handler entered by a
// test is the one its sends look up, until its Conn is closed.
Orvo_Com_Mgr* mgr() { return Orvo_Com_Mgr::Instance(); }

// Puts n one-byte blocks straight into a handler's send queue.
void fill_queue(Orvo_Svc_Handler* h, int n) {
  // Going straight to the queue bypasses send_msg, so the handler's send counter does not move.
  // Even 15000 one-byte blocks stay far below the fixture's byte water mark, so no enqueue waits
  // for room.
  for (int i = 0; i < n; ++i) h->msg_queue()->enqueue_tail(new ACE_Message_Block(1));
}

void drain_queue(Orvo_Svc_Handler* h, int n) {
  // ACE takes this as an absolute time, and zero is long past: dequeue_head on an empty queue
  // returns -1 at once instead of blocking, which ends the loop early when fewer than n blocks are
  // queued.
  ACE_Time_Value now = ACE_Time_Value::zero;
  for (int i = 0; i < n; ++i) {
    ACE_Message_Block* b = nullptr;
    if (h->msg_queue()->dequeue_head(b, &now) == -1) break;
    // A dequeued block belongs to the caller, so it has to be released here.
    b->release();
  }
}

// The caller's header after a send that passed the lookup: network order.
void expect_network_order(const Msg_Header& h, const Msg_Header& host) {
  // On a little-endian machine a body length of 5 reads back as 83886080 (5 shifted left by 24
  // bits). The expected values come from a copy taken before the call, because send_msg converts
  // the caller's header in place.
  EXPECT_EQ(h.nBodyLen_, static_cast<int>(htonl(host.nBodyLen_)));
  EXPECT_EQ(h.nSendProcID_, static_cast<int>(htonl(host.nSendProcID_)));
  EXPECT_EQ(h.nCmdCode_, static_cast<int>(htonl(host.nCmdCode_)));
}

TEST(SendPath, RouteKeyIsTheTextOfThreeFields) {
  // INT_MIN is listed because it has no positive counterpart in an int: formatting that negates
  // the value first would overflow. INT_MIN + 1 is the nearest value that can be negated.
  const int values[] = {0, 1, -1, 9, 10, 10000, 123456789, INT_MAX, INT_MIN, INT_MIN + 1};
  for (int a : values)
    for (int b : values)
      for (int c : {0, -7, INT_MIN, INT_MAX}) {
        char expect[128];
        // snprintf serves as the independent reference; for example (1, -1, -7) must give
        // "#1_-1_-7", with each sign kept and no padding.
        std::snprintf(expect, sizeof expect, "#%d_%d_%d", a, b, c);
        EXPECT_EQ(ZephComConnectionKey(make_id(a, b, c)), expect);
      }
}

TEST(SendPath, BadInputIsRefusedWithItsText) {
  zt::RunLogCapture log;
  // The three connections differ only in the trap receiver, so each case picks its obstacle by
  // that field: 3 has the queue flag off, 4 has a closed queue, 5 accepts frames.
  auto off = connect_pair(make_id(1, 2, 3), false, 0);
  auto closed = connect_pair(make_id(1, 2, 4), false, 1);
  // The flag stays 1, so a send passes the flag test and fails only at the enqueue. A deactivated
  // ACE queue refuses at once, so this case does not sit out the enqueue deadline.
  closed->handler->msg_queue()->close();
  auto open = connect_pair(make_id(1, 2, 5), false, 1);
  // Far shorter than the large lengths in the table. Those cases must be refused before the body
  // is copied; the one with exactly 104857600 gets past the length test but stops at the lookup,
  // since no connection 7, 8, 9 exists.
  const char body[16] = "0123456789abcde";

  struct Case {
    const char* name;
    Msg_Header header;
    const void* body;
    const char* text;
    // Tells how far the send got: refusals for length, lookup or queue flag leave the header in
    // host order, while failures in copying the body or enqueueing come after the conversion.
    bool changed;  // header in network order afterwards
  } cases[] = {
      {"negative length", request(1, 2, 5, 5, -1), body,
       "length is biger than MSG_MAX_LENGTH, send fail.", false},
      {"above MSG_MAX_LENGTH", request(1, 2, 5, 5, 104857601), body,
       "length is biger than MSG_MAX_LENGTH, send fail.", false},
      {"MSG_MAX_LENGTH passes the length test", request(7, 8, 9, 5, 104857600), body,
       "Can not find svc handler: #7_8_9, cmdcode:5.", false},
      {"no connection", request(1, 2, 99, 6, 4), body, "Can not find svc handler: #1_2_99, cmdcode:6.",
       false},
      {"queue flag 0", request(1, 2, 3, 5, 4), body,
       "Svc handle queueflag is false, send fail: #1_2_3, cmdcode:5.", false},
      {"closed queue", request(1, 2, 4, 5, 4), body,
       "!!!GetConnectAdnSendMsg: Enqueue time out, procid:2, traprid:4, cmdcode:5.\n", true},
      {"no body for a length", request(1, 2, 5, 5, 10), nullptr,
       "ACE_Message_Block copy pBodyData fail.", true},
  };
  for (Case& c : cases) {
    Msg_Header before = c.header;
    EXPECT_EQ(mgr()->send_msg(c.header, c.body), -1) << c.name;
    EXPECT_TRUE(log.wait_contains(c.text)) << c.name;
    if (c.changed) {
      expect_network_order(c.header, before);
    } else {
      EXPECT_EQ(c.header.nBodyLen_, before.nBodyLen_) << c.name;
      EXPECT_EQ(c.header.nCmdCode_, before.nCmdCode_) << c.name;
    }
  }
  // The case with a length of 10 and a null body did reach this connection, so a zero count shows
  // that its half-built frame was not queued.
  EXPECT_EQ(open->handler->msg_queue()->message_count(), 0u);

  // Answering swaps sender and receiver, which leads to connection 1, 2, 5, the open one. Only the
  // length can therefore be the reason for the two refusals.
  Msg_Header req = request(2, 1, 5, 11, 0);
  EXPECT_EQ(mgr()->send_ack_msg(req, -1, body), -1);
  EXPECT_EQ(mgr()->send_ack_msg(req, 104857601, body), -1);
  EXPECT_TRUE(log.wait_contains("*** length is biger than MSG_MAX_LENGTH, send fail.\n"));
  EXPECT_EQ(req.nBodyLen_, 0);
}

TEST(SendPath, FrameOnTheWireAndHeaderAfterwards) {
  auto conn = connect_pair(make_id(3, TRAP_RECEIVER_PROC_ID, 2), true);
  ASSERT_TRUE(conn);
  Msg_Header h = request(3, TRAP_RECEIVER_PROC_ID, 2, 40, 5);
  h.nSendIP_ = 77;  // overwritten
  // Kept in host order, since send_msg rewrites h.
  const Msg_Header host = h;
  ASSERT_EQ(mgr()->send_msg(h, "hello"), 0);
  zt::RawFrame f;
  ASSERT_TRUE(conn->far.read_frame(f));
  EXPECT_EQ(f.len, 5);
  EXPECT_EQ(f.send, 3);
  EXPECT_EQ(f.recv, TRAP_RECEIVER_PROC_ID);
  EXPECT_EQ(f.prio, MSG_PRIORITY_NORMAL);
  EXPECT_EQ(f.cmd, 40);
  EXPECT_EQ(f.type, MSG_TYPE_NORMAL);
  EXPECT_EQ(f.trap, 2);
  EXPECT_EQ(f.ip, 0);
  EXPECT_EQ(f.body, "hello");
  expect_network_order(h, host);
  // The id is assigned during the send and written back to the caller's header, in network order
  // like the other fields.
  EXPECT_EQ(h.nMsgID_, static_cast<int>(htonl(f.id)));

  // The next send carries a fresh id.
  Msg_Header again = request(3, TRAP_RECEIVER_PROC_ID, 2, 41, 0);
  // A null body is accepted when the length is 0; with a length of 10 it is refused, as the
  // bad-input test shows.
  ASSERT_EQ(mgr()->send_msg(again, nullptr), 0);
  zt::RawFrame g;
  ASSERT_TRUE(conn->far.read_frame(g));
  EXPECT_EQ(g.cmd, 41);
  EXPECT_EQ(g.len, 0);
  EXPECT_NE(g.id, f.id);
}

TEST(SendPath, AckMirrorsTheRequestOverItsConnection) {
  // A request from peer 7 to this process (10000) is answered from 10000 to 7.
  auto conn = connect_pair(make_id(10000, 7, 2), true);
  Msg_Header req = request(7, 10000, 2, CMD_TEST_ECHO, 5, MSG_TYPE_NORMAL, MSG_PRIORITY_HIGH);
  // A recognisable id, so that an answer carrying the request's id can be told from one that drew
  // a fresh id.
  req.nMsgID_ = 4242;
  const Msg_Header before = req;
  ASSERT_EQ(mgr()->send_ack_msg(req, 3, "abc"), 0);
  zt::RawFrame f;
  ASSERT_TRUE(conn->far.read_frame(f));
  EXPECT_EQ(f.len, 3);
  EXPECT_EQ(f.send, 10000);
  EXPECT_EQ(f.recv, 7);
  EXPECT_EQ(f.prio, MSG_PRIORITY_HIGH);
  EXPECT_EQ(f.cmd, CMD_TEST_ECHO);
  EXPECT_EQ(f.type, MSG_TYPE_ACK);
  EXPECT_EQ(f.id, 4242);
  EXPECT_EQ(f.trap, 2);
  EXPECT_EQ(f.ip, 0);
  EXPECT_EQ(f.body, "abc");
  EXPECT_EQ(std::memcmp(&req, &before, sizeof req), 0);  // the request is not changed
}

TEST(SendPath, ServerRoutesEveryTrapReceiverToThirdFieldOne) {
  // Without a root the server start fails after the role is set.
  ::unsetenv("ORVO");
  testing::internal::CaptureStdout();
  // The result is not checked because the start is expected to fail; what counts is the role it
  // leaves behind, which the assertion below confirms before any routing is tested.
  mgr()->startServer(1, "127.0.0.1", 0);
  testing::internal::GetCapturedStdout();
  ASSERT_EQ(mgr()->get_local_service_type(), SERVICE_TYPE_SERVER);

  auto conn = connect_pair(make_id(1, 7, 1), true);
  // This entry matches trap receiver 5 exactly. A lookup by the header's own value would put the
  // first frame here and would find nothing for 9, so its queue must still be empty at the end.
  auto other = connect_pair(make_id(1, 7, 5), false);
  for (int trap : {5, 9}) {
    Msg_Header h = request(1, 7, trap, 50 + trap, 1);
    ASSERT_EQ(mgr()->send_msg(h, "x"), 0) << trap;
    zt::RawFrame f;
    ASSERT_TRUE(conn->far.read_frame(f)) << trap;
    EXPECT_EQ(f.cmd, 50 + trap);
    EXPECT_EQ(f.trap, trap);  // the header keeps its own value
  }
  EXPECT_EQ(other->handler->msg_queue()->message_count(), 0u);
}

TEST(SendPath, PriorityOneOvertakesQueuedFrames) {
  // No send thread yet: all four frames have to be queued together before the first is written, or
  // the order on the wire would depend on timing.
  auto conn = connect_pair(make_id(3, 10000, 1), false);
  for (int cmd : {21, 22, 23}) {
    Msg_Header h = request(3, 10000, 1, cmd, 1);
    ASSERT_EQ(mgr()->send_msg(h, "n"), 0);
  }
  Msg_Header high = request(3, 10000, 1, 24, 1, MSG_TYPE_NORMAL, MSG_PRIORITY_HIGH);
  ASSERT_EQ(mgr()->send_msg(high, "h"), 0);
  ASSERT_TRUE(conn->handler->start_send_thread());
  std::vector<int> order;
  for (int i = 0; i < 4; ++i) {
    zt::RawFrame f;
    ASSERT_TRUE(conn->far.read_frame(f));
    order.push_back(f.cmd);
  }
  EXPECT_EQ(order, (std::vector<int>{24, 21, 22, 23}));
}

TEST(SendPath, ThrottleLooksEveryThousandthSendAndSetsQueueFull) {
  zt::RunLogCapture log;
  auto conn = connect_pair(make_id(1, 2, 3), false);
  Orvo_Svc_Handler* h = conn->handler;
  // Puts the queue at the limit while the send counter is still 0, so the first 999 sends can show
  // that depth alone does not stop them.
  fill_queue(h, 15000);
  auto send = [] {
    Msg_Header m = request(1, 2, 3, 6, 1);
    return mgr()->send_msg(m, "z");
  };
  // Sends 1 to 999 never look at the queue, which is already over 15000.
  for (int i = 1; i < 1000; ++i) ASSERT_EQ(send(), 0) << i;
  // 15000 filler blocks plus 999 accepted frames.
  EXPECT_EQ(h->msg_queue()->message_count(), 15999u);
  EXPECT_EQ(h->queue_full_flag(), 0);
  // The 1000th does, and refuses.
  EXPECT_EQ(send(), -1);
  EXPECT_TRUE(log.wait_contains("!!!Queue Full: procid:2, traprid:3, cmdcode:6, msg_count:15999.\n"));
  EXPECT_EQ(h->queue_full_flag(), 1);
  EXPECT_EQ(h->send_counter().load(), 1000);
  // The same full flag must also reach callers who ask the manager for the queue states, not just
  // those holding the handler.
  std::list<ConnIDQueueSate> states;
  mgr()->get_conn_queue_state(states);
  ASSERT_EQ(states.size(), 1u);
  EXPECT_EQ(states.front().iQueueFullFlag, 1);
  // Every later send looks again while the queue is full.
  EXPECT_EQ(send(), -1);
  // A refused send leaves the counter at 1000 instead of counting on, so the next send looks at
  // the queue again.
  EXPECT_EQ(h->send_counter().load(), 1000);
  EXPECT_EQ(h->msg_queue()->message_count(), 15999u);
  // Room again: the next send clears the flag and goes through.
  drain_queue(h, 1000);
  // Draining 1000 leaves 14999, just under the limit; at 15000 a send that looks is still refused,
  // as the broadcast test below shows. This frame brings the count back to 15000.
  EXPECT_EQ(send(), 0);
  EXPECT_EQ(h->queue_full_flag(), 0);
  // Starting again from 0 means the queue depth is not looked at on the very next send, although
  // the queue is at the limit once more.
  EXPECT_EQ(h->send_counter().load(), 0);
  EXPECT_EQ(h->msg_queue()->message_count(), 15000u);
}

TEST(SendPath, BroadcastOverEmptyTableReturnsZero) {
  zt::RunLogCapture log;
  Msg_Header h = request(1, 0, 0, 1, 3, MSG_TYPE_BROADCAST);
  // Having nobody to send to counts as success for a broadcast, whereas a routed send without a
  // connection returns -1.
  EXPECT_EQ(mgr()->send_msg(h, "abc"), 0);
  EXPECT_EQ(log.text().find("fail"), std::string::npos);
}

TEST(SendPath, BroadcastSkipsClosedAndFullQueuesAndCopiesOneHeader) {
  zt::RunLogCapture log;
  auto a = connect_pair(make_id(1, 2, 1), false);
  auto off = connect_pair(make_id(1, 3, 1), false, 0);
  auto full = connect_pair(make_id(1, 4, 1), false);
  auto b = connect_pair(make_id(1, 5, 1), false);
  fill_queue(full->handler, 15000);
  // Makes the broadcast the 1000th send on this connection, the one that looks at the depth. With
  // a lower count the frame would be queued as number 15001.
  full->handler->send_counter().store(999);

  // No connection has trap receiver 8: a broadcast goes to the table's entries without matching
  // this field, and the frames carry it unchanged.
  Msg_Header h = request(1, 0, 8, 2, 3, MSG_TYPE_BROADCAST, MSG_PRIORITY_HIGH);
  const Msg_Header host = h;
  // Two of the four connections refuse the frame, yet the result is 0: refusals by single
  // connections show up in the log, not in the return value.
  EXPECT_EQ(mgr()->send_msg(h, "del"), 0);
  expect_network_order(h, host);
  EXPECT_TRUE(log.wait_contains("***"));
  std::string text = log.text();
  EXPECT_NE(text.find(" Svc handle queueflag is false, send fail.\n"), std::string::npos);
  EXPECT_NE(text.find("!!!Queue Full: procid:4, traprid:1, cmdcode:2, msg_count:15000.\n"),
            std::string::npos);
  EXPECT_EQ(off->handler->msg_queue()->message_count(), 0u);
  EXPECT_EQ(full->handler->msg_queue()->message_count(), 15000u);
  EXPECT_EQ(full->handler->queue_full_flag(), 1);

  std::vector<zt::RawFrame> got;
  for (Conn* c : {a.get(), b.get()}) {
    // Asserted before the dequeue below, which has no timeout and would block forever on an empty
    // queue.
    ASSERT_EQ(c->handler->msg_queue()->message_count(), 1u);
    ACE_Message_Block* block = nullptr;
    ASSERT_EQ(c->handler->msg_queue()->dequeue_head(block), 0);
    // 36 bytes of header plus the 3 of "del".
    EXPECT_EQ(block->size(), 39u);  // header and body in one buffer
    got.push_back(st::parse_block(block));
    block->release();
  }
  for (const zt::RawFrame& f : got) {
    EXPECT_EQ(f.type, MSG_TYPE_BROADCAST);
    EXPECT_EQ(f.send, 1);
    EXPECT_EQ(f.recv, 0);
    EXPECT_EQ(f.trap, 8);
    EXPECT_EQ(f.prio, MSG_PRIORITY_HIGH);
    EXPECT_EQ(f.body, "del");
    EXPECT_EQ(f.id, got.front().id);  // one header for all
  }
}

TEST(SendPath, BroadcastOverClosedQueuesOnlyReturnsZero) {
  zt::RunLogCapture log;
  auto a = connect_pair(make_id(1, 2, 1), false, 0);
  auto b = connect_pair(make_id(1, 3, 1), false, 0);
  Msg_Header h = request(1, 0, 0, 1, 1, MSG_TYPE_BROADCAST);
  EXPECT_EQ(mgr()->send_msg(h, "a"), 0);
  EXPECT_TRUE(log.wait_contains(" Svc handle queueflag is false, send fail.\n"));
  EXPECT_EQ(a->handler->msg_queue()->message_count(), 0u);
  EXPECT_EQ(b->handler->msg_queue()->message_count(), 0u);
}

// The table takes a null handler like any other; the sending calls pass such
// an entry by instead of using it.
TEST(SendPath, NullEntryInTheTableIsPassedBy) {
  zt::RunLogCapture log;
  auto live = connect_pair(make_id(1, 2, 1), false);
  // Entered without connect_pair, since there is no handler or socket behind this entry.
  ASSERT_EQ(mgr()->AddConnectionDirect(make_id(1, 3, 1), nullptr), 0);

  Msg_Header routed = request(1, 3, 1, 7, 1);
  EXPECT_EQ(mgr()->send_msg(routed, "r"), -1);
  EXPECT_TRUE(log.wait_contains("Can not find svc handler: #1_3_1, cmdcode:7."));
  EXPECT_EQ(routed.nCmdCode_, 7);  // left in host order

  Msg_Header all = request(1, 0, 0, 8, 1, MSG_TYPE_BROADCAST);
  EXPECT_EQ(mgr()->send_msg(all, "b"), 0);
  EXPECT_EQ(live->handler->msg_queue()->message_count(), 1u);

  std::list<Msg_Frame*> replies;
  std::list<ConnectionID> failed;
  Msg_Header ask = request(1, 2, 1, 9, 1);
  live->handler->queue_flag(0);  // the live one fails at once: no wait
  // The call returns 0 although its only live target failed; the caller learns of that from the
  // failed list. The null entry is left out of that list, so it holds just process 2.
  EXPECT_EQ(mgr()->sync_send_msg_bc(ask, "q", 1, replies, failed), 0);
  EXPECT_TRUE(replies.empty());
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed.front().iRemoteProcID, 2);
}

TEST(SendPath, ConcurrentSendersLoseNothing) {
  auto conn = connect_pair(make_id(3, 10000, 1), true);
  const int senders = 8, each = 1500;  // 12000 frames: never 15000 queued, none refused
  int failures = -1;
  const std::vector<zt::RawFrame> frames = st::stream_numbered(*conn, senders, each, failures);
  EXPECT_EQ(failures, 0);
  ASSERT_EQ(frames.size(), static_cast<size_t>(senders * each));
  // Order is promised per sender only; frames of different senders may interleave in any way.
  st::expect_each_sender_in_order(frames, senders);
  // A set drops duplicates, so equal sizes mean that all 12000 frames got distinct ids even with
  // eight threads drawing them at once.
  std::set<int> ids;
  for (const zt::RawFrame& f : frames) ids.insert(f.id);
  EXPECT_EQ(ids.size(), frames.size());
  EXPECT_EQ(conn->handler->queue_full_flag(), 0);
}

}  // namespace

namespace {

// The event loop never waits for room: a broadcast it re-sends (a peer's
// add-server notice) to a connection whose send queue is full by bytes is
// refused at once for that connection and goes to the others, where a
// caller thread would wait up to its 30 s deadline.
TEST(SendPath, TheEventLoopNeverWaitsForRoom) {
  // The library's own delays (read once, here first): a wait would be 30 s.
  ::setenv("ZEPHCOM_TIME_SCALE", "1", 1);
  // The fixture had put 100 in the environment at start-up. This stops the test if the scale was
  // read before the line above replaced it, because with a deadline of 0.3 s the time check below
  // would prove nothing.
  ASSERT_EQ(ZephOs::TimeScale(), 1.0);
  zt::RunLogCapture log;
  auto a = connect_pair(make_id(1, 2, 1), false);
  auto full = connect_pair(make_id(1, 4, 1), false);
  // One 64-byte block reaches the lowered mark, so the queue is full by bytes with a single entry,
  // far from the limit of 15000 frames that the throttle checks.
  full->handler->msg_queue()->high_water_mark(64);
  full->handler->msg_queue()->enqueue_tail(new ACE_Message_Block(64));
  std::atomic<long> took_ms{-1};
  // A value that differs from both results seen in these tests, 0 and -1, so a send that never ran
  // cannot pass for one that succeeded.
  std::atomic<int> result{-2};
  std::thread loop([&] {
    // Called on the thread that goes on to send, a separate one, so the test's main thread does
    // not make the call itself.
    ZephComMarkEventLoop();
    Msg_Header h = request(1, 0, 8, 2, 3, MSG_TYPE_BROADCAST, MSG_PRIORITY_NORMAL);
    const auto began = std::chrono::steady_clock::now();
    result = mgr()->send_msg(h, "add");
    took_ms = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                    std::chrono::steady_clock::now() - began)
                                    .count());
  });
  loop.join();
  EXPECT_EQ(result.load(), 0);
  // Generous for a slow machine, yet far below the 30 s a waiting sender would take.
  EXPECT_LT(took_ms.load(), 5000);
  EXPECT_EQ(a->handler->msg_queue()->message_count(), 1u);
  // Still just the filler block: the refused frame was not queued for later.
  EXPECT_EQ(full->handler->msg_queue()->message_count(), 1u);
  EXPECT_TRUE(log.wait_contains("!!!GetConnectAdnSendMsg: Enqueue time out, procid:4, traprid:1"));
  drain_queue(a->handler, 1);
  drain_queue(full->handler, 1);
}

}  // namespace
