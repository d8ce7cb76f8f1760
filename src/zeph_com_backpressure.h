// Receive backpressure (ZEPHCOM_RECEIVE_BACKPRESSURE=1): instead of dropping
// frames for a processor whose queue is full (ZephComFlowFull), the event
// loop stops reading the connection that feeds it and reads again once the
// queue has drained to half the limits (ZephComFlowDrained). The peer's frames then wait in the
// socket buffers and in its send queue, whose throttle refuses new frames
// (-1) once full: the sender learns of the overload instead of losing frames.
//
// A stalled connection is suspended in the reactor by a timer of its own
// (ACE's epoll reactor resumes a handler after its input upcall, so the
// upcall cannot suspend itself); the same timer checks the queues every
// millisecond and resumes the connections whose processor has drained. A
// suspended connection is not watched by the reactor, so the same timer asks
// the sockets of suspended connections every 20 checks whether they have
// ended (a hang-up or an error): such a connection reads on, past the limit,
// to its end, and is closed as any other.
#ifndef ZEPH_COM_BACKPRESSURE_H
#define ZEPH_COM_BACKPRESSURE_H

#include <cstddef>

class Com_Message_Processor;
class Orvo_Svc_Handler;

// True when ZEPHCOM_RECEIVE_BACKPRESSURE is 1 (read once).
bool ZephComReceiveBackpressure();

// Event loop: handler stops reading until processor's queue (queued frames
// and those in the workers' hands, and the bytes queued) has drained
// (ZephComFlowDrained).
void ZephComRxStall(Orvo_Svc_Handler* handler, Com_Message_Processor* processor);

// A handler that goes away is no longer watched (its destructor).
void ZephComRxForget(Orvo_Svc_Handler* handler);

#endif
