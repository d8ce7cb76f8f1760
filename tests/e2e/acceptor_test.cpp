// The accepting side under load and at rest: connections that wait in the
// kernel's listen queue while the event loop is busy are all taken and set
// up (refused ones closed), and an accepted connection has a send thread only
// once a frame has had to wait for one, its frames in order across the
// start. Every test runs in a process of its own.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include <ace/Event_Handler.h>
#include <ace/Reactor.h>

#include "test_support.h"
#include "zeph_com_mgr.h"
#include "zeph_com_msg.h"

namespace {

using std::chrono::seconds;

const int kServerProc = 10000;
const int kTrapId = 1;
const int kAppCode = 100;

// Threads of this process.
size_t thread_count() {
  size_t n = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') ++n;
    ::closedir(d);
  }
  return n;
}

// Holds the event loop in an upcall until released (one per process, so
// that it outlives the upcall whatever the test's outcome).
class LoopHolder : public ACE_Event_Handler {
 public:
  int handle_exception(ACE_HANDLE) override {
    held_ = true;
    zt::wait_for([&] { return released_.load(); }, seconds(30));
    return 0;
  }
  std::atomic<bool> held_{false};
  std::atomic<bool> released_{false};
};
LoopHolder g_holder;

// A raw peer whose socket is bound to source before it connects.
int connect_from(const char* source, int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in from{};
  from.sin_family = AF_INET;
  ::inet_pton(AF_INET, source, &from.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

class Acceptor : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("ZEPHCOM_TIME_SCALE") == nullptr) ::setenv("ZEPHCOM_TIME_SCALE", "100", 1);
  }

  void start() {
    root_.reset(new zt::TempRoot);
    log_.reset(new zt::RunLogCapture);
    mgr_ = Orvo_Com_Mgr::Instance();
    mgr_->InitEnv(kServerProc);
    fail_.reset(new zt::RecordingProcessor(mgr_->get_thread_mgr()));
    success_.reset(new zt::RecordingProcessor(mgr_->get_thread_mgr()));
    for (auto p : {std::make_pair(CMD_CONN_FAIL, fail_.get()), std::make_pair(CMD_CONN_SUCCESS, success_.get())}) {
      p.second->open(1);
      ASSERT_EQ(mgr_->register_msg_processor(p.first, p.second), 0);
    }
    port_ = zt::free_port();
    ASSERT_EQ(mgr_->startServer(kTrapId, "127.0.0.1", port_), 0);
    ASSERT_TRUE(log_->wait_contains("init_acceptor,accepting succeed!"));
  }

  void TearDown() override {
    g_holder.released_ = true;
    if (mgr_ == nullptr) return;
    for (auto* p : {fail_.get(), success_.get()})
      if (p != nullptr) p->msg_queue()->deactivate();
    mgr_->close();
  }

  size_t registered() {
    std::list<ConnIDQueueSate> states;
    mgr_->get_conn_queue_state(states);
    return states.size();
  }

  std::unique_ptr<zt::TempRoot> root_;
  std::unique_ptr<zt::RunLogCapture> log_;
  Orvo_Com_Mgr* mgr_ = nullptr;
  std::unique_ptr<zt::RecordingProcessor> fail_, success_;
  int port_ = 0;
};

