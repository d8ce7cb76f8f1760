// The frame log: the run-log lines written for every frame while
// ZEPHCOM_FRAME_LOG is on, the event loop's header summary of each frame it
// dispatches and a worker's "com_msg=" line of each frame it takes. They cost
// every frame, so the calling thread formats nothing: it hands the run log
// the frame's header (and its thread id), and the run log's writer makes the
// text when it writes the line out, by hand (two digits per step, no printf,
// no heap). The texts are those printf gave; the time stamp and thread of a
// line are the caller's, taken when it hands the line over.
#ifndef ZEPH_COM_FRAME_LOG_H
#define ZEPH_COM_FRAME_LOG_H

#include <cstddef>

#include "zeph_com_msg.h"

namespace zeph_frame_log {

// Room for the longest line of either kind (145 and 74 characters) and a NUL.
constexpr size_t kLineBytes = 160;

// " SPID=%d RPID=%d TRID=%d MType=%d MCmdCode=%d MLength=%d MPry=%d MsgID=%d"
// of a host-order header into out (kLineBytes), NUL-terminated; its length.
size_t FormatHeader(const Msg_Header& header, char* out);

// "com_msg=0x%lx,%d,%d,%d,%d": thread, nCmdCode_, nSendProcID_, nRecvProcID_,
// nTrapRecvID_ into out (kLineBytes), NUL-terminated; its length.
size_t FormatTaken(unsigned long thread, const Msg_Header& header, char* out);

// The event loop's line of one dispatched frame.
void LogHeader(const Msg_Header& header);

// A worker's line of one frame taken from its processor's queue, with the
// calling thread's OS id.
void LogTaken(const Msg_Header& header);

}  // namespace zeph_frame_log

#endif
