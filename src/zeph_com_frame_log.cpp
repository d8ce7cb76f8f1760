// The frame-log lines (see zeph_com_frame_log.h).
#include "zeph_com_frame_log.h"

#include <charconv>
#include <cstring>

#include "ostime/zeph_os_time.h"
#include "zeph_com_log.h"

namespace zeph_frame_log {

namespace {

// Appends a label (a string literal) and value in decimal, as "%d" writes it.
template <size_t N>
char* Field(char* at, const char (&label)[N], int value) {
  std::memcpy(at, label, N - 1);
  at += N - 1;
  return std::to_chars(at, at + 11, value).ptr;  // "-2147483648" is the longest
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

void LogHeader(const Msg_Header& header) {
  char line[kLineBytes];
  ZephComRunLogText(line, FormatHeader(header, line));
}

void LogTaken(const Msg_Header& header) {
  char line[kLineBytes];
  ZephComRunLogText(line, FormatTaken(ZephOs::ThreadId(), header, line));
}

}  // namespace zeph_frame_log
