// The broadcast request: sync_send_msg_bc asks every connection in key order
// and collects the answers, over handlers on socket pairs whose far ends are
// answered (or not) by peer threads.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <list>
#include <string>
#include <thread>

#include "send_fixture.h"

namespace {

using Clock = std::chrono::steady_clock;
using st::connect_pair;
using st::make_id;
using st::request;

// Runs broadcast requests over real socket pairs: each test sets up connections, lets Peer threads
// answer or stay silent at the far ends, and checks where each connection ended up. The call
// appends answer frames to replies and the ids of unreachable or silent connections to failed, and
// it still returns 0 when some of them fail. Connections are declared before their peers, so each
// Peer joins its thread while the socket it reads still exists. The caller owns the reply frames,
// so tests that expect some finish with free_replies.
Orvo_Com_Mgr* mgr() { return Orvo_Com_Mgr::Instance(); }

// Reads requests from a connection's far end and hands each to on_request.
class Peer {
 public:
  Peer(st::Conn& conn, std::function<void(const zt::RawFrame&)> on_request)
      : thread_([this, &conn, on_request] {
          while (!stop_.load()) {
            zt::RawFrame req;
            // The 50 ms limit brings the loop back to stop_ when nothing arrives. With an
            // unbounded read, the join in the destructor would hang on a connection that is never
            // asked.
            if (!conn.far.read_frame(req, std::chrono::milliseconds(50))) continue;
            ++seen;
            // Stored before on_request runs, because the answer can let the broadcast return and
            // the test then compares last_id at once.
            last_id.store(req.id);
            on_request(req);
          }
        }) {}
  ~Peer() {
    stop_.store(true);
    thread_.join();
  }
  std::atomic<int> seen{0};
  std::atomic<int> last_id{0};

 private:
  std::atomic<bool> stop_{false};
  // Declared last on purpose: members are initialised in order of declaration, so the counters and
  // stop_ exist before the thread starts to use them.
  std::thread thread_;
};

// Every connection receives the same header, so each peer answers with a
// text of its own.
std::function<void(const zt::RawFrame&)> answer_with(const std::string& text) {
  // The text is captured by value because the returned function outlives this call's argument.
  return [text](const zt::RawFrame& req) { st::answer(req, text); };
}

std::string body_of(const Msg_Frame* f) {
  // The length comes from the header, so the body needs no terminating zero.
  return std::string(f->body_, static_cast<size_t>(f->header_.nBodyLen_));
}

void free_replies(std::list<Msg_Frame*>& replies) {
  for (Msg_Frame* f : replies) delete f;
  replies.clear();
}

TEST(BroadcastRequest, EmptyTableLeavesBothListsAsTheyWere) {
  std::list<Msg_Frame*> replies;
  // Both lists start with an entry, so a call that cleared them instead of appending would be
  // noticed.
  std::list<ConnectionID> failed{make_id(1, 2, 3)};
  Msg_Frame* mine = Msg_Frame::Allocate(MSG_HEADER_LENGTH);
  replies.push_back(mine);
  Msg_Header h = request(3, 10000, 0, 80, 1);
  EXPECT_EQ(mgr()->sync_send_msg_bc(h, "q", 1, replies, failed), 0);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies.front(), mine);
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed.front().iTrapReceiverID, 3);
  free_replies(replies);
}

