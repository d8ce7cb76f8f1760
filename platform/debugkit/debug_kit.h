// Stand-in for the debug kit library: the process's run log.
// (Minimal first version: lines go to standard error.)
#ifndef DEBUG_KIT_H
#define DEBUG_KIT_H

#include <string>

namespace exam {

class CDebugKit {
 public:
  CDebugKit(const std::string& module, const std::string& dir, const std::string& name);
  ~CDebugKit();
  CDebugKit(const CDebugKit&) = delete;
  CDebugKit& operator=(const CDebugKit&) = delete;

  // Formats one run-log line; safe from any thread.
  void RunLog(const std::string& tag, char level, const char* format, ...)
      __attribute__((format(printf, 4, 5)));
  // Writes out every line handed over so far.
  void Flush();
};

}  // namespace exam

#endif