// 400 peers connect and register while the event loop is held: they wait in
// the kernel's queue and are all taken at its next turn, more than one
// slice's worth; every tenth comes from an address the allow list refuses.
TEST_F(Acceptor, ConnectionsWaitingInTheKernelAreAllTakenAndSetUp) {
  ::setenv("ZEPHCOM_ALLOW_PEERS", "127.0.0.1", 1);
  ::setenv("ZEPHCOM_FRAME_LOG", "0", 1);
  start();
  LoopHolder& holder = g_holder;
  ACE_Reactor* reactor = Orvo_Alm_Reactor::Instance()->GetReactor();
  ASSERT_EQ(reactor->notify(&holder, ACE_Event_Handler::EXCEPT_MASK), 0);
  ASSERT_TRUE(zt::wait_for([&] { return holder.held_.load(); }));

  const int n = 400;
  std::vector<std::unique_ptr<zt::RawPeer>> peers;
  int admitted = 0;
  for (int i = 0; i < n; ++i) {
    const bool refused = i % 10 == 9;
    const int fd = connect_from(refused ? "127.0.0.2" : "127.0.0.1", port_);
    ASSERT_GE(fd, 0) << i;
    peers.emplace_back(new zt::RawPeer);
    peers.back()->adopt(fd);
    ASSERT_TRUE(peers.back()->register_as(1000 + i)) << i;
    if (!refused) ++admitted;
  }
  holder.released_ = true;

  ASSERT_TRUE(success_->wait_count(static_cast<size_t>(admitted), std::chrono::seconds(20)))
      << success_->count() << " of " << admitted;
  EXPECT_TRUE(zt::wait_for([&] { return registered() == static_cast<size_t>(admitted); }));
  for (int i = 9; i < n; i += 10) EXPECT_TRUE(peers[i]->wait_closed()) << i;
  EXPECT_EQ(fail_->count(), 0u);

  // Registered in the order they connected would not be guaranteed (their
  // frames are read as the reactor reports them), but each exactly once.
  std::vector<int> seen(n, 0);
  for (const zt::RawFrame& f : success_->frames()) {
    ASSERT_GE(f.recv, 1000);
    ASSERT_LT(f.recv, 1000 + n);
    ++seen[f.recv - 1000];
  }
  for (int i = 0; i < n; ++i) EXPECT_EQ(seen[i], i % 10 == 9 ? 0 : 1) << i;

  for (auto& p : peers) p->close();
  ASSERT_TRUE(fail_->wait_count(static_cast<size_t>(admitted), std::chrono::seconds(20)));
  EXPECT_TRUE(zt::wait_for([&] { return registered() == 0; }));
}

// How often needle occurs in text before the n-th (1-based) occurrence of
// mark (n 0: in the whole text); npos when mark occurs fewer times.
size_t count_before(const std::string& text, const std::string& needle, const std::string& mark, int n) {
  size_t at = std::string::npos;
  for (int i = 0; i < n; ++i) {
    at = text.find(mark, at == std::string::npos ? 0 : at + 1);
    if (at == std::string::npos) return std::string::npos;
  }
  size_t count = 0;
  for (size_t p = text.find(needle); p != std::string::npos && p < at; p = text.find(needle, p + 1)) ++count;
  return count;
}

// The event loop serves its connections between slices of set-ups: the
// first of 400 waiting peers registers (its frame read, one ACE line on the
// loop's thread) before the last of them is set up ("Into acceptor:open.").
TEST_F(Acceptor, RegistrationsAreReadBetweenSlicesOfSetUps) {
  ::setenv("ZEPHCOM_FRAME_LOG", "0", 1);
  start();
  LoopHolder& holder = g_holder;
  ASSERT_EQ(Orvo_Alm_Reactor::Instance()->GetReactor()->notify(&holder, ACE_Event_Handler::EXCEPT_MASK), 0);
  ASSERT_TRUE(zt::wait_for([&] { return holder.held_.load(); }));
  const int n = 400;
  std::vector<std::unique_ptr<zt::RawPeer>> peers;
  for (int i = 0; i < n; ++i) {
    peers.emplace_back(new zt::RawPeer);
    ASSERT_TRUE(peers.back()->connect("127.0.0.1", port_)) << i;
    ASSERT_TRUE(peers.back()->register_as(1000 + i)) << i;
  }
  holder.released_ = true;
  ASSERT_TRUE(success_->wait_count(static_cast<size_t>(n), std::chrono::seconds(20)));

  for (auto* p : {fail_.get(), success_.get()}) p->msg_queue()->deactivate();
  mgr_->close();  // writes the ACE log out
  mgr_ = nullptr;
  std::string ace;
  for (const std::string& f : zt::list_files(root_->path()))
    if (f.find(".ace.log") != std::string::npos) ace += zt::read_file(f);
  const std::string opened = "Into acceptor:open.";
  const std::string registered = "Get a register message. Register connection success.";
  ASSERT_EQ(count_before(ace, opened, "", 0), static_cast<size_t>(n));
  const size_t before = count_before(ace, opened, registered, 1);
  EXPECT_GT(before, 0u);
  EXPECT_LT(before, static_cast<size_t>(n)) << "every set-up came before the first registration";
}

