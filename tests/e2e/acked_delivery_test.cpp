// Acknowledged delivery (ZEPHCOM_ACKED_DELIVERY=1), receiving side, end to
// end: a real server or client manager and a raw peer that builds the
// mode's frames by hand (offer, acceptance, numbered frames,
// acknowledgements). Every test runs in a process of its own.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "gated_processor.h"
#include "test_support.h"
#include "zeph_com_mgr.h"
#include "zeph_com_msg.h"
#include "zeph_com_status.h"
#include "zeph_com_systype.h"

namespace {

using std::chrono::milliseconds;

const int kServerProc = 10000;
const int kClientProc = 321;
const int kTrapId = 1;
const int kAppCode = 100;
const char kAccept = 1;  // body byte of the acceptance
const char kAck = 2;     // body byte of an acknowledgement

zt::RawFrame numbered(int from, int to, int trap, uint32_t seq, const std::string& body) {
  zt::RawFrame f;
  f.send = from;
  f.recv = to;
  f.cmd = kAppCode;
  f.type = MSG_TYPE_NORMAL;
  f.id = static_cast<int>(seq) + 1000;
  f.trap = trap;
  f.ip = static_cast<int32_t>(seq);
  f.body = body;
  return f;
}

zt::RawFrame registration(int from, uint32_t session, int id = 100) {
  zt::RawFrame f;
  f.send = from;
  f.recv = TRAP_RECEIVER_PROC_ID;
  f.prio = MSG_PRIORITY_HIGH;
  f.cmd = CMD_REGISTER_CONN;
  f.type = MSG_TYPE_REGISTER;
  f.id = id;
  f.trap = 1;
  f.ip = static_cast<int32_t>(session);
  f.body = std::string(1, '\0');
  return f;
}

zt::RawFrame control(int from, int to, int trap, char kind, uint32_t value, int id = 0) {
  zt::RawFrame f;
  f.send = from;
  f.recv = to;
  f.prio = MSG_PRIORITY_HIGH;
  f.cmd = CMD_SHAKE_HAND;
  f.type = MSG_TYPE_ACK;
  f.id = id;
  f.trap = trap;
  f.ip = static_cast<int32_t>(value);
  f.body = std::string(1, kind);
  return f;
}

bool is_ack(const zt::RawFrame& f) {
  return f.type == MSG_TYPE_ACK && f.cmd == CMD_SHAKE_HAND && f.body.size() == 1 && f.body[0] == kAck;
}

// The bodies a recorder took, in order.
std::vector<std::string> bodies(zt::RecordingProcessor& p) {
  std::vector<std::string> out;
  for (const zt::RawFrame& f : p.frames()) out.push_back(f.body);
  return out;
}

std::vector<std::string> names(int from, int to) {
  std::vector<std::string> out;
  for (int i = from; i <= to; ++i) out.push_back("f" + std::to_string(i));
  return out;
}

// Frames numbered from..to in one buffer.
std::string run_of(int send, int recv, int trap, int from, int to) {
  std::string bytes;
  for (int i = from; i <= to; ++i)
    bytes += zt::wire_frame(numbered(send, recv, trap, static_cast<uint32_t>(i), "f" + std::to_string(i)));
  return bytes;
}

class AckedServer : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("ZEPHCOM_ACKED_DELIVERY", "1", 1);
    if (std::getenv("ZEPHCOM_TIME_SCALE") == nullptr) ::setenv("ZEPHCOM_TIME_SCALE", "10", 1);
  }

  void start(Com_Message_Processor* app = nullptr) {
    root_.reset(new zt::TempRoot);
    log_.reset(new zt::RunLogCapture);
    mgr_ = Orvo_Com_Mgr::Instance();
    mgr_->InitEnv(kServerProc);
    recorder_.reset(new zt::RecordingProcessor(mgr_->get_thread_mgr()));
    app_ = app != nullptr ? app : recorder_.get();
    app_->open(1);
    ASSERT_EQ(mgr_->register_msg_processor(kAppCode, app_), 0);
    port_ = zt::free_port();
    ASSERT_EQ(mgr_->startServer(kTrapId, "127.0.0.1", port_), 0);
    ASSERT_TRUE(log_->wait_contains("init_acceptor,accepting succeed!"));
  }

  void TearDown() override {
    if (mgr_ == nullptr) return;
    app_->msg_queue()->deactivate();
    mgr_->close();
  }

  // Connects, registers as proc with the offer of session (0: none) and
  // waits until the table holds it.
  void join(zt::RawPeer& peer, int proc, uint32_t session) {
    ASSERT_TRUE(peer.connect("127.0.0.1", port_));
    ASSERT_TRUE(peer.send_frame(registration(proc, session)));
    ASSERT_TRUE(zt::wait_for([&] { return connection(proc).key != ""; }));
  }

  ZephComConnStatus connection(int proc) {
    ZephComStatus status;
    mgr_->get_status(status);
    for (const ZephComConnStatus& c : status.connections)
      if (c.key == "#" + std::to_string(kServerProc) + "_" + std::to_string(proc) + "_1") return c;
    return ZephComConnStatus();
  }

  // Reads acknowledgements until one acknowledges seq.
  static bool wait_ack(zt::RawPeer& peer, uint32_t seq, int& acks) {
    zt::RawFrame f;
    while (peer.read_until(f, is_ack, milliseconds(5000))) {
      ++acks;
      if (static_cast<uint32_t>(f.ip) == seq) return true;
    }
    return false;
  }

  std::unique_ptr<zt::TempRoot> root_;
  std::unique_ptr<zt::RunLogCapture> log_;
  Orvo_Com_Mgr* mgr_ = nullptr;
  std::unique_ptr<zt::RecordingProcessor> recorder_;
  Com_Message_Processor* app_ = nullptr;
  int port_ = 0;
};

