// The run-log lines of dropped frames, and every other line a peer can make
// the library write once per frame, limited per second: a flooding peer
// would otherwise write one line per frame and rotate the whole run log away.
// The first line of each kind, connection and command code in a second is
// written as always; the others of that second are counted, and one line
// sums them up ("... N more frames dropped in the last second", or "... N
// more lines like it in the last second") when the second is over: written
// by the next line of the same kind, by the status thread's sweep each
// second, or by the manager's close. Only those paths pay for this: a frame
// that writes no such line never calls it.
#ifndef ZEPH_COM_DROP_LOG_H
#define ZEPH_COM_DROP_LOG_H

#include <cstddef>
#include <cstdint>

class Orvo_Svc_Handler;
class Com_Message_Processor;

enum ZephDropKind {
  ZEPH_DROP_QUEUE_FULL = 0,      // "!!!Queue Full: ..."
  ZEPH_DROP_PROCESSOR_FULL = 1,  // "!!!Message_Processor Full: ..."
  ZEPH_DROP_SEND_FAILED = 2,     // "Orvo_Svc_Handler::svc, send msg fail!" and its companions
  ZEPH_DROP_PROCESSOR_TIMEOUT = 3,  // "dispatch_frame: enqueue_tail time out, ..."
  // Lines that drop nothing of their own but come once per frame:
  ZEPH_LINE_NO_HANDLER = 4,      // "Can not find svc handler: %s, cmdcode:%d." (a, b, c: the key)
  ZEPH_LINE_QUEUE_FLAG = 5,      // "Svc handle queueflag is false, send fail: ..." (a, b, c: the key)
  ZEPH_LINE_NO_PROCESSOR = 6,    // "No processor to handle this message." and "error cmdcode=%d"
  ZEPH_LINE_SHAKE_HAND = 7,      // a heartbeat's or its answer's debug lines
  ZEPH_LINE_ANSWER_UNMATCHED = 8,  // "!!!process_ack_msg not find wait task: ..." and its companions
  ZEPH_LINE_OUTBOUND_REGISTER = 9,  // "Get a register message on an outbound connection, dropped."
  ZEPH_LINE_SPECIAL = 10,        // "acceptor/connector handle_special: asn decode fail."
  ZEPH_LINE_SERVER_NOTICE = 11   // "Get a add server message." / "Get a del server message."
};

// True when the caller writes its drop line now; false when the drop was
// counted into the second's sum. conn tells connections apart (a handler
// address or null); a, b are the ids the sum line names (procid and traprid
// for a full send queue).
// c is a third id for the kinds keyed by a connection key (a, b, c) rather
// than a handler.
bool ZephComDropLineDue(ZephDropKind kind, const void* conn, int cmdCode, int a, int b, int c = 0);

// Writes the sums of every second that is over (all of them when all is true).
void ZephComDropSummarySweep(bool all = false);

// A send queue refused a frame: counts it on the handler and writes (or
// counts) its "!!!Queue Full" line.
void ZephComDropQueueFull(Orvo_Svc_Handler* handler, int procId, int trapRId, int cmdCode,
                          size_t count);
// A processor queue refused a frame: the same with "!!!Message_Processor Full".
// Counted for the processor and for conn, the connection it came by.
void ZephComDropProcessorFull(Com_Message_Processor* processor, Orvo_Svc_Handler* conn, int cmdCode,
                              size_t count);
// A processor queue full by its bytes (between the throttle's checks), or
// closed, refused a frame: counted on the processor, with the line of a
// dispatch whose enqueue did not get in ("dispatch_frame: enqueue_tail time
// out"), which is written at once instead of after a wait.
void ZephComDropProcessorBytes(Com_Message_Processor* processor, const void* conn, int cmdCode);

#endif
