// Connections for the send-path tests: a real connection handler on one end
// of a local socket pair, entered in the manager's table, with or without its
// send thread; the test reads (or does not read) the other end with a raw
// peer. Answers to requests are handed to the manager as the receive path
// does: one block of host-order header and body, through process_ack_msg.
#ifndef ZEPHCOM_TESTS_SEND_FIXTURE_H
#define ZEPHCOM_TESTS_SEND_FIXTURE_H

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <ace/Message_Block.h>

#include "test_support.h"
#include "zeph_com_mgr.h"
#include "zeph_com_send_queue.h"

namespace st {

// Fixed delays of the library shrink 100 times: the 30-second enqueue
// deadline becomes 0.3 s. Set before anything reads it.
inline const bool kTimeScaled = [] {
  ::setenv("ZEPHCOM_TIME_SCALE", "100", 1);
  return true;
}();

// Send-queue water marks of an opened handler.
const size_t kLargeWaterMark = 102400000;

inline ConnectionID make_id(int local, int remote, int trap) {
  ConnectionID id;
  std::memset(&id, 0, sizeof id);
  id.iLocalProcID = local;
  id.iRemoteProcID = remote;
  id.iTrapReceiverID = trap;
  return id;
}

// A handler that notes when its send thread has ended (the thread's close(0)
// arrives as handle_close with no handle).
class PairHandler : public Orvo_Svc_Handler {
 public:
  PairHandler(int fd, const ConnectionID& id) {
    conn_id_ = id;
    peer().set_handle(fd);
    msg_queue()->high_water_mark(kLargeWaterMark);
    msg_queue()->low_water_mark(kLargeWaterMark);
  }
  int handle_close(ACE_HANDLE handle, ACE_Reactor_Mask) override {
    if (handle == ACE_INVALID_HANDLE) ended_.store(true);
    return 0;
  }
  bool start_send_thread() {
    if (activate(THR_NEW_LWP | THR_DETACHED, 1) != 0) return false;
    started_ = true;
    return true;
  }
  bool started() const { return started_; }
  /// The handler's send queue (its flush hook is the test's to set).
  Zeph_Send_Queue* send_queue() { return send_queue_; }
  bool ended() const { return ended_.load(); }

 private:
  std::atomic<bool> ended_{false};
  bool started_ = false;
};

// One connection: the handler in the table and the raw far end.
struct Conn {
  PairHandler* handler = nullptr;
  zt::RawPeer far;
  std::string key;

  ~Conn() { close(); }
  // Takes the handler out of the table, closes its queue, waits for its send
  // thread and for every other holder, and deletes it; then closes the far end.
  void close() {
    if (handler != nullptr) {
      handler->queue_flag(0);
      Orvo_Com_Mgr::Instance()->DelRecordInConnnctionMap(handler);
      handler->msg_queue()->close();
      if (handler->started()) zt::wait_for([this] { return handler->ended(); });
      // The send flusher may still hold a reference it took to write the
      // connection's frames: the handler goes once the owner's is the last.
      zt::wait_for([this] { return handler->unused(); });
      delete handler;
      handler = nullptr;
    }
    far.close();
  }
};

// A socket pair with a handler on one end, entered under id; queueFlag as
// given; the send thread started when sendThread is true.
inline std::unique_ptr<Conn> connect_pair(const ConnectionID& id, bool sendThread, int queueFlag = 1) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return nullptr;
  std::unique_ptr<Conn> conn(new Conn);
  conn->handler = new PairHandler(fds[0], id);
  conn->far.adopt(fds[1]);
  conn->key = ZephComConnectionKey(id);
  if (sendThread && !conn->handler->start_send_thread()) return nullptr;
  conn->handler->queue_flag(queueFlag);
  Orvo_Com_Mgr::Instance()->AddConnectionDirect(id, conn->handler);
  return conn;
}

// A request header as a caller fills it.
inline Msg_Header request(int send, int recv, int trap, int cmd, int len, int type = MSG_TYPE_NORMAL,
                          int prio = MSG_PRIORITY_NORMAL) {
  Msg_Header h;
  h.nBodyLen_ = len;
  h.nSendProcID_ = send;
  h.nRecvProcID_ = recv;
  h.nTrapRecvID_ = trap;
  h.nCmdCode_ = cmd;
  h.nMsgType_ = type;
  h.nPriority_ = prio;
  return h;
}