TEST_F(AckedServer, AnswersTheOfferFirstAndDropsFramesTakenBefore) {
  start();
  zt::RawPeer peer;
  join(peer, 7, 0x1234);
  // The answer comes first, pointing back at the registration.
  zt::RawFrame accept;
  ASSERT_TRUE(peer.read_frame(accept));
  EXPECT_EQ(accept.type, MSG_TYPE_ACK);
  EXPECT_EQ(accept.cmd, CMD_SHAKE_HAND);
  EXPECT_EQ(accept.id, 100);
  EXPECT_EQ(accept.prio, MSG_PRIORITY_HIGH);
  EXPECT_NE(accept.ip, 0) << "the server's session";
  ASSERT_EQ(accept.body, std::string(1, kAccept));
  EXPECT_TRUE(log_->wait_contains("Connection #10000_7_1 runs acknowledged delivery (peer session 00001234)."));

  // 1..5, then 3..7 again (a sender sending again after a loss), then 8.
  ASSERT_TRUE(peer.send_bytes(run_of(7, kServerProc, 1, 1, 5) + run_of(7, kServerProc, 1, 3, 7) +
                              run_of(7, kServerProc, 1, 8, 8)));
  int acks = 0;
  EXPECT_TRUE(wait_ack(peer, 8, acks));
  ASSERT_TRUE(recorder_->wait_count(8));
  EXPECT_EQ(bodies(*recorder_), names(1, 8));
  const ZephComConnStatus c = connection(7);
  EXPECT_TRUE(c.acked);
  EXPECT_EQ(c.duplicates_dropped, 3u);
  EXPECT_EQ(c.sequence_gaps, 0u);
  // Counted once queued: the peer may read it first.
  EXPECT_TRUE(zt::wait_for([&] { return connection(7).acks_sent >= 1; }));
}

TEST_F(AckedServer, AReconnectIsTheSameStreamAndANewSessionStartsAnew) {
  start();
  {
    zt::RawPeer first;
    join(first, 7, 0x1234);
    ASSERT_TRUE(first.send_bytes(run_of(7, kServerProc, 1, 1, 6)));
    ASSERT_TRUE(recorder_->wait_count(6));
  }
  // The same session after a loss sends again from its oldest
  // unacknowledged frame: 4..6 were taken already.
  ASSERT_TRUE(zt::wait_for([&] { return connection(7).key == ""; }));
  zt::RawPeer second;
  join(second, 7, 0x1234);
  ASSERT_TRUE(second.send_bytes(run_of(7, kServerProc, 1, 4, 9)));
  int acks = 0;
  EXPECT_TRUE(wait_ack(second, 9, acks));
  EXPECT_EQ(connection(7).duplicates_dropped, 3u);
  second.close();

  // A new session (the sender was started again) numbers from 1.
  ASSERT_TRUE(zt::wait_for([&] { return connection(7).key == ""; }));
  zt::RawPeer third;
  join(third, 7, 0x5678);
  ASSERT_TRUE(third.send_bytes(run_of(7, kServerProc, 1, 1, 2)));
  EXPECT_TRUE(wait_ack(third, 2, acks));
  ASSERT_TRUE(recorder_->wait_count(11));
  std::vector<std::string> want = names(1, 9);
  want.push_back("f1");
  want.push_back("f2");
  EXPECT_EQ(bodies(*recorder_), want);
}

