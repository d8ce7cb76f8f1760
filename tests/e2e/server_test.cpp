// The server end to end: a real manager started with startServer (its own
// event loop, real loopback sockets) driven by raw peers that build every
// frame by hand. Every test runs in a process of its own.
#include <gtest/gtest.h>

#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <mutex>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <list>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "gated_processor.h"
#include "test_support.h"
#include "zeph_com_mgr.h"
#include "zeph_com_msg.h"
#include "zeph_com_systype.h"

namespace {

using std::chrono::milliseconds;

const int kServerProc = 10000;  // the process id clients address a trap receiver by
const int kTrapId = 1;
const int kAppCode = 100;       // a command code served by a recording processor

// The 29-octet AsnComServerStructInfo {1, "a", "127.0.0.1", 161, 162, ""}.
const unsigned char kServerInfo[] = {0x30, 0x1B, 0x02, 0x01, 0x01, 0x04, 0x01, 0x61, 0x04, 0x09,
                                     0x31, 0x32, 0x37, 0x2E, 0x30, 0x2E, 0x30, 0x2E, 0x31, 0x02,
                                     0x02, 0x00, 0xA1, 0x02, 0x02, 0x00, 0xA2, 0x04, 0x00};

zt::RawFrame app_frame(int from, const std::string& body, int id = 1) {
  zt::RawFrame f;
  f.send = from;
  f.recv = kServerProc;
  f.cmd = kAppCode;
  f.type = MSG_TYPE_NORMAL;
  f.id = id;
  f.trap = kTrapId;
  f.body = body;
  return f;
}

bool is_heartbeat(const zt::RawFrame& f) { return f.type == MSG_TYPE_SHAKE_HAND; }

// Descriptors this process holds open.
size_t open_descriptors() {
  size_t n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (::readdir(d) != nullptr) ++n;
    ::closedir(d);
  }
  return n;
}

class Server : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("ZEPHCOM_TIME_SCALE") == nullptr) ::setenv("ZEPHCOM_TIME_SCALE", "100", 1);
  }

  // Starts the server with recording processors for the two notices and kAppCode.
  void start() {
    root_.reset(new zt::TempRoot);
    log_.reset(new zt::RunLogCapture);
    mgr_ = Orvo_Com_Mgr::Instance();
    mgr_->InitEnv(kServerProc);
    fail_.reset(new zt::RecordingProcessor(mgr_->get_thread_mgr()));
    success_.reset(new zt::RecordingProcessor(mgr_->get_thread_mgr()));
    app_.reset(new zt::RecordingProcessor(mgr_->get_thread_mgr()));
    const std::pair<int, zt::RecordingProcessor*> processors[] = {
        {CMD_CONN_FAIL, fail_.get()}, {CMD_CONN_SUCCESS, success_.get()}, {kAppCode, app_.get()}};
    for (const auto& p : processors) {
      p.second->open(1);
      ASSERT_EQ(mgr_->register_msg_processor(p.first, p.second), 0);
    }
    port_ = zt::free_port();
    ASSERT_EQ(mgr_->startServer(kTrapId, "127.0.0.1", port_), 0);
    ASSERT_TRUE(log_->wait_contains("init_acceptor,accepting succeed!"));
  }

  void TearDown() override {
    if (mgr_ == nullptr) return;
    for (auto* p : {fail_.get(), success_.get(), app_.get()})
      if (p != nullptr) p->msg_queue()->deactivate();
    mgr_->close();
  }

  void connect(zt::RawPeer& peer) { ASSERT_TRUE(peer.connect("127.0.0.1", port_)); }

  // Connects and registers as procId, and waits until the table holds it.
  void join(zt::RawPeer& peer, int procId) {
    connect(peer);
    ASSERT_TRUE(peer.register_as(procId));
    ASSERT_TRUE(zt::wait_for([&] { return registered(procId); })) << procId;
  }

  std::list<ConnIDQueueSate> table() {
    std::list<ConnIDQueueSate> states;
    mgr_->get_conn_queue_state(states);
    return states;
  }

  bool registered(int procId) {
    for (const ConnIDQueueSate& s : table())
      if (s.sConnID.iRemoteProcID == procId) return true;
    return false;
  }

  // Connects peer as process 7 with a small receive window (so that the
  // server's answers back up once the peer stops reading) and registers it.
  void connect_slow_reader(zt::RawPeer& peer) {
    const int fd = zt::connect_with_small_window(port_);
    ASSERT_GE(fd, 0);
    peer.adopt(fd);
    ASSERT_TRUE(peer.register_as(7));
    ASSERT_TRUE(zt::wait_for([&] { return registered(7); }));
  }

  // A peer that keeps its receive window shut for longer than the user
  // time-out (one second at this time scale) is taken for dead and cut, and
  // a slow machine can take that long over the bursts below; the slow-reader
  // tests are about the send thread, so they go without that bound.
  static void keep_peers_with_a_shut_window() { ::setenv("ZEPHCOM_USER_TIMEOUT", "0", 1); }

  // 20000 heartbeats from process 7 in one buffer, each answered by the server.
  static std::string heartbeat_burst(int priority) {
    return zt::heartbeat_burst(7, kServerProc, kTrapId, 20000, priority);
  }

  std::unique_ptr<zt::TempRoot> root_;
  std::unique_ptr<zt::RunLogCapture> log_;
  Orvo_Com_Mgr* mgr_ = nullptr;
  std::unique_ptr<zt::RecordingProcessor> fail_, success_, app_;
  int port_ = 0;
};

