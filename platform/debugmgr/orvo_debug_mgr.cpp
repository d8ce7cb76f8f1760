#include "debugmgr/orvo_debug_mgr.h"

#include <mutex>

OrvoDebugMgr* OrvoDebugMgr::m_pInstance = nullptr;

namespace {
std::mutex& instance_lock() {
  static std::mutex lock;
  return lock;
}
}  // namespace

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

bool OrvoDebugMgr::Init(const std::string&, const std::string&, const std::string&,
                        const std::string&, bool, bool) {
  return true;
}

OrvoDebugMgr::~OrvoDebugMgr() = default;
