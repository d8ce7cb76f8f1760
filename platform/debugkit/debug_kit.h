// Stand-in for the debug kit library: the process's run log.
//
// RunLog formats one line on the caller's thread,
//   2026-12-23 04:33:24.123456 [0x1a2b] [3] text
// (local time, OS thread id, level), and copies it into a lock-free byte ring
// shared by every thread; one writer thread drains the ring and writes the
// lines in large chunks. A thread that writes 1024 lines within 0.1 s goes
// on in a buffer of its own (half the ring, 4 MiB for the process's run log,
// freed once the thread has ended and its lines are written; at most 16 such
// buffers), so that busy threads do not contend for the ring. The writer
// takes the lines of the ring and the buffers in the order of their time
// stamps, and a buffer's line only after every line reserved in the ring
// before it was written: each thread's lines come out in the order it wrote
// them, and a line written after another thread's line was handed over (an
// event loop's line of a frame, then a worker's line of it) after that
// line. WriteDeferred hands over the arguments of a line instead of its
// text, which the writer makes. An ordinary line costs the caller no system call
// (one wakes the writer after an error line, or when the ring passes an
// eighth full while the writer sleeps) and never waits for a file write. The
// ring is drained at least every 200 ms, at once after an error line, on
// Flush() and when the kit is destroyed (process exit), so a crash loses at
// most the last fraction of a second.
//
// Where the lines go: a file <dir>/<name>.log, rotated by size (<name>.1.log
// is the previous one, and so on). For the process's run log (constructed
// with empty strings) dir is <root>/var/logs/runlog ($ORVO) and name is the
// stem given with SetName (by the debug start-up) followed by "runlog", or
// "<program>_<pid>_runlog" before that; without a root the lines go to
// standard error. The target is chosen when the first line is written and
// again after SetName. A forked child starts with an empty ring and a writer
// of its own and goes on writing to the same file.
//
// Time stamps: every line reads CLOCK_MONOTONIC, which is never set and
// which all threads read alike, so the stamps order the lines. The printed
// time is the stamp plus the offset of the wall clock (CLOCK_REALTIME) from
// it, measured at every drain: the wall clock's to within nanoseconds; a
// clock set meanwhile shows from the next drain on.
//
// Levels: '0' fatal and '1' error are written out at once; '2' warning,
// '3' information (every line of the library) and '4' debug wait for the
// next periodic drain.
//
// Back-pressure: when the ring is three-quarters full a caller yields the CPU
// once (on few cores the callers can starve the writer). When it is full (the
// disk cannot keep up), a caller waits at most 20 ms for space and then drops
// its line; a caller that saw no progress at all in that time marks the ring
// stalled, and until the writer moves again the others drop theirs at once.
// Dropped lines are counted and a line reporting their number is written
// once space is back. A thread marked with SetThreadNeverWaits takes no part
// in this: it never yields for the run log, and a line of it that finds its
// ring or buffer full is dropped (and counted) at once. A processor's worker
// is marked so: a worker held back by the run log falls behind the event loop
// that feeds it, and its queue overflows.
//
// Settings: ZEPHCOM_RUNLOG_FILE_MB (size of one file before rotation,
// default 32), ZEPHCOM_RUNLOG_FILES (files kept, the current one included,
// default 5).
//
// It does not: fsync, compress, or write anywhere but one file or stderr.
#ifndef DEBUG_KIT_H
#define DEBUG_KIT_H

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <string>

#pragma GCC visibility push(default)  // the platform library's interface

namespace exam {

class RunLogCore;

class CDebugKit {
 public:
  // Level chars with a meaning of their own (any other char is information).
  static constexpr char kFatal = '0';
  static constexpr char kError = '1';
  static constexpr char kWarning = '2';
  static constexpr char kInfo = '3';
  static constexpr char kDebug = '4';

