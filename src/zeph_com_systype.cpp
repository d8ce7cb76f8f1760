// The exit flag, the local process id, the event loop's timer object and the
// shared records.
#include "zeph_com_systype.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#include <ace/OS_NS_stdio.h>

#include "zeph_com_process.h"

namespace {
// Only ever changed from 0 to 1; every loop of the library polls it.
std::atomic<int> g_exitFlag{0};
std::atomic<int> g_localProcId{0};
}  // namespace

int ZephComIsExit() { return g_exitFlag.load(std::memory_order_acquire); }
void ZephComSetExitFlag() { g_exitFlag.store(1, std::memory_order_release); }

int ZephComLocalProcId() { return g_localProcId.load(std::memory_order_relaxed); }
void ZephComSetLocalProcId(int procId) { g_localProcId.store(procId, std::memory_order_relaxed); }

std::string ZephComConnectionKey(const ConnectionID& id) {
  char key[128];
  std::memset(key, 0, sizeof key);
  int n = std::snprintf(key, sizeof key, "#%d_%d_%d", id.iLocalProcID, id.iRemoteProcID,
                        id.iTrapReceiverID);
  return std::string(key, n > 0 ? static_cast<size_t>(n) : 0);
}

ServerStructInfo::ServerStructInfo()
    : lServerID(0), lServerLstPort(0), lServerUdpPort(0), lDefaultFlag(1), lRunFlag(0) {
  std::memset(strServerName, 0, sizeof strServerName);
  std::memset(strServerIP, 0, sizeof strServerIP);
  std::memset(strServerNotes, 0, sizeof strServerNotes);
}

ZephComSysHandle::ZephComSysHandle() : ACE_Event_Handler(nullptr, 0), timer_id_(-1) {}

int ZephComSysHandle::Init() { return 1; }

int ZephComSysHandle::handle_timeout(const ACE_Time_Value&, const void*) { return 0; }

int ZephComSysHandle::handle_signal(int signum, siginfo_t*, ucontext_t*) {
  if (signum == 2) {
    ACE_OS::printf("get a sigin in ZephComSysHandle::handle_signal.\n");
    ZephComSetExitFlag();
  }
  return 0;
}