// A registered, idle peer: its heartbeat goes out without a send thread, and
// its close says the handler is deleted, once.
TEST_F(Acceptor, IdleConnectionSendsItsHeartbeatWithoutASendThread) {
  start();
  const size_t threads = thread_count();
  zt::RawPeer peer;
  ASSERT_TRUE(peer.connect("127.0.0.1", port_));
  ASSERT_TRUE(peer.register_as(7));
  ASSERT_TRUE(success_->wait_count(1));
  zt::RawFrame beat;
  ASSERT_TRUE(peer.read_until(beat, [](const zt::RawFrame& f) { return f.type == MSG_TYPE_SHAKE_HAND; },
                              std::chrono::seconds(10)));  // every 1.8 s at this scale
  EXPECT_EQ(beat.cmd, CMD_SHAKE_HAND);
  EXPECT_EQ(beat.recv, 7);
  EXPECT_EQ(thread_count(), threads);

  peer.close();
  ASSERT_TRUE(fail_->wait_count(1));
  ASSERT_TRUE(log_->wait_contains("acceptor:handle_close,delete this"));
  const std::string text = log_->text();
  EXPECT_EQ(text.find("acceptor:handle_close,delete this"), text.rfind("acceptor:handle_close,delete this"));
}

// Frames to a peer that reads nothing yet: the first ones go out inline, the
// socket fills, and the rest wait for the send thread that this starts. The
// peer then reads every frame, in the order it was sent.
TEST_F(Acceptor, FramesKeepTheirOrderAcrossTheSendThreadsStart) {
  ::setenv("ZEPHCOM_USER_TIMEOUT", "0", 1);  // the window stays shut for a while
  ::setenv("ZEPHCOM_FRAME_LOG", "0", 1);
  ::setenv("ZEPHCOM_ACE_DEBUG", "0", 1);
  start();
  zt::RawPeer peer;
  const int fd = zt::connect_with_small_window(port_);
  ASSERT_GE(fd, 0);
  peer.adopt(fd);
  ASSERT_TRUE(peer.register_as(7));
  ASSERT_TRUE(success_->wait_count(1));
  const size_t threads = thread_count();

  const int n = 3000;
  const std::string filler(2000, 'x');
  for (int i = 0; i < n; ++i) {
    const std::string body = std::to_string(i) + ":" + filler;
    Msg_Header header(static_cast<int>(body.size()), kServerProc, 7, 0, MSG_PRIORITY_NORMAL, kAppCode,
                      MSG_TYPE_NORMAL, i, kTrapId, 0);
    ASSERT_EQ(mgr_->send_msg(header, body.data()), 0) << i;
  }
  // The send thread, started by a frame that waited: the send flusher starts
  // it when it finds the socket full, so it may come a little after the sends.
  EXPECT_TRUE(zt::wait_for([&] { return thread_count() == threads + 1; })) << thread_count();

  int next = 0;
  while (next < n) {
    zt::RawFrame f;
    ASSERT_TRUE(peer.read_until(f, [](const zt::RawFrame& g) { return g.cmd == kAppCode; })) << next;
    ASSERT_EQ(f.body.substr(0, f.body.find(':')), std::to_string(next));
    ++next;
  }
}

