// Stand-in for the trace library: traces by level and module, written to the
// process's run log as "trace L<level> M<module>: <text>" lines (level '4',
// debug). Which levels are enabled comes from ZEPHCOM_TRACE_LEVEL, read once
// when the client is first used: traces of level 1..N are written (every
// module), 0 or unset writes none. checkValid is one integer compare, so a
// disabled trace costs nothing on the hot path.
//
// It does not: filter by module, send traces to another process, or keep a
// trace file of its own.
#ifndef TRACE_CLIENT_H
#define TRACE_CLIENT_H

#include <atomic>

#include "debugkit/debug_kit.h"

#pragma GCC visibility push(default)  // the platform library's interface

class ACE_Message_Block;

namespace ORVOcommon {

class TraceClient {
 public:
  static TraceClient* Instance();
  // True when traces of this level and module are written (one compare).
  bool checkValid(int level, int /*module*/) const {
    return level > 0 && level <= max_level_.load(std::memory_order_relaxed);
  }
  // Formats the text into a new block (null on failure; texts are cut at
  // 1023 bytes); trace() takes it over.
  ACE_Message_Block* setBody(const char* format, ...) __attribute__((format(printf, 2, 3)));
  // Writes the block's text when the level is enabled and releases the block.
  void trace(int level, int module, ACE_Message_Block* body);

  // Levels 1..level are enabled from now on (0: none).
  void setLevel(int level) { max_level_.store(level < 0 ? 0 : level, std::memory_order_relaxed); }
  int level() const { return max_level_.load(std::memory_order_relaxed); }

 private:
  TraceClient();
  std::atomic<int> max_level_;  // any thread; levels 1..max_level_ are enabled
  exam::CDebugKit run_log_;     // the process's run log
};

}  // namespace ORVOcommon

#pragma GCC visibility pop

#endif
