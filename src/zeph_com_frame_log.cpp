// The frame-log lines (see zeph_com_frame_log.h).
#include "zeph_com_frame_log.h"

#include <charconv>
#include <cstdint>
#include <cstring>

#include "ostime/zeph_os_time.h"
#include "zeph_com_log.h"

namespace zeph_frame_log {

namespace {

// "00" "01" ... "99": two digits per step.
constexpr char kPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

inline int DecimalDigits(uint32_t u) {
  if (u < 10) return 1;
  if (u < 100) return 2;
  if (u < 1000) return 3;
  if (u < 10000) return 4;
  if (u < 100000) return 5;
  if (u < 1000000) return 6;
  if (u < 10000000) return 7;
  if (u < 100000000) return 8;
  if (u < 1000000000) return 9;
  return 10;
}

// value in decimal, as "%d" writes it ("-2147483648" is the longest), inline:
// the header line writes eight of them for every frame.
inline char* PutInt(char* at, int value) {
  uint32_t u = static_cast<uint32_t>(value);
  if (value < 0) {
    *at++ = '-';
    u = 0u - u;
  }
  char* const end = at + DecimalDigits(u);
  char* p = end;
  while (u >= 100) {
    const uint32_t pair = u % 100;
    u /= 100;
    p -= 2;
    std::memcpy(p, kPairs + 2 * pair, 2);
  }
  if (u >= 10) {
    std::memcpy(p - 2, kPairs + 2 * u, 2);
  } else {
    p[-1] = static_cast<char>('0' + u);
  }
  return end;
}

// Appends a label (a string literal) and value in decimal, as "%d" writes it.
template <size_t N>
inline char* Field(char* at, const char (&label)[N], int value) {
  std::memcpy(at, label, N - 1);
  return PutInt(at + N - 1, value);
}

}  // namespace

size_t FormatHeader(const Msg_Header& header, char* out) {
  char* at = out;
  at = Field(at, " SPID=", header.nSendProcID_);
  at = Field(at, " RPID=", header.nRecvProcID_);
  at = Field(at, " TRID=", header.nTrapRecvID_);
  at = Field(at, " MType=", header.nMsgType_);
  at = Field(at, " MCmdCode=", header.nCmdCode_);
  at = Field(at, " MLength=", header.nBodyLen_);
  at = Field(at, " MPry=", header.nPriority_);
  at = Field(at, " MsgID=", header.nMsgID_);
  *at = '\0';
  return static_cast<size_t>(at - out);
}

size_t FormatTaken(unsigned long thread, const Msg_Header& header, char* out) {
  char* at = out;
  std::memcpy(at, "com_msg=0x", 10);
  at += 10;
  at = std::to_chars(at, at + 16, thread, 16).ptr;  // lower case, no leading zeros: "%lx"
  at = Field(at, ",", header.nCmdCode_);
  at = Field(at, ",", header.nSendProcID_);
  at = Field(at, ",", header.nRecvProcID_);
  at = Field(at, ",", header.nTrapRecvID_);
  *at = '\0';
  return static_cast<size_t>(at - out);
}

namespace {

// A worker's line takes its thread id and then the frame's header.
constexpr size_t kTakenBytes = sizeof(unsigned long) + sizeof(Msg_Header);
static_assert(kTakenBytes <= 64 && kLineBytes <= 256, "a frame-log line fits a deferred line");

// The deferred formatters: the same texts from the bytes the hot path copied.
size_t HeaderText(const void* args, char* out) {
  Msg_Header header;
  std::memcpy(static_cast<void*>(&header), args, sizeof header);
  return FormatHeader(header, out);
}

size_t TakenText(const void* args, char* out) {
  unsigned long thread = 0;
  Msg_Header header;
  std::memcpy(&thread, args, sizeof thread);
  std::memcpy(static_cast<void*>(&header), static_cast<const char*>(args) + sizeof thread, sizeof header);
  return FormatTaken(thread, header, out);
}

}  // namespace

void LogHeader(const Msg_Header& header) { ZephComRunLogDeferred(HeaderText, &header, sizeof header); }

void LogTaken(const Msg_Header& header) {
  char args[kTakenBytes];
  const unsigned long thread = ZephOs::ThreadId();
  std::memcpy(args, &thread, sizeof thread);
  std::memcpy(args + sizeof thread, &header, sizeof header);
  ZephComRunLogDeferred(TakenText, args, sizeof args);
}

}  // namespace zeph_frame_log
