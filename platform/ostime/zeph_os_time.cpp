/*
 * Turns the library's fixed delays, given in whole seconds, into ACE time values divided by one
 * process-wide factor from the environment. DeadlineAfter adds such a delay to the wall clock to
 * get an absolute time.
 */
#include "ostime/zeph_os_time.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>

#include <ace/OS_NS_sys_time.h>
#include <ace/OS_NS_unistd.h>

namespace ZephOs {

ACE_Time_Value Now() { return ACE_OS::gettimeofday(); }

double TimeScale() {
  static const double scale = [] {
    const char* text = std::getenv("ZEPHCOM_TIME_SCALE");
    if (text == nullptr || *text == '\0') return 1.0;
    char* end = nullptr;
    double v = std::strtod(text, &end);
    return (end != text && v >= 1.0) ? v : 1.0;
  }();
  return scale;
}

int ScaledMillis(int seconds) {
  double ms = seconds * 1000.0 / TimeScale();
  // A positive delay never shrinks to zero: 1 s at scale 5000 is 0.2 ms and becomes 1 ms.
  if (seconds > 0 && ms < 1.0) ms = 1.0;
  return static_cast<int>(ms);
}

ACE_Time_Value Scaled(int seconds) {
  if (TimeScale() == 1.0) return ACE_Time_Value(seconds);
  ACE_Time_Value tv;
  tv.msec(static_cast<long>(ScaledMillis(seconds)));
  return tv;
}

ACE_Time_Value DeadlineAfter(int seconds) { return Now() + Scaled(seconds); }

unsigned long ThreadId() {
  thread_local const unsigned long id = static_cast<unsigned long>(::syscall(SYS_gettid));
  return id;
}

void SleepMillis(long ms) {
  if (ms <= 0) return;
  ACE_Time_Value tv;
  tv.msec(ms);
  ACE_OS::sleep(tv);
}

}  // namespace ZephOs
