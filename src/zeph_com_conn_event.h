// The connection event: a process-wide counter raised whenever a connection
// may have become usable (a handler entered the connection table, a
// connecting handler opened its send queue). The exit flag does not raise it
// (it is set from signal handlers, where no lock may be taken): a waiter
// wakes at least every kExitSlice to test the flag.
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
// Longest sleep of WaitChange.
constexpr std::chrono::milliseconds kExitSlice{20};
// Sleeps until the counter differs from seen, deadline passes or kExitSlice
// has gone by; returns the counter then.
unsigned long WaitChange(unsigned long seen, std::chrono::steady_clock::time_point deadline);

}  // namespace zeph_conn_event

#endif
