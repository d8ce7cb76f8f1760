// The run-log lines of dropped frames, limited per second: a flooding peer
// would otherwise write one line per frame and rotate the whole run log away.
// The first drop of each connection and command code in a second writes its
// line as always; the others of that second are counted, and one line sums
// them up ("... N more frames dropped in the last second") when the second
// is over: written by the next drop of the same kind, by the status thread's
// sweep each second, or by the manager's close. Only drops pay for this: a
// path without drops never calls it.
#ifndef ZEPH_COM_DROP_LOG_H
#define ZEPH_COM_DROP_LOG_H

#include <cstddef>
#include <cstdint>

class Orvo_Svc_Handler;
class Com_Message_Processor;

enum ZephDropKind {
  ZEPH_DROP_QUEUE_FULL = 0,      // "!!!Queue Full: ..."
  ZEPH_DROP_PROCESSOR_FULL = 1,  // "!!!Message_Processor Full: ..."
  ZEPH_DROP_SEND_FAILED = 2      // "Orvo_Svc_Handler::svc, send msg fail!" and its companions
};

// True when the caller writes its drop line now; false when the drop was
// counted into the second's sum. conn tells connections apart (a handler
// address or null); a, b are the ids the sum line names (procid and traprid
// for a full send queue).
bool ZephComDropLineDue(ZephDropKind kind, const void* conn, int cmdCode, int a, int b);

// Writes the sums of every second that is over (all of them when all is true).
void ZephComDropSummarySweep(bool all = false);

// A send queue refused a frame: counts it on the handler and writes (or
// counts) its "!!!Queue Full" line.
void ZephComDropQueueFull(Orvo_Svc_Handler* handler, int procId, int trapRId, int cmdCode,
                          size_t count);
// A processor queue refused a frame: the same with "!!!Message_Processor Full".
void ZephComDropProcessorFull(Com_Message_Processor* processor, const void* conn, int cmdCode,
                              size_t count);

#endif