TEST_F(AckedServer, APeerWithoutTheOfferSeesTheDesignWire) {
  start();
  zt::RawPeer peer;
  join(peer, 7, 0);
  EXPECT_TRUE(log_->wait_contains("Connection #10000_7_1 runs without acknowledged delivery: the peer did not offer it."));
  // A heartbeat is answered as ever, and nothing came before the answer.
  const zt::RawFrame beat = zt::heartbeat(7, kServerProc, kTrapId, 4242, MSG_PRIORITY_HIGH);
  ASSERT_TRUE(peer.send_frame(beat));
  zt::RawFrame answer;
  ASSERT_TRUE(peer.read_frame(answer));
  EXPECT_EQ(answer.type, MSG_TYPE_ACK);
  EXPECT_EQ(answer.id, 4242);
  EXPECT_EQ(answer.ip, 0);
  EXPECT_EQ(answer.body, std::string(1, '\0'));
  // Whatever its nSendIP_ holds, every frame is delivered, none acknowledged.
  ASSERT_TRUE(peer.send_bytes(run_of(7, kServerProc, 1, 1, 3) + run_of(7, kServerProc, 1, 2, 3)));
  ASSERT_TRUE(recorder_->wait_count(5));
  EXPECT_EQ(bodies(*recorder_), (std::vector<std::string>{"f1", "f2", "f3", "f2", "f3"}));
  zt::RawFrame any;
  EXPECT_FALSE(peer.read_frame(any, milliseconds(300)));
  EXPECT_FALSE(connection(7).acked);
}

TEST_F(AckedServer, AcknowledgesCumulativelyAFewTimesPerRun) {
  // The delay unscaled (50 ms): a single frame is acknowledged after it.
  ::setenv("ZEPHCOM_TIME_SCALE", "1", 1);
  start();
  zt::RawPeer peer;
  join(peer, 7, 0x99);
  zt::RawFrame accept;
  ASSERT_TRUE(peer.read_frame(accept));
  const auto sent = std::chrono::steady_clock::now();
  ASSERT_TRUE(peer.send_frame(numbered(7, kServerProc, 1, 1, "f1")));
  int acks = 0;
  ASSERT_TRUE(wait_ack(peer, 1, acks));
  EXPECT_GE(std::chrono::steady_clock::now() - sent, milliseconds(40)) << "acknowledged after the delay";
  EXPECT_EQ(acks, 1);

  // 20,000 frames in one go: one acknowledgement per 1024 taken at most,
  // and the last one for all of them.
  const int kFrames = 20000;
  const auto begun = std::chrono::steady_clock::now();
  ASSERT_TRUE(peer.send_bytes(run_of(7, kServerProc, 1, 2, kFrames + 1)));
  acks = 0;
  ASSERT_TRUE(wait_ack(peer, kFrames + 1, acks));
  const long ms = static_cast<long>(
      std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - begun).count());
  EXPECT_LE(acks, kFrames / 1024 + 1 + ms / 50 + 1) << "over " << ms << " ms";
  ASSERT_TRUE(recorder_->wait_count(kFrames + 1));
}

TEST_F(AckedServer, AFullProcessorStallsTheConnectionInsteadOfDroppingNumberedFrames) {
  ::setenv("ZEPHCOM_USER_TIMEOUT", "0", 1);
  // Never deleted: a processor's destructor ends the process's run.
  zt::GatedProcessor* gated = new zt::GatedProcessor(Orvo_Com_Mgr::Instance()->get_thread_mgr());
  start(gated);
  zt::RawPeer peer;
  join(peer, 7, 0x42);
  // More than the 15,000 frames a processor queue holds.
  const int kFrames = 20000;
  std::thread writer([&] { peer.send_bytes(run_of(7, kServerProc, 1, 1, kFrames)); });
  ASSERT_TRUE(gated->wait_started());
  ASSERT_TRUE(zt::wait_for([&] { return app_->msg_queue()->message_count() >= 15000; }));
  gated->open_gate();
  writer.join();
  EXPECT_TRUE(zt::wait_for([&] { return gated->done() == static_cast<size_t>(kFrames); }))
      << gated->done();
  ZephComStatus status;
  mgr_->get_status(status);
  ASSERT_EQ(status.processors.size(), 1u);
  EXPECT_EQ(status.processors[0].dropped_full, 0u);
  std::vector<int> ids = gated->ids();
  for (size_t i = 0; i < ids.size(); ++i)
    if (ids[i] != static_cast<int>(i) + 1001) {
      ADD_FAILURE() << "frame " << i << " has id " << ids[i];
      break;
    }
}