TEST_F(Server, RegistrationEntersTheTableAndRaisesConnSuccess) {
  start();
  zt::RawPeer peer;
  join(peer, 7);
  std::list<ConnIDQueueSate> states = table();
  ASSERT_EQ(states.size(), 1u);
  const ConnectionID& id = states.front().sConnID;
  EXPECT_EQ(id.iLocalProcID, kServerProc);
  EXPECT_EQ(id.iRemoteProcID, 7);
  EXPECT_EQ(id.iTrapReceiverID, 1);
  EXPECT_EQ(id.bRegConnOK, 1);
  EXPECT_EQ(states.front().iQueueFullFlag, 0);

  ASSERT_TRUE(success_->wait_count(1));
  zt::RawFrame notice = success_->frames()[0];
  EXPECT_EQ(notice.cmd, CMD_CONN_SUCCESS);
  EXPECT_EQ(notice.send, kServerProc);
  EXPECT_EQ(notice.recv, 7);
  EXPECT_EQ(notice.trap, 1);
  EXPECT_TRUE(log_->contains("Get a register message. Register connection success."));
  EXPECT_TRUE(log_->contains("!!!Orvo_Svc_Handler::dispatch_frame: address:0x"));
  EXPECT_EQ(fail_->count(), 0u);
}

TEST_F(Server, HeartbeatIsAnsweredWithTheSameIdAndOneZeroByte) {
  start();
  zt::RawPeer peer;
  join(peer, 7);
  const zt::RawFrame beat = zt::heartbeat(7, kServerProc, kTrapId, 4242, MSG_PRIORITY_HIGH);
  ASSERT_TRUE(peer.send_frame(beat));

  zt::RawFrame answer;
  ASSERT_TRUE(peer.read_until(answer, [](const zt::RawFrame& f) { return f.type == MSG_TYPE_ACK; }));
  EXPECT_EQ(answer.id, 4242);
  EXPECT_EQ(answer.cmd, CMD_SHAKE_HAND);
  EXPECT_EQ(answer.send, kServerProc);
  EXPECT_EQ(answer.recv, 7);
  EXPECT_EQ(answer.trap, kTrapId);
  EXPECT_EQ(answer.prio, MSG_PRIORITY_HIGH);
  EXPECT_EQ(answer.ip, 0);
  ASSERT_EQ(answer.len, 1);
  EXPECT_EQ(answer.body, std::string(1, '\0'));
}

TEST_F(Server, ServerSendsItsOwnHeartbeatToARegisteredPeer) {
  ::setenv("ZEPHCOM_TIME_SCALE", "1000", 1);  // 180 s become 180 ms
  start();
  zt::RawPeer peer;
  join(peer, 7);
  for (int i = 0; i < 2; ++i) {  // periodic: a second one follows
    zt::RawFrame beat;
    ASSERT_TRUE(peer.read_until(beat, is_heartbeat)) << i;
    EXPECT_EQ(beat.cmd, CMD_SHAKE_HAND);
    EXPECT_EQ(beat.send, kServerProc);
    EXPECT_EQ(beat.recv, 7);
    EXPECT_EQ(beat.trap, kTrapId);
    EXPECT_EQ(beat.prio, MSG_PRIORITY_HIGH);
    EXPECT_EQ(beat.body, std::string(1, '\0'));
  }
}

TEST_F(Server, UnregisteredPeerIsHeartbeatenAndKept) {
  ::setenv("ZEPHCOM_TIME_SCALE", "1000", 1);  // registration time-out 60 ms
  start();
  zt::RawPeer peer;
  connect(peer);
  zt::RawFrame beat;
  ASSERT_TRUE(peer.read_until(beat, is_heartbeat));  // well past the registration time-out
  EXPECT_EQ(beat.recv, 0);
  ASSERT_TRUE(peer.send_frame(app_frame(9, "still here")));
  ASSERT_TRUE(app_->wait_count(1));
  EXPECT_EQ(fail_->count(), 0u);
}

TEST_F(Server, FrameSentOneByteAtATimeIsReassembled) {
  start();
  zt::RawPeer peer;
  connect(peer);
  int one = 1;
  ::setsockopt(peer.fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  const std::string bytes = zt::wire_frame(app_frame(7, "hello, piecewise", 31));
  for (char c : bytes) {
    ASSERT_TRUE(peer.send_bytes(std::string(1, c)));
    std::this_thread::sleep_for(milliseconds(1));  // pacing the input, not waiting for a result
  }
  ASSERT_TRUE(app_->wait_count(1));
  zt::RawFrame got = app_->frames()[0];
  EXPECT_EQ(got.body, "hello, piecewise");
  EXPECT_EQ(got.id, 31);
  EXPECT_EQ(got.send, 7);
}

TEST_F(Server, FramesOfOneWriteAreAllDispatchedInOrder) {
  start();
  zt::RawPeer peer;
  connect(peer);
  // Two small frames, then a burst mixing empty, small and larger-than-buffer bodies.
  std::vector<std::string> bodies = {"first", "second"};
  std::string burst = zt::wire_frame(app_frame(7, bodies[0], 0)) + zt::wire_frame(app_frame(7, bodies[1], 1));
  ASSERT_TRUE(peer.send_bytes(burst));
  ASSERT_TRUE(app_->wait_count(2));

  burst.clear();
  for (int i = 2; i < 400; ++i) {
    std::string body;
    if (i % 97 == 0)
      body.assign(100000 + i, static_cast<char>('a' + i % 26));  // beyond the 64 KiB buffer
    else if (i % 5 != 0)
      body = "frame-" + std::to_string(i);
    bodies.push_back(body);
    burst += zt::wire_frame(app_frame(7, body, i));
  }
  ASSERT_TRUE(peer.send_bytes(burst));
  ASSERT_TRUE(app_->wait_count(bodies.size()));
  std::vector<zt::RawFrame> got = app_->frames();
  ASSERT_EQ(got.size(), bodies.size());
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].id, static_cast<int>(i)) << i;
    EXPECT_EQ(got[i].len, static_cast<int>(bodies[i].size())) << i;
    EXPECT_TRUE(got[i].body == bodies[i]) << i;
  }
}

