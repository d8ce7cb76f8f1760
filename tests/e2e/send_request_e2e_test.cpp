// Sending, the synchronous request and the broadcast request end to end: a
// server of this library (startServer, its event loop and receive path) and
// raw peers on loopback that register, read the requests and answer with
// hand-built frames. Every test runs in a process of its own.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <thread>

#include "test_support.h"
#include "zeph_com_mgr.h"
#include "zeph_com_msg.h"

namespace {

using Clock = std::chrono::steady_clock;

const int kServerProc = 10000;
const int kTrapId = 1;
const int kAsk = 120;  // command code of the requests

bool is_request(const zt::RawFrame& f) { return f.cmd == kAsk; }

// The answer a peer's send_ack_msg would put on the wire.
zt::RawFrame answer_to(const zt::RawFrame& req, const std::string& body) {
  zt::RawFrame a = req;
  a.type = MSG_TYPE_ACK;
  a.send = req.recv;
  a.recv = req.send;
  a.ip = 0;
  a.body = body;
  return a;
}

// A registered raw peer whose thread hands every request to on_request.
class Peer {
 public:
  Peer(int port, int procId, std::function<void(zt::RawPeer&, const zt::RawFrame&)> on_request)
      : proc_(procId) {
    ok = sock_.connect("127.0.0.1", port) && sock_.register_as(procId);
    thread_ = std::thread([this, on_request] {
      while (!stop_.load()) {
        zt::RawFrame f;
        if (!sock_.read_frame(f, std::chrono::milliseconds(50))) continue;
        if (!is_request(f)) continue;  // heartbeats
        last_id.store(f.id);
        ++asked;
        on_request(sock_, f);
      }
    });
  }
  ~Peer() {
    stop_.store(true);
    thread_.join();
  }
  bool ok = false;
  std::atomic<int> asked{0};
  std::atomic<int> last_id{0};

 private:
  int proc_;
  zt::RawPeer sock_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

void never_answer(zt::RawPeer&, const zt::RawFrame&) {}

// The run-log line of an answer that came after its turn.
std::string late_text(int id) {
  char text[128];
  std::snprintf(text, sizeof text, "!!!process_ack_msg not find wait task: msgid:%d, cmdcode:%d.\n",
                id, kAsk);
  return text;
}

std::string body_of(const Msg_Frame* f) {
  return std::string(f->body_, static_cast<size_t>(f->header_.nBodyLen_));
}

class SendE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("ZEPHCOM_TIME_SCALE", "100", 1);
    root_.reset(new zt::TempRoot);
    log_.reset(new zt::RunLogCapture);
    mgr_ = Orvo_Com_Mgr::Instance();
    mgr_->InitEnv(kServerProc);
    port_ = zt::free_port();
    ASSERT_EQ(mgr_->startServer(kTrapId, "127.0.0.1", port_), 0);
    ASSERT_TRUE(log_->wait_contains("init_acceptor,accepting succeed!"));
  }
  void TearDown() override {
    if (mgr_ != nullptr) mgr_->close();
  }

  bool registered(size_t n) {
    return zt::wait_for([&] {
      std::list<ConnIDQueueSate> states;
      mgr_->get_conn_queue_state(states);
      return states.size() == n;
    });
  }

  Msg_Header ask(int recv, int len) {
    return Msg_Header(len, kServerProc, recv, 0, MSG_PRIORITY_NORMAL, kAsk, MSG_TYPE_NORMAL, 0, kTrapId, 0);
  }

  std::unique_ptr<zt::TempRoot> root_;
  std::unique_ptr<zt::RunLogCapture> log_;
  Orvo_Com_Mgr* mgr_ = nullptr;
  int port_ = 0;
};

