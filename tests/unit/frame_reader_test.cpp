// The frame reader fed through its seam (bytes in place of the socket): a
// large body is collected in a block that grows with the bytes that arrive,
// so a header alone never reserves the memory of the body it announces, and
// the frame still arrives whole.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <string>
#include <vector>

#include <ace/Message_Block.h>

#include "handler_fixture.h"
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
int Feed(ReaderProbe& handler, const std::string& bytes) { return zt::feed_bytes(handler, bytes); }

// The processor of kCode for one test: never opened, so that the test takes
// the frames from its queue itself.
struct ProbeProcessor {
  Com_Message_Processor* processor = nullptr;
  ProbeProcessor() {
    Orvo_Com_Mgr* mgr = Orvo_Com_Mgr::Instance();
    mgr->InitEnv(3);
    processor = new Com_Message_Processor(mgr->get_thread_mgr());
    processor->msg_queue()->high_water_mark(1u << 30);
    EXPECT_EQ(mgr->register_msg_processor(kCode, processor), 0);
  }
  ~ProbeProcessor() {
    Orvo_Com_Mgr::Instance()->unregister_msg_processor(kCode);
    delete processor;
  }
};

TEST(FrameReader, LargeBodyBlockGrowsWithTheBytesThatArrive) {
  ProbeProcessor probe;
  Com_Message_Processor* processor = probe.processor;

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
}

// A connection starts with a 4 KiB buffer and takes the 64 KiB one when a
// frame does not come whole or a read fills the buffer: frames of every size
// around both limits, after a small first frame, in one burst and in pieces,
// reach the processor whole and in order.
TEST(FrameReader, FirstBufferGrowsForWhatItCannotHold) {
  ProbeProcessor probe;
  Com_Message_Processor* processor = probe.processor;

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

}

// The body of frame i of a stream: a pattern of its own, so that a frame
// overwritten by a later read shows.
std::string StreamBody(size_t i, int len) {
  std::string body(static_cast<size_t>(len), '\0');
  for (size_t j = 0; j < body.size(); ++j) body[j] = static_cast<char>((i * 131 + j * 7) & 0xff);
  return body;
}

// Checks frame i of a stream and releases it.
void ExpectStreamFrame(ACE_Message_Block* frame, size_t i, int len, const std::string& where) {
  ASSERT_NE(frame, nullptr) << where;
  const Msg_Header* header = reinterpret_cast<const Msg_Header*>(frame->rd_ptr());
  EXPECT_EQ(reinterpret_cast<uintptr_t>(frame->rd_ptr()) % alignof(Msg_Frame), 0u) << where;
  EXPECT_EQ(header->nMsgID_, static_cast<int32_t>(i + 1)) << where;
  EXPECT_EQ(header->nBodyLen_, len) << where;
  EXPECT_EQ(header->nCmdCode_, kCode) << where;
  EXPECT_EQ(frame->length(), 36u + static_cast<size_t>(len)) << where;
  EXPECT_EQ(frame->total_size(), 36u + static_cast<size_t>(len)) << where;  // what the queue counts
  EXPECT_TRUE(std::string(frame->rd_ptr() + 36, frame->length() - 36) == StreamBody(i, len))
      << where << " " << i;
  frame->release();
}

// Frames are handed to the processor where the read put them, and a frame
// a worker still holds is never written over: streams of frames of many
// sizes (a multiple of four bytes or not, a few bytes to past the buffer,
// more than the buffer's slots), cut into reads of many sizes (a frame
// split across reads and across buffers), while the processor's worker
// holds the frames of the last reads, of many reads, or none; frames held
// past the handler's deletion stay whole too.
TEST(FrameReader, FramesInPlaceAreNeverOverwrittenWhileHeld) {
  ProbeProcessor probe;
  Com_Message_Processor* processor = probe.processor;

  struct Case {
    const char* name;
    std::vector<int> bodies;  // repeated until the stream has `frames`
    size_t frames;
    size_t piece;  // bytes per feed (0: the whole stream at once)
    size_t hold;   // frames the worker keeps after each feed before it releases the oldest
    size_t first = 0;  // bytes of the first feed (0: piece)
  };
  const std::vector<Case> cases = {
      {"1 KiB, whole reads, hold 200", {1024}, 600, 64 * 1024, 200},
      {"64 B, split reads, hold 1000", {64}, 3000, 7001, 1000},
      {"mixed, odd pieces, hold all",
       {64, 1, 1023, 3, 4096, 70000, 0, 60000, 17},
       90,
       5003,
       1u << 30},
      {"mixed, byte pieces, hold none", {100, 7, 4000, 2}, 40, 997, 0},
      {"tiny frames past the slots", {0, 4, 8}, 5000, 32 * 1024, 3000},
      // A burst, then one frame per read: the connection goes quiet after
      // each and takes its first buffer again while the burst's frames are held.
      {"burst, then quiet reads", {1024}, 300, 36 + 1024, 250, 200 * 1060},
      {"burst, then small frames", {60}, 4000, 96 * 3, 3500, 300 * 1024},
  };
  for (const Case& c : cases) {
    std::string wire;
    std::vector<int> lens;
    for (size_t i = 0; i < c.frames; ++i) {
      const int len = c.bodies[i % c.bodies.size()];
      lens.push_back(len);
      wire += zt::wire_header(len, 7, 3, 2, kCode, 1, static_cast<int32_t>(i + 1), 1) +
              StreamBody(i, len);
    }
    auto* handler = new ReaderProbe;
    std::deque<std::pair<ACE_Message_Block*, size_t>> held;
    size_t next = 0;  // frames taken from the queue
    auto take_all = [&] {
      ACE_Message_Block* frame = nullptr;
      ACE_Time_Value now(0);
      while (processor->msg_queue()->dequeue_head(frame, &now) >= 0)
        held.emplace_back(frame, next++);
    };
    const size_t piece = c.piece == 0 ? wire.size() : c.piece;
    for (size_t at = 0, n = 0; at < wire.size(); at += n) {
      n = std::min(at == 0 && c.first != 0 ? c.first : piece, wire.size() - at);
      ASSERT_EQ(Feed(*handler, wire.substr(at, n)), 0) << c.name;
      take_all();
      while (held.size() > c.hold) {
        ExpectStreamFrame(held.front().first, held.front().second, lens[held.front().second],
                          c.name);
        held.pop_front();
      }
    }
    take_all();
    ASSERT_EQ(next, c.frames) << c.name;
    // Half the frames still held outlive the handler.
    const size_t keep = held.size() / 2;
    while (held.size() > keep) {
      ExpectStreamFrame(held.front().first, held.front().second, lens[held.front().second], c.name);
      held.pop_front();
    }
    delete handler;
    for (auto& [frame, i] : held)
      ExpectStreamFrame(frame, i, lens[i], std::string(c.name) + ", after the handler");
  }

}