TEST_F(Server, BodyLengthLimits) {
  start();
  struct Case {
    const char* name;
    int32_t len;
    bool kept;
    const char* line;
  } cases[] = {
      {"largest accepted", MSG_RECV_MAX_LENGTH, true, nullptr},
      {"one byte too long", MSG_RECV_MAX_LENGTH + 1, false, "Data body is too big (52428801 bytes)."},
      {"INT_MAX", INT_MAX, false, "Data body is too big (2147483647 bytes)."},
      {"minus one", -1, false, "msg_frag_->copy is failed."},
      {"INT_MIN", INT_MIN, false, "!!!Fatal error! data_block func returned NULL: -2147483648,"},
  };
  size_t delivered = 0;
  for (const Case& c : cases) {
    zt::RawPeer peer;
    connect(peer);
    std::string bytes = zt::wire_header(c.len, 7, kServerProc, 2, kAppCode, 1, 5, kTrapId);
    if (c.kept) bytes += std::string(static_cast<size_t>(c.len), 'x');
    ASSERT_TRUE(peer.send_bytes(bytes)) << c.name;
    if (c.kept) {
      ++delivered;
      ASSERT_TRUE(app_->wait_count(delivered, std::chrono::seconds(20))) << c.name;
      EXPECT_EQ(app_->frames().back().len, c.len) << c.name;
      ASSERT_TRUE(peer.send_frame(app_frame(7, "after")));  // the connection lives on
      ++delivered;
      ASSERT_TRUE(app_->wait_count(delivered)) << c.name;
    } else {
      EXPECT_TRUE(peer.wait_closed()) << c.name;
      EXPECT_TRUE(log_->wait_contains(c.line)) << c.name;
      EXPECT_EQ(app_->count(), delivered) << c.name;
    }
  }
}

TEST_F(Server, ZeroLengthBodyIsDeliveredAndTheConnectionKept) {
  start();
  zt::RawPeer peer;
  connect(peer);
  ASSERT_TRUE(peer.send_frame(app_frame(7, "", 1)));
  ASSERT_TRUE(app_->wait_count(1));
  EXPECT_EQ(app_->frames()[0].len, 0);
  EXPECT_TRUE(app_->frames()[0].body.empty());
  ASSERT_TRUE(peer.send_frame(app_frame(7, "", 2)));
  ASSERT_TRUE(peer.send_frame(app_frame(7, "x", 3)));
  ASSERT_TRUE(app_->wait_count(3));
  EXPECT_EQ(app_->frames()[2].body, "x");
  EXPECT_FALSE(log_->contains("Peer has closed down unexpectedly"));
}

TEST_F(Server, ExitCodeStopsTheEventLoop) {
  start();
  zt::RawPeer peer;
  connect(peer);
  zt::RawFrame exit_order = app_frame(7, std::string(1, '\0'));
  exit_order.cmd = CMD_EXIT;
  ASSERT_TRUE(peer.send_frame(exit_order));
  ASSERT_TRUE(zt::wait_for([] { return ZephComIsExit() != 0; }));
  EXPECT_TRUE(log_->wait_contains("Out thread(0x"));
  EXPECT_EQ(app_->count(), 0u);
}

TEST_F(Server, AddAndDelServerAreRebroadcastToEveryPeer) {
  start();
  zt::RawPeer a, b;
  join(a, 7);
  join(b, 8);
  const std::string info(reinterpret_cast<const char*>(kServerInfo), sizeof kServerInfo);
  for (int code : {CMD_ADD_SERVER, CMD_DEL_SERVER}) {
    zt::RawFrame notice = app_frame(7, info, 900 + code);
    notice.cmd = code;
    notice.prio = MSG_PRIORITY_HIGH;
    notice.trap = 3;
    notice.ip = 12345;
    ASSERT_TRUE(a.send_frame(notice));
    for (zt::RawPeer* peer : {&a, &b}) {
      zt::RawFrame got;
      ASSERT_TRUE(peer->read_until(got, [](const zt::RawFrame& f) { return !is_heartbeat(f); })) << code;
      EXPECT_EQ(got.type, MSG_TYPE_BROADCAST) << code;
      EXPECT_EQ(got.cmd, code);
      EXPECT_EQ(got.send, kServerProc);  // the ids swapped
      EXPECT_EQ(got.recv, 7);
      EXPECT_NE(got.id, 900 + code);     // a fresh message id
      EXPECT_EQ(got.prio, MSG_PRIORITY_HIGH);
      EXPECT_EQ(got.trap, 3);
      EXPECT_EQ(got.ip, 0);
      EXPECT_TRUE(got.body == info);
    }
  }
  // An acknowledgement with the same code goes to the waiting requests, not out again.
  zt::RawFrame ack = app_frame(7, info, 950);
  ack.cmd = CMD_ADD_SERVER;
  ack.type = MSG_TYPE_ACK;
  ASSERT_TRUE(a.send_frame(ack));

  // An undecodable body is dropped.
  zt::RawFrame bad = app_frame(7, "not BER at all", 77);
  bad.cmd = CMD_ADD_SERVER;
  ASSERT_TRUE(a.send_frame(bad));
  EXPECT_TRUE(log_->wait_contains("acceptor handle_special: asn decode fail."));
  zt::RawFrame got;
  EXPECT_FALSE(b.read_until(got, [](const zt::RawFrame& f) { return !is_heartbeat(f); }, milliseconds(500)));
  EXPECT_TRUE(registered(7));
}

TEST_F(Server, DuplicateRegistrationClosesTheNewcomer) {
  start();
  zt::RawPeer first, second;
  join(first, 7);
  ASSERT_TRUE(success_->wait_count(1));
  connect(second);
  ASSERT_TRUE(second.register_as(7));
  EXPECT_TRUE(second.wait_closed());
  EXPECT_TRUE(log_->wait_contains("Get a exist register message. Register connection fail."));

  // The first stays in the table and is answered.
  ASSERT_EQ(table().size(), 1u);
  const zt::RawFrame beat = zt::heartbeat(7, kServerProc, kTrapId, 5);
  ASSERT_TRUE(first.send_frame(beat));
  zt::RawFrame answer;
  ASSERT_TRUE(first.read_until(answer, [](const zt::RawFrame& f) { return f.type == MSG_TYPE_ACK; }));
  EXPECT_EQ(answer.id, 5);

  // The newcomer's close does not speak for peer 7.
  ASSERT_TRUE(fail_->wait_count(1));
  EXPECT_NE(fail_->frames()[0].recv, 7);
  EXPECT_EQ(success_->count(), 1u);

  // A second registration on a registered connection is refused the same way.
  ASSERT_TRUE(first.register_as(8));
  EXPECT_TRUE(first.wait_closed());
  ASSERT_TRUE(zt::wait_for([&] { return table().empty(); }));
}

