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
// Called from signal handlers (ZephComSysHandle), so it only stores: waiters
// for a connection (wait_connected) see the flag within one wait slice of
// the connection event, which takes a lock and may allocate.
void ZephComSetExitFlag() { g_exitFlag.store(1, std::memory_order_release); }

int ZephComLocalProcId() { return g_localProcId.load(std::memory_order_relaxed); }
void ZephComSetLocalProcId(int procId) { g_localProcId.store(procId, std::memory_order_relaxed); }

namespace {
// Writes v in decimal exactly as %d does; returns the end.
char* PutDecimal(char* out, int v) {
  char digits[10];
  int n = 0;
  unsigned int u = v < 0 ? 0u - static_cast<unsigned int>(v) : static_cast<unsigned int>(v);
  do {
    digits[n++] = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u != 0);
  if (v < 0) *out++ = '-';
  while (n > 0) *out++ = digits[--n];
  return out;
}
}  // namespace

// "#%d_%d_%d" without printf: every send formats its route key.
std::string ZephComConnectionKey(const ConnectionID& id) {
  char key[40];  // '#', three ints of at most 11 characters, two '_'
  char* end = key;
  *end++ = '#';
  end = PutDecimal(end, id.iLocalProcID);
  *end++ = '_';
  end = PutDecimal(end, id.iRemoteProcID);
  *end++ = '_';
  end = PutDecimal(end, id.iTrapReceiverID);
  return std::string(key, static_cast<size_t>(end - key));
}

ServerStructInfo::ServerStructInfo()
    : lServerID(0), lServerLstPort(0), lServerUdpPort(0), lDefaultFlag(1), lRunFlag(0) {
  std::memset(strServerName, 0, sizeof strServerName);
  std::memset(strServerIP, 0, sizeof strServerIP);
  std::memset(strServerNotes, 0, sizeof strServerNotes);
}

ZephComSysHandle::ZephComSysHandle() : ACE_Event_Handler(nullptr, 0), timer_id_(-1) {}

ZephComSysHandle::ZephComSysHandle(const ZephComSysHandle& other)
    : ACE_Event_Handler(other.reactor(), other.priority()), timer_id_(other.timer_id_) {}

ZephComSysHandle& ZephComSysHandle::operator=(const ZephComSysHandle& other) {
  if (this != &other) {
    reactor(other.reactor());
    priority(other.priority());
    timer_id_ = other.timer_id_;
  }
  return *this;
}

int ZephComSysHandle::Init() { return 1; }

int ZephComSysHandle::handle_timeout(const ACE_Time_Value&, const void*) { return 0; }

int ZephComSysHandle::handle_signal(int signum, siginfo_t*, ucontext_t*) {
  if (signum == 2) {
    ACE_OS::printf("get a sigin in ZephComSysHandle::handle_signal.\n");
    ZephComSetExitFlag();
  }
  return 0;
}
