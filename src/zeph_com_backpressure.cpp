// The watcher of stalled connections: one timer on the event loop, armed
// only while some connection is stalled.
#include "zeph_com_backpressure.h"

#include <ace/Event_Handler.h>
#include <ace/Reactor.h>
#include <poll.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "zeph_com_flow_limit.h"
#include "zeph_com_log.h"
#include "zeph_com_message_processor.h"
#include "zeph_com_mgr.h"
#include "zeph_com_svc_handler.h"
#include "zeph_com_timer.h"

namespace {

// How often a stalled connection's processor is looked at.
const ACE_Time_Value kCheckEvery(0, 1000);

// How often the sockets of suspended connections are asked whether their
// connection has ended (a hang-up or an error), in checks of the queues.
const int kEndCheckEvery = 20;

struct Stalled {
  Orvo_Svc_Handler* handler;
  Com_Message_Processor* processor;
  bool suspended;
};

class Watch : public ACE_Event_Handler {
 public:
  void add(Orvo_Svc_Handler* handler, Com_Message_Processor* processor) {
    bool arm = false;
    {
      std::lock_guard<std::mutex> hold(lock_);
      for (Stalled& s : stalled_)
        if (s.handler == handler) return;
      stalled_.push_back(Stalled{handler, processor, false});
      if (!armed_) armed_ = arm = true;
    }
    if (arm) ZephComScheduleTimer(reactor_(), this, nullptr, ACE_Time_Value::zero);
  }

  void forget(Orvo_Svc_Handler* handler) {
    std::lock_guard<std::mutex> hold(lock_);
    for (size_t i = 0; i < stalled_.size(); ++i)
      if (stalled_[i].handler == handler) {
        stalled_.erase(stalled_.begin() + static_cast<long>(i));
        return;
      }
  }

  int handle_timeout(const ACE_Time_Value&, const void*) override {
    std::vector<Orvo_Svc_Handler*> suspend, resume, ended;
    bool again = false;
    {
      std::lock_guard<std::mutex> hold(lock_);
      // A suspended connection is not watched by the reactor: a hang-up or
      // an error on it is looked for here, and it reads on to its end.
      if (++checks_ >= kEndCheckEvery) {
        checks_ = 0;
        polled_.clear();
        for (const Stalled& s : stalled_)
          if (s.suspended) polled_.push_back(pollfd{s.handler->get_handle(), POLLRDHUP, 0});
        if (!polled_.empty() && ::poll(polled_.data(), polled_.size(), 0) > 0) {
          for (size_t i = 0, p = 0; i < stalled_.size();) {
            if (!stalled_[i].suspended) {
              ++i;
              continue;
            }
            if (polled_[p++].revents != 0) {
              ended.push_back(stalled_[i].handler);
              stalled_.erase(stalled_.begin() + static_cast<long>(i));
              continue;
            }
            ++i;
          }
        }
      }
      for (size_t i = 0; i < stalled_.size();) {
        Stalled& s = stalled_[i];
        if (!s.suspended) {
          s.suspended = true;
          suspend.push_back(s.handler);
        } else if (ZephComIsExit() != 0 || drained(s.processor)) {
          resume.push_back(s.handler);
          stalled_.erase(stalled_.begin() + static_cast<long>(i));
          continue;
        }
        ++i;
      }
      again = armed_ = !stalled_.empty();
    }
    // Out of the lock: the reactor's calls take its token. Handlers are
    // freed on this thread only, so none of these goes away meanwhile.
    ACE_Reactor* r = reactor_();
    for (Orvo_Svc_Handler* h : suspend)
      if (h->get_handle() != ACE_INVALID_HANDLE) r->suspend_handler(h);
    for (Orvo_Svc_Handler* h : resume) h->rx_resume();
    for (Orvo_Svc_Handler* h : ended) h->rx_read_to_end();
    if (again) ZephComScheduleTimer(r, this, nullptr, kCheckEvery);
    return 0;
  }

 private:
  static bool drained(Com_Message_Processor* processor) {
    ACE_Message_Queue_Base* queue = processor->msg_queue();
    return ZephComFlowDrained(queue->message_count(), queue->message_bytes());
  }
  static ACE_Reactor* reactor_() { return Orvo_Alm_Reactor::Instance()->GetReactor(); }
  std::mutex lock_;  // a leaf: nothing is called while it is held
  std::vector<Stalled> stalled_;
  bool armed_ = false;  // a timer is pending
  int checks_ = 0;      // checks of the queues since the sockets were last asked
  std::vector<pollfd> polled_;
};

Watch g_watch;

}  // namespace

bool ZephComReceiveBackpressure() {
  static const bool on = [] {
    const char* v = std::getenv("ZEPHCOM_RECEIVE_BACKPRESSURE");
    return v != nullptr && std::strcmp(v, "1") == 0;
  }();
  return on;
}

void ZephComRxStall(Orvo_Svc_Handler* handler, Com_Message_Processor* processor) {
  g_watch.add(handler, processor);
}

void ZephComRxForget(Orvo_Svc_Handler* handler) { g_watch.forget(handler); }
