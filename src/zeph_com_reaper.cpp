#include "zeph_com_reaper.h"

#include <atomic>
#include <mutex>
#include <set>

#include <ace/Event_Handler.h>
#include <ace/Timer_Queue.h>

#include "zeph_com_mgr.h"
#include "zeph_com_svc_handler.h"
#include "zeph_com_timer.h"

namespace zeph_reap {
namespace {

// Lock order: taken after every other lock of the library (a leaf); nothing
// is called out of it except the deletion's own destructor, which never
// comes back here with the lock held.
std::mutex g_lock;
std::set<Orvo_Svc_Handler*>* g_live = nullptr;   // guarded by g_lock
std::vector<Orvo_Svc_Handler*>* g_doomed = nullptr;  // guarded by g_lock
bool g_scheduled = false;  // a reaping upcall is armed; guarded by g_lock
std::atomic<int> g_loops{0};

std::set<Orvo_Svc_Handler*>& live() {
  if (g_live == nullptr) g_live = new std::set<Orvo_Svc_Handler*>;
  return *g_live;
}
std::vector<Orvo_Svc_Handler*>& doomed() {
  if (g_doomed == nullptr) g_doomed = new std::vector<Orvo_Svc_Handler*>;
  return *g_doomed;
}

void delete_all(std::vector<Orvo_Svc_Handler*>& batch) {
  for (Orvo_Svc_Handler* handler : batch) delete handler;
  batch.clear();
}

// The upcall that frees deferred handlers on the event loop.
class Reaper : public ACE_Event_Handler {
 public:
  int handle_timeout(const ACE_Time_Value&, const void*) override {
    std::vector<Orvo_Svc_Handler*> batch;
    {
      std::lock_guard<std::mutex> hold(g_lock);
      batch.swap(doomed());
      g_scheduled = false;
    }
    delete_all(batch);
    return 0;
  }
};

Reaper g_reaper;

}  // namespace

void Track(Orvo_Svc_Handler* handler) {
  std::lock_guard<std::mutex> hold(g_lock);
  live().insert(handler);
}

void Untrack(Orvo_Svc_Handler* handler) {
  std::lock_guard<std::mutex> hold(g_lock);
  live().erase(handler);
}

void Defer(Orvo_Svc_Handler* handler) {
  if (g_loops.load() == 0) {
    delete handler;
    return;
  }
  bool arm = false;
  {
    std::lock_guard<std::mutex> hold(g_lock);
    doomed().push_back(handler);
    if (!g_scheduled) g_scheduled = arm = true;
  }
  // Armed on the timer queue directly: the caller may hold a lock that an
  // upcall running with the reactor's token waits for.
  if (arm) ZephComScheduleTimer(Orvo_Alm_Reactor::Instance()->GetReactor(), &g_reaper, nullptr,
                                ACE_Time_Value::zero);
}

std::vector<Orvo_Svc_Handler*> Live() {
  std::lock_guard<std::mutex> hold(g_lock);
  std::vector<Orvo_Svc_Handler*> handlers;
  for (Orvo_Svc_Handler* handler : live()) {
    // A handler whose last reference is already gone is left to the reaper.
    if (handler->try_add_ref()) handlers.push_back(handler);
  }
  return handlers;
}

void Drain() {
  ACE_Reactor* reactor = Orvo_Alm_Reactor::Instance()->GetReactor();
  for (;;) {
    std::vector<Orvo_Svc_Handler*> batch;
    {
      std::lock_guard<std::mutex> hold(g_lock);
      batch.swap(doomed());
      if (batch.empty()) {
        if (g_scheduled) reactor->timer_queue()->cancel(&g_reaper, 1);
        g_scheduled = false;
        return;
      }
    }
    delete_all(batch);
  }
}

void LoopStarting() { g_loops.fetch_add(1); }
void LoopEnded() { g_loops.fetch_sub(1); }
int LoopsRunning() { return g_loops.load(); }

long Pending() {
  std::lock_guard<std::mutex> hold(g_lock);
  return static_cast<long>(doomed().size());
}

}  // namespace zeph_reap
