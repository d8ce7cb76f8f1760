// The clock of the debug log writer: the time its lines are stamped with and
// its files are named after. The system clock unless a test has put another
// in its place (to cross midnight, or to hold the time still).
#ifndef ZEPH_COM_DEBUG_INFO_CLOCK_H
#define ZEPH_COM_DEBUG_INFO_CLOCK_H

#include <ace/Time_Value.h>

namespace ZephDebugClock {

typedef ACE_Time_Value (*NowFunction)();

// Replaces the clock (any thread); null puts the system clock back.
void SetNow(NowFunction now);

// The current time of the writer's clock.
ACE_Time_Value Now();

}  // namespace ZephDebugClock

#endif
