#include "zeph_com_acked_receive.h"

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include <ace/Event_Handler.h>
#include <ace/Reactor.h>

#include "zeph_com_acked.h"
#include "zeph_com_message_processor.h"
#include "zeph_com_mgr.h"
#include "zeph_com_processor_queue.h"
#include "zeph_com_svc_handler.h"
#include "zeph_com_timer.h"
#include "ostime/zeph_os_time.h"

namespace zeph_acked {

namespace {

// Streams by connection key; entries are never erased while the process
// runs, so a handler may keep its pointer. The lock guards the map only
// (the streams themselves are the event loop's).
std::mutex g_streams_lock;
std::map<std::string, std::unique_ptr<Stream>> g_streams;

int64_t SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The processor's own queue holds nothing, not even in its workers' hands:
// every frame put into it was served. The position can overshoot (a worker
// that reports a batch while the position is read counts it twice), and
// would then be reached only by later frames; a drained queue settles it.
bool Drained(Com_Message_Processor* processor) {
  auto* queue = dynamic_cast<Zeph_Processor_Queue*>(processor->msg_queue());
  return queue != nullptr && queue->message_count() == 0;
}

}  // namespace

Stream* StreamFor(const std::string& key, uint32_t session) {
  std::lock_guard<std::mutex> hold(g_streams_lock);
  std::unique_ptr<Stream>& s = g_streams[key];
  if (!s) s.reset(new Stream);
  if (s->session != session) {
    s->session = session;
    s->based = false;
    s->last = 0;
  }
  return s.get();
}

void ForgetStreams() {
  std::lock_guard<std::mutex> hold(g_streams_lock);
  g_streams.clear();
}

void Receiver::start(Stream* stream) {
  stream_ = stream;
  pending_ = 0;
  queued_.clear();
  acked_any_ = false;
  served_any_ = false;
}

void Receiver::queued(uint32_t seq, Com_Message_Processor* processor, uint64_t position) {
  if (stream_ == nullptr || seq == 0) return;
  queued_.push_back(Queued{seq, processor, position});
}

uint32_t Receiver::ackable() {
  if (stream_ == nullptr || !stream_->based) return 0;
  while (!queued_.empty()) {
    const Queued& q = queued_.front();
    if (q.processor != nullptr &&
        q.processor->counters().processed.load(std::memory_order_relaxed) < q.position &&
        !Drained(q.processor))
      break;
    served_ = q.seq;
    served_any_ = true;
    queued_.pop_front();
  }
  // Every frame up to the last one of the last batch served is served (a
  // batch still queued may have begun right after it).
  uint32_t upto = stream_->last;
  if (!queued_.empty()) {
    if (!served_any_) return 0;
    upto = served_;
  }
  if (acked_any_ && !After(upto, acked_)) return 0;
  return upto;
}

void Receiver::acknowledged(uint32_t upto, int64_t now_ms) {
  acked_ = upto;
  acked_any_ = true;
  pending_ = 0;
  if (stream_ != nullptr && upto != stream_->last) {
    // Frames still in a processor's queue: looked at again after the delay.
    pending_ = 1;
    first_pending_ms_ = now_ms;
  }
}

Receiver::Verdict Receiver::take(uint32_t seq, int64_t now_ms) {
  Verdict verdict = TAKE;
  if (stream_->based) {
    if (!After(seq, stream_->last)) return DUPLICATE;
    if (seq != Next(stream_->last)) verdict = GAP;
  }
  if (!stream_->based) stream_->first = seq;
  stream_->based = true;
  stream_->last = seq;
  if (pending_++ == 0) first_pending_ms_ = now_ms;
  return verdict;
}

bool Receiver::due(int64_t now_ms) const {
  return pending_ != 0 && (pending_ >= ACK_EVERY_FRAMES || now_ms - first_pending_ms_ >= DelayMs());
}

int64_t Receiver::DelayMs() {
  static const int64_t ms = [] {
    const double scaled = ACK_DELAY_MS / ZephOs::TimeScale();
    return scaled < 1 ? int64_t{1} : static_cast<int64_t>(scaled);
  }();
  return ms;
}

int64_t NowMs() { return SteadyMs(); }

namespace {

struct Waiting {
  Orvo_Svc_Handler* handler;
  int64_t due_ms;
};

class AckWatch : public ACE_Event_Handler {
 public:
  void add(Orvo_Svc_Handler* handler, int64_t due_ms) {
    bool arm = false;
    {
      std::lock_guard<std::mutex> hold(lock_);
      for (Waiting& w : waiting_)
        if (w.handler == handler) return;
      waiting_.push_back(Waiting{handler, due_ms});
      if (!armed_) armed_ = arm = true;
    }
    if (arm) ZephComScheduleTimer(reactor_(), this, nullptr, wait_until(due_ms));
  }

  void forget(Orvo_Svc_Handler* handler) {
    std::lock_guard<std::mutex> hold(lock_);
    for (size_t i = 0; i < waiting_.size(); ++i)
      if (waiting_[i].handler == handler) {
        waiting_.erase(waiting_.begin() + static_cast<long>(i));
        return;
      }
  }

  int handle_timeout(const ACE_Time_Value&, const void*) override {
    const int64_t now = SteadyMs();
    std::vector<Orvo_Svc_Handler*> ready;
    {
      std::lock_guard<std::mutex> hold(lock_);
      for (size_t i = 0; i < waiting_.size();) {
        if (waiting_[i].due_ms <= now) {
          ready.push_back(waiting_[i].handler);
          waiting_.erase(waiting_.begin() + static_cast<long>(i));
          continue;
        }
        ++i;
      }
    }
    // Out of the lock: a flush may watch again. Handlers are freed on this
    // thread only, so none of these goes away meanwhile.
    for (Orvo_Svc_Handler* h : ready) h->acked_flush(now);
    int64_t next = 0;
    {
      std::lock_guard<std::mutex> hold(lock_);
      for (const Waiting& w : waiting_)
        if (next == 0 || w.due_ms < next) next = w.due_ms;
      armed_ = next != 0;
    }
    if (next != 0) ZephComScheduleTimer(reactor_(), this, nullptr, wait_until(next));
    return 0;
  }

 private:
  static ACE_Reactor* reactor_() { return Orvo_Alm_Reactor::Instance()->GetReactor(); }
  static ACE_Time_Value wait_until(int64_t due_ms) {
    const int64_t left = due_ms - SteadyMs();
    return left <= 0 ? ACE_Time_Value::zero : ACE_Time_Value(left / 1000, (left % 1000) * 1000);
  }
  std::mutex lock_;  // a leaf: nothing is called while it is held
  std::vector<Waiting> waiting_;
  bool armed_ = false;  // a timer is pending
};

AckWatch g_watch;

}  // namespace

void WatchAck(Orvo_Svc_Handler* handler, int64_t due_ms) { g_watch.add(handler, due_ms); }

void ForgetAck(Orvo_Svc_Handler* handler) { g_watch.forget(handler); }

}  // namespace zeph_acked
