// The reaper: where connection handlers of both kinds are freed.
//
// A handler ends in three steps that never overlap:
//   1. stop: its owner stops the I/O (socket shut down and out of the
//      reactor, timers and a pending connect withdrawn, send queue closed)
//      and drops its own reference;
//   2. wait: every other holder (an upcall in progress, the send thread, a
//      pending connect, a timer, a sender on another thread) drops its
//      reference (Orvo_Svc_Handler::release);
//   3. free: the last release hands the handler to the reaper, which deletes
//      it on the event loop, in an upcall of its own, so that no upcall of
//      the handler can still be running. After the loop has ended, the
//      manager's close drains the reaper itself.
// The reaper also knows every live handler, so that close can stop the ones
// no table holds (accepted connections that never registered).
#ifndef ZEPH_COM_REAPER_H
#define ZEPH_COM_REAPER_H

#include <vector>

class Orvo_Svc_Handler;

namespace zeph_reap {

// Constructor and destructor of every handler.
void Track(Orvo_Svc_Handler* handler);
void Untrack(Orvo_Svc_Handler* handler);

// The handler's last reference is gone: delete it on the event loop.
void Defer(Orvo_Svc_Handler* handler);

// Every live handler, each with a reference the caller must release.
std::vector<Orvo_Svc_Handler*> Live();

// Deletes every deferred handler now, on the calling thread. Only once no
// event loop runs (the manager's close, after the loop has left).
void Drain();

// Handlers handed to the reaper and not yet deleted (diagnostics, tests).
long Pending();

// Event loops that run (or are about to run) the reaping upcall: counted
// from before the loop's thread is spawned until the loop has left. While
// none runs, Defer deletes at once (nothing can be inside an upcall then).
void LoopStarting();
void LoopEnded();
int LoopsRunning();

}  // namespace zeph_reap

#endif