TEST_F(SendE2E, BroadcastRequestAsksEveryPeerInKeyOrder) {
  // Keys order as text: #10000_10_1, #10000_7_1, #10000_8_1.
  std::atomic<int> order{0};
  std::atomic<int> turn10{0}, turn7{0}, turn8{0};
  Peer p7(port_, 7, [&](zt::RawPeer& s, const zt::RawFrame& r) {
    turn7 = ++order;
    s.send_frame(answer_to(r, "seven"));
  });
  Peer p8(port_, 8, [&](zt::RawPeer&, const zt::RawFrame&) { turn8 = ++order; });  // never answers
  Peer p10(port_, 10, [&](zt::RawPeer& s, const zt::RawFrame& r) {
    turn10 = ++order;
    s.send_frame(answer_to(r, "ten"));
  });
  ASSERT_TRUE(p7.ok && p8.ok && p10.ok);
  ASSERT_TRUE(registered(3));

  std::list<Msg_Frame*> replies;
  std::list<ConnectionID> failed;
  Msg_Header h = ask(0, 3);
  auto start = Clock::now();
  ASSERT_EQ(mgr_->sync_send_msg_bc(h, "all", 1, replies, failed), 0);
  auto took = Clock::now() - start;
  EXPECT_GE(took, std::chrono::milliseconds(900));
  EXPECT_LT(took, std::chrono::seconds(4));
  EXPECT_EQ(turn10.load(), 1);
  EXPECT_EQ(turn7.load(), 2);
  EXPECT_EQ(turn8.load(), 3);
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(body_of(replies.front()), "ten");
  EXPECT_EQ(body_of(replies.back()), "seven");
  EXPECT_EQ(replies.front()->header_.nMsgType_, MSG_TYPE_ACK);
  EXPECT_EQ(replies.front()->header_.nMsgID_, p10.last_id.load());
  EXPECT_EQ(replies.front()->header_.nSendProcID_, 0);  // the request's nRecvProcID_
  EXPECT_EQ(replies.front()->header_.nRecvProcID_, kServerProc);
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed.front().iRemoteProcID, 8);
  EXPECT_EQ(failed.front().iTrapReceiverID, 1);
  EXPECT_EQ(failed.front().bRegConnOK, 1);
  EXPECT_EQ(h.nMsgID_, p8.last_id.load());  // host order, the last id given
  EXPECT_EQ(h.nBodyLen_, 3);
  for (Msg_Frame* f : replies) delete f;
}

TEST_F(SendE2E, LateAnswerOverTheWireDoesNotDisturbTheNextTurn) {
  // #10000_7_1 is asked first and answers only when #10000_8_1 has been asked.
  std::atomic<bool> eight_asked{false};
  Peer p7(port_, 7, [&](zt::RawPeer& s, const zt::RawFrame& r) {
    zt::wait_for([&] { return eight_asked.load(); });
    s.send_frame(answer_to(r, "late"));
  });
  Peer p8(port_, 8, [&](zt::RawPeer& s, const zt::RawFrame& r) {
    eight_asked.store(true);
    // Answers once the late answer has been read and dropped.
    log_->wait_contains(late_text(p7.last_id.load()));
    s.send_frame(answer_to(r, "eight"));
  });
  ASSERT_TRUE(p7.ok && p8.ok);
  ASSERT_TRUE(registered(2));
  std::list<Msg_Frame*> replies;
  std::list<ConnectionID> failed;
  Msg_Header h = ask(0, 1);
  ASSERT_EQ(mgr_->sync_send_msg_bc(h, "q", 1, replies, failed), 0);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(body_of(replies.front()), "eight");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed.front().iRemoteProcID, 7);
  EXPECT_TRUE(log_->contains(late_text(p7.last_id.load())));
  for (Msg_Frame* f : replies) delete f;
}

TEST_F(SendE2E, TwoAnswersOverTheWireGiveTheFirst) {
  Peer p7(port_, 7, [](zt::RawPeer& s, const zt::RawFrame& r) {
    s.send_frame(answer_to(r, "first"));
    s.send_frame(answer_to(r, "second"));
  });
  ASSERT_TRUE(p7.ok);
  ASSERT_TRUE(registered(1));
  for (int round = 0; round < 3; ++round) {
    Msg_Header h = ask(7, 1);
    Msg_Frame* reply = nullptr;
    ASSERT_EQ(mgr_->sync_send_msg(h, "q", 5, reply), 0) << round;
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(body_of(reply), "first");
    EXPECT_EQ(reply->header_.nMsgID_, h.nMsgID_);
    delete reply;
  }
}

TEST_F(SendE2E, ServerRoutesByThirdFieldOneAndBroadcastsToAll) {
  Peer p7(port_, 7, never_answer);
  Peer p8(port_, 8, never_answer);
  ASSERT_TRUE(p7.ok && p8.ok);
  ASSERT_TRUE(registered(2));
  // A trap receiver id other than 1 still finds the peer's connection.
  Msg_Header h = ask(7, 1);
  h.nTrapRecvID_ = 5;
  ASSERT_EQ(mgr_->send_msg(h, "r"), 0);
  EXPECT_TRUE(zt::wait_for([&] { return p7.asked.load() == 1; }));
  // A broadcast reaches both.
  Msg_Header all = ask(0, 1);
  all.nMsgType_ = MSG_TYPE_BROADCAST;
  ASSERT_EQ(mgr_->send_msg(all, "b"), 0);
  EXPECT_TRUE(zt::wait_for([&] { return p7.asked.load() == 2 && p8.asked.load() == 1; }));
  EXPECT_EQ(p7.last_id.load(), p8.last_id.load());
}

}  // namespace