// A registered peer leaves: the close lines come in this order, each once.
// First the close that the failed read starts: the loss, the address line,
// then the queue's close; then "delete this", at once for a connection that
// never had a send thread, after that thread's end for one that had.
TEST_F(Acceptor, ClosingLinesOfARegisteredPeerComeInOrder) {
  ::setenv("ZEPHCOM_USER_TIMEOUT", "0", 1);  // the second peer's window stays shut for a while
  ::setenv("ZEPHCOM_FRAME_LOG", "0", 1);
  ::setenv("ZEPHCOM_ACE_DEBUG", "0", 1);
  start();
  const struct {
    const char* what;
    bool send_thread;
  } cases[] = {{"idle", false}, {"with a send thread", true}};
  size_t from = 0;
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    const auto& c = cases[i];
    const int procId = 7 + static_cast<int>(i);
    zt::RawPeer peer;
    const int fd = zt::connect_with_small_window(port_);
    ASSERT_GE(fd, 0) << c.what;
    peer.adopt(fd);
    ASSERT_TRUE(peer.register_as(procId)) << c.what;
    ASSERT_TRUE(success_->wait_count(i + 1)) << c.what;
    const size_t threads = thread_count();
    if (c.send_thread) {
      // The socket fills and the rest wait: the send thread starts.
      const std::string body(2000, 'x');
      for (int n = 0; n < 3000; ++n) {
        Msg_Header header(static_cast<int>(body.size()), kServerProc, procId, 0, MSG_PRIORITY_NORMAL,
                          kAppCode, MSG_TYPE_NORMAL, n, kTrapId, 0);
        ASSERT_EQ(mgr_->send_msg(header, body.data()), 0) << n;
      }
      ASSERT_TRUE(zt::wait_for([&] { return thread_count() == threads + 1; }))
          << c.what << ": " << thread_count() << " threads";
    }
    sockaddr_in self{};
    socklen_t len = sizeof self;
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&self), &len), 0);
    const std::string addresses = "::The ConnectionInfo(Source--Dest)::127.0.0.1:" + std::to_string(port_) +
                                  "--127.0.0.1:" + std::to_string(ntohs(self.sin_port));

    peer.close();
    ASSERT_TRUE(fail_->wait_count(i + 1)) << c.what;
    ASSERT_TRUE(zt::wait_for([&] {
      return zt::occurrences(log_->text().substr(from), "acceptor:handle_close,delete this") == 1;
    })) << c.what;
    const std::string all = log_->text();
    const size_t start_of_close = all.find("Into acceptor:handle_close", from);
    ASSERT_NE(start_of_close, std::string::npos) << c.what;
    const std::string text = all.substr(start_of_close);
    EXPECT_EQ(zt::missing_in_order(text, {"Into acceptor:handle_close",
                                          "Orvo_Acceptor_Svc_Handler::handle_close :::SVC_CONN_FAIL",
                                          "!!!Orvo_Acceptor_Svc_Handler::handle_close: address:0x", addresses,
                                          "acceptor:handle_close,msg_queue()->close()",
                                          "acceptor:handle_close,delete this"}),
              "")
        << c.what;
    const char* const once[] = {"Into acceptor:handle_close",
                                "Orvo_Acceptor_Svc_Handler::handle_close :::SVC_CONN_FAIL",
                                "!!!Orvo_Acceptor_Svc_Handler::handle_close: address:0x",
                                "acceptor:handle_close,msg_queue()->close()", "acceptor:handle_close,delete this"};
    for (const char* line : once) EXPECT_EQ(zt::occurrences(text, line), 1u) << c.what << ": " << line;
    // The send thread ends after the queue's close and before the deletion.
    if (c.send_thread) {
      EXPECT_EQ(zt::missing_in_order(text, {"acceptor:handle_close,msg_queue()->close()",
                                            "Svc_handle:svc exit.", "acceptor:handle_close,delete this"}),
                "")
          << c.what;
    }
    from = all.find("acceptor:handle_close,delete this", start_of_close) + 1;
  }
  EXPECT_EQ(fail_->count(), 2u);
}

}  // namespace
