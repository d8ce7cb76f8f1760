// Answers are taken only from the connection their request went out on: a
// real server with two registered raw peers, where the peer that was not
// asked answers first with the asked peer's message id. Its answer is dropped
// and counted; the asked peer's answer is taken. Every test runs in a process
// of its own.
#include <gtest/gtest.h>

#include <cstdlib>
#include <list>
#include <memory>
#include <string>
#include <thread>

#include "test_support.h"
#include "zeph_com_counters.h"
#include "zeph_com_mgr.h"

namespace {

const int kServerProc = 10000;
const int kTrapId = 1;
const int kAsk = 120;  // the request's command code
const int kProcA = 21;
const int kProcB = 22;

class AnswerConnection : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("ZEPHCOM_TIME_SCALE", "100", 1);
    root_.reset(new zt::TempRoot);
    log_.reset(new zt::RunLogCapture);
    mgr_ = Orvo_Com_Mgr::Instance();
    mgr_->InitEnv(kServerProc);
    const int port = zt::free_port();
    ASSERT_EQ(mgr_->startServer(kTrapId, "127.0.0.1", port), 0);
    ASSERT_TRUE(log_->wait_contains("init_acceptor,accepting succeed!"));
    join(a_, kProcA, port);
    join(b_, kProcB, port);
  }

  void TearDown() override {
    if (mgr_ != nullptr) mgr_->close();
  }

  void join(zt::RawPeer& peer, int procId, int port) {
    ASSERT_TRUE(peer.connect("127.0.0.1", port));
    ASSERT_TRUE(peer.register_as(procId));
    ASSERT_TRUE(zt::wait_for([&] {
      std::list<ConnIDQueueSate> states;
      mgr_->get_conn_queue_state(states);
      for (const ConnIDQueueSate& s : states)
        if (s.sConnID.iRemoteProcID == procId) return true;
      return false;
    }));
  }

  // Reads peer's next request and answers it with body, as the peer would.
  static zt::RawFrame read_request(zt::RawPeer& peer) {
    zt::RawFrame request;
    EXPECT_TRUE(peer.read_until(request, [](const zt::RawFrame& f) { return f.cmd == kAsk; }));
    return request;
  }
  static void answer(zt::RawPeer& by, const zt::RawFrame& request, const std::string& body) {
    zt::RawFrame answer = request;
    answer.type = MSG_TYPE_ACK;
    answer.send = request.recv;
    answer.recv = request.send;
    answer.body = body;
    ASSERT_TRUE(by.send_frame(answer));
  }
  static unsigned long long unmatched() { return zeph_counters::unmatched_answers.load(); }

  std::unique_ptr<zt::TempRoot> root_;
  std::unique_ptr<zt::RunLogCapture> log_;
  Orvo_Com_Mgr* mgr_ = nullptr;
  zt::RawPeer a_, b_;
};

TEST_F(AnswerConnection, SyncRequestTakesOnlyTheAskedConnectionsAnswer) {
  const unsigned long long before = unmatched();
  std::thread peers([&] {
    const zt::RawFrame request = read_request(a_);
    // B answers A's request first, with A's message id and proc id.
    answer(b_, request, "forged");
    ASSERT_TRUE(zt::wait_for([&] { return unmatched() == before + 1; }));
    answer(a_, request, "genuine");
  });
  Msg_Header header(4, kServerProc, kProcA, 0, MSG_PRIORITY_NORMAL, kAsk, MSG_TYPE_NORMAL, 0,
                    kTrapId, 0);
  Msg_Frame* reply = nullptr;
  EXPECT_EQ(mgr_->sync_send_msg(header, "ask?", 10, reply), 0);
  peers.join();
  ASSERT_NE(reply, nullptr);
  EXPECT_EQ(std::string(reply->body_, static_cast<size_t>(reply->header_.nBodyLen_)), "genuine");
  delete reply;
  EXPECT_EQ(unmatched(), before + 1);
  EXPECT_TRUE(log_->wait_contains("!!!process_ack_msg answer from another connection than its "
                                  "request, dropped: msgid:" +
                                  std::to_string(header.nMsgID_) + ", cmdcode:120"));
}

TEST_F(AnswerConnection, BroadcastRequestTakesEachAnswerFromItsOwnConnection) {
  const unsigned long long before = unmatched();
  std::thread peers([&] {
    // A's turn comes first (its key sorts first): B answers it, then A.
    const zt::RawFrame toA = read_request(a_);
    answer(b_, toA, "B for A");
    ASSERT_TRUE(zt::wait_for([&] { return unmatched() == before + 1; }));
    answer(a_, toA, "A");
    // B's own turn: A answers it first, then B.
    const zt::RawFrame toB = read_request(b_);
    answer(a_, toB, "A for B");
    ASSERT_TRUE(zt::wait_for([&] { return unmatched() == before + 2; }));
    answer(b_, toB, "B");
  });
  Msg_Header header(4, kServerProc, 0, 0, MSG_PRIORITY_NORMAL, kAsk, MSG_TYPE_NORMAL, 0, kTrapId, 0);
  std::list<Msg_Frame*> replies;
  std::list<ConnectionID> failed;
  EXPECT_EQ(mgr_->sync_send_msg_bc(header, "ask?", 10, replies, failed), 0);
  peers.join();
  EXPECT_TRUE(failed.empty());
  std::list<std::string> bodies;
  for (Msg_Frame* f : replies) {
    bodies.emplace_back(f->body_, static_cast<size_t>(f->header_.nBodyLen_));
    delete f;
  }
  EXPECT_EQ(bodies, (std::list<std::string>{"A", "B"}));
  EXPECT_EQ(unmatched(), before + 2);
}

TEST_F(AnswerConnection, AnAnswerWithoutAnyWaiterIsCountedToo) {
  const unsigned long long before = unmatched();
  zt::RawFrame stray;
  stray.send = kProcB;
  stray.recv = kServerProc;
  stray.cmd = kAsk;
  stray.type = MSG_TYPE_ACK;
  stray.id = 987654;
  stray.trap = kTrapId;
  stray.body = "late";
  ASSERT_TRUE(b_.send_frame(stray));
  EXPECT_TRUE(zt::wait_for([&] { return unmatched() == before + 1; }));
  EXPECT_TRUE(log_->wait_contains("!!!process_ack_msg not find wait task: msgid:987654, cmdcode:120."));
}

}  // namespace
