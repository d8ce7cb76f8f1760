/*
 * Creates one mutex per distinct name on first use and never erases it, so a guard can keep a
 * plain pointer to it.
 */
#include "almcommon/fm_common.h"

#include <map>
#include <memory>
#include <mutex>

namespace ORVOfm {

std::string LongToString(const long& value) { return std::to_string(value); }

namespace {
std::mutex& registry_lock() {
  static std::mutex lock;
  return lock;
}
std::map<std::string, std::unique_ptr<std::mutex>>& registry() {
  static auto* named = new std::map<std::string, std::unique_ptr<std::mutex>>;  // never freed: used at exit
  return *named;
}
}  // namespace

CFMMutexGuard::CFMMutexGuard(const std::string& name) {
  std::mutex* m;
  {
    std::lock_guard<std::mutex> hold(registry_lock());
    auto& slot = registry()[name];
    if (!slot) slot.reset(new std::mutex);
    m = slot.get();
  }
  // Locked only after the registry lock is released; otherwise a wait on one name would block
  // guards on every other name.
  m->lock();
  mutex_ = m;
}

CFMMutexGuard::~CFMMutexGuard() { static_cast<std::mutex*>(mutex_)->unlock(); }

}  // namespace ORVOfm
