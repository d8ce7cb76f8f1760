/*
 * Formats each line on the caller's stack and passes it to one process-wide sink.
 */
#include "fmdb/fmdb_log.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>

namespace ORVOfmdb {

namespace {
std::atomic<FmdbLogSink> g_sink{nullptr};
}  // namespace

void SetFmdbLogSink(FmdbLogSink sink) { g_sink.store(sink, std::memory_order_release); }

void FmdbLogf(const char* format, ...) {
  // Loaded once, so a concurrent SetFmdbLogSink(nullptr) cannot null it between test and call.
  FmdbLogSink sink = g_sink.load(std::memory_order_acquire);
  if (sink == nullptr) return;
  char line[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  sink(line);
}

}  // namespace ORVOfmdb