TEST_F(Server, SyncSendToARawPeer) {
  start();
  zt::RawPeer answering, silent;
  join(answering, 7);
  join(silent, 8);

  std::thread responder([&] {
    zt::RawFrame request;
    if (!answering.read_until(request, [](const zt::RawFrame& f) { return f.cmd == kAppCode; })) return;
    zt::RawFrame answer = request;
    answer.type = MSG_TYPE_ACK;
    answer.send = request.recv;
    answer.recv = request.send;
    answer.body = "pong";
    answering.send_frame(answer);
  });
  Msg_Header header(4, kServerProc, 7, 0, MSG_PRIORITY_NORMAL, kAppCode, MSG_TYPE_NORMAL, 0, kTrapId, 0);
  Msg_Frame* reply = nullptr;
  EXPECT_EQ(mgr_->sync_send_msg(header, "ping", 5, reply), 0);
  responder.join();
  ASSERT_NE(reply, nullptr);
  EXPECT_EQ(reply->header_.nMsgType_, MSG_TYPE_ACK);
  EXPECT_EQ(reply->header_.nBodyLen_, 4);
  EXPECT_EQ(std::string(reply->body_, 4), "pong");
  delete reply;

  Msg_Header unanswered(4, kServerProc, 8, 0, MSG_PRIORITY_NORMAL, kAppCode, MSG_TYPE_NORMAL, 0, kTrapId, 0);
  Msg_Frame* none = nullptr;
  EXPECT_EQ(mgr_->sync_send_msg(unanswered, "ping", 1, none), -2);
  EXPECT_EQ(none, nullptr);
  zt::RawFrame request;
  EXPECT_TRUE(silent.read_until(request, [](const zt::RawFrame& f) { return f.cmd == kAppCode; }));
}

TEST_F(Server, DisconnectRaisesExactlyOneConnFailAndLeavesTheTable) {
  start();
  zt::RawPeer peer;
  join(peer, 7);
  peer.close();
  ASSERT_TRUE(fail_->wait_count(1));
  ASSERT_TRUE(log_->wait_contains("acceptor:handle_close,delete this"));
  EXPECT_TRUE(table().empty());
  zt::RawFrame notice = fail_->frames()[0];
  EXPECT_EQ(notice.cmd, CMD_CONN_FAIL);
  EXPECT_EQ(notice.send, kServerProc);
  EXPECT_EQ(notice.recv, 7);

  // Let any second close path run before counting.
  zt::RawPeer probe;
  join(probe, 9);
  const std::string text = log_->text();
  const size_t closing = text.find("acceptor:handle_close,msg_queue()->close()");
  const size_t deleting = text.find("acceptor:handle_close,delete this");
  ASSERT_NE(closing, std::string::npos);
  EXPECT_LT(closing, deleting);
  EXPECT_EQ(text.find("acceptor:handle_close,delete this", deleting + 1), std::string::npos);
  EXPECT_EQ(fail_->count(), 1u);
  EXPECT_TRUE(log_->contains("Peer has closed down unexpectedly, Svc_handle:handle_input exit."));
}

TEST_F(Server, TwoHundredPeersConnectingAtOnceAllRegister) {
  start();
  const int n = 200;
  std::vector<std::unique_ptr<zt::RawPeer>> peers;
  for (int i = 0; i < n; ++i) {
    peers.emplace_back(new zt::RawPeer);
    ASSERT_TRUE(peers.back()->connect("127.0.0.1", port_)) << i;
  }
  for (int i = 0; i < n; ++i) ASSERT_TRUE(peers[i]->register_as(1000 + i)) << i;
  ASSERT_TRUE(zt::wait_for([&] { return table().size() == static_cast<size_t>(n); }, std::chrono::seconds(20)));
  ASSERT_TRUE(success_->wait_count(n));
  for (auto& p : peers) p->close();
  ASSERT_TRUE(fail_->wait_count(n, std::chrono::seconds(20)));
  ASSERT_TRUE(zt::wait_for([&] { return table().empty(); }));
}

TEST_F(Server, RefusedPeerIsClosedBeforeAnyFrameIsRead) {
  ::setenv("ZEPHCOM_ALLOW_PEERS", "10.9.8.7, 192.0.2.0/24", 1);
  start();
  for (int i = 0; i < 3; ++i) {
    zt::RawPeer peer;
    connect(peer);
    peer.register_as(7);
    peer.send_frame(app_frame(7, "let me in"));
    EXPECT_TRUE(peer.wait_closed()) << i;
  }
  EXPECT_TRUE(log_->wait_contains("!!!Refused connection from 127.0.0.1:"));
  EXPECT_TRUE(log_->contains("ZEPHCOM_ALLOW_PEERS"));
  const std::string text = log_->text();
  EXPECT_EQ(text.find("!!!Refused connection from"), text.rfind("!!!Refused connection from"));
  EXPECT_EQ(app_->count(), 0u);
  EXPECT_EQ(success_->count(), 0u);
  EXPECT_EQ(fail_->count(), 0u);
  EXPECT_TRUE(table().empty());
  EXPECT_FALSE(log_->contains("Get a register message"));
}

