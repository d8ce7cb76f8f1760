// The synchronous request and its answers: sync_send_msg and
// process_ack_msg, over handlers on socket pairs. Answers are handed over as
// the receive path does (one block, host order, through process_ack_msg).
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <ace/Notification_Strategy.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "send_fixture.h"
#include "zeph_com_counters.h"
#include "zeph_com_drop_log.h"

namespace {

using Clock = std::chrono::steady_clock;
using st::connect_pair;
using st::make_id;
using st::request;

Orvo_Com_Mgr* mgr() { return Orvo_Com_Mgr::Instance(); }

// Answers each request the moment it is queued, in the sender's own thread
// before it starts to wait: ACE calls the queue's notification strategy
// right after the enqueue. The request leaves the send queue here.
class AnswerOnEnqueue : public ACE_Notification_Strategy {
 public:
  // Every request is answered with all of the bodies, in their order. The strategy hooks itself
  // into the handler's send queue here, so it works from construction on, with no separate start
  // call.
  AnswerOnEnqueue(Orvo_Svc_Handler* h, std::vector<std::string> bodies)
      : ACE_Notification_Strategy(h, ACE_Event_Handler::NULL_MASK), h_(h), bodies_(bodies) {
    h_->msg_queue()->notification_strategy(this);
  }
  // Unhooks the queue so that it keeps no pointer to a dead object. The handler must still exist
  // at this point, which is why the tests declare the connection before the peer.
  ~AnswerOnEnqueue() override { h_->msg_queue()->notification_strategy(nullptr); }
  int notify() override {
    ACE_Message_Block* block = nullptr;
    // An absolute time of zero has already passed, so the dequeue returns at once on an empty
    // queue. A blocking dequeue here would hang the sender itself, since this runs in its thread.
    ACE_Time_Value now = ACE_Time_Value::zero;
    if (h_->msg_queue()->dequeue_head(block, &now) == -1) return 0;
    last = st::parse_block(block);
    block->release();
    for (const std::string& body : bodies_) results.push_back(st::answer(last, body));
    return 0;
  }
  int notify(ACE_Event_Handler*, ACE_Reactor_Mask) override { return notify(); }

  // Both fields are plain members because notify runs in the thread that sends, which is the
  // test's own. The last request stays here after its call has returned, so a test can still
  // answer it again.
  zt::RawFrame last;
  // One process_ack_msg result per body, added up over all requests; with one body and two
  // requests it holds two entries, so back() is the newest.
  std::vector<int> results;

