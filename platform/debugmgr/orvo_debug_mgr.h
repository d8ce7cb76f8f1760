// Stand-in for the debug manager library: sends the library's ACE log output
// (ACE_Log_Msg, LM_DEBUG / LM_ERROR) to a file named from a stem in a given
// directory, and puts ACE's output back when destroyed.
#ifndef ORVO_DEBUG_MGR_H
#define ORVO_DEBUG_MGR_H

#include <string>

class OrvoDebugMgr {
 public:
  static OrvoDebugMgr* Instance();
  static void Destroy();

  // stem: file-name stem; dir: directory of the file. The other arguments are accepted and unused.
  bool Init(const std::string& stem, const std::string& unused1, const std::string& dir,
            const std::string& unused2, bool unused3, bool unused4);

 private:
  OrvoDebugMgr() = default;
  ~OrvoDebugMgr();
  static OrvoDebugMgr* m_pInstance;
};

#endif