TEST_F(Server, AllowListFileUnderTheRoot) {
  ::unsetenv("ZEPHCOM_ALLOW_PEERS");
  root_.reset(new zt::TempRoot);
  ASSERT_EQ(std::system(("mkdir -p " + root_->path() + "/etc").c_str()), 0);
  std::ofstream(root_->path() + "/etc/allow_peers.conf") << "# peers of this server\n10.0.0.0/8\n::1\n";
  // start() makes a root of its own: keep this one by starting by hand.
  log_.reset(new zt::RunLogCapture);
  mgr_ = Orvo_Com_Mgr::Instance();
  mgr_->InitEnv(kServerProc);
  app_.reset(new zt::RecordingProcessor(mgr_->get_thread_mgr()));
  app_->open(1);
  ASSERT_EQ(mgr_->register_msg_processor(kAppCode, app_.get()), 0);
  port_ = zt::free_port();
  ASSERT_EQ(mgr_->startServer(kTrapId, "127.0.0.1", port_), 0);
  ASSERT_TRUE(log_->wait_contains("init_acceptor,accepting succeed!"));
  EXPECT_TRUE(log_->contains("allow_peers.conf"));
  zt::RawPeer peer;
  connect(peer);
  peer.send_frame(app_frame(7, "x"));
  EXPECT_TRUE(peer.wait_closed());
  EXPECT_TRUE(log_->wait_contains("!!!Refused connection from 127.0.0.1:"));
  EXPECT_EQ(app_->count(), 0u);
}

TEST_F(Server, CloseEndsConnectionsThatNeverRegistered) {
  start();
  zt::RawPeer idle;
  connect(idle);
  ASSERT_TRUE(idle.send_frame(app_frame(9, "unregistered")));
  ASSERT_TRUE(app_->wait_count(1));  // accepted and read
  zt::RawPeer registered_peer;
  join(registered_peer, 7);
  // TearDown's close must return although one accepted connection is not in the table.
}

using zt::GatedProcessor;

const int kGatedCode = 200;

TEST_F(Server, FullProcessorQueueDropsUntilItDrains) {
  GatedProcessor gated(Orvo_Com_Mgr::Instance()->get_thread_mgr());
  ASSERT_EQ(Orvo_Com_Mgr::Instance()->register_msg_processor(kGatedCode, &gated), 0);
  start();
  // The worker starts once start() has put the root into the environment,
  // which the worker's first run-log line reads.
  gated.open(1);
  zt::RawPeer peer;
  connect(peer);
  zt::RawFrame f = app_frame(7, "q", 0);
  f.cmd = kGatedCode;
  ASSERT_TRUE(peer.send_frame(f));
  ASSERT_TRUE(gated.wait_started());  // the worker holds frame 0

  const int sent = 17000;
  std::string burst;
  for (int i = 1; i <= sent; ++i) {
    f.id = i;
    burst += zt::wire_frame(f);
  }
  ASSERT_TRUE(peer.send_bytes(burst));
  ASSERT_TRUE(log_->wait_contains("!!!Message_Processor Full: cmdcode:200, msg_count:15"));
  // Every frame after the first refusal is checked and refused while the queue stays full.
  f.id = sent + 1;
  ASSERT_TRUE(peer.send_frame(f));
  ASSERT_TRUE(zt::wait_for([&] { return gated.msg_queue()->message_count() >= 14999; }));
  gated.open_gate();
  ASSERT_TRUE(zt::wait_for([&] { return gated.msg_queue()->message_count() == 0; }, std::chrono::seconds(20)));
  const size_t kept = gated.done();
  EXPECT_GE(kept, 15000u);
  EXPECT_LT(kept, static_cast<size_t>(sent));

  // Drained: the next frame passes the check again and is served.
  f.id = sent + 2;
  ASSERT_TRUE(peer.send_frame(f));
  ASSERT_TRUE(zt::wait_for([&] { return gated.done() == kept + 1; }));
  EXPECT_EQ(gated.ids().back(), sent + 2);
  EXPECT_EQ(gated.ids().front(), 0);
  gated.msg_queue()->deactivate();
  Orvo_Com_Mgr::Instance()->unregister_msg_processor(kGatedCode);
}

TEST_F(Server, HighPriorityFrameOvertakesQueuedFrames) {
  GatedProcessor gated(Orvo_Com_Mgr::Instance()->get_thread_mgr());
  ASSERT_EQ(Orvo_Com_Mgr::Instance()->register_msg_processor(kGatedCode, &gated), 0);
  start();
  // The worker starts once start() has put the root into the environment,
  // which the worker's first run-log line reads.
  gated.open(1);
  zt::RawPeer peer;
  connect(peer);
  zt::RawFrame f = app_frame(7, "p", 0);
  f.cmd = kGatedCode;
  ASSERT_TRUE(peer.send_frame(f));
  ASSERT_TRUE(gated.wait_started());
  std::string burst;
  for (int i = 1; i <= 3; ++i) {
    f.id = i;
    burst += zt::wire_frame(f);
  }
  f.id = 99;
  f.prio = MSG_PRIORITY_HIGH;
  burst += zt::wire_frame(f);
  ASSERT_TRUE(peer.send_bytes(burst));
  // The four queued and the one the worker holds: frames in hand count as queued.
  ASSERT_TRUE(zt::wait_for([&] { return gated.msg_queue()->message_count() == 5; }));
  gated.open_gate();
  ASSERT_TRUE(zt::wait_for([&] { return gated.done() == 5; }));
  EXPECT_EQ(gated.ids(), (std::vector<int>{0, 99, 1, 2, 3}));
  gated.msg_queue()->deactivate();
  Orvo_Com_Mgr::Instance()->unregister_msg_processor(kGatedCode);
}

TEST_F(Server, PortInUseStopsTheServer) {
  zt::RawListener occupant;  // listening on 127.0.0.1, which the server's 0.0.0.0 needs too
  root_.reset(new zt::TempRoot);
  log_.reset(new zt::RunLogCapture);
  mgr_ = Orvo_Com_Mgr::Instance();
  mgr_->InitEnv(kServerProc);
  testing::internal::CaptureStdout();
  ASSERT_EQ(mgr_->startServer(kTrapId, "127.0.0.1", occupant.port()), 0);
  ASSERT_TRUE(zt::wait_for([] { return ZephComIsExit() != 0; }));
  EXPECT_TRUE(log_->wait_contains("init_acceptor,open port failed!"));
  EXPECT_TRUE(log_->wait_contains("Out thread(0x"));
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("init_acceptor,open port " + std::to_string(occupant.port()) + " failed!\n"),
            std::string::npos);
}


// ---------------------------------------------------------------- hostile peers

