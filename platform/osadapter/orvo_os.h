// Stand-in for the OS adapter library: the few file and directory calls of the
// debug log writer, each with the name of the encoding its path is given in.
// On Linux a path is a string of bytes that the kernel does not interpret, so
// "UTF-8" (or no encoding) passes the path through unchanged; any other
// encoding name is refused with EINVAL rather than guessed at. It converts no
// file contents and wraps nothing else of the OS.
#ifndef ORVO_OS_H
#define ORVO_OS_H

#include <cstdio>

#include <sys/types.h>

#include <ace/os_include/os_dirent.h>

#pragma GCC visibility push(default)  // the platform library's interface

namespace ORVO_OS {

// fopen(3) on path; null with errno on failure.
FILE* fopen(const char* path, const char* mode, const char* encoding);

// unlink(2): 0, or -1 with errno.
int unlink(const char* path, const char* encoding);

// mkdir -p: creates dir and every missing parent with the given mode.
// 0 when the directory exists afterwards, -1 with errno otherwise.
int mkdir(const char* dir, mode_t mode, const char* encoding);

// opendir(3); null with errno on failure.
ACE_DIR* opendir(const char* dir, const char* encoding);

// The contract of readdir_r(3): copies the next entry of dir into *entry and
// sets *result to entry, returning 0; at the end returns 0 with *result null;
// on an error returns the error number with *result null. Safe for several
// threads reading the same stream.
int readdir_r(ACE_DIR* dir, struct dirent* entry, struct dirent** result, const char* encoding);

// closedir(3): 0, or -1 with errno. A null handle is ignored.
int closedir(ACE_DIR* dir);

}  // namespace ORVO_OS

#pragma GCC visibility pop

#endif
