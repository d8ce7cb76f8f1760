/*
 * Routes the process's ACE log output into a file of its own through a debug kit, and puts ACE's
 * previous output back afterwards. Init builds a backend around a new kit and swaps it in under
 * ACE's logging lock, having saved ACE's flags, mask and backend the first time. From then on ACE
 * passes each record to the backend, which maps its priority to a kit level and queues the text.
 * Restore, run by the destructor, undoes the swap.
 */
#include "debugmgr/orvo_debug_mgr.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <ace/Log_Msg.h>
#include <ace/Log_Priority.h>
#include <ace/Log_Record.h>

#include "debugkit/debug_kit.h"
#include "osadapter/orvo_os.h"

OrvoDebugMgr* OrvoDebugMgr::m_pInstance = nullptr;

namespace {

// A function-local static is constructed on first use, so a caller running during static
// initialisation still finds a usable mutex.
std::mutex& instance_lock() {
  static std::mutex lock;
  return lock;
}

// ZEPHCOM_ACE_DEBUG: LM_DEBUG lines are written unless it says 0/off/false/no.
bool AceDebugWanted() {
  const char* v = std::getenv("ZEPHCOM_ACE_DEBUG");
  if (v == nullptr || *v == '\0') return true;
  // The match is exact and case-sensitive: "off" turns the lines off, while "OFF" or "00" leaves
  // them on.
  return !(std::strcmp(v, "0") == 0 || std::strcmp(v, "off") == 0 || std::strcmp(v, "false") == 0 ||
           std::strcmp(v, "no") == 0);
}

// The level also decides urgency: the kit writes fatal and error lines out at once, the rest at
// its next periodic drain.
char LevelOf(unsigned long type) {
  switch (type) {
    case LM_EMERGENCY:
    case LM_ALERT:
    case LM_CRITICAL:
      return exam::CDebugKit::kFatal;
    case LM_ERROR:
      return exam::CDebugKit::kError;
    case LM_WARNING:
      return exam::CDebugKit::kWarning;
    case LM_DEBUG:
    case LM_TRACE:
      return exam::CDebugKit::kDebug;
    default:
      return exam::CDebugKit::kInfo;
  }
}

}  // namespace

// ACE calls log() under its own process-wide logging lock, for every thread.
class OrvoAceLogBackend : public ACE_Log_Msg_Backend {
 public:
  OrvoAceLogBackend(const std::string& dir, const std::string& name, bool debug)
      : kit_(Options(dir, name)), debug_(debug) {}

  int open(const ACE_TCHAR*) override { return 0; }
  int reset() override { return 0; }
  int close() override { return 0; }
  ssize_t log(ACE_Log_Record& record) override {
    const unsigned long type = record.type();
    if (type == LM_DEBUG && !debug_) return 0;  // a thread with its own mask
    const char* text = record.msg_data();
    if (text == nullptr) return 0;
    const size_t len = std::strlen(text);
    kit_.Write(LevelOf(type), text, len);
    return static_cast<ssize_t>(len);
  }

  void Flush() { kit_.Flush(); }

 private:
  static exam::CDebugKit::Options Options(const std::string& dir, const std::string& name) {
    exam::CDebugKit::Options o;
    o.dir = dir;
    o.name = name;
    // 1 MiB instead of the default 8 MiB.
    o.ring_bytes = 1u << 20;
    return o;
  }
  exam::CDebugKit kit_;
  bool debug_;
};

OrvoDebugMgr* OrvoDebugMgr::Instance() {
  std::lock_guard<std::mutex> hold(instance_lock());
  if (m_pInstance == nullptr) m_pInstance = new OrvoDebugMgr;
  return m_pInstance;
}

void OrvoDebugMgr::Destroy() {
  std::lock_guard<std::mutex> hold(instance_lock());
  delete m_pInstance;
  m_pInstance = nullptr;
}

bool OrvoDebugMgr::Init(const std::string& stem, const std::string&, const std::string& dir,
                        const std::string&, bool, bool) {
  // "run_p7_" becomes "run_p7" and the file run_p7.ace.log; a stem that is empty or only
  // underscores gives ace.ace.log.
  std::string name = stem;
  while (!name.empty() && name.back() == '_') name.pop_back();
  if (name.empty()) name = "ace";
  name += ".ace";
  if (dir.empty() || ORVO_OS::mkdir(dir.c_str(), 0755, "UTF-8") != 0) return false;
  // Must match the path the kit builds from dir and name, since the probe below and FilePath rely
  // on it.
  const std::string path = dir + "/" + name + ".log";
  {
    // Fail early, with ACE's output untouched, when the file cannot be made.
    FILE* probe = std::fopen(path.c_str(), "a");
    if (probe == nullptr) return false;
    std::fclose(probe);
  }

  const bool debug = AceDebugWanted();
  auto* backend = new OrvoAceLogBackend(dir, name, debug);
  ACE_Log_Msg* log = ACE_LOG_MSG;
  OrvoAceLogBackend* previous = nullptr;
  log->acquire();
  // Only the first Init saves ACE's state. Saving again on a later call would record our own
  // backend and flags as the ones to restore.
  if (backend_ == nullptr) {
    saved_flags_ = log->flags();
    saved_mask_ = log->priority_mask(ACE_Log_Msg::PROCESS);
    saved_backend_ = ACE_Log_Msg::msg_backend(backend);
  } else {
    previous = backend_;
    ACE_Log_Msg::msg_backend(backend);
  }
  backend_ = backend;
  log->clr_flags(ACE_Log_Msg::STDERR | ACE_Log_Msg::OSTREAM);
  log->set_flags(ACE_Log_Msg::CUSTOM);
  // Starts from the saved mask, not the current one, so a repeated Init can bring back LM_DEBUG
  // after an earlier one removed it.
  unsigned long mask = saved_mask_;
  if (!debug) mask &= ~static_cast<unsigned long>(LM_DEBUG);
  log->priority_mask(mask, ACE_Log_Msg::PROCESS);
  path_ = path;
  log->release();
  delete previous;  // no thread is inside it: ACE holds its lock while calling a backend
  return true;
}

std::string OrvoDebugMgr::FilePath() const { return path_; }

// Under ACE's logging lock, which Init and Restore hold while they swap the backend.
void OrvoDebugMgr::Flush() {
  ACE_Log_Msg* log = ACE_LOG_MSG;
  log->acquire();
  if (backend_ != nullptr) backend_->Flush();
  log->release();
}

void OrvoDebugMgr::Restore() {
  if (backend_ == nullptr) return;
  ACE_Log_Msg* log = ACE_LOG_MSG;
  log->acquire();
  ACE_Log_Msg::msg_backend(saved_backend_);
  // set_flags only adds bits, so without clearing first the CUSTOM flag set by Init would survive.
  log->clr_flags(log->flags());
  log->set_flags(saved_flags_);
  log->priority_mask(saved_mask_, ACE_Log_Msg::PROCESS);
  // Deleted after the release, because the kit's destructor waits for file writes and would
  // otherwise hold up every thread that logs through ACE.
  OrvoAceLogBackend* ours = backend_;
  backend_ = nullptr;
  saved_backend_ = nullptr;
  path_.clear();
  log->release();
  delete ours;  // writes out its last lines
}

OrvoDebugMgr::~OrvoDebugMgr() { Restore(); }