// A peer that goes away in the middle of a frame: the partial frame is
// dropped, the close is noticed once, and the server goes on serving others.
TEST_F(Server, PeerClosingMidFrameIsClosedOnceAndNothingIsDelivered) {
  start();
  struct Case {
    const char* name;
    std::string bytes;
    const char* line;  // a line that must appear, or null
  } cases[] = {
      {"nothing sent", "", "Recv error(0) during header read, attempted to read 36."},
      {"mid-header", std::string(10, '\0'), "Recv error(0) during header read, attempted to read 26."},
      {"mid small body", zt::wire_header(100, 7, kServerProc, 2, kAppCode, 1, 1, kTrapId) + "0123456789",
       nullptr},
      {"mid large body", zt::wire_header(300000, 7, kServerProc, 2, kAppCode, 1, 1, kTrapId) +
                             std::string(150000, 'b'),
       nullptr},
      {"largest body announced", zt::wire_header(MSG_RECV_MAX_LENGTH, 7, kServerProc, 2, kAppCode, 1, 1, kTrapId),
       nullptr},
  };
  size_t closes = 0;
  int procId = 50;
  for (const Case& c : cases) {
    zt::RawPeer peer;
    join(peer, ++procId);
    if (!c.bytes.empty()) {
      ASSERT_TRUE(peer.send_bytes(c.bytes)) << c.name;
    }
    peer.close();
    ++closes;
    ASSERT_TRUE(fail_->wait_count(closes)) << c.name;
    ASSERT_TRUE(zt::wait_for([&] { return !registered(procId); })) << c.name;
    EXPECT_EQ(fail_->frames().back().recv, procId) << c.name;
    if (c.line != nullptr) {
      EXPECT_TRUE(log_->wait_contains(c.line)) << c.name;
    }
  }
  // An unregistered connection that closes raises its one notice as well.
  zt::RawPeer anonymous;
  connect(anonymous);
  anonymous.close();
  ASSERT_TRUE(fail_->wait_count(++closes));

  EXPECT_EQ(app_->count(), 0u);
  EXPECT_TRUE(log_->contains("Peer has closed down unexpectedly, Svc_handle:handle_input exit."));
  zt::RawPeer after;
  join(after, 99);
  ASSERT_TRUE(after.send_frame(app_frame(99, "still served")));
  ASSERT_TRUE(app_->wait_count(1));
  EXPECT_EQ(fail_->count(), closes);
  EXPECT_TRUE(table().size() == 1u);
}