// The frames of one read lie one after the other in the read buffer (they
// were not copied); a duplicate or a clone of one is a copy of its own that
// stays whole after the frame and the buffer are gone.
TEST(FrameReader, FramesOfOneReadStayWhereTheyWereRead) {
  ProbeProcessor probe;
  Com_Message_Processor* processor = probe.processor;

  // A first read of more than the first buffer gives the connection the
  // large one; the frames of the next read are delivered from it.
  std::string first, second;
  for (size_t i = 0; i < 8; ++i)
    first += zt::wire_header(1024, 7, 3, 2, kCode, 1, static_cast<int32_t>(i + 1), 1) +
             StreamBody(i, 1024);
  for (size_t i = 8; i < 40; ++i)
    second += zt::wire_header(1024, 7, 3, 2, kCode, 1, static_cast<int32_t>(i + 1), 1) +
              StreamBody(i, 1024);
  auto* handler = new ReaderProbe;
  ASSERT_EQ(Feed(*handler, first), 0);
  ASSERT_EQ(Feed(*handler, second), 0);
  std::vector<ACE_Message_Block*> frames;
  ACE_Message_Block* frame = nullptr;
  ACE_Time_Value now(0);
  while (processor->msg_queue()->dequeue_head(frame, &now) >= 0) frames.push_back(frame);
  ASSERT_EQ(frames.size(), 40u);
  for (size_t i = 9; i < 40; ++i)
    EXPECT_EQ(frames[i]->rd_ptr(), frames[i - 1]->rd_ptr() + 36 + 1024) << i;

  ACE_Message_Block* duplicate = frames[20]->duplicate();
  ACE_Message_Block* clone = frames[21]->clone();
  ASSERT_NE(duplicate, nullptr);
  ASSERT_NE(clone, nullptr);
  EXPECT_NE(duplicate->rd_ptr(), frames[20]->rd_ptr());
  for (size_t i = 0; i < frames.size(); ++i) ExpectStreamFrame(frames[i], i, 1024, "first release");
  delete handler;
  ExpectStreamFrame(duplicate, 20, 1024, "duplicate");
  ExpectStreamFrame(clone, 21, 1024, "clone");

}

// A malformed frame after good ones in one read: the good ones reach the
// processor whole, the connection fails with the reader's text, and the
// frames stay whole after the handler is gone.
TEST(FrameReader, MalformedFrameAfterGoodOnesInOneRead) {
  ProbeProcessor probe;
  Com_Message_Processor* processor = probe.processor;

  for (int32_t bad_len : {-1, MSG_RECV_MAX_LENGTH + 1}) {
    std::string wire;
    for (size_t i = 0; i < 100; ++i)
      wire += zt::wire_header(200, 7, 3, 2, kCode, 1, static_cast<int32_t>(i + 1), 1) +
              StreamBody(i, 200);
    auto* handler = new ReaderProbe;
    // The first read takes the large buffer, the second brings good frames
    // and the bad header.
    ASSERT_EQ(Feed(*handler, wire.substr(0, 5000)), 0);
    ZephComFrameFeed feed;
    const std::string rest =
        wire.substr(5000) + zt::wire_header(bad_len, 7, 3, 2, kCode, 1, 999, 1) + "xxxx";
    feed.data = rest.data();
    feed.left = rest.size();
    EXPECT_EQ(ZephComFrameFeed::Input(*handler, feed), -1) << bad_len;
    EXPECT_EQ(handler->state(), Orvo_Svc_Handler::SVC_STATE_FAILED);
    delete handler;
    ASSERT_EQ(processor->msg_queue()->message_count(), 100u) << bad_len;
    for (size_t i = 0; i < 100; ++i) {
      ACE_Message_Block* frame = nullptr;
      ACE_Time_Value now(0);
      ASSERT_GE(processor->msg_queue()->dequeue_head(frame, &now), 0);
      ExpectStreamFrame(frame, i, 200, "before the malformed frame");
    }
  }

}

}  // namespace
