// The send flusher: one thread of the process that writes the frames
// senders queued on connections whose writer is free. A sender in a burst
// (frames close together, to one connection or to many) does not write
// itself and does not wake a connection's own send thread: it schedules the
// connection here once, and the flusher writes each scheduled connection's
// waiting frames in one gathering write, without ever waiting for room. A
// connection whose socket is full is handed to its own send thread, which
// waits for room, so a slow peer holds up only itself.
//
// The flusher runs from the manager's start until the exit flag is set and
// nothing is scheduled; Schedule refuses work before and after, and the
// caller then wakes the connection's send thread as it would without it.
#ifndef ZEPH_COM_SEND_FLUSHER_H
#define ZEPH_COM_SEND_FLUSHER_H

#include <ace/Thread_Manager.h>

class Orvo_Svc_Handler;

namespace zeph_flush {

// Starts the flusher on threads (the manager's thread manager). 0, or -1
// when the thread could not be started (senders then use the send threads).
int Start(ACE_Thread_Manager* threads);

// Asks the flusher to write handler's waiting frames (the caller holds a
// reference; the flusher takes one of its own until it has served it).
// False when the flusher does not run.
bool Schedule(Orvo_Svc_Handler* handler);

// Connections the flusher has served so far (each time it took one up).
unsigned long long Served();

}  // namespace zeph_flush

#endif