// A peer that resets its connection: a failed read, not a close.
TEST_F(Server, ResetPeerIsAFailedRead) {
  start();
  zt::RawPeer peer;
  join(peer, 7);
  linger hard{1, 0};
  ASSERT_EQ(::setsockopt(peer.fd(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard), 0);
  peer.close();
  ASSERT_TRUE(fail_->wait_count(1));
  ASSERT_TRUE(log_->wait_contains("acceptor:handle_close,delete this"));
  EXPECT_TRUE(log_->contains("Peer has failed unexpectedly, Svc_handle:handle_input exit."));
  EXPECT_TRUE(log_->contains("Recv error(-1) during header read, attempted to read 36."));
  EXPECT_TRUE(table().empty());
}

// The type is looked at before the code: a heartbeat or an acknowledgement
// that carries code 5 (or 1) is a heartbeat or an acknowledgement; a
// registration with code 5 registers.
TEST_F(Server, MessageTypeDecidesBeforeTheCommandCode) {
  start();
  zt::RawPeer peer;
  connect(peer);
  const std::string info(reinterpret_cast<const char*>(kServerInfo), sizeof kServerInfo);

  zt::RawFrame reg;  // type 5 with code 5
  reg.send = 7;
  reg.recv = kServerProc;
  reg.cmd = CMD_EXIT;
  reg.type = MSG_TYPE_REGISTER;
  reg.id = 1;
  reg.trap = kTrapId;
  reg.body = std::string(1, '\0');
  ASSERT_TRUE(peer.send_frame(reg));
  ASSERT_TRUE(zt::wait_for([&] { return registered(7); }));

  struct Case {
    const char* name;
    int type, cmd;
    bool answered;
  } cases[] = {
      {"heartbeat with code 5", MSG_TYPE_SHAKE_HAND, CMD_EXIT, true},
      {"heartbeat with code 1", MSG_TYPE_SHAKE_HAND, CMD_ADD_SERVER, true},
      {"acknowledgement with code 5", MSG_TYPE_ACK, CMD_EXIT, false},
      {"acknowledgement with code 2", MSG_TYPE_ACK, CMD_DEL_SERVER, false},
  };
  int id = 10;
  for (const Case& c : cases) {
    zt::RawFrame f = app_frame(7, info, ++id);
    f.type = c.type;
    f.cmd = c.cmd;
    ASSERT_TRUE(peer.send_frame(f)) << c.name;
    zt::RawFrame got;
    const bool read = peer.read_until(got, [](const zt::RawFrame& r) { return !is_heartbeat(r); },
                                      milliseconds(c.answered ? 5000 : 300));
    ASSERT_EQ(read, c.answered) << c.name;
    if (read) {
      EXPECT_EQ(got.type, MSG_TYPE_ACK) << c.name;
      EXPECT_EQ(got.id, id) << c.name;
      EXPECT_EQ(got.cmd, c.cmd) << c.name;
      EXPECT_EQ(got.body, std::string(1, '\0')) << c.name;
    }
    EXPECT_EQ(ZephComIsExit(), 0) << c.name;
  }
  EXPECT_EQ(app_->count(), 0u);
  EXPECT_FALSE(log_->contains("Get a exit message"));

  // Any other type with code 5 is the exit order.
  zt::RawFrame order = app_frame(7, std::string(1, '\0'), 99);
  order.type = MSG_TYPE_BROADCAST;
  order.cmd = CMD_EXIT;
  ASSERT_TRUE(peer.send_frame(order));
  ASSERT_TRUE(zt::wait_for([] { return ZephComIsExit() != 0; }));
}

// A flood of heartbeats in one write: every one is answered, with its own id.
TEST_F(Server, HeartbeatFloodIsAnsweredInFull) {
  start();
  zt::RawPeer peer;
  join(peer, 7);
  const int n = 5000;
  std::string burst;
  for (int i = 0; i < n; ++i) {
    const zt::RawFrame beat = zt::heartbeat(7, kServerProc, kTrapId, 1000 + i, MSG_PRIORITY_HIGH);
    burst += zt::wire_frame(beat);
  }
  std::thread writer([&] { peer.send_bytes(burst); });
  std::vector<bool> seen(n, false);
  int answers = 0;
  zt::RawFrame got;
  while (answers < n && peer.read_until(got, [](const zt::RawFrame& f) { return f.type == MSG_TYPE_ACK; })) {
    ASSERT_GE(got.id, 1000);
    ASSERT_LT(got.id, 1000 + n);
    EXPECT_FALSE(seen[got.id - 1000]) << got.id;
    seen[got.id - 1000] = true;
    ++answers;
  }
  writer.join();
  EXPECT_EQ(answers, n);
  EXPECT_TRUE(registered(7));
  EXPECT_EQ(fail_->count(), 0u);
}

// The registration time-out only logs, once, and only for a peer that has
// not registered.
TEST_F(Server, RegistrationTimeOutLogsOnlyForAnUnregisteredPeer) {
  ::setenv("ZEPHCOM_TIME_SCALE", "1000", 1);  // 60 s become 60 ms
  start();
  const std::string dir = root_->path() + "/var/logs/qcdlog/";
  auto count = [&](const std::string& needle) {
    const std::string text = zt::read_all_files(dir);
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
  };
  zt::RawPeer registered_peer;
  join(registered_peer, 7);
  zt::RawFrame beat;
  ASSERT_TRUE(registered_peer.read_until(beat, is_heartbeat));  // 180 ms: past the 60 ms time-out
  EXPECT_EQ(count("get reg timeout"), 0u);

  zt::RawPeer silent;
  connect(silent);
  ASSERT_TRUE(silent.read_until(beat, is_heartbeat));
  ASSERT_TRUE(silent.read_until(beat, is_heartbeat));  // a second period: the time-out was one-shot
  ASSERT_TRUE(zt::wait_for([&] { return count("   ******* get reg timeout.\n") == 1u; }));
  EXPECT_EQ(count("get reg timeout"), 1u);
  EXPECT_EQ(fail_->count(), 0u);  // the silent peer is kept
}


// A peer that stops reading, fills the server's socket with answers, then
// half-closes: the send thread, stuck waiting for room, must notice the close
// so that the handler is deleted and the manager's close can finish.
TEST_F(Server, PeerThatStopsReadingAndHalfClosesIsReleased) {
  ::setenv("ZEPHCOM_FRAME_LOG", "0", 1);
  ::setenv("ZEPHCOM_ACE_DEBUG", "0", 1);
  keep_peers_with_a_shut_window();
  start();
  zt::RawPeer peer;
  ASSERT_NO_FATAL_FAILURE(connect_slow_reader(peer));
  const std::string burst = heartbeat_burst(MSG_PRIORITY_HIGH);
  // The server's send side backs up: some answers stay queued.
  for (int round = 0; round < 10; ++round) ASSERT_TRUE(peer.send_bytes(burst)) << round;
  ASSERT_EQ(::shutdown(peer.fd(), SHUT_WR), 0);
  ASSERT_TRUE(fail_->wait_count(1, std::chrono::seconds(20)));
  EXPECT_TRUE(log_->wait_contains("acceptor:handle_close,delete this", std::chrono::seconds(5)));
  EXPECT_TRUE(table().empty());
}


// Connections that come and go quickly from several threads, some of them
// registered, some leaving mid-frame or by reset: one notice of each kind per
// connection, one deletion each, and the table ends empty.
TEST_F(Server, ChurningConnectionsRaiseOneNoticeEach) {
  ::setenv("ZEPHCOM_FRAME_LOG", "0", 1);
  start();
  const size_t fds_before = open_descriptors();
  const int threads = 3, rounds = 60;
  auto resets = [](int i) { return i % 5 == 2; };
  auto registers = [&](int i) { return i % 3 != 0 || resets(i); };
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      for (int i = 0; i < rounds; ++i) {
        zt::RawPeer peer;
        if (!peer.connect("127.0.0.1", port_)) continue;
        const int procId = 2000 + t * rounds + i;
        if (registers(i)) peer.register_as(procId);
        if (i % 4 == 1) peer.send_bytes(zt::wire_header(500, procId, kServerProc, 2, kAppCode, 1, 1, kTrapId) + "x");
        if (resets(i)) {
          // Reset once accepted: a reset still in the listen queue is never opened.
          zt::wait_for([&] { return registered(procId); });
          linger hard{1, 0};
          ::setsockopt(peer.fd(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        }
        peer.close();
      }
    });
  }
  for (std::thread& w : workers) w.join();
  const size_t connections = threads * rounds;
  size_t registrations = 0;
  for (int i = 0; i < rounds; ++i)
    if (registers(i)) registrations += threads;
  ASSERT_TRUE(fail_->wait_count(connections, std::chrono::seconds(30))) << fail_->count();
  ASSERT_TRUE(success_->wait_count(registrations)) << success_->count();
  ASSERT_TRUE(zt::wait_for([&] { return table().empty(); }));
  zt::RawPeer probe;
  join(probe, 9);  // lets any late close run before counting
  ASSERT_TRUE(success_->wait_count(registrations + 1));
  EXPECT_EQ(fail_->count(), connections);
  EXPECT_EQ(success_->count(), registrations + 1);
  // A handler is deleted (and gives its descriptor back) once its send
  // thread has left, which may be after its loss notice: wait for the last.
  auto deletions = [&] {
    const std::string text = log_->text();
    size_t n = 0;
    for (size_t at = text.find("acceptor:handle_close,delete this"); at != std::string::npos;
         at = text.find("acceptor:handle_close,delete this", at + 1))
      ++n;
    return n;
  };
  EXPECT_TRUE(zt::wait_for([&] { return deletions() >= connections; }));
  EXPECT_EQ(deletions(), connections);
  EXPECT_TRUE(log_->contains("Peer has failed unexpectedly"));
  // Every deleted connection gave its descriptor back: the probe holds two,
  // and the ACE log file may have been opened meanwhile.
  zt::wait_for([&] { return open_descriptors() <= fds_before + 3; });
  EXPECT_LE(open_descriptors(), fds_before + 3);
  EXPECT_EQ(app_->count(), 0u);
}


