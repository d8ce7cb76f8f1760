// Stand-in for the operating-system calls of the original platform: absolute
// deadlines on the system clock, the OS thread id, sleeping, and the one
// internal testing aid that shortens every fixed delay of the library.
// It does not wrap anything else of the OS.
#ifndef ZEPH_OS_TIME_H
#define ZEPH_OS_TIME_H

#include <ace/Time_Value.h>

#pragma GCC visibility push(default)  // the platform library's interface

namespace ZephOs {

// The current system (wall-clock) time; ACE message queues take absolute
// deadlines on this clock.
ACE_Time_Value Now();

// Now() plus the given fixed delay of the library, scaled (see TimeScale()).
ACE_Time_Value DeadlineAfter(int seconds);

// A fixed delay of the library, divided by ZEPHCOM_TIME_SCALE.
ACE_Time_Value Scaled(int seconds);
int ScaledMillis(int seconds);

// ZEPHCOM_TIME_SCALE, read once (default 1; values below 1 count as 1).
double TimeScale();

// The operating system's id of the calling thread (gettid).
unsigned long ThreadId();

// Sleeps the given number of milliseconds.
void SleepMillis(long ms);

}  // namespace ZephOs

#pragma GCC visibility pop

#endif