  // How one kit writes; the defaults are those of the process's run log.
  struct Options {
    std::string dir;               // directory of the file; empty: <root>/var/logs/runlog
    std::string name;              // file name without ".log"; empty: see SetName
    bool to_stderr = false;        // always write to standard error
    bool raw = false;              // write the text alone, without time stamp, thread and level
    size_t ring_bytes = 8u << 20;  // ring size (rounded up to a power of two, at least 64 KiB)
    uint64_t file_bytes = 0;       // size of one file before rotation; 0: ZEPHCOM_RUNLOG_FILE_MB
    int files_kept = 0;            // files kept, current included; 0: ZEPHCOM_RUNLOG_FILES
    int drain_ms = 200;            // the writer drains the ring at least this often
    int full_wait_ms = 20;         // longest wait of a caller for space in a full ring
    bool thread_lanes = true;      // a thread writing 1024 lines in 0.1 s goes on in a buffer of its own
  };

  // The process's run log. The three strings are accepted and not used: every
  // kit built this way shares one ring, one writer and one file, which live
  // until the process ends (threads still running at exit may keep logging).
  CDebugKit(const std::string& module, const std::string& dir, const std::string& name);
  // A kit of its own (tests, the ACE output file); released with the object.
  explicit CDebugKit(const Options& options);
  // Writes out every line handed over so far. After the process's kit is
  // destroyed, later lines are written synchronously.
  ~CDebugKit();
  CDebugKit(const CDebugKit&) = delete;
  CDebugKit& operator=(const CDebugKit&) = delete;

  // Formats one run-log line; safe from any thread. tag, when not empty,
  // is written before the text. A format of exactly "%s" copies its argument
  // without formatting. Lines longer than 64 KiB are cut.
  void RunLog(const std::string& tag, char level, const char* format, ...)
      __attribute__((format(printf, 4, 5)));
  void VRunLog(const std::string& tag, char level, const char* format, va_list args);
  // Hands over len bytes of text as one line (a final line feed is not doubled).
  void Write(char level, const char* text, size_t len);

  // Makes a line's text from the bytes handed to WriteDeferred: writes at most
  // kDeferredText bytes into out and returns their number. It runs later, on
  // whichever thread writes the line out, so it must depend on args alone.
  typedef size_t (*DeferredFormat)(const void* args, char* out);
  static constexpr size_t kDeferredText = 256;  // longest text of a deferred line
  static constexpr size_t kDeferredArgs = 64;   // most argument bytes of one
  // Hands over a line whose text format(args) makes when the line is written
  // out: the caller copies len bytes (at most kDeferredArgs) instead of
  // formatting. The time stamp, thread id and level are the caller's, taken
  // now; the line is the one Write(level, text) would give with that text,
  // in the same place among the calling thread's lines.
  void WriteDeferred(char level, DeferredFormat format, const void* args, size_t len);

  // Writes out every line handed over so far (blocks until they are written).
  void Flush();
  // The file-name stem of the process (e.g. "OrvoComLog_p7_r0_"); the run log
  // moves to <stem>runlog.log at its next drain. Ignored by a kit whose
  // Options name a file.
  void SetName(const std::string& stem);
  // Lines dropped so far because the ring was full.
  uint64_t Dropped() const;
  // The file written now ("" for standard error or before the first line).
  std::string CurrentPath() const;
  // Whether the calling thread's lines skip the back-pressure (see above):
  // no yield when a ring is nearly full, no wait when it is full (the line is
  // dropped and counted). Applies to every kit; off by default.
  static void SetThreadNeverWaits(bool never);
  // Tests only: hook runs on the writing thread between reserving a line's
  // place in the shared ring and publishing it (nullptr: nothing runs).
  static void SetReservedHook(void (*hook)());

 private:
  RunLogCore* Core() const;
  RunLogCore* core_;
  bool owned_;  // false for the process's run log, whose core is never freed
};

}  // namespace exam

#pragma GCC visibility pop

#endif
