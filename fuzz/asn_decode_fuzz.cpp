// Fuzz target for ZephComAsnDecode: the input is the body of a received
// CMD_ADD_SERVER / CMD_DEL_SERVER frame, decoded into every body class of the
// module. A body that decodes must re-encode, decode again and re-encode to
// the same octets, print, and read back as int without throwing.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <type_traits>

#include "zeph_com_asn.h"
#include "zeph_com_diag.h"
#include "zeph_com_msg.h"

namespace {

std::string Encode(const SNACC::AsnType& value) {
  SNACC::AsnBuf buf;
  SNACC::AsnLen written = 0;
  int ok = 0;
  if (auto* s = dynamic_cast<const AsnComServerStructInfo*>(&value)) ok = s->BEncPdu(buf, written);
  else if (auto* c = dynamic_cast<const AsnComConnectionStr*>(&value)) ok = c->BEncPdu(buf, written);
  else if (auto* q = dynamic_cast<const AsnComConnIDQueueState*>(&value)) ok = q->BEncPdu(buf, written);
  else if (auto* l = dynamic_cast<const AsnComConnQueueStateList*>(&value)) ok = l->BEncPdu(buf, written);
  if (!ok) std::abort();  // a decoded value always encodes
  std::string out;
  buf.ResetMode();
  if (buf.length() > 0) buf.GetSeg(out, static_cast<long>(buf.length()));
  if (out.size() != written) std::abort();
  return out;
}

template <class T>
void CheckDecoded(const T& decoded) {
  const std::string first = Encode(decoded);
  T again;
  if (ZephComAsnDecodeBytes(&again, first.data(), first.size()) != 1) std::abort();
  if (Encode(again) != first) std::abort();

  std::ostringstream text;
  decoded.Print(text);
  decoded.PrintXML(text, nullptr);
  decoded.PrintXML(text, "body");
  std::unique_ptr<SNACC::AsnType> copy(decoded.Clone());
  if (Encode(*copy) != first) std::abort();
}

void ReadInts(const AsnComServerStructInfo& info) {
  // Unsigned: the values are any 32-bit integers, and their sum may wrap.
  volatile unsigned sum = static_cast<unsigned>(static_cast<int>(info.lServerID)) +
                          static_cast<unsigned>(static_cast<int>(info.lServerLstPort)) +
                          static_cast<unsigned>(static_cast<int>(info.lServerUdpPort));
  (void)sum;
  (void)info.strServerName.c_str();
}

template <class T>
void DecodeInto(const Msg_Frame* frame) {
  T value;
  if (ZephComAsnDecode(frame, &value) == 1) {
    CheckDecoded(value);
    if constexpr (std::is_same<T, AsnComServerStructInfo>::value) ReadInts(value);
  }
}

}  // namespace

// The run log's ring is allocated by its first line; write it here, so that
// -malloc_limit_mb catches every large allocation an input causes.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ZephComRunLog("asn_decode fuzz target starts.", 0, 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > static_cast<size_t>(MSG_RECV_MAX_LENGTH)) return 0;
  Msg_Frame* frame = Msg_Frame::Allocate(MSG_HEADER_LENGTH + size);
  if (frame == nullptr) return 0;
  frame->header_.nCmdCode_ = CMD_ADD_SERVER;
  frame->header_.nBodyLen_ = static_cast<int>(size);
  if (size > 0) std::memcpy(frame->body_, data, size);

  DecodeInto<AsnComServerStructInfo>(frame);
  DecodeInto<AsnComConnectionStr>(frame);
  DecodeInto<AsnComConnIDQueueState>(frame);
  DecodeInto<AsnComConnQueueStateList>(frame);

  delete frame;
  return 0;
}
