// The connection event (see zeph_com_conn_event.h).
#include "zeph_com_conn_event.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>

namespace zeph_conn_event {

namespace {

struct Event {
  std::mutex lock;
  std::condition_variable changed;
  unsigned long count = 0;  // guarded by lock
};

// Never destroyed: threads of the library may still set the exit flag while
// the process runs its static destructors.
Event& TheEvent() {
  static Event* event = new Event;
  return *event;
}

}  // namespace

unsigned long Current() {
  Event& e = TheEvent();
  std::lock_guard<std::mutex> hold(e.lock);
  return e.count;
}

void Notify() {
  Event& e = TheEvent();
  {
    std::lock_guard<std::mutex> hold(e.lock);
    ++e.count;
  }
  e.changed.notify_all();
}

unsigned long WaitChange(unsigned long seen, std::chrono::steady_clock::time_point deadline) {
  Event& e = TheEvent();
  const auto slice = std::chrono::steady_clock::now() + kExitSlice;
  std::unique_lock<std::mutex> hold(e.lock);
  e.changed.wait_until(hold, std::min(deadline, slice), [&] { return e.count != seen; });
  return e.count;
}

}  // namespace zeph_conn_event
