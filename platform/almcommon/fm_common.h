// Stand-in for the alarm common library: number-to-text conversion and a
// scoped guard on a process-wide mutex found by name. Named mutexes are
// process-wide (not system-wide) and live until the process exits.
#ifndef FM_COMMON_H
#define FM_COMMON_H

#include <string>

#pragma GCC visibility push(default)  // the platform library's interface

namespace ORVOfm {

std::string LongToString(const long& value);

class CFMMutexGuard {
 public:
  explicit CFMMutexGuard(const std::string& name);
  ~CFMMutexGuard();
  CFMMutexGuard(const CFMMutexGuard&) = delete;
  CFMMutexGuard& operator=(const CFMMutexGuard&) = delete;

 private:
  void* mutex_;  // the std::mutex registered under the name
};

}  // namespace ORVOfm

#pragma GCC visibility pop

#endif