TEST(BroadcastRequest, AsksInKeyOrderAndReportsTheSilentOne) {
  // Keys order as text: #3_10000_10, #3_10000_2, #3_10000_9.
  auto c10 = connect_pair(make_id(3, 10000, 10), true);
  auto c2 = connect_pair(make_id(3, 10000, 2), true);
  auto c9 = connect_pair(make_id(3, 10000, 9), true);
  // Shared by the three peers: each takes the next number when its request arrives, so the values
  // 1, 2 and 3 record the order of asking. A peer that was never asked keeps 0.
  std::atomic<int> order{0};
  std::atomic<int> asked10{0}, asked2{0}, asked9{0};
  Peer p10(*c10, [&](const zt::RawFrame& r) { asked10 = ++order; st::answer(r, "ans-10"); });
  Peer p2(*c2, [&](const zt::RawFrame&) { asked2 = ++order; });  // registered, never answers
  Peer p9(*c9, [&](const zt::RawFrame& r) { asked9 = ++order; st::answer(r, "ans-9"); });

  Msg_Frame* mine = Msg_Frame::Allocate(MSG_HEADER_LENGTH);
  std::list<Msg_Frame*> replies{mine};
  std::list<ConnectionID> failed{make_id(1, 1, 1)};
  Msg_Header h = request(3, TRAP_RECEIVER_PROC_ID, 0, 81, 5);
  auto start = Clock::now();
  ASSERT_EQ(mgr()->sync_send_msg_bc(h, "hello", 1, replies, failed), 0);
  auto took = Clock::now() - start;
  // Two connections answer at once and one uses up the 1-second time-out, so the whole call takes
  // about one second. The lower limit leaves some slack for timing.
  EXPECT_GE(took, std::chrono::milliseconds(900));  // about one time-out
  EXPECT_LT(took, std::chrono::seconds(4));
  // Receiver 10 comes first because keys compare as text, and '1' sorts before '2' and '9'.
  EXPECT_EQ(asked10.load(), 1);
  EXPECT_EQ(asked2.load(), 2);
  EXPECT_EQ(asked9.load(), 3);

  ASSERT_EQ(replies.size(), 3u);
  auto it = replies.begin();
  EXPECT_EQ(*it++, mine);  // what was there stays in front
  EXPECT_EQ(body_of(*it), "ans-10");
  EXPECT_EQ((*it)->header_.nMsgType_, MSG_TYPE_ACK);
  // An answer carries the process ids of the request swapped: the request went from 3 to the trap
  // receiver process.
  EXPECT_EQ((*it)->header_.nSendProcID_, TRAP_RECEIVER_PROC_ID);
  EXPECT_EQ((*it)->header_.nRecvProcID_, 3);
  EXPECT_EQ((*it)->header_.nMsgID_, p10.last_id.load());
  ++it;
  EXPECT_EQ(body_of(*it), "ans-9");
  // The entry put in beforehand plus receiver 2, which never answered.
  ASSERT_EQ(failed.size(), 2u);
  EXPECT_EQ(failed.front().iTrapReceiverID, 1);
  EXPECT_EQ(failed.back().iTrapReceiverID, 2);
  EXPECT_EQ(failed.back().iRemoteProcID, TRAP_RECEIVER_PROC_ID);

  // Every connection got its own id; the header holds the last, in host order.
  EXPECT_NE(p10.last_id.load(), p2.last_id.load());
  EXPECT_NE(p2.last_id.load(), p9.last_id.load());
  EXPECT_EQ(h.nMsgID_, p9.last_id.load());
  EXPECT_EQ(h.nBodyLen_, 5);
  EXPECT_EQ(h.nCmdCode_, 81);
  free_replies(replies);
}

TEST(BroadcastRequest, ClosedQueueFailsWithoutWaiting) {
  zt::RunLogCapture log;
  auto off = connect_pair(make_id(3, 10000, 1), false, 0);
  std::list<Msg_Frame*> replies;
  std::list<ConnectionID> failed;
  Msg_Header h = request(3, TRAP_RECEIVER_PROC_ID, 0, 82, 1);
  auto start = Clock::now();
  ASSERT_EQ(mgr()->sync_send_msg_bc(h, "q", 3, replies, failed), 0);
  // The time-out passed is 3 seconds, so finishing within one shows that the closed queue was
  // refused without waiting for an answer.
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(1));
  EXPECT_TRUE(replies.empty());
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed.front().iTrapReceiverID, 1);
  EXPECT_TRUE(log.wait_contains(" Svc handle queueflag is false, send fail.\n"));
  EXPECT_EQ(off->handler->msg_queue()->message_count(), 0u);
}

TEST(BroadcastRequest, ConnectionRemovedBeforeItsTurnIsInNeitherList) {
  zt::RunLogCapture log;
  auto a = connect_pair(make_id(3, 10000, 1), true);
  auto b = connect_pair(make_id(3, 10000, 2), true);
  auto c = connect_pair(make_id(3, 10000, 3), true);
  // The removal comes before the answer, while the broadcast is still waiting on the first
  // connection. The other way round, the second turn could begin before its entry was gone.
  Peer pa(*a, [&](const zt::RawFrame& r) {
    mgr()->DelRecordInConnnctionMap(b->handler);  // b leaves after the snapshot
    st::answer(r, "ans-1");
  });
  Peer pb(*b, answer_with("ans-2"));
  Peer pc(*c, answer_with("ans-3"));
  std::list<Msg_Frame*> replies;
  std::list<ConnectionID> failed;
  Msg_Header h = request(3, TRAP_RECEIVER_PROC_ID, 0, 83, 1);
  ASSERT_EQ(mgr()->sync_send_msg_bc(h, "q", 2, replies, failed), 0);
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(body_of(replies.front()), "ans-1");
  EXPECT_EQ(body_of(replies.back()), "ans-3");
  EXPECT_TRUE(failed.empty());
  // The removed connection's socket is still open, so a count of 0 shows that no request was sent
  // to it.
  EXPECT_EQ(pb.seen.load(), 0);
  EXPECT_TRUE(log.wait_contains(" Can not find svc handler.\n"));
  free_replies(replies);
}

