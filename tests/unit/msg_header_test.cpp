// The frame header: defaults, constructors, byte order, print forms, and the
// frame's own allocation.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "test_support.h"
#include "zeph_com_msg.h"

namespace {

// Checks the nine-field frame header and the frame built around it: constructor values, big-endian
// wire form, printed text and allocation. fields() flattens a header into a vector so that one
// comparison covers the nine fields, and a failure shows them side by side; a field left out of it
// would go unchecked in most tests here. The tests share no state. Those on byte order keep a
// host-order header, encode a copy in place and expect decode() to bring the original values back.
std::vector<int> fields(const Msg_Header& h) {
  return {h.nBodyLen_, h.nSendProcID_, h.nRecvProcID_, h.nPriority_, h.nCmdCode_,
          h.nMsgType_, h.nMsgID_,      h.nTrapRecvID_, h.nSendIP_};
}

TEST(MsgHeader, DefaultsAndTenArgumentConstructor) {
  EXPECT_EQ(fields(Msg_Header()), (std::vector<int>{0, 0, 0, 2, 0, 1, 0, 0, 0}));
  // Ten distinct arguments give nine fields: the fourth, 40, shows up in none of them, so priority
  // takes the fifth, 50. Two swapped arguments would show at once.
  Msg_Header h(10, 20, 30, 40, 50, 60, 70, 80, 90, 100);
  EXPECT_EQ(fields(h), (std::vector<int>{10, 20, 30, 50, 60, 70, 80, 90, 100}));
  Msg_Header copy(h);
  EXPECT_EQ(fields(copy), fields(h));
  Msg_Header assigned;
  assigned = h;
  EXPECT_EQ(fields(assigned), fields(h));
  assigned = assigned;  // self-assignment changes nothing
  EXPECT_EQ(fields(assigned), fields(h));
}

TEST(MsgHeader, WireOrderIsBigEndianWhateverTheHost) {
  Msg_Header h(1, 0x01020304, -1, 0, 1, 3, 4, 0x7fffffff, 9, 0);
  Msg_Header wire = h;
  wire.encode();
  // encode() converts in place, so the object's own bytes are the wire form and can be compared
  // directly. Fields are four bytes each: the seventh, nMsgID_, starts at 6 * 4 = 24.
  const unsigned char* b = reinterpret_cast<const unsigned char*>(&wire);
  const unsigned char expect_len[4] = {0, 0, 0, 1};
  EXPECT_EQ(std::memcmp(b, expect_len, 4), 0);
  const unsigned char expect_send[4] = {1, 2, 3, 4};
  EXPECT_EQ(std::memcmp(b + 4, expect_send, 4), 0);
  const unsigned char expect_recv[4] = {0xff, 0xff, 0xff, 0xff};
  EXPECT_EQ(std::memcmp(b + 8, expect_recv, 4), 0);
  const unsigned char expect_id[4] = {0x7f, 0xff, 0xff, 0xff};
  EXPECT_EQ(std::memcmp(b + 24, expect_id, 4), 0);
  wire.decode();
  EXPECT_EQ(fields(wire), fields(h));
}

TEST(MsgHeader, EveryFieldMatchesAnIndependentEncoderBothWays) {
  // Distinct bytes in every field, so a field left unconverted or written at
  // the wrong offset shows (an encode/decode round trip alone would not).
  const Msg_Header cases[] = {
      Msg_Header(0x01020304, 0x05060708, 0x090a0b0c, 0, 0x0d0e0f10, 0x11121314, 0x15161718,
                 0x191a1b1c, 0x1d1e1f20, 0x21222324),
      Msg_Header(-1, -2, 10000, 0, 1, 13, 5, 2147483647, -2147483647 - 1, 0),
      Msg_Header(),
  };
  for (const Msg_Header& host : cases) {
    // The expected bytes come from the test support code, not from encode(), so an error that
    // encode() and decode() share cannot cancel itself out.
    const std::string expect =
        zt::wire_header(host.nBodyLen_, host.nSendProcID_, host.nRecvProcID_, host.nPriority_,
                        host.nCmdCode_, host.nMsgType_, host.nMsgID_, host.nTrapRecvID_,
                        host.nSendIP_);
    ASSERT_EQ(expect.size(), 36u);
    Msg_Header wire = host;
    wire.encode();
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&wire), 36), expect)
        << const_cast<Msg_Header&>(host).PrintString();

    Msg_Header read;
    // Starts from the independent bytes, so decode() is tested without relying on encode().
    std::memcpy(static_cast<void*>(&read), expect.data(), 36);
    read.decode();
    EXPECT_EQ(fields(read), fields(host));
  }
}

