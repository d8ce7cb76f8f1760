// Shared pieces of the connection handler tests: a loopback TCP connection
// whose near end is given to a handler, a handler whose send thread is
// joinable so a test can wait for it, and wire-format blocks built by hand.
#ifndef ZEPHCOM_TEST_HANDLER_FIXTURE_H
#define ZEPHCOM_TEST_HANDLER_FIXTURE_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include <ace/Message_Block.h>

#include "test_support.h"
#include "zeph_com_frame_feed.h"
#include "zeph_com_mgr.h"
#include "zeph_com_svc_handler.h"

namespace zt {

// A connected loopback TCP pair: near is a plain descriptor for a handler,
// far a raw peer. False when the connection could not be made.
inline bool tcp_pair(int& near, RawPeer& far) {
  RawListener listener;
  near = ::socket(AF_INET, SOCK_STREAM, 0);
  if (near < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(listener.port()));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(near, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(near);
    near = -1;
    return false;
  }
  return listener.accept(far);
}

// A block holding one frame exactly as it goes on the wire.
inline ACE_Message_Block* wire_block(const RawFrame& f) {
  const std::string bytes = wire_frame(f);
  auto* block = new ACE_Message_Block(bytes.size());
  block->copy(bytes.data(), bytes.size());
  return block;
}

// A handler as a subclass would drive it, with a joinable send thread.
class TestHandler : public Orvo_Svc_Handler {
 public:
  using Orvo_Svc_Handler::Orvo_Svc_Handler;
  ~TestHandler() override { ++destroyed; }

  // Gives the handler its socket and opens it.
  int open_on(int fd) {
    peer().set_handle(fd);
    return open(nullptr);
  }
  // Starts the send thread and lets senders in, as the subclasses' open does.
  int start_sender() {
    int result = activate(THR_NEW_LWP | THR_JOINABLE, 1);
    queue_flag(1);
    return result;
  }
  // Closes the send queue and waits for the send thread.
  void stop_sender() {
    queue_flag(0);
    msg_queue()->close();
    wait();
  }

  static std::atomic<int> destroyed;
};

inline std::atomic<int> TestHandler::destroyed{0};

// Hands bytes to a handler as one burst from its peer, through the reader's
// seam: input callbacks until every byte is read (each callback reads as on
// a socket) or one returns -1.
inline int feed_bytes(Orvo_Svc_Handler& handler, const std::string& bytes) {
  ZephComFrameFeed feed;
  feed.data = bytes.data();
  feed.left = bytes.size();
  int result = 0;
  while (result == 0 && feed.left > 0) result = ZephComFrameFeed::Input(handler, feed);
  return result;
}

// Number of times needle occurs in text.
inline size_t count_of(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

}  // namespace zt

#endif
