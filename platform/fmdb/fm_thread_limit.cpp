/*
 * Keeps one process-wide count of live guards: the constructor blocks until a place is free, the
 * destructor frees it and wakes one waiter.
 */
#include "fmdb/fm_thread_limit.h"

#include <condition_variable>
#include <mutex>

namespace ORVOfmdb {
namespace {

std::mutex g_limitLock;
std::condition_variable g_limitFree;
int g_inside = 0;  // threads inside guarded sections; guarded by g_limitLock

}  // namespace

// Places are counted per object, so a thread that nests two guards takes two.
CFMThreadLimitSingle::CFMThreadLimitSingle(const std::string& site, long line)
    : site_(site), line_(line) {
  std::unique_lock<std::mutex> hold(g_limitLock);
  g_limitFree.wait(hold, [] { return g_inside < kMaxThreads; });
  ++g_inside;
}

CFMThreadLimitSingle::~CFMThreadLimitSingle() {
  {
    std::lock_guard<std::mutex> hold(g_limitLock);
    --g_inside;
  }
  g_limitFree.notify_one();
}

}  // namespace ORVOfmdb