// The answer to a request seen on the wire, as the peer's send_ack_msg
// builds it and the receive path hands it over: one block, host order.
inline ACE_Message_Block* answer_block(const zt::RawFrame& req, const std::string& body,
                                       Msg_Header* out = nullptr) {
  Msg_Header h;
  h.nBodyLen_ = static_cast<int>(body.size());
  h.nSendProcID_ = req.recv;
  h.nRecvProcID_ = req.send;
  h.nPriority_ = req.prio;
  h.nCmdCode_ = req.cmd;
  h.nMsgType_ = MSG_TYPE_ACK;
  h.nMsgID_ = req.id;
  h.nTrapRecvID_ = req.trap;
  h.nSendIP_ = 0;
  ACE_Message_Block* block = new ACE_Message_Block(MSG_HEADER_LENGTH + body.size());
  block->copy(reinterpret_cast<const char*>(&h), MSG_HEADER_LENGTH);
  if (!body.empty()) block->copy(body.data(), body.size());
  if (out != nullptr) *out = h;
  return block;
}

// Hands an answer to the manager; the result of process_ack_msg.
inline int answer(const zt::RawFrame& req, const std::string& body) {
  Msg_Header h;
  ACE_Message_Block* block = answer_block(req, body, &h);
  return Orvo_Com_Mgr::Instance()->process_ack_msg(h, block);
}

// A frame block as it sits in a send queue, read back field by field from
// its big-endian bytes (not with the library's decoder).
inline zt::RawFrame parse_block(const ACE_Message_Block* block) {
  uint32_t v[9];
  std::memcpy(v, block->rd_ptr(), sizeof v);
  for (uint32_t& x : v) x = ntohl(x);
  zt::RawFrame f;
  f.len = static_cast<int32_t>(v[0]);
  f.send = static_cast<int32_t>(v[1]);
  f.recv = static_cast<int32_t>(v[2]);
  f.prio = static_cast<int32_t>(v[3]);
  f.cmd = static_cast<int32_t>(v[4]);
  f.type = static_cast<int32_t>(v[5]);
  f.id = static_cast<int32_t>(v[6]);
  f.trap = static_cast<int32_t>(v[7]);
  f.ip = static_cast<int32_t>(v[8]);
  f.body.assign(block->rd_ptr() + MSG_HEADER_LENGTH, block->length() - MSG_HEADER_LENGTH);
  return f;
}

// senders threads each send each numbered frames (body: sender, sequence
// number, as two ints) to proc 10000 from proc 3 over trap receiver 1 while a
// thread reads conn's far end; a sender for which pause(sender, number) is
// true first spins 60 us (so that frame may find the connection idle).
// The frames read; failures counts the sends refused.
inline std::vector<zt::RawFrame> stream_numbered(Conn& conn, int senders, int each, int& failures,
                                                 const std::function<bool(int, int)>& pause = {}) {
  std::atomic<int> refused{0};
  std::vector<zt::RawFrame> frames;
  std::thread reader([&] {
    zt::RawFrame f;
    while (static_cast<int>(frames.size()) < senders * each && conn.far.read_frame(f))
      frames.push_back(f);
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < senders; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < each; ++i) {
        if (pause && pause(t, i)) {
          const auto since = std::chrono::steady_clock::now();
          while (std::chrono::steady_clock::now() - since < std::chrono::microseconds(60)) {
          }
        }
        char body[8];
        std::memcpy(body, &t, 4);
        std::memcpy(body + 4, &i, 4);
        Msg_Header h = request(3, 10000, 1, 60, 8);
        if (Orvo_Com_Mgr::Instance()->send_msg(h, body) != 0) ++refused;
      }
    });
  for (auto& t : threads) t.join();
  reader.join();
  failures = refused.load();
  return frames;
}

// Frames of several senders whose bodies are (sender, sequence number) as
// two ints: each sender's frames came in its order, none missing in between.
inline void expect_each_sender_in_order(const std::vector<zt::RawFrame>& frames, int senders) {
  std::vector<int> next(static_cast<size_t>(senders), 0);
  for (const zt::RawFrame& f : frames) {
    int t = -1, i = -1;
    ASSERT_GE(f.body.size(), 8u);
    std::memcpy(&t, f.body.data(), 4);
    std::memcpy(&i, f.body.data() + 4, 4);
    ASSERT_TRUE(t >= 0 && t < senders);
    EXPECT_EQ(i, next[static_cast<size_t>(t)]++) << "sender " << t;
  }
}

}  // namespace st

#endif
