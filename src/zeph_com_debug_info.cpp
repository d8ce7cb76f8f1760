// The buffered debug log writer: callers stamp and queue lines, one writer
// thread writes them to dated files under <root>/var/logs/qcdlog/.
#include "zeph_com_debug_info.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>

#include <unistd.h>

#include <ace/ACE.h>
#include <ace/Guard_T.h>
#include <ace/Message_Block.h>
#include <ace/Object_Manager.h>
#include <ace/Object_Manager_Base.h>
#include <ace/OS_NS_stdio.h>
#include <ace/OS_NS_stdlib.h>
#include <ace/OS_NS_sys_time.h>
#include <ace/OS_NS_time.h>
#include <ace/Recursive_Thread_Mutex.h>
#include <ace/Static_Object_Lock.h>
#include <ace/Thread_Manager.h>

#include "msgutil/kest_root_path.h"
#include "osadapter/orvo_os.h"
#include "ostime/zeph_os_time.h"
#include "zeph_com_debug_info_clock.h"
#include "zeph_com_diag.h"
#include "zeph_com_systype.h"

namespace {

constexpr size_t kTimeStampSize = 40;
constexpr size_t kPrefixSize = 64;
constexpr size_t kDateLineSize = 128;
constexpr size_t kErrorTextSize = 64;
constexpr size_t kThreadLineSize = 1024;
constexpr unsigned int kSwitchSize = 5242880;  // a file past this many bytes is followed by a new one
constexpr size_t kFilesKept = 10;
constexpr size_t kQueueMark = 102400000;  // bytes of queued blocks at which callers wait
// ACE's timestamp is "YYYY-MM-DD HH:MM:SS.uuuuuu": the day of the month is at
// offsets 8 and 9, the time of day begins at offset 11.
constexpr size_t kDayOffset = 8;
constexpr size_t kTimeOfDayOffset = 11;
// A second file of the same second gets _001 to _999 added; past that the
// open fails.
constexpr unsigned kMaxSequence = 999;

const char kLogDir[] = "/var/logs/qcdlog/";
const char kEncoding[] = "UTF-8";

// Day-of-month characters of the last line the writer handled (writer thread).
char g_cLastDay[2] = {0, 0};

// The thread manager of a writer destroyed at process exit, kept reachable.
ACE_Thread_Manager* g_retiredThreadManager = nullptr;

// The writer's clock: the system clock unless a test replaced it.
std::atomic<ZephDebugClock::NowFunction> g_now{nullptr};

// The dated name last opened in this process and its sequence number, so
// that a name is never given twice, even after its file was moved away.
// Guarded by g_lastOpenedLock (the constructor and the writer thread).
// Plain storage: a writer may still open a file during the process's exit,
// after the destructors of this file's objects have run. A longer name is
// not kept (the directory's files still count).
std::mutex g_lastOpenedLock;
char g_lastOpenedBase[1024] = "";
unsigned g_lastOpenedSequence = 0;

// The time-of-day part of a timestamp ("" for a cut one).
const char* TimeOfDay(const char* timeStamp) {
  const size_t n = std::strlen(timeStamp);
  return n > kTimeOfDayOffset ? timeStamp + kTimeOfDayOffset : timeStamp + n;
}

// Fills buffer (kTimeStampSize bytes) with ACE's timestamp of the writer's clock.
void TakeTimeStamp(char* buffer) {
  std::memset(buffer, 0, kTimeStampSize);
  ACE::timestamp(ZephDebugClock::Now(), buffer, kTimeStampSize, false);
}

// <root>/var/logs/qcdlog/ from the debug start-up's root (empty root when unset).
std::string LogDirectory() {
  std::string dir = g_pComRootPath != nullptr ? g_pComRootPath : "";
  dir += kLogDir;
  return dir;
}

// <dir><stem>_YYYYMMDD_HHMMSS of the writer's clock: a file's path without
// its sequence number and ".log". The time part is left out when the local
// time cannot be had.
std::string DatedBase(const ACE_Time_Value& now) {
  std::string path = LogDirectory();
  if (g_pComLogFileName != nullptr) path += g_pComLogFileName;
  const time_t seconds = now.sec();
  struct tm local {};
  if (ACE_OS::localtime_r(&seconds, &local) != nullptr) {
    char part[64];
    ACE_OS::snprintf(part, sizeof part, "_%04d%02d%02d_%02d%02d%02d", local.tm_year + 1900,
                     local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    path += part;
  }
  return path;
}

// base.log for sequence 0, else base_NNN.log: in ascending order of the
// texts the plain name comes first, then _001, _002, ...
std::string DatedPath(const std::string& base, unsigned sequence) {
  std::string path = base;
  if (sequence > 0) {
    char part[16];
    ACE_OS::snprintf(part, sizeof part, "_%03u", sequence);
    path += part;
  }
  path += ".log";
  return path;
}

// The sequence number of name if it is one of base's files (name + ".log",
// or name + "_NNN.log"), else -1.
int SequenceOf(const char* name, const std::string& baseName) {
  if (std::strncmp(name, baseName.c_str(), baseName.size()) != 0) return -1;
  const char* rest = name + baseName.size();
  if (std::strcmp(rest, ".log") == 0) return 0;
  if (std::strlen(rest) != 8 || rest[0] != '_' || std::strcmp(rest + 4, ".log") != 0) return -1;
  int sequence = 0;
  for (int i = 1; i <= 3; ++i) {
    if (rest[i] < '0' || rest[i] > '9') return -1;
    sequence = sequence * 10 + (rest[i] - '0');
  }
  return sequence;
}

// The first sequence number for a new file named after base: one past the
// highest of base's files in the directory and the highest this process
// opened, 0 when there is neither. A file opened later in the same second so
// never sorts before an older one, even after the rotation deleted the older
// ones or the process restarted.
unsigned NextSequence(const std::string& base) {
  int highest = -1;
  {
    std::lock_guard<std::mutex> hold(g_lastOpenedLock);
    if (base == g_lastOpenedBase) highest = static_cast<int>(g_lastOpenedSequence);
  }
  const size_t slash = base.rfind('/');
  const std::string dir = slash == std::string::npos ? std::string() : base.substr(0, slash + 1);
  const std::string baseName = slash == std::string::npos ? base : base.substr(slash + 1);
  if (ACE_DIR* handle = ORVO_OS::opendir(dir.c_str(), kEncoding)) {
    struct dirent entry {};
    struct dirent* result = nullptr;
    while (ORVO_OS::readdir_r(handle, &entry, &result, kEncoding) == 0 && result != nullptr) {
      const int sequence = SequenceOf(result->d_name, baseName);
      if (sequence > highest) highest = sequence;
    }
    ORVO_OS::closedir(handle);
  }
  return static_cast<unsigned>(highest + 1);
}

void DeleteUnitBlock(ACE_Message_Block* block) {
  if (block == nullptr) return;
  delete reinterpret_cast<OrvoComOutDataUnit*>(block->base());
  delete block;
}

extern "C" void DestroyAtExit(void*, void*) { OrvoComDebugInfo::Destroy(); }

// Waits (at most a second) until the OS thread tid of this process has ended.
void WaitForThreadEnd(unsigned long tid) {
  if (tid == 0) return;
  char task[64];
  ACE_OS::snprintf(task, sizeof task, "/proc/self/task/%lu", tid);
  for (int i = 0; i < 1000 && ::access(task, F_OK) == 0; ++i) ZephOs::SleepMillis(1);
}

bool AceShuttingDown() {
  return ACE_Object_Manager::shutting_down() != 0 || ACE_OS_Object_Manager::shutting_down() != 0;
}

extern "C" ACE_THR_FUNC_RETURN DebugWriterEntry(void* arg) {
  OrvoComDebugInfo::HandleOutputStringLoop(arg);
  return 0;
}

}  // namespace

namespace ZephDebugClock {

void SetNow(NowFunction now) { g_now.store(now, std::memory_order_release); }

ACE_Time_Value Now() {
  const NowFunction now = g_now.load(std::memory_order_acquire);
  return now != nullptr ? now() : ACE_OS::gettimeofday();
}

}  // namespace ZephDebugClock

OrvoComOutDataUnit::OrvoComOutDataUnit()
    : pOutStr(nullptr), pTimeStamp(nullptr), nThreadID(0), bToScreen(false), bToFile(false) {}

OrvoComOutDataUnit::~OrvoComOutDataUnit() {
  delete[] pTimeStamp;
  pTimeStamp = nullptr;
  delete[] pOutStr;
  pOutStr = nullptr;
}

OrvoComDebugInfo* OrvoComDebugInfo::m_pComInstance = nullptr;

OrvoComDebugInfo* OrvoComDebugInfo::Instance() {
  OrvoComDebugInfo* instance = __atomic_load_n(&m_pComInstance, __ATOMIC_ACQUIRE);
  if (instance != nullptr) return instance;
  if (ZephComIsExit() != 0 || g_pComRootPath == nullptr || g_pComLogFileName == nullptr) {
    return nullptr;
  }
  ACE_Recursive_Thread_Mutex* lock = ACE_Static_Object_Lock::instance();
  if (lock == nullptr) return nullptr;
  ACE_GUARD_RETURN(ACE_Recursive_Thread_Mutex, hold, *lock, nullptr);
  instance = __atomic_load_n(&m_pComInstance, __ATOMIC_ACQUIRE);
  if (instance == nullptr) {
    instance = new (std::nothrow) OrvoComDebugInfo;
    if (instance == nullptr) return nullptr;
    __atomic_store_n(&m_pComInstance, instance, __ATOMIC_RELEASE);
    // Runs at ACE's process-exit clean-up unless Destroy came first. The hook
    // goes to ACE_Object_Manager, whose hooks run before ACE tears down the
    // locks a starting or ending ACE thread takes; ACE_OS_Object_Manager's run
    // after that, and a writer still starting up then crashes the exit.
    ACE_Object_Manager::at_exit(instance, DestroyAtExit, nullptr, "OrvoComDebugInfo");
  }
  return instance;
}

void OrvoComDebugInfo::Destroy() {
  OrvoComDebugInfo* instance = __atomic_exchange_n(&m_pComInstance, nullptr, __ATOMIC_ACQ_REL);
  delete instance;
}

OrvoComDebugInfo::OrvoComDebugInfo()
    : m_pFile(nullptr),
      m_nFileSize(0),
      m_OutputQueue(16384, 16384),
      m_bRunning(false),
      m_bStop(false),
      m_pComDebugThdMgr(nullptr),
      m_nWriterTid(0) {
  m_OutputQueue.high_water_mark(kQueueMark);
  m_OutputQueue.low_water_mark(kQueueMark);

  std::string path;
  m_pFile = OpenNewLogFile(path);
  if (m_pFile == nullptr) {
    ACE_OS::printf("I will print.\n");
    ACE_OS::printf("OrvoDebugInfo::OrvoDebugInfo Open file %s Error!\n", path.c_str());
    ACE_OS::printf("I had print.\n");
  } else {
    char stamp[kTimeStampSize];
    TakeTimeStamp(stamp);
    WriteDateLine(stamp, true);
    std::fflush(m_pFile);
  }
  // The first file is left out of m_lstLogFile: only ReadLogFile enters it.

  m_pComDebugThdMgr = new (std::nothrow) ACE_Thread_Manager(0, 1, 1, 25000);
  if (m_pComDebugThdMgr == nullptr) {
    ACE_OS::printf("Error! allocate memory for m_pComDebugThdMgr failed\n");
    return;
  }
  // Raised before the spawn, so that a destructor running before the new
  // thread has been scheduled still waits for it.
  m_bRunning = true;
  if (m_pComDebugThdMgr->spawn_n(1, DebugWriterEntry, this, THR_DETACHED, 0, 1) == -1) {
    m_bRunning = false;
    ACE_OS::printf("spawn thread to handle output failed\n");
  }
}

OrvoComDebugInfo::~OrvoComDebugInfo() {
  m_bStop = true;

  OrvoComOutDataUnit* marker = new (std::nothrow) OrvoComOutDataUnit;
  ACE_Message_Block* block =
      marker != nullptr ? new (std::nothrow) ACE_Message_Block(
                              reinterpret_cast<const char*>(marker), sizeof *marker, 0)
                        : nullptr;
  if (block == nullptr || m_OutputQueue.enqueue(block) == -1) {
    delete block;
    delete marker;
    ACE_OS::printf(
        "~OrvoDebugInfo, OutputQueue is full, can't enqueue. Queue count %d, len %d\n",
        static_cast<int>(m_OutputQueue.message_count()),
        static_cast<int>(m_OutputQueue.message_bytes()));
  }

  if (m_pComDebugThdMgr != nullptr) m_pComDebugThdMgr->wait(nullptr, false, true);
  // During ACE's process-exit clean-up the thread manager's wait returns at
  // once, so the flag is the guard that holds there.
  while (m_bRunning) ZephOs::SleepMillis(ZephOs::ScaledMillis(1));
  if (m_pComDebugThdMgr != nullptr) {
    if (AceShuttingDown()) {
      // The writer may still be on its way out through ACE: let it end before
      // ACE goes on tearing itself down, and keep its manager (the process is
      // ending anyway).
      WaitForThreadEnd(m_nWriterTid.load());
      g_retiredThreadManager = m_pComDebugThdMgr;
    } else {
      delete m_pComDebugThdMgr;
    }
    m_pComDebugThdMgr = nullptr;
  }

  if (m_pFile != nullptr) {
    std::fclose(m_pFile);
    m_pFile = nullptr;
  }

  ACE_OS::free(g_pComRootPath);
  g_pComRootPath = nullptr;
  ACE_OS::free(g_pComLogFileName);
  g_pComLogFileName = nullptr;

  {
    ACE_GUARD(ACE_Thread_Mutex, hold, m_lstLogFileLock);
    m_lstLogFile.clear();
  }
  // Lines queued after the stop marker are not written; the blocks do not own
  // their units, so both are released here.
  ACE_Message_Block* rest = nullptr;
  ACE_Time_Value now = ACE_Time_Value::zero;
  while (m_OutputQueue.message_count() > 0 && m_OutputQueue.dequeue_head(rest, &now) != -1) {
    DeleteUnitBlock(rest);
    rest = nullptr;
  }
  m_OutputQueue.close();
}

void OrvoComDebugInfo::AddOutputString(char* text, int toScreen, int toFile) {
  if (text == nullptr) return;

  const size_t length = std::strlen(text);
  char* stamp = new (std::nothrow) char[kTimeStampSize];
  char* copy = stamp != nullptr ? new (std::nothrow) char[length + 1] : nullptr;
  OrvoComOutDataUnit* unit = copy != nullptr ? new (std::nothrow) OrvoComOutDataUnit : nullptr;
  ACE_Message_Block* block =
      unit != nullptr ? new (std::nothrow) ACE_Message_Block(reinterpret_cast<const char*>(unit),
                                                             sizeof *unit, 0)
                      : nullptr;
  if (block == nullptr) {
    delete unit;
    delete[] copy;
    delete[] stamp;
    ACE_OS::printf("new memory fail\n");
    return;
  }

  TakeTimeStamp(stamp);
  std::memcpy(copy, text, length + 1);
  unit->pOutStr = copy;
  unit->pTimeStamp = stamp;
  unit->nThreadID = static_cast<unsigned int>(ZephOs::ThreadId());
  unit->bToScreen = (toScreen == 1);
  unit->bToFile = (toFile == 1);

  // No time-out: while the queue is full the caller waits.
  if (m_OutputQueue.enqueue(block) == -1) {
    delete block;
    delete unit;
    ACE_OS::printf("AddOutputString, OutputQueue is full, can't enqueue. Queue count %d, len %d\n",
                   static_cast<int>(m_OutputQueue.message_count()),
                   static_cast<int>(m_OutputQueue.message_bytes()));
  }
}

void OrvoComDebugInfo::HandleOutputStringLoop(void* arg) {
  OrvoComDebugInfo* self = static_cast<OrvoComDebugInfo*>(arg);
  const unsigned int threadId = static_cast<unsigned int>(ZephOs::ThreadId());
  self->m_nWriterTid = ZephOs::ThreadId();

  char line[kThreadLineSize];
  ACE_OS::snprintf(line, sizeof line, "[Thread Start] threadID = 0x%x.\n", threadId);
  self->AddOutputString(line, 1, 1);

  self->m_bRunning = true;
  char error[kErrorTextSize];
  for (;;) {
    if (self->m_bStop && self->m_OutputQueue.message_count() == 0) break;

    ACE_Message_Block* block = nullptr;
    if (self->m_OutputQueue.dequeue_head(block) == -1 || block == nullptr) {
      // A queue that was shut down yields nothing more: waiting on it again would spin.
      const bool shutDown = errno == ESHUTDOWN;
      ACE_OS::snprintf(error, sizeof error, "%s", "can't get message block\n");
      self->WriteCounted(error, std::strlen(error));
      if (shutDown) break;
      continue;
    }
    OrvoComOutDataUnit* unit = reinterpret_cast<OrvoComOutDataUnit*>(block->base());
    delete block;
    if (unit == nullptr) {
      ACE_OS::snprintf(error, sizeof error, "%s", "can't get message block's base\n");
      self->WriteCounted(error, std::strlen(error));
      continue;
    }
    if (unit->pOutStr == nullptr && unit->pTimeStamp == nullptr) {
      delete unit;  // the stop marker
      break;
    }
    if (unit->pOutStr == nullptr || unit->pTimeStamp == nullptr) {
      ACE_OS::snprintf(error, sizeof error, "%s", "can't get output data\n");
      self->WriteCounted(error, std::strlen(error));
      delete unit;
      continue;
    }
    self->OutputString(unit);
    delete unit;
  }

  if (self->m_pFile != nullptr) {
    ACE_OS::snprintf(line, sizeof line, "[Thread Exit] threadID = 0x%x.\n", threadId);
    self->WriteCounted(line, std::strlen(line));
    std::fflush(self->m_pFile);
  }
  self->m_bRunning = false;
}

void OrvoComDebugInfo::OutputString(OrvoComOutDataUnit* unit) {
  if (m_pFile == nullptr || unit == nullptr || unit->pOutStr == nullptr ||
      unit->pTimeStamp == nullptr) {
    return;
  }
  const char* text = unit->pOutStr;
  const char* stamp = unit->pTimeStamp;
  const size_t length = std::strlen(text);
  const bool endsWithLineFeed = length == 0 || text[length - 1] == '\n';

  char prefix[kPrefixSize];
  ACE_OS::snprintf(prefix, sizeof prefix, "%s.T%x:", TimeOfDay(stamp), unit->nThreadID);

  const bool haveDay = std::strlen(stamp) > kDayOffset + 1;
  const char day0 = haveDay ? stamp[kDayOffset] : 0;
  const char day1 = haveDay ? stamp[kDayOffset + 1] : 0;
  if (unit->bToFile) {
    if (day0 != g_cLastDay[0] || day1 != g_cLastDay[1]) WriteDateLine(stamp, true);
    WriteCounted(prefix, std::strlen(prefix));
    WriteCounted(text, length);
    if (!endsWithLineFeed) WriteCounted("\n", 1);
    std::fflush(m_pFile);
    if (m_nFileSize > kSwitchSize) SwitchLogFile();
  }
  g_cLastDay[0] = day0;
  g_cLastDay[1] = day1;

  if (unit->bToScreen) {
    ACE_OS::printf("%s%s", prefix, text);
    if (!endsWithLineFeed) ACE_OS::printf("\n");
  }
}

void OrvoComDebugInfo::SwitchLogFile() {
  m_nFileSize = 0;
  {
    ACE_GUARD(ACE_Thread_Mutex, hold, m_lstLogFileLock);
    while (m_lstLogFile.size() >= kFilesKept) {
      ORVO_OS::unlink(m_lstLogFile.front().c_str(), kEncoding);
      m_lstLogFile.pop_front();
    }
  }

  if (m_pFile != nullptr) {
    char stamp[kTimeStampSize];
    TakeTimeStamp(stamp);
    WriteDateLine(stamp, false);
    std::fclose(m_pFile);
    m_pFile = nullptr;
  }

  std::string path;
  m_pFile = OpenNewLogFile(path);
  if (m_pFile == nullptr) return;  // nothing more is written until the instance goes
  char stamp[kTimeStampSize];
  TakeTimeStamp(stamp);
  WriteDateLine(stamp, true);
  std::fflush(m_pFile);
  ACE_GUARD(ACE_Thread_Mutex, hold, m_lstLogFileLock);
  m_lstLogFile.push_back(path);
}

void OrvoComDebugInfo::ReadLogFile() {
  std::string root;
  if (KestGetRootPath(root) == 0) {
    ACE_OS::printf("Get $ORVO fail!");
    return;
  }
  const std::string dir = root + kLogDir;
  if (g_pComLogFileName == nullptr) return;
  const std::string stem = g_pComLogFileName;

  ACE_DIR* handle = ORVO_OS::opendir(dir.c_str(), kEncoding);
  if (handle == nullptr) {
    ACE_OS::printf("open log path : %s fail", dir.c_str());
    return;
  }
  std::list<std::string> found;
  struct dirent entry {};
  struct dirent* result = nullptr;
  while (ORVO_OS::readdir_r(handle, &entry, &result, kEncoding) == 0 && result != nullptr) {
    const char* name = result->d_name;
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
    if (std::strstr(name, stem.c_str()) != nullptr) found.push_back(dir + name);
  }
  ORVO_OS::closedir(handle);
  // The names carry the time of opening in fixed width: ascending is oldest first.
  found.sort();

  ACE_GUARD(ACE_Thread_Mutex, hold, m_lstLogFileLock);
  m_lstLogFile.swap(found);
}

FILE* OrvoComDebugInfo::OpenNewLogFile(std::string& path) {
  // The installation normally provides the directory; make it when it is missing.
  ORVO_OS::mkdir(LogDirectory().c_str(), 0755, kEncoding);

  // Opening with "w" would truncate a file of the same name, which two
  // switches within one second (or a restart) would give: such a name gets a
  // sequence number instead, past every one of that second (see NextSequence).
  const std::string base = DatedBase(ZephDebugClock::Now());
  for (unsigned sequence = NextSequence(base); sequence <= kMaxSequence; ++sequence) {
    path = DatedPath(base, sequence);
    FILE* file = ORVO_OS::fopen(path.c_str(), "wx", kEncoding);
    if (file != nullptr) {
      std::lock_guard<std::mutex> hold(g_lastOpenedLock);
      const bool fits = base.size() < sizeof g_lastOpenedBase;
      std::memcpy(g_lastOpenedBase, fits ? base.c_str() : "", fits ? base.size() + 1 : 1);
      g_lastOpenedSequence = sequence;
      return file;
    }
    if (errno != EEXIST) break;
  }
  path = DatedPath(base, 0);
  return nullptr;
}

void OrvoComDebugInfo::WriteCounted(const char* text, size_t n) {
  if (m_pFile == nullptr || n == 0) return;
  m_nFileSize += static_cast<unsigned int>(std::fwrite(text, 1, n, m_pFile));
}

void OrvoComDebugInfo::WriteDateLine(const char* timeStamp, bool counted) {
  if (m_pFile == nullptr) return;
  char line[kDateLineSize];
  const int n = ACE_OS::snprintf(line, sizeof line, "Current date&time:%s\n", timeStamp);
  if (n <= 0) return;
  const size_t length = std::strlen(line);
  if (counted) {
    WriteCounted(line, length);
  } else {
    std::fwrite(line, 1, length, m_pFile);
  }
}
