// Msg_Header and Msg_Frame.
#include "zeph_com_msg.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>
#include <new>

#include <ace/OS_NS_stdlib.h>

#include "zeph_com_frame_log.h"

// Builds message headers and the frames that carry a header and its body as one contiguous run of
// bytes. A frame is placed in a block larger than its declared type, so the body runs on past
// body_[0]; the two checks here pin the layout that lets Copy fill both parts with one memcpy.
// Allocate obtains and constructs the block, Copy builds on it, and operator delete gives it back.
// Byte order is converted in place, separately from allocation and copying.
static_assert(sizeof(Msg_Header) == MSG_HEADER_LENGTH, "the header is nine 32-bit fields");
static_assert(offsetof(Msg_Frame, body_) == MSG_HEADER_LENGTH, "the body follows the header");

Msg_Header::Msg_Header()
    : nBodyLen_(0), nSendProcID_(0), nRecvProcID_(0), nPriority_(MSG_PRIORITY_NORMAL),
      nCmdCode_(0), nMsgType_(MSG_TYPE_NORMAL), nMsgID_(0), nTrapRecvID_(0), nSendIP_(0) {}

Msg_Header::Msg_Header(int bodyLen, int sendProcId, int recvProcId, int /*unused*/, int priority,
                       int cmdCode, int msgType, int msgId, int trapRecvId, int sendIp)
    : nBodyLen_(bodyLen), nSendProcID_(sendProcId), nRecvProcID_(recvProcId),
      nPriority_(priority), nCmdCode_(cmdCode), nMsgType_(msgType), nMsgID_(msgId),
      nTrapRecvID_(trapRecvId), nSendIP_(sendIp) {}

Msg_Header::Msg_Header(const Msg_Header& other) = default;

// memcpy must not be given overlapping ranges, hence the test for self-assignment.
const Msg_Header& Msg_Header::operator=(const Msg_Header& other) {
  if (this != &other) std::memcpy(static_cast<void*>(this), &other, sizeof(Msg_Header));
  return *this;
}

namespace {
// The casts keep the bit pattern of negative values. On a little-endian host 1 becomes 0x01000000,
// which is 16777216.
inline int to_net(int v) { return static_cast<int>(htonl(static_cast<uint32_t>(v))); }
inline int to_host(int v) { return static_cast<int>(ntohl(static_cast<uint32_t>(v))); }

// Encoding and decoding share this one list of fields; a field left out here would cross the wire
// in host order.
template <int (*Convert)(int)>
void convert_all(Msg_Header& h) {
  h.nBodyLen_ = Convert(h.nBodyLen_);
  h.nSendProcID_ = Convert(h.nSendProcID_);
  h.nRecvProcID_ = Convert(h.nRecvProcID_);
  h.nPriority_ = Convert(h.nPriority_);
  h.nCmdCode_ = Convert(h.nCmdCode_);
  h.nMsgType_ = Convert(h.nMsgType_);
  h.nMsgID_ = Convert(h.nMsgID_);
  h.nTrapRecvID_ = Convert(h.nTrapRecvID_);
  h.nSendIP_ = Convert(h.nSendIP_);
}
}  // namespace

// The header does not record its own byte order. On a little-endian host a second encode undoes
// the first, so call it once per crossing.
void Msg_Header::encode() { convert_all<to_net>(*this); }
void Msg_Header::decode() { convert_all<to_host>(*this); }

void Msg_Header::Print() {
  std::printf("\n********************\n");
  std::printf("nBodyLen_ = %d\n", nBodyLen_);
  std::printf("nSendProcID_ = %d\n", nSendProcID_);
  std::printf("nRecvProcID_ = %d\n", nRecvProcID_);
  std::printf("nPriority_ = %d\n", nPriority_);
  std::printf("nCmdCode_ = %d\n", nCmdCode_);
  std::printf("nMsgType_ = %d\n", nMsgType_);
  std::printf("nMsgID_ = %d\n", nMsgID_);
  std::printf("nTrapRecvID_ = %d\n", nTrapRecvID_);
  std::printf("nSendIP_ = %d\n", nSendIP_);
  std::printf("********************\n\n");
}

std::string Msg_Header::PrintString() {
  char text[zeph_frame_log::kLineBytes];
  return std::string(text, zeph_frame_log::FormatHeader(*this, text));
}

// Passes zeros explicitly, where the default header constructor would set priority and type to
// their NORMAL constants.
Msg_Frame::Msg_Frame() : header_(0, 0, 0, 0, 0, 0, 0, 0, 0, 0) {}

// Copies the header and the first body byte only, as the object does not know its block's size.
// Use Copy with the full length to duplicate a longer body.
Msg_Frame::Msg_Frame(const Msg_Frame& other) : header_(other.header_) { body_[0] = other.body_[0]; }

Msg_Frame& Msg_Frame::operator=(const Msg_Frame& other) {
  header_ = other.header_;
  body_[0] = other.body_[0];
  return *this;
}

// Ignores the size of the type and allocates total bytes, zeroed. Being noexcept, it reports lack
// of memory by returning null.
void* Msg_Frame::operator new(size_t /*size*/, size_t total) noexcept {
  void* p = ACE_OS::malloc(total);
  if (p != nullptr) std::memset(p, 0, total);
  return p;
}

void Msg_Frame::operator delete(void* p, size_t) {
  if (p != nullptr) ACE_OS::free(p);
}

// A total of 36, a bare header, is raised to sizeof(Msg_Frame), so that constructing the frame and
// clearing body_[0] stay inside the block.
Msg_Frame* Msg_Frame::Allocate(size_t total) {
  if (total < sizeof(Msg_Frame)) total = sizeof(Msg_Frame);
  void* p = Msg_Frame::operator new(sizeof(Msg_Frame), total);
  if (p == nullptr) return nullptr;
  // The global form is spelled out because the class's own operator new hides placement new.
  Msg_Frame* frame = ::new (p) Msg_Frame;
  frame->body_[0] = 0;
  return frame;
}

// The source must hold total readable bytes. Header fields keep the byte order they came in, and
// null means no memory.
Msg_Frame* Msg_Frame::Copy(const void* bytes, size_t total) {
  Msg_Frame* frame = Allocate(total);
  if (frame != nullptr) std::memcpy(static_cast<void*>(frame), bytes, total);
  return frame;
}
