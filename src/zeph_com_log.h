// Internal logging helpers shared by every unit of the library.
#ifndef ZEPH_COM_LOG_H
#define ZEPH_COM_LOG_H

#include <cstddef>
#include <cstdint>

#include <ace/Log_Msg.h>

#include "zeph_com_diag.h"

// Formats a run-log text into a buffer of cap bytes (cut to fit, as the
// fixed buffers of the library do) and writes it with ZephComRunLog.
void ZephComRunLogf(size_t cap, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Writes len bytes of text as one run-log line (a final line feed is not
// doubled), as ZephComRunLog writes a NUL-terminated text, without measuring it.
void ZephComRunLogText(const char* text, size_t len);

// Hands over one run-log line whose text format(args) makes later, on the
// thread that writes it out (see exam::CDebugKit::WriteDeferred): the caller
// copies len bytes of arguments (at most 64) and formats nothing.
void ZephComRunLogDeferred(size_t (*format)(const void* args, char* out), const void* args,
                           size_t len);

// The calling thread's run-log lines never wait for the writer: no yield when
// the run log is nearly full, and a line that finds it full is dropped and
// counted (the processors' workers, which must keep pace with the event loop).
void ZephComRunLogNeverWait();

// Run-log lines dropped so far because the writer fell behind.
uint64_t ZephComRunLogDropped();

// ZEPHCOM_FRAME_LOG (default on): whether the run-log lines written for every
// frame (the header summary and the processor's "com_msg=" line) are written.
bool ZephComFrameLogEnabled();

// A pointer as the library prints it with %x: in full width on 64 bits.
#define ZEPH_PTR(p) (reinterpret_cast<unsigned long>(static_cast<const void*>(p)))

#endif
