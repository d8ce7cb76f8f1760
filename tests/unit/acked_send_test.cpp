// The sending side of acknowledged delivery (zeph_acked::Sender): numbering
// of the frames a block holds, what is kept once written and what an
// acknowledgement releases. The writer keeps a block after its write
// returned, so the receiver's acknowledgement of it may come first.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "zeph_com_acked_send.h"
#include "zeph_com_mgr_send_block.h"
#include "zeph_com_msg.h"

namespace {

const size_t kBody = 8;

// One wire frame (header in network order, then the body) of type.
std::vector<char> WireFrame(int type) {
  Msg_Header h(static_cast<int>(kBody), 1, 2, 0, MSG_PRIORITY_NORMAL, 300, type, 0, 3, 0);
  h.encode();
  std::vector<char> out(MSG_HEADER_LENGTH + kBody, 'b');
  std::memcpy(out.data(), &h, MSG_HEADER_LENGTH);
  return out;
}

ACE_Message_Block* PlainBlock() {
  const std::vector<char> f = WireFrame(MSG_TYPE_NORMAL);
  ACE_Message_Block* b = zeph_send::NewFrameBlock(f.size());
  b->copy(f.data(), f.size());
  return b;
}

ACE_Message_Block* PackBlock(int frames) {
  ACE_Message_Block* b =
      zeph_send::NewPackBlock(static_cast<size_t>(frames) * (MSG_HEADER_LENGTH + kBody));
  for (int i = 0; i < frames; ++i) {
    const std::vector<char> f = WireFrame(MSG_TYPE_NORMAL);
    b->copy(f.data(), f.size());
    ++zeph_send::PackFrames(b);
  }
  return b;
}

// The number the frame at at carries.
uint32_t SeqAt(const char* at) {
  uint32_t v;
  std::memcpy(&v, at + 32, sizeof v);
  return ntohl(v);
}

struct KeepCase {
  const char* name;
  bool pack;           // a pack of 3 frames, else one plain frame
  int acked_before;    // acknowledged before the block is kept (0: none); the block holds 1..3 or 1
  size_t kept_frames;  // awaiting acknowledgement after keep
};

TEST(AckedSender, KeepsWhatNoAcknowledgementCoversYet) {
  const KeepCase cases[] = {
      {"plain, no acknowledgement yet", false, 0, 1},
      {"plain, acknowledged before it was kept", false, 1, 0},
      {"pack, no acknowledgement yet", true, 0, 3},
      {"pack, its last frame acknowledged before it was kept", true, 3, 0},
      {"pack, acknowledged up to its second frame before it was kept", true, 2, 3},
  };
  for (const KeepCase& c : cases) {
    SCOPED_TRACE(c.name);
    zeph_acked::Sender s;
    s.numbering(true);
    ACE_Message_Block* b = c.pack ? PackBlock(3) : PlainBlock();
    s.number(b);
    EXPECT_EQ(s.last_numbered(), c.pack ? 3u : 1u);
    if (c.pack) {
      const char* at = zeph_send::PackData(b);
      for (uint32_t n = 1; n <= 3; ++n, at += zeph_send::FrameSizeAt(at)) EXPECT_EQ(SeqAt(at), n);
    }
    if (c.acked_before != 0) s.acknowledged(static_cast<uint32_t>(c.acked_before));
    s.keep(b);
    EXPECT_EQ(s.awaiting_frames(), c.kept_frames);
    EXPECT_EQ(s.awaiting_bytes() == 0, c.kept_frames == 0);
    // A later acknowledgement of everything releases whatever was kept.
    s.acknowledged(s.last_numbered());
    EXPECT_EQ(s.awaiting_frames(), 0u);
    EXPECT_EQ(s.awaiting_bytes(), 0u);
  }
}

TEST(AckedSender, AnOlderAcknowledgementAfterANewerReleasesNothingNewer) {
  zeph_acked::Sender s;
  s.numbering(true);
  ACE_Message_Block* first = PlainBlock();
  ACE_Message_Block* second = PlainBlock();
  ACE_Message_Block* third = PlainBlock();
  for (ACE_Message_Block* b : {first, second, third}) s.number(b);
  s.keep(first);
  s.acknowledged(2);  // before the second was kept
  s.acknowledged(1);  // late and older: the second stays covered by 2
  s.keep(second);
  s.keep(third);
  EXPECT_EQ(s.awaiting_frames(), 1u);  // the third only
  std::vector<ACE_Message_Block*> again = s.take_all();
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0], third);
  EXPECT_EQ(SeqAt(third->rd_ptr()), 3u);
  third->release();
}

}  // namespace