// ------------------------------------------------------------- client side

class AckedClient : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("ZEPHCOM_ACKED_DELIVERY", "1", 1);
    ::setenv("ZEPHCOM_TIME_SCALE", "10", 1);
    root_.reset(new zt::TempRoot);
    log_.reset(new zt::RunLogCapture);
    mgr_ = Orvo_Com_Mgr::Instance();
    mgr_->InitEnv(kClientProc);
    app_.reset(new zt::RecordingProcessor(mgr_->get_thread_mgr()));
    app_->open(1);
    ASSERT_EQ(mgr_->register_msg_processor(kAppCode, app_.get()), 0);
    ASSERT_EQ(mgr_->startClient(false), 0);
    started_ = true;
    ServerStructInfo info;
    info.lServerID = 4;
    std::snprintf(info.strServerIP, sizeof info.strServerIP, "127.0.0.1");
    info.lServerLstPort = listener_.port();
    ASSERT_EQ(mgr_->AddNewTrapReceiver(info), 0);
    ASSERT_TRUE(listener_.accept(server_, milliseconds(10000)));
  }

  void TearDown() override {
    if (!started_) return;
    app_->msg_queue()->deactivate();
    mgr_->close(0);
  }

  ZephComConnStatus connection() {
    ZephComStatus status;
    mgr_->get_status(status);
    return status.connections.empty() ? ZephComConnStatus() : status.connections[0];
  }

  std::unique_ptr<zt::TempRoot> root_;
  std::unique_ptr<zt::RunLogCapture> log_;
  Orvo_Com_Mgr* mgr_ = nullptr;
  std::unique_ptr<zt::RecordingProcessor> app_;
  zt::RawListener listener_;
  zt::RawPeer server_;
  bool started_ = false;
};

TEST_F(AckedClient, OffersInTheRegistrationAndTakesTheAnsweredStreamOnce) {
  zt::RawFrame reg;
  ASSERT_TRUE(server_.read_frame(reg));
  EXPECT_EQ(reg.type, MSG_TYPE_REGISTER);
  EXPECT_EQ(reg.len, 1) << "the design's registration, but for nSendIP_";
  EXPECT_EQ(reg.body, std::string(1, '\0'));
  ASSERT_NE(reg.ip, 0) << "the offer: the client's session";
  ASSERT_TRUE(server_.send_frame(control(kServerProc, kClientProc, 4, kAccept, 0xABCD, reg.id)));
  EXPECT_TRUE(log_->wait_contains("Connection #321_10000_4 runs acknowledged delivery (peer session 0000abcd)."));
  ASSERT_TRUE(server_.send_bytes(run_of(kServerProc, kClientProc, 4, 1, 3) +
                                 run_of(kServerProc, kClientProc, 4, 2, 4)));
  zt::RawFrame ack;
  do {
    ASSERT_TRUE(server_.read_until(ack, is_ack));
  } while (ack.ip != 4);
  EXPECT_EQ(ack.send, kClientProc);
  EXPECT_EQ(ack.prio, MSG_PRIORITY_HIGH);
  ASSERT_TRUE(app_->wait_count(4));
  EXPECT_EQ(bodies(*app_), names(1, 4));
  EXPECT_EQ(connection().duplicates_dropped, 2u);
  EXPECT_TRUE(connection().acked);

  // An acknowledgement of the receiver's is taken and shown.
  ASSERT_TRUE(server_.send_frame(control(kServerProc, kClientProc, 4, kAck, 77)));
  EXPECT_TRUE(zt::wait_for([&] { return connection().last_ack_received == 77; }));
}

