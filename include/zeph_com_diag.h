/// @file
/// Diagnostics: the run log, the thread start and exit lines, and the debug
/// start-up and shut-down that name the process's log files.
#ifndef ZEPH_COM_DIAG_H
#define ZEPH_COM_DIAG_H

#include <string>

#include "zeph_com_export.h"

/// Which line RunLogThreadInfo() writes.
enum THREAD_STATUS {
  THREAD_START = 1,  ///< "[Thread Start] ..."
  THREAD_EXIT = 2    ///< "[Thread Exit] ..."
};

/// Writes one run-log line. msg is written as it is (never taken as a format);
/// the two integers are not used. Safe from any thread.
ZEPHCOM_EXPORT void ZephComRunLog(const char* msg, int, int);

/// Writes out every run-log line handed over so far (ZephComRunLog only hands
/// lines to a writer thread). For a host that ends without close, and for tests.
ZEPHCOM_EXPORT void ZephComRunLogFlush();

/// Writes "[Thread Start] threadID = 0x%x." or "[Thread Exit] ..." with the
/// calling thread's OS id. 0, or -1 when file is null (status 1 or 2).
ZEPHCOM_EXPORT int RunLogThreadInfo(const char* file, int line, THREAD_STATUS status);

/// Prepares the root path and the file stem (`<prefix>_p<proc>_r<recvId>_`) and
/// starts the debug manager; the start calls of Orvo_Com_Mgr do this. 1 on
/// success or when already done, 0 on failure (no root directory: ORVO unset).
ZEPHCOM_EXPORT int OrvoComInitDebug(const int& recvId);

/// Destroys the debug manager instance (Orvo_Com_Mgr::close() does).
ZEPHCOM_EXPORT void OrvoComReleaseDebug();

/// Writes out every line handed to the run log and to the ACE log file so far
/// and returns once they are written; both stay open (unlike
/// OrvoComReleaseDebug(), after which ACE's lines would go to standard error).
/// For a host that ends with _exit rather than Orvo_Com_Mgr::close(). Any thread.
ZEPHCOM_EXPORT void ZephComFlushLogs();

/// @name Debug naming
/// Set by OrvoComInitDebug() (both pointers or neither); released by the
/// debug log writer's destruction. Read them, do not change them.
/// @{
extern ZEPHCOM_EXPORT char* g_pComRootPath;      ///< root directory, NUL-terminated
extern ZEPHCOM_EXPORT char* g_pComLogFileName;   ///< 256 bytes: the file stem, at most 255 characters
extern ZEPHCOM_EXPORT std::string g_strLogNamePrefix;  ///< "OrvoComLog" unless Orvo_Com_Mgr::InitLogName changed it
/// @}

#endif
