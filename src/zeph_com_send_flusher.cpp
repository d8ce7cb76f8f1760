#include "zeph_com_send_flusher.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "zeph_com_cpu_relax.h"
#include "zeph_com_diag.h"
#include "zeph_com_svc_handler.h"
#include "zeph_com_systype.h"

namespace zeph_flush {

namespace {

// How long the flusher looks for more work after a round before it sleeps:
// a burst goes on within it, and a sender then wakes nobody.
const auto kLinger = std::chrono::microseconds(20);
// How often a sleeping flusher looks at the exit flag.
const auto kExitPoll = std::chrono::milliseconds(50);

struct Flusher {
  std::mutex lock;
  std::condition_variable wake;
  std::vector<Orvo_Svc_Handler*> pending;  // guarded by lock; each holds a reference
  bool running = false;                    // guarded by lock
  bool sleeping = false;                   // guarded by lock
  std::atomic<size_t> waiting{0};          // pending.size(), for the linger's poll
  std::atomic<unsigned long long> served{0};  // see Served()
};

Flusher& TheFlusher() {
  static Flusher* flusher = new Flusher;  // never destroyed: senders may reach it at exit
  return *flusher;
}

ACE_THR_FUNC_RETURN Run(void*) {
  RunLogThreadInfo(__FILE__, __LINE__, THREAD_START);
  Flusher& f = TheFlusher();
  std::vector<Orvo_Svc_Handler*> round;
  for (;;) {
    {
      std::unique_lock<std::mutex> hold(f.lock);
      while (f.pending.empty()) {
        if (ZephComIsExit() != 0) {
          f.running = false;
          hold.unlock();
          RunLogThreadInfo(__FILE__, __LINE__, THREAD_EXIT);
          return 0;
        }
        f.sleeping = true;
        f.wake.wait_for(hold, kExitPoll);
        f.sleeping = false;
      }
      round.swap(f.pending);
      f.waiting.store(0, std::memory_order_relaxed);
    }
    for (Orvo_Svc_Handler* handler : round) {
      f.served.fetch_add(1, std::memory_order_relaxed);
      handler->flush_queued();
      handler->release();
    }
    round.clear();
    const auto until = std::chrono::steady_clock::now() + kLinger;
    while (f.waiting.load(std::memory_order_relaxed) == 0 && std::chrono::steady_clock::now() < until)
      ZephCpuRelax();
  }
}

}  // namespace

int Start(ACE_Thread_Manager* threads) {
  Flusher& f = TheFlusher();
  std::lock_guard<std::mutex> hold(f.lock);
  if (f.running || threads == nullptr) return f.running ? 0 : -1;
  if (threads->spawn_n(1, &Run, nullptr, THR_DETACHED, 0, 1) == -1) return -1;
  f.running = true;
  return 0;
}

unsigned long long Served() { return TheFlusher().served.load(std::memory_order_relaxed); }

bool Schedule(Orvo_Svc_Handler* handler) {
  Flusher& f = TheFlusher();
  bool wake = false;
  {
    std::lock_guard<std::mutex> hold(f.lock);
    if (!f.running) return false;
    handler->add_ref();
    f.pending.push_back(handler);
    f.waiting.store(f.pending.size(), std::memory_order_relaxed);
    wake = f.sleeping;
  }
  if (wake) f.wake.notify_one();
  return true;
}

}  // namespace zeph_flush