TEST_F(AckedClient, FallsBackWhenTheReceiverIgnoresTheOffer) {
  zt::RawFrame reg;
  ASSERT_TRUE(server_.read_frame(reg));
  ASSERT_NE(reg.ip, 0);
  // A receiver without the mode: its first frame is an ordinary one.
  ASSERT_TRUE(server_.send_bytes(run_of(kServerProc, kClientProc, 4, 5, 5) +
                                 run_of(kServerProc, kClientProc, 4, 5, 5)));
  EXPECT_TRUE(log_->wait_contains(
      "Connection #321_10000_4 runs without acknowledged delivery: the receiver did not answer the offer."));
  ASSERT_TRUE(app_->wait_count(2));
  EXPECT_EQ(bodies(*app_), (std::vector<std::string>{"f5", "f5"}));
  // An answer that comes late changes nothing.
  ASSERT_TRUE(server_.send_frame(control(kServerProc, kClientProc, 4, kAccept, 0xABCD, reg.id)));
  ASSERT_TRUE(server_.send_bytes(run_of(kServerProc, kClientProc, 4, 5, 5)));
  ASSERT_TRUE(app_->wait_count(3));
  EXPECT_FALSE(connection().acked);
  zt::RawFrame any;
  EXPECT_FALSE(server_.read_until(any, is_ack, milliseconds(300)));
}

}  // namespace

namespace {

// A receiver that answers the offer and reads everything but never
// acknowledges: the frames awaiting acknowledgement fill the send queue's
// limit, and send_msg refuses instead of keeping more.
TEST_F(AckedClient, AReceiverThatNeverAcknowledgesMakesSendMsgRefuse) {
  zt::RawFrame reg;
  ASSERT_TRUE(server_.read_frame(reg));
  ASSERT_TRUE(server_.send_frame(control(kServerProc, kClientProc, 4, kAccept, 0xABCD, reg.id)));
  ASSERT_TRUE(zt::wait_for([&] { return connection().acked; }));
  std::atomic<bool> reading{true};
  std::thread reader([&] {
    char buf[65536];
    while (reading) {
      pollfd pfd{server_.fd(), POLLIN, 0};
      if (::poll(&pfd, 1, 50) > 0 && ::recv(server_.fd(), buf, sizeof buf, 0) <= 0) break;
    }
  });
  const std::string body(64, 'x');
  int accepted = 0;
  bool refused = false;
  for (int n = 0; n < 40000 && !refused; ++n) {
    Msg_Header header(static_cast<int>(body.size()), kClientProc, kServerProc, 0, MSG_PRIORITY_NORMAL, kAppCode,
                      MSG_TYPE_NORMAL, 0, 4, 0);
    if (mgr_->send_msg(header, body.data()) == 0) {
      ++accepted;
    } else {
      refused = true;
    }
    // Written and kept, not merely queued: the receiver reads as fast as it can.
    if (n % 1000 == 999) zt::wait_for([&] { return connection().queue_frames == 0; }, milliseconds(2000));
  }
  reading = false;
  reader.join();
  EXPECT_TRUE(refused) << accepted << " frames accepted, none refused";
  const ZephComConnStatus c = connection();
  EXPECT_LE(c.awaiting_ack_frames, 15000u + 1000u);
  EXPECT_GE(c.awaiting_ack_frames + c.queue_frames, 14000u);
  EXPECT_GT(c.awaiting_ack_bytes, c.awaiting_ack_frames * 100);
}

}  // namespace

namespace {

// A frame is acknowledged once its processor has served it, not when it is
// queued: a receiver killed with frames in its queues gets them again.
TEST_F(AckedServer, AcknowledgesOnlyWhatItsProcessorHasServed) {
  zt::GatedProcessor* gated = new zt::GatedProcessor(Orvo_Com_Mgr::Instance()->get_thread_mgr());  // never deleted
  start(gated);
  zt::RawPeer peer;
  join(peer, 7, 0x77);
  zt::RawFrame accept;
  ASSERT_TRUE(peer.read_frame(accept));
  ASSERT_TRUE(peer.send_bytes(run_of(7, kServerProc, 1, 1, 10)));
  ASSERT_TRUE(gated->wait_started());
  // The worker holds frame 1, frames 2..10 wait: nothing is served, and
  // several acknowledgement delays pass without an acknowledgement.
  zt::RawFrame f;
  EXPECT_FALSE(peer.read_until(f, is_ack, milliseconds(300))) << "acknowledged " << f.ip;
  gated->open_gate();
  int acks = 0;
  EXPECT_TRUE(wait_ack(peer, 10, acks));
  EXPECT_EQ(gated->done(), 10u);
}

}  // namespace