// A peer that stops reading and stays connected: the manager's close must
// still end the connection's send thread, which waits for room on the socket.
TEST_F(Server, CloseEndsASendThreadStuckOnAPeerThatStoppedReading) {
  ::setenv("ZEPHCOM_FRAME_LOG", "0", 1);
  ::setenv("ZEPHCOM_ACE_DEBUG", "0", 1);
  keep_peers_with_a_shut_window();
  start();
  zt::RawPeer peer;
  ASSERT_NO_FATAL_FAILURE(connect_slow_reader(peer));
  const std::string burst = heartbeat_burst(MSG_PRIORITY_NORMAL);
  for (int round = 0; round < 10; ++round) ASSERT_TRUE(peer.send_bytes(burst)) << round;
  // The answers back up; the peer keeps the connection open and reads nothing.
  ASSERT_TRUE(zt::wait_for([&] {
    std::list<ConnIDQueueSate> states = table();
    return !states.empty() && log_->contains("!!!Queue Full");
  }, std::chrono::seconds(20)));

  std::atomic<bool> closed{false};
  std::thread closer([&] {
    for (auto* p : {fail_.get(), success_.get(), app_.get()}) p->msg_queue()->deactivate();
    mgr_->close();
    closed = true;
  });
  const bool in_time = zt::wait_for([&] { return closed.load(); }, std::chrono::seconds(10));
  if (!in_time) peer.close();  // let the stuck thread go, so the test can end
  closer.join();
  mgr_ = nullptr;  // closed here, not in TearDown
  EXPECT_TRUE(in_time);
}

// A peer that stops reading, and a sender blocked for the 30 s of its enqueue
// on that peer's full queue: neither the table nor the event loop waits for
// it, so a healthy peer's round trips stay short and a new peer registers
// at once.
TEST_F(Server, StalledPeerWithABlockedSenderStallsNobodyElse) {
  ::setenv("ZEPHCOM_TIME_SCALE", "1", 1);  // the blocked enqueue waits its whole 30 s
  ::setenv("ZEPHCOM_FRAME_LOG", "0", 1);
  ::setenv("ZEPHCOM_ACE_DEBUG", "0", 1);
  start();
  zt::RawPeer stalled;
  ASSERT_NO_FATAL_FAILURE(connect_slow_reader(stalled));  // process 7, reads nothing from now on
  zt::RawPeer healthy;
  join(healthy, 9);

  // 8 MiB frames to process 7 until the queue is above its 102,400,000-byte mark.
  using Clock = std::chrono::steady_clock;
  const std::string big(8u << 20, 'x');
  std::atomic<int> sent{0};
  std::atomic<long long> last_sent_ns{Clock::now().time_since_epoch().count()};
  std::thread sender([&] {
    for (;;) {
      Msg_Header header(static_cast<int>(big.size()), kServerProc, 7, 0, MSG_PRIORITY_NORMAL, kAppCode,
                        MSG_TYPE_NORMAL, 0, kTrapId, 0);
      if (mgr_->send_msg(header, big.data()) != 0) return;  // the close ends the wait
      sent.fetch_add(1);
      last_sent_ns.store(Clock::now().time_since_epoch().count());
    }
  });
  const bool blocked = zt::wait_for([&] {
    return sent.load() >= 12 &&
           Clock::now() - Clock::time_point(Clock::duration(last_sent_ns.load())) > milliseconds(500);
  }, std::chrono::seconds(20));
  EXPECT_TRUE(blocked) << sent.load() << " frames sent";

  // A new peer registers while the sender waits.
  const auto joining = Clock::now();
  zt::RawPeer newcomer;
  connect(newcomer);
  ASSERT_TRUE(newcomer.register_as(11));
  EXPECT_TRUE(zt::wait_for([&] { return registered(11); }, std::chrono::seconds(5)));
  const double join_ms = std::chrono::duration<double, std::milli>(Clock::now() - joining).count();
  EXPECT_LT(join_ms, 1000.0) << "registration with a stalled peer";
  // ... and a connection that ends leaves the table at once too.
  const auto leaving = Clock::now();
  newcomer.close();
  EXPECT_TRUE(zt::wait_for([&] { return !registered(11); }, std::chrono::seconds(5)));
  const double leave_ms = std::chrono::duration<double, std::milli>(Clock::now() - leaving).count();
  EXPECT_LT(leave_ms, 1000.0) << "a closed connection with a stalled peer";

  // The healthy peer's heartbeats are answered at once, one after the other.
  double worst_ms = 0;
  for (int i = 0; i < 20; ++i) {
    const zt::RawFrame beat = zt::heartbeat(9, kServerProc, kTrapId, 5000 + i, MSG_PRIORITY_HIGH);
    const auto asked = Clock::now();
    ASSERT_TRUE(healthy.send_frame(beat));
    zt::RawFrame answer;
    ASSERT_TRUE(healthy.read_until(answer, [&](const zt::RawFrame& f) {
      return f.type == MSG_TYPE_ACK && f.id == beat.id;
    }, std::chrono::seconds(5))) << i;
    worst_ms = std::max(worst_ms, std::chrono::duration<double, std::milli>(Clock::now() - asked).count());
  }
  EXPECT_LT(worst_ms, 50.0) << "healthy round trip with a stalled peer";
  std::printf("stalled peer: registration %.1f ms, close %.1f ms, worst healthy round trip %.1f ms\n",
              join_ms, leave_ms, worst_ms);

  for (auto* p : {fail_.get(), success_.get(), app_.get()}) p->msg_queue()->deactivate();
  mgr_->close();
  mgr_ = nullptr;
  sender.join();
}

}  // namespace
