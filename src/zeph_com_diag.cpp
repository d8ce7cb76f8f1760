// The run log, the thread start and exit lines and the debug start-up.
#include "zeph_com_diag.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <ace/Guard_T.h>
#include <ace/OS_NS_stdlib.h>
#include <ace/OS_NS_string.h>
#include <ace/Thread_Mutex.h>

#include "almcommon/fm_common.h"
#include "debugkit/debug_kit.h"
#include "debugmgr/orvo_debug_mgr.h"
#include "fmdb/fmdb_log.h"
#include "msgutil/kest_root_path.h"
#include "ostime/zeph_os_time.h"
#include "zeph_com_log.h"
#include "zeph_com_process.h"

// Gives the library one run log, g_comDebugKit, and sets up the separate debug manager. Text
// reaches the log through ZephComRunLog, as a ready buffer, or as a formatter plus its arguments.
// OrvoComInitDebug builds the root path and name stem once, then renames the log and starts the
// manager with them. Flushing and release go through the manager first and the run log last. The
// object stands above g_dbLogSink because globals of one source file are constructed in order, and
// the sink's constructor registers a function that writes to it.
exam::CDebugKit g_comDebugKit("", "", "");
ACE_Thread_Mutex g_comDebugMutex;
std::string g_strLogNamePrefix = "OrvoComLog";
char* g_pComRootPath = nullptr;
char* g_pComLogFileName = nullptr;

void ZephComRunLog(const char* msg, int, int) {
  const std::string tag;
  // The message goes in as an argument of "%s", so a percent sign inside it is printed and not
  // read as a format.
  g_comDebugKit.RunLog(tag, '3', "%s", msg != nullptr ? msg : "");
}

namespace {
// The database layer's lines go into the run log, from before any use of it.
struct DbLogSink {
  DbLogSink() {
    ORVOfmdb::SetFmdbLogSink([](const char* line) { ZephComRunLog(line, 0, 1); });
  }
} g_dbLogSink;
}  // namespace

void ZephComRunLogText(const char* text, size_t len) {
  g_comDebugKit.Write(exam::CDebugKit::kInfo, text, len);
}

void ZephComRunLogDeferred(size_t (*format)(const void*, char*), const void* args, size_t len) {
  g_comDebugKit.WriteDeferred(exam::CDebugKit::kInfo, format, args, len);
}

void ZephComRunLogFlush() { g_comDebugKit.Flush(); }

void ZephComRunLogNeverWait() { exam::CDebugKit::SetThreadNeverWaits(true); }

uint64_t ZephComRunLogDropped() { return g_comDebugKit.Dropped(); }

void ZephComRunLogf(size_t cap, const char* format, ...) {
  char text[1024];
  // The text is cut to cap - 1 characters plus the zero byte, and never exceeds the local buffer:
  // a cap of 256 keeps 255 characters, a cap of 5000 keeps 1023.
  if (cap > sizeof text) cap = sizeof text;
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, cap, format, args);
  va_end(args);
  ZephComRunLog(text, 0, 1);
}

bool ZephComFrameLogEnabled() {
  // Evaluated once, at the first call, so a later change of the environment has no effect. Unset
  // or empty means enabled, and the comparison is case-sensitive: "off" disables the log, "OFF"
  // does not.
  static const bool enabled = [] {
    const char* v = std::getenv("ZEPHCOM_FRAME_LOG");
    if (v == nullptr || *v == '\0') return true;
    return !(std::strcmp(v, "0") == 0 || std::strcmp(v, "off") == 0 ||
             std::strcmp(v, "false") == 0 || std::strcmp(v, "no") == 0);
  }();
  return enabled;
}

int RunLogThreadInfo(const char* file, int, THREAD_STATUS status) {
  char buffer[1024];
  std::memset(buffer, 0, sizeof buffer);
  if (status == THREAD_EXIT) {
    if (file == nullptr) return -1;
    std::snprintf(buffer, sizeof buffer, "[Thread Exit] threadID = 0x%lx.\n", ZephOs::ThreadId());
  } else if (status == THREAD_START) {
    if (file == nullptr) return -1;
    std::snprintf(buffer, sizeof buffer, "[Thread Start] threadID = 0x%lx.\n", ZephOs::ThreadId());
  }
  ZephComRunLog(buffer, 0, 1);
  return 0;
}

int OrvoComInitDebug(const int& recvId) {
  // Both pointers are set together, so once a call has got that far, later ones return 1 and keep
  // the first names, whatever recvId they bring.
  if (g_pComRootPath != nullptr && g_pComLogFileName != nullptr) return 1;

  std::string rootPath;
  if (KestGetRootPath(rootPath) == 0) {
    ACE_OS::printf("Get $ORVO fail!");
    return 0;
  }

  const size_t n = rootPath.size();
  char* root = static_cast<char*>(ACE_OS::malloc(n + 2));
  char* stem = static_cast<char*>(ACE_OS::malloc(256));
  if (root == nullptr || stem == nullptr) {
    // Neither buffer is kept unless both exist: the pair stays "not initialised".
    ACE_OS::free(root);
    ACE_OS::free(stem);
    return 0;
  }
  std::memset(root, 0, n + 2);
  // strncpy adds no terminator when it copies all n characters; the zeroed spare bytes supply it.
  std::strncpy(root, rootPath.c_str(), n);
  std::memset(stem, 0, 256);

  const long procId = ZephComLocalProcId();
  const long recv = recvId;
  const std::string name = g_strLogNamePrefix + "_p" + ORVOfm::LongToString(procId) + "_r" +
                           ORVOfm::LongToString(recv) + "_";
  // At most 255 characters are copied, so the last of the 256 zeroed bytes still ends a longer
  // name.
  std::strncpy(stem, name.c_str(), 255);
  g_pComRootPath = root;
  g_pComLogFileName = stem;
  g_comDebugKit.SetName(g_pComLogFileName);  // the run log is named after the process from now on

  // The root was copied above, so g_pComRootPath keeps the bare root without this suffix.
  rootPath += "/var/logs/qcdlog";
  OrvoDebugMgr::Instance()->Init(std::string(g_pComLogFileName), "", rootPath, "", true, false);
  return 1;
}

void ZephComFlushLogs() {
  {
    // The inner block releases the mutex before the run log is flushed; the lock covers the
    // manager only, so that it is not destroyed by OrvoComReleaseDebug during its flush.
    ACE_Guard<ACE_Thread_Mutex> hold(g_comDebugMutex);
    OrvoDebugMgr::Instance()->Flush();
  }
  g_comDebugKit.Flush();
}

void OrvoComReleaseDebug() {
  {
    ACE_Guard<ACE_Thread_Mutex> hold(g_comDebugMutex);
    OrvoDebugMgr::Destroy();
  }
  g_comDebugKit.Flush();  // the manager's close ends with every run-log line written
}
