// The frame reader fed through its seam (bytes in place of the socket): a
// large body is collected in a block that grows with the bytes that arrive,
// so a header alone never reserves the memory of the body it announces, and
// the frame still arrives whole.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <ace/Message_Block.h>

#include "test_support.h"
#include "zeph_com_frame_feed.h"
#include "zeph_com_message_processor.h"
#include "zeph_com_mgr.h"
#include "zeph_com_svc_handler.h"

namespace {

const int kCode = 100;

// An accepted-side handler that shows its frame block.
class ReaderProbe : public Orvo_Svc_Handler {
 public:
  size_t block_size() const { return msg_frag_ != nullptr ? msg_frag_->size() : 0; }
  size_t block_length() const { return msg_frag_ != nullptr ? msg_frag_->length() : 0; }
};

// Hands bytes to the handler as one burst from the peer: input callbacks
// until the feed is read (each callback makes one read, as on a socket).
int Feed(ReaderProbe& handler, const std::string& bytes) {
  ZephComFrameFeed feed;
  feed.data = bytes.data();
  feed.left = bytes.size();
  int result = 0;
  while (result == 0 && feed.left > 0) result = ZephComFrameFeed::Input(handler, feed);
  return result;
}

TEST(FrameReader, LargeBodyBlockGrowsWithTheBytesThatArrive) {
  Orvo_Com_Mgr* mgr = Orvo_Com_Mgr::Instance();
  mgr->InitEnv(3);
  auto* processor = new Com_Message_Processor(mgr->get_thread_mgr());  // never opened
  processor->msg_queue()->high_water_mark(1u << 30);
  ASSERT_EQ(mgr->register_msg_processor(kCode, processor), 0);

  // A header announcing the largest body a peer may send, and a few body
  // bytes: the block holds what came, not 50 MB.
  auto* announced = new ReaderProbe;
  const std::string wire_max = zt::wire_header(MSG_RECV_MAX_LENGTH, 7, 3, 2, kCode, 1, 41, 1) +
                               std::string(70000, 'm');
  ASSERT_EQ(Feed(*announced, wire_max.substr(0, 36 + 1000)), 0);
  EXPECT_EQ(announced->block_length(), 36u + 1000u);
  EXPECT_LE(announced->block_size(), 64u * 1024u);
  ASSERT_EQ(Feed(*announced, wire_max.substr(36 + 1000)), 0);
  EXPECT_EQ(announced->block_length(), wire_max.size());
  EXPECT_LE(announced->block_size(), 2 * (wire_max.size() + 64u * 1024u));
  // The peer goes away mid-body: the partial frame is dropped, the
  // connection closed, as through a socket.
  ZephComFrameFeed closed;
  closed.closed = true;
  EXPECT_EQ(ZephComFrameFeed::Input(*announced, closed), -1);
  EXPECT_EQ(announced->state(), Orvo_Svc_Handler::SVC_STATE_FAILED);
  EXPECT_EQ(announced->block_size(), 0u);
  EXPECT_EQ(processor->msg_queue()->message_count(), 0u);
  delete announced;

  // A large frame that does arrive, in pieces of every size: its block stays
  // within twice what it holds and one read, and the frame reaches the
  // processor whole.
  auto* handler = new ReaderProbe;
  const int len = (5 << 20) + 17;
  std::string body = "abcdefghijklmnopqrstuvw";  // a period that no power of two divides
  while (body.size() < static_cast<size_t>(len)) body += body;
  body.resize(static_cast<size_t>(len));
  const std::string wire = zt::wire_header(len, 7, 3, 2, kCode, 1, 42, 1) + body;
  size_t offset = 0;
  for (size_t piece : {size_t{36 + 1000}, size_t{1}, size_t{70000}, size_t{3u << 20}}) {
    ASSERT_EQ(Feed(*handler, wire.substr(offset, piece)), 0);
    offset += piece;
    EXPECT_EQ(handler->block_length(), offset) << piece;
    EXPECT_LE(handler->block_size(), 2 * (offset + 64u * 1024u)) << piece;
    EXPECT_EQ(processor->msg_queue()->message_count(), 0u);
  }
  ASSERT_EQ(Feed(*handler, wire.substr(offset)), 0);
  EXPECT_EQ(handler->block_size(), 0u);
  ASSERT_EQ(processor->msg_queue()->message_count(), 1u);
  ACE_Message_Block* frame = nullptr;
  ACE_Time_Value now(0);
  ASSERT_EQ(processor->msg_queue()->dequeue_head(frame, &now), 0);
  ASSERT_EQ(frame->length(), wire.size());
  EXPECT_EQ(frame->size(), wire.size());
  const Msg_Header* header = reinterpret_cast<const Msg_Header*>(frame->rd_ptr());
  EXPECT_EQ(header->nBodyLen_, len);
  EXPECT_EQ(header->nMsgID_, 42);
  EXPECT_TRUE(std::string(frame->rd_ptr() + 36, frame->length() - 36) == body);
  frame->release();

  delete handler;
  mgr->unregister_msg_processor(kCode);
  delete processor;
}

// A connection starts with a 4 KiB buffer and takes the 64 KiB one when a
// frame does not come whole or a read fills the buffer: frames of every size
// around both limits, after a small first frame, in one burst and in pieces,
// reach the processor whole and in order.
TEST(FrameReader, FirstBufferGrowsForWhatItCannotHold) {
  Orvo_Com_Mgr* mgr = Orvo_Com_Mgr::Instance();
  mgr->InitEnv(3);
  auto* processor = new Com_Message_Processor(mgr->get_thread_mgr());  // never opened
  processor->msg_queue()->high_water_mark(1u << 30);
  ASSERT_EQ(mgr->register_msg_processor(kCode, processor), 0);

  const std::vector<int> bodies = {1, 4000, 4060, 4061, 4096, 9000, 65000, 65500, 65501, 70000, 3, 200000, 5};
  std::string wire;
  std::vector<std::string> sent;
  for (size_t i = 0; i < bodies.size(); ++i) {
    std::string body(static_cast<size_t>(bodies[i]), static_cast<char>('a' + i));
    body[0] = static_cast<char>('0' + i);
    sent.push_back(body);
    wire += zt::wire_header(bodies[i], 7, 3, 2, kCode, 1, static_cast<int32_t>(i + 1), 1) + body;
  }
  // Pieces: the whole burst; a small first frame read alone, then the rest;
  // and pieces of 1,000 bytes.
  const std::vector<std::vector<size_t>> cuts = {
      {wire.size()}, {37, wire.size() - 37}, {}};
  for (size_t c = 0; c < cuts.size(); ++c) {
    std::vector<size_t> pieces = cuts[c];
    if (pieces.empty())
      for (size_t at = 0; at < wire.size(); at += 1000) pieces.push_back(std::min<size_t>(1000, wire.size() - at));
    auto* handler = new ReaderProbe;
    size_t offset = 0;
    for (size_t piece : pieces) {
      ASSERT_EQ(Feed(*handler, wire.substr(offset, piece)), 0) << c;
      offset += piece;
    }
    ASSERT_EQ(processor->msg_queue()->message_count(), bodies.size()) << c;
    for (size_t i = 0; i < bodies.size(); ++i) {
      ACE_Message_Block* frame = nullptr;
      ACE_Time_Value now(0);
      ASSERT_GE(processor->msg_queue()->dequeue_head(frame, &now), 0);  // the frames left
      const Msg_Header* header = reinterpret_cast<const Msg_Header*>(frame->rd_ptr());
      EXPECT_EQ(header->nMsgID_, static_cast<int32_t>(i + 1)) << c;
      EXPECT_EQ(header->nBodyLen_, bodies[i]) << c;
      EXPECT_TRUE(std::string(frame->rd_ptr() + 36, frame->length() - 36) == sent[i]) << c << " " << i;
      frame->release();
    }
    delete handler;
  }

  mgr->unregister_msg_processor(kCode);
  delete processor;
}

}  // namespace
