// Stand-in for the debug manager library: sends the process's ACE log output
// (ACE_Log_Msg, LM_DEBUG / LM_ERROR lines of every thread) to a file named
// from a stem in a given directory, and puts ACE's output back when destroyed.
//
// Init installs a process-wide ACE_Log_Msg backend (ACE's output flags and
// its backend are process-wide, unlike its per-thread ostream) and clears
// ACE's STDERR and OSTREAM flags; the backend hands each line to a debug kit
// of its own, so a thread that logs never waits for the file. The file is
// <dir>/<stem without trailing '_'>.ace.log (a name that does not contain the
// stem itself, so the dated debug-log files' clean-up never takes it).
//
// Setting: ZEPHCOM_ACE_DEBUG (default 1); 0/off/false/no removes LM_DEBUG
// from ACE's process-wide priority mask while initialised, so the per-frame
// LM_DEBUG lines are neither formatted nor written. Read at each Init.
//
// It does not: read configuration files, filter by module, or change
// per-thread priority masks.
#ifndef ORVO_DEBUG_MGR_H
#define ORVO_DEBUG_MGR_H

#include <string>

#include <ace/Log_Msg_Backend.h>

#pragma GCC visibility push(default)  // the platform library's interface

class OrvoAceLogBackend;

class OrvoDebugMgr {
 public:
  static OrvoDebugMgr* Instance();
  static void Destroy();

  // stem: file-name stem; dir: directory of the file (created if missing).
  // The other arguments are accepted and unused. Calling it again moves the
  // output to the new file. False when the file cannot be opened (ACE's
  // output is then left as it was).
  bool Init(const std::string& stem, const std::string& unused1, const std::string& dir,
            const std::string& unused2, bool unused3, bool unused4);

  // The file ACE's output goes to ("" when not initialised).
  std::string FilePath() const;
  // Writes out every ACE line handed over so far.
  void Flush();

 private:
  OrvoDebugMgr() = default;
  ~OrvoDebugMgr();
  void Restore();  // puts ACE's flags, mask and backend back

  static OrvoDebugMgr* m_pInstance;
  OrvoAceLogBackend* backend_ = nullptr;  // ours while initialised
  ACE_Log_Msg_Backend* saved_backend_ = nullptr;  // ACE's backend before Init
  unsigned long saved_flags_ = 0;         // ACE's flags before Init
  unsigned long saved_mask_ = 0;          // ACE's process priority mask before Init
  std::string path_;
};

#pragma GCC visibility pop

#endif
