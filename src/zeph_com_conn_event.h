// The connection event: a process-wide counter raised whenever a connection
// may have become usable (a handler entered the connection table, a
// connecting handler opened its send queue) and when the exit flag is set.
// Waiters read the counter, test their condition, and sleep until the counter
// moves or their deadline passes, so no change between test and sleep is lost.
#ifndef ZEPH_COM_CONN_EVENT_H
#define ZEPH_COM_CONN_EVENT_H

#include <chrono>

namespace zeph_conn_event {

// The counter now.
unsigned long Current();
// Raises the counter and wakes every waiter. Any thread; takes only the
// event's own lock, so it may be called with any lock of the library held.
void Notify();
// Sleeps until the counter differs from seen or deadline passes; returns the
// counter then.
unsigned long WaitChange(unsigned long seen, std::chrono::steady_clock::time_point deadline);

}  // namespace zeph_conn_event

#endif
