// Where the database layer's lines go. The layer writes no log of its own: the
// process that uses it installs a sink (the library installs its run log), and
// a line written before a sink is installed, or with none, is dropped.
#ifndef FMDB_FMDB_LOG_H
#define FMDB_FMDB_LOG_H

#pragma GCC visibility push(default)  // the platform library's interface

namespace ORVOfmdb {

// Takes one finished line (NUL-terminated, no line feed). Any thread.
using FmdbLogSink = void (*)(const char* line);

// Installs sink (nullptr: lines are dropped); a later call replaces it.
void SetFmdbLogSink(FmdbLogSink sink);

// Formats one line (cut at 511 characters) and hands it to the sink.
void FmdbLogf(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace ORVOfmdb

#pragma GCC visibility pop

#endif
