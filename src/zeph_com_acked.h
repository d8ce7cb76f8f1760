// Acknowledged delivery (ZEPHCOM_ACKED_DELIVERY=1): the opt-in mode in which
// a receiver acknowledges the frames it has taken, so that a sender can send
// again what a broken connection lost. This unit holds the setting, the
// process's session id and the wire form of the mode's frames; every one of
// them is a frame a peer without the mode already ignores:
//
//   offer        the registration, with nSendIP_ = the client's session id
//                (the registration's nSendIP_ is 0 otherwise and nobody
//                reads it)
//   acceptance   a heartbeat answer (MSG_TYPE_ACK, CMD_SHAKE_HAND) with body
//                byte ACKED_ACCEPT and nSendIP_ = the server's session id,
//                sent only in answer to an offer
//   sequence     on a connection that runs the mode, every frame but
//                answers, heartbeats and registrations carries its number in
//                the stream of its connection key in nSendIP_ (1, 2, ...,
//                0 skipped at the wrap)
//   acknowledgement  a heartbeat answer with body byte ACKED_ACK and
//                nSendIP_ = the highest number taken so far (cumulative)
//
// A heartbeat answer of the design carries body byte 0 and is told apart by it.
#ifndef ZEPH_COM_ACKED_H
#define ZEPH_COM_ACKED_H

#include <cstdint>

#include "zeph_com_msg.h"

namespace zeph_acked {

// Body bytes of the mode's heartbeat answers.
const char ACKED_ACCEPT = 1;
const char ACKED_ACK = 2;

// A receiver acknowledges once this many frames were taken since its last
// acknowledgement, or ACK_DELAY_MS after the first of them, whichever comes
// first (the delay is divided by ZEPHCOM_TIME_SCALE). The frame bound stays
// far below the send queue's 15,000-frame limit, in which frames awaiting
// acknowledgement count.
const uint32_t ACK_EVERY_FRAMES = 1024;
const int ACK_DELAY_MS = 50;

// True when ZEPHCOM_ACKED_DELIVERY is 1 (read once).
bool On();

// This process's session id: drawn once, never 0. A peer that sees a new
// one knows the process was started again and its numbering begins anew.
uint32_t Session();

// Numbers of one stream compare on the circle: a is after b.
inline bool After(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) > 0; }

// The number after seq (0 is skipped).
inline uint32_t Next(uint32_t seq) { return seq + 1 == 0 ? 1 : seq + 1; }

// Frames that carry a sequence number on a connection running the mode.
inline bool Sequenced(const Msg_Header& h) {
  return h.nMsgType_ != MSG_TYPE_ACK && h.nMsgType_ != MSG_TYPE_SHAKE_HAND &&
         h.nMsgType_ != MSG_TYPE_REGISTER;
}

// The mode's heartbeat answer kinds, from a host-order header and its first
// body byte (ACKED_ACCEPT, ACKED_ACK, or 0 for the design's answer).
inline char ControlKind(const Msg_Header& h, const char* body) {
  if (h.nMsgType_ != MSG_TYPE_ACK || h.nCmdCode_ != CMD_SHAKE_HAND || h.nBodyLen_ < 1 || body == nullptr)
    return 0;
  return body[0] == ACKED_ACCEPT || body[0] == ACKED_ACK ? body[0] : 0;
}

}  // namespace zeph_acked

#endif