TEST(BroadcastRequest, LateAnswerDoesNotDisturbTheNextTurn) {
  auto a = connect_pair(make_id(3, 10000, 1), true);
  auto b = connect_pair(make_id(3, 10000, 2), true);
  // The flags fix the order of events: b_asked releases the late answer, and a_answered holds back
  // the second peer's answer until the late one has been sent. The late frame therefore falls
  // within the second turn.
  std::atomic<bool> b_asked{false}, a_answered{false};
  // Starts at a value other than the expected -1, so a late answer that was never sent cannot pass
  // the check.
  std::atomic<int> late_result{1};
  Peer pa(*a, [&](const zt::RawFrame& r) {
    // Answers only once b's turn has begun, so after a's time-out.
    zt::wait_for([&] { return b_asked.load(); });
    late_result.store(st::answer(r, "late-a"));
    a_answered.store(true);
  });
  Peer pb(*b, [&](const zt::RawFrame& r) {
    b_asked.store(true);
    zt::wait_for([&] { return a_answered.load(); });
    st::answer(r, "ans-2");
  });
  std::list<Msg_Frame*> replies;
  std::list<ConnectionID> failed;
  Msg_Header h = request(3, TRAP_RECEIVER_PROC_ID, 0, 84, 1);
  ASSERT_EQ(mgr()->sync_send_msg_bc(h, "q", 1, replies, failed), 0);
  EXPECT_EQ(late_result.load(), -1);  // dropped: a's turn was over
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(body_of(replies.front()), "ans-2");
  // The id ties the reply to the second request, so the late frame was not taken for its answer.
  EXPECT_EQ(replies.front()->header_.nMsgID_, pb.last_id.load());
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed.front().iTrapReceiverID, 1);
  free_replies(replies);
}

TEST(BroadcastRequest, FullQueueAndEnqueueTimeOutGoToFailed) {
  zt::RunLogCapture log;
  auto full = connect_pair(make_id(3, 10000, 1), false);
  for (int i = 0; i < 15000; ++i) full->handler->msg_queue()->enqueue_tail(new ACE_Message_Block(1));
  full->handler->send_counter().store(999);
  auto stuck = connect_pair(make_id(3, 10000, 2), false);
  // With a mark of 1 byte the queue accepts one block while it is empty and is full afterwards.
  // The request's own enqueue then has to wait until its time-out.
  stuck->handler->msg_queue()->high_water_mark(1);
  stuck->handler->msg_queue()->enqueue_tail(new ACE_Message_Block(1));
  auto good = connect_pair(make_id(3, 10000, 3), true);
  Peer pg(*good, answer_with("ans-3"));

  std::list<Msg_Frame*> replies;
  std::list<ConnectionID> failed;
  Msg_Header h = request(3, TRAP_RECEIVER_PROC_ID, 0, 85, 1);
  ASSERT_EQ(mgr()->sync_send_msg_bc(h, "q", 2, replies, failed), 0);
  ASSERT_EQ(failed.size(), 2u);
  EXPECT_EQ(failed.front().iTrapReceiverID, 1);
  EXPECT_EQ(failed.back().iTrapReceiverID, 2);
  // Two failures in a row do not end the broadcast: the third connection is still asked.
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(body_of(replies.front()), "ans-3");
  EXPECT_TRUE(log.wait_contains("!!!Queue Full: procid:10000, traprid:1, cmdcode:85, msg_count:15000.\n"));
  EXPECT_TRUE(log.wait_contains("!!!EnQueue time out: procid:10000, traprid:2, cmdcode:85.\n"));
  EXPECT_EQ(full->handler->queue_full_flag(), 1);
  // Only the test's own block is left, so the request that timed out was not queued.
  EXPECT_EQ(stuck->handler->msg_queue()->message_count(), 1u);
  free_replies(replies);
}

TEST(BroadcastRequest, TooLongBodySendsNothing) {
  zt::RunLogCapture log;
  auto a = connect_pair(make_id(3, 10000, 1), false);
  std::list<Msg_Frame*> replies;
  std::list<ConnectionID> failed;
  for (int len : {-1, 104857601}) {
    Msg_Header h = request(3, TRAP_RECEIVER_PROC_ID, 0, 86, len);
    // A bad length fails the whole call with -1 before any connection is tried, so failed stays
    // empty too. Failures of single connections return 0 and are listed instead.
    EXPECT_EQ(mgr()->sync_send_msg_bc(h, "", 1, replies, failed), -1) << len;
  }
  EXPECT_TRUE(log.wait_contains("*** length is biger than MSG_MAX_LENGTH, send fail.\n"));
  EXPECT_TRUE(replies.empty());
  EXPECT_TRUE(failed.empty());
  EXPECT_EQ(a->handler->msg_queue()->message_count(), 0u);
}

}  // namespace
