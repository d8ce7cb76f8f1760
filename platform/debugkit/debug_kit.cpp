#include "debugkit/debug_kit.h"

#include <cstdarg>
#include <cstdio>

namespace exam {

CDebugKit::CDebugKit(const std::string&, const std::string&, const std::string&) {}
CDebugKit::~CDebugKit() { Flush(); }

void CDebugKit::RunLog(const std::string&, char, const char* format, ...) {
  char line[4096];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  std::fprintf(stderr, "%s\n", line);
}

void CDebugKit::Flush() { std::fflush(stderr); }

}  // namespace exam