TEST(MsgHeader, PrintStringExactly) {
  EXPECT_EQ(Msg_Header().PrintString(),
            " SPID=0 RPID=0 TRID=0 MType=1 MCmdCode=0 MLength=0 MPry=2 MsgID=0");
  // The last argument, 99, is absent from the expected text: PrintString() leaves out nSendIP_,
  // while Print() shows it.
  Msg_Header h(5, -1, 10000, 0, 1, 11, 3, 2147483647, -7, 99);
  EXPECT_EQ(h.PrintString(),
            " SPID=-1 RPID=10000 TRID=-7 MType=3 MCmdCode=11 MLength=5 MPry=1 MsgID=2147483647");
}

TEST(MsgHeader, PrintWritesTheLabelledBlock) {
  Msg_Header h(1, 2, 3, 0, 4, 5, 6, 7, 8, 9);
  testing::internal::CaptureStdout();
  h.Print();
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out,
            "\n********************\nnBodyLen_ = 1\nnSendProcID_ = 2\nnRecvProcID_ = 3\n"
            "nPriority_ = 4\nnCmdCode_ = 5\nnMsgType_ = 6\nnMsgID_ = 7\nnTrapRecvID_ = 8\n"
            "nSendIP_ = 9\n********************\n\n");
}

TEST(MsgFrame, OwnAllocationIsZeroedAndDeleteAcceptsNull) {
  // The second argument is the byte count of the whole frame, header and body; 36 asks for a
  // header with no body.
  void* p = Msg_Frame::operator new(sizeof(Msg_Frame), 36);
  ASSERT_NE(p, nullptr);
  std::vector<unsigned char> zero(36, 0);
  EXPECT_EQ(std::memcmp(p, zero.data(), 36), 0);
  Msg_Frame::operator delete(p, 0);
  Msg_Frame::operator delete(nullptr, 0);

  // The class has its own operator new, so ::new is needed to reach the global placement form. The
  // nine zeros expected next differ from a default Msg_Header, which has priority 2 and type 1.
  Msg_Frame* f = ::new (Msg_Frame::operator new(sizeof(Msg_Frame), 36 + 100)) Msg_Frame;
  EXPECT_EQ(fields(f->header_), (std::vector<int>(9, 0)));
  for (int i = 0; i < 100; ++i) ASSERT_EQ(f->body_[i], 0) << i;
  delete f;

  EXPECT_EQ(MSG_MAX_LENGTH, 104857600u);
  EXPECT_EQ(MSG_RECV_MAX_LENGTH, 52428800);
}

TEST(MsgFrame, CopyIsMemberWiseAndTheHelpersAllocateWholeFrames) {
  const size_t total = 36 + 4;
  Msg_Frame* src = Msg_Frame::Allocate(total);
  ASSERT_NE(src, nullptr);
  src->header_ = Msg_Header(4, 1, 2, 0, 1, 11, 1, 9, 1, 0);
  // The body starts at byte 36 and runs past its one declared element, which is valid only because
  // 40 bytes were allocated.
  std::memcpy(reinterpret_cast<char*>(src) + 36, "abcd", 4);

  // Copy and assignment take the header and the one declared body byte only.
  Msg_Frame* copied = ::new (Msg_Frame::operator new(sizeof(Msg_Frame), total)) Msg_Frame(*src);
  Msg_Frame* assigned = Msg_Frame::Allocate(total);
  ASSERT_NE(assigned, nullptr);
  *assigned = *src;
  for (Msg_Frame* f : {copied, assigned}) {
    EXPECT_EQ(fields(f->header_), fields(src->header_));
    EXPECT_EQ(f->body_[0], 'a');
    // Bytes 37 to 39 would hold "bcd" had the whole body been copied; they still hold the zeros of
    // the allocation.
    EXPECT_EQ(std::memcmp(reinterpret_cast<const char*>(f) + 37, "\0\0\0", 3), 0);
  }

  // Copy takes every byte of a host-order frame.
  Msg_Frame* whole = Msg_Frame::Copy(src, total);
  ASSERT_NE(whole, nullptr);
  EXPECT_EQ(std::memcmp(whole, src, total), 0);

  // A frame of a header alone (shorter than the declared class) is usable.
  Msg_Frame* bare = Msg_Frame::Allocate(36);
  ASSERT_NE(bare, nullptr);
  EXPECT_EQ(fields(bare->header_), (std::vector<int>(9, 0)));
  for (Msg_Frame* f : {src, copied, assigned, whole, bare}) delete f;
}

}  // namespace
