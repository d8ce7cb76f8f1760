// Which thread is the event loop: it serves every connection, so nothing it
// calls waits for room in a queue. The event loop marks itself once.
#ifndef ZEPH_COM_EVENT_LOOP_H
#define ZEPH_COM_EVENT_LOOP_H

namespace zeph_loop {
inline thread_local bool t_event_loop = false;
}

// Called by the event loop's thread as it starts.
inline void ZephComMarkEventLoop() { zeph_loop::t_event_loop = true; }

// True on the event loop's thread.
inline bool ZephComOnEventLoop() { return zeph_loop::t_event_loop; }

#endif