 private:
  Orvo_Svc_Handler* h_;
  std::vector<std::string> bodies_;
};

TEST(SyncRequest, AnswerThatComesBeforeTheWaitIsReturned) {
  zt::RunLogCapture log;
  // Tests that take frames off the send queue themselves pass false; those that read the request
  // at the far end pass true.
  auto conn = connect_pair(make_id(3, 10000, 2), false);
  AnswerOnEnqueue peer(conn->handler, {"pong!"});
  for (int timeout : {5, 0}) {  // with 0 the answer is already there
    Msg_Header h = request(3, 10000, 2, 70, 4);
    Msg_Frame* reply = nullptr;
    ASSERT_EQ(mgr()->sync_send_msg(h, "ping", timeout, reply), 0) << timeout;
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(peer.results.back(), 0);
    // The caller's header is back in host order.
    EXPECT_EQ(h.nBodyLen_, 4);
    EXPECT_EQ(h.nMsgID_, peer.last.id);
    EXPECT_EQ(h.nSendIP_, 0);
    // The reply: host order, the request's id, proc ids swapped.
    EXPECT_EQ(reply->header_.nBodyLen_, 5);
    EXPECT_EQ(reply->header_.nMsgType_, MSG_TYPE_ACK);
    EXPECT_EQ(reply->header_.nMsgID_, h.nMsgID_);
    EXPECT_EQ(reply->header_.nSendProcID_, 10000);
    EXPECT_EQ(reply->header_.nRecvProcID_, 3);
    EXPECT_EQ(reply->header_.nCmdCode_, 70);
    EXPECT_EQ(std::string(reply->body_, 5), "pong!");
    // The caller owns the reply and frees it after each round.
    delete reply;
  }
  EXPECT_TRUE(log.contains("sync_send_msg: GetConnectAndSendMsg ok."));
  EXPECT_TRUE(log.contains("sync_send_msg: wait for response ok."));
}

TEST(SyncRequest, TimeoutZeroWithoutAnswerAndTheLateAnswer) {
  zt::RunLogCapture log;
  auto conn = connect_pair(make_id(3, 10000, 2), true);
  Msg_Header h = request(3, 10000, 2, 71, 1);
  // A marker address that is never dereferenced. It shows that a timeout leaves the reply pointer
  // alone, where a null start value could not tell that from being set to null.
  Msg_Frame* const untouched = reinterpret_cast<Msg_Frame*>(0x1234);
  Msg_Frame* reply = untouched;
  // -2 means the request went out but no answer came in time; a failure to send gives -1.
  EXPECT_EQ(mgr()->sync_send_msg(h, "q", 0, reply), -2);
  EXPECT_EQ(reply, untouched);
  EXPECT_TRUE(log.wait_contains("sync_send_msg: wait for response fail."));
  // The request did go out; its answer now finds nobody.
  zt::RawFrame req;
  ASSERT_TRUE(conn->far.read_frame(req));
  EXPECT_EQ(req.id, h.nMsgID_);
  EXPECT_EQ(st::answer(req, "late"), -1);
  char text[128];
  std::snprintf(text, sizeof text, "!!!process_ack_msg not find wait task: msgid:%d, cmdcode:71.\n",
                req.id);
  EXPECT_TRUE(log.wait_contains(text));
}

// A peer that answers one-way frames sends an answer nobody waits for per
// frame: the line is written once per second and code, the rest summed up.
TEST(SyncRequest, AnswersWithoutAWaiterWriteALineASecondAndASum) {
  zt::RunLogCapture log;
  const int answers = 200;
  for (int i = 0; i < answers; ++i) {
    zt::RawFrame req;
    req.send = 3;
    req.recv = 10000;
    req.trap = 2;
    req.cmd = 73;
    req.id = 500000 + i;
    EXPECT_EQ(st::answer(req, "unasked"), -1);
  }
  ZephComDropSummarySweep(true);
  EXPECT_TRUE(log.wait_contains("!!!process_ack_msg not find wait task: cmdcode:73, ... "));
  const std::string text = log.text();
  size_t lines = 0;
  for (size_t at = text.find("!!!process_ack_msg not find wait task: msgid:"); at != std::string::npos;
       at = text.find("!!!process_ack_msg not find wait task: msgid:", at + 1))
    ++lines;
  // One a second: the loop may straddle a second's end.
  EXPECT_GE(lines, 1u);
  EXPECT_LE(lines, 2u) << text;
  EXPECT_EQ(zeph_counters::unmatched_answers.load(), static_cast<unsigned long long>(answers));
}

TEST(SyncRequest, NoAnswerWaitsAboutTheTimeout) {
  auto conn = connect_pair(make_id(3, 10000, 2), true);
  Msg_Header h = request(3, 10000, 2, 72, 1);
  Msg_Frame* reply = nullptr;
  auto start = Clock::now();
  EXPECT_EQ(mgr()->sync_send_msg(h, "q", 1, reply), -2);
  auto took = Clock::now() - start;
  // The 1-second timeout is checked with slack on both sides: 900 ms as the least, 5 s as the most
  // for a busy machine.
  EXPECT_GE(took, std::chrono::milliseconds(900));
  EXPECT_LT(took, std::chrono::seconds(5));
  EXPECT_EQ(reply, nullptr);
}

TEST(SyncRequest, TwoAnswersGiveTheFirst) {
  auto conn = connect_pair(make_id(3, 10000, 2), false);
  AnswerOnEnqueue peer(conn->handler, {"first", "second"});
  Msg_Header h = request(3, 10000, 2, 73, 1);
  Msg_Frame* reply = nullptr;
  // Both answers are handed over during the enqueue, before the wait begins, so the 2 seconds are
  // not used up.
  ASSERT_EQ(mgr()->sync_send_msg(h, "q", 2, reply), 0);
  ASSERT_NE(reply, nullptr);
  EXPECT_EQ(std::string(reply->body_, reply->header_.nBodyLen_), "first");
  delete reply;
  // Both were taken in; the second went with the wait queue.
  EXPECT_EQ(peer.results, (std::vector<int>{0, 0}));
  // A third, after the request is done, is dropped.
  EXPECT_EQ(st::answer(peer.last, "third"), -1);
}

TEST(SyncRequest, FailedRoutingLeavesNoWaitEntry) {
  zt::RunLogCapture log;
  Msg_Header h = request(3, 10000, 9, 74, 1);
  Msg_Frame* reply = nullptr;
  EXPECT_EQ(mgr()->sync_send_msg(h, "q", 1, reply), -1);
  EXPECT_TRUE(log.wait_contains("Can not find svc handler: #3_10000_9, cmdcode:74."));
  EXPECT_TRUE(log.wait_contains("sync_send_msg: GetConnectAndSendMsg fail."));
  // The request never reached a queue, so its answer is built by hand from the id left in the
  // header. A wait entry left behind would take the answer and give 0.
  zt::RawFrame req;
  req.send = 3;
  req.recv = 10000;
  req.cmd = 74;
  req.id = h.nMsgID_;  // header left in host order by a failed lookup
  EXPECT_EQ(st::answer(req, "x"), -1);
}

TEST(SyncRequest, EnqueueTimeOutRemovesTheWaitEntry) {
  zt::RunLogCapture log;
  auto conn = connect_pair(make_id(3, 10000, 2), false);
  // A byte limit the first frame already reaches: the next enqueue waits
  // for its (scaled) 30-second deadline.
  conn->handler->msg_queue()->high_water_mark(1);
  Msg_Header first = request(3, 10000, 2, 75, 1);
  // The empty queue is below the limit of 1 byte, so this frame still gets in. Its bytes then keep
  // the queue full, as nothing drains it.
  ASSERT_EQ(mgr()->send_msg(first, "a"), 0);
  Msg_Header h = request(3, 10000, 2, 76, 1);
  Msg_Frame* reply = nullptr;
  auto start = Clock::now();
  EXPECT_EQ(mgr()->sync_send_msg(h, "b", 1, reply), -1);
  // The lower bound proves that the call blocked on the full queue and did not fail at once.
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(250));
  EXPECT_TRUE(log.wait_contains(
      "!!!GetConnectAdnSendMsg: Enqueue time out, procid:10000, traprid:2, cmdcode:76.\n"));
  EXPECT_TRUE(log.wait_contains("sync_send_msg: GetConnectAndSendMsg fail."));
  zt::RawFrame req;
  req.send = 3;
  req.recv = 10000;
  req.cmd = 76;
  // Without the conversion the answer would carry a different id on a little-endian machine, and
  // the -1 below would prove nothing about the wait entry.
  req.id = static_cast<int>(ntohl(static_cast<uint32_t>(h.nMsgID_)));  // left in network order
  EXPECT_EQ(st::answer(req, "x"), -1);
}

TEST(SyncRequest, BroadcastTypeFailsAtOnceAndItsAnswersAreDropped) {
  zt::RunLogCapture log;
  auto a = connect_pair(make_id(3, 4, 1), false);
  auto b = connect_pair(make_id(3, 5, 1), false);
  Msg_Header h = request(3, 0, 1, 77, 1, MSG_TYPE_BROADCAST);
  Msg_Frame* reply = nullptr;
  auto start = Clock::now();
  EXPECT_EQ(mgr()->sync_send_msg(h, "b", 5, reply), -1);
  // Far less than the 5-second timeout, so the call did not wait for an answer.
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
  EXPECT_TRUE(log.wait_contains("sync_send_msg: it_map = ack_msg_que_map_.end(), exit."));
  EXPECT_EQ(h.nBodyLen_, 1);  // host order again
  for (st::Conn* c : {a.get(), b.get()}) {
    ACE_Message_Block* block = nullptr;
    // dequeue_head returns the number of blocks still queued, so 0 also shows that each handler
    // got exactly one copy.
    ASSERT_EQ(c->handler->msg_queue()->dequeue_head(block), 0);
    zt::RawFrame req = st::parse_block(block);
    block->release();
    EXPECT_EQ(req.id, h.nMsgID_);
    EXPECT_EQ(st::answer(req, "x"), -1);
  }
}

TEST(SyncRequest, TooLongBodyIsRefused) {
  zt::RunLogCapture log;
  // A negative length and 100 MiB plus one byte. The body passed is an empty string, so the
  // refusal has to come before any body byte is read. With no connection set up, -1 alone could
  // also mean failed routing; the log line tells the two apart.
  for (int len : {-1, 104857601}) {
    Msg_Header h = request(3, 10000, 2, 78, len);
    Msg_Frame* reply = nullptr;
    EXPECT_EQ(mgr()->sync_send_msg(h, "", 1, reply), -1);
    char text[160];
    std::snprintf(text, sizeof text,
                  "Orvo_Com_Mgr::sync_send_msg: length is %d, biger than MSG_MAX_LENGTH, send fail.",
                  len);
    EXPECT_TRUE(log.wait_contains(text)) << len;
  }
}

TEST(SyncRequest, ConcurrentRoundTripsThroughTheSendThread) {
  auto conn = connect_pair(make_id(3, 10000, 2), true);
  const int callers = 4, each = 25;
  std::atomic<bool> stop{false};
  std::thread peer([&] {
    zt::RawFrame req;
    while (!stop.load()) {
      // The short read timeout lets the loop look at the stop flag about every 100 ms when no
      // request comes.
      if (!conn->far.read_frame(req, std::chrono::milliseconds(100))) continue;
      // The reversed body ties a reply to its request: "req-0-1" comes back as "1-0-qer", so a
      // reply given to the wrong caller is noticed.
      std::string body(req.body.rbegin(), req.body.rend());
      st::answer(req, body);
    }
  });
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < callers; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < each; ++i) {
        std::string body = "req-" + std::to_string(t) + "-" + std::to_string(i);
        Msg_Header h = request(3, 10000, 2, 79, static_cast<int>(body.size()));
        Msg_Frame* reply = nullptr;
        // A failed round trip is skipped without a message and shows up as a shortfall in the
        // final count.
        if (mgr()->sync_send_msg(h, body.data(), 5, reply) != 0 || reply == nullptr) continue;
        std::string got(reply->body_, static_cast<size_t>(reply->header_.nBodyLen_));
        if (got == std::string(body.rbegin(), body.rend()) && reply->header_.nMsgID_ == h.nMsgID_)
          ++good;
        delete reply;
      }
    });
  // The callers finish before the peer is told to stop; in the other order, requests still under
  // way would go unanswered and time out.
  for (auto& t : threads) t.join();
  stop.store(true);
  peer.join();
  // All 4 * 25 = 100 round trips must have brought back the right body and id.
  EXPECT_EQ(good.load(), callers * each);
}

}  // namespace
