#include "zeph_com_incumbent_probe.h"

#include <ace/Event_Handler.h>
#include <ace/OS_NS_sys_socket.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "ostime/zeph_os_time.h"
#include "zeph_com_counters.h"
#include "zeph_com_log.h"
#include "zeph_com_mgr.h"
#include "zeph_com_svc_handler.h"
#include "zeph_com_systype.h"
#include "zeph_com_timer.h"

namespace {

// One probe: holds a reference to the incumbent until its verdict, then
// deletes itself (on the event loop, in its own timer upcall).
class Probe : public ACE_Event_Handler {
 public:
  explicit Probe(Orvo_Svc_Handler* incumbent)
      : incumbent_(incumbent),
        sent_ms_(ZephComCoarseNowMs()),
        answers_before_(
            incumbent->counters().last_heartbeat_ack_ms.load(std::memory_order_relaxed)) {}

  int handle_timeout(const ACE_Time_Value&, const void* act) override {
    verdict(act != nullptr);
    incumbent_->release();
    delete this;
    return 0;
  }

 private:
  void verdict(bool sent) {
    const ACE_HANDLE socket = incumbent_->get_handle();
    if (socket == ACE_INVALID_HANDLE) return;  // ended meanwhile
    if (sent && alive(socket)) return;
    const std::string key = ZephComConnectionKey(incumbent_->conn_id());
    ZephComRunLogf(512,
                   "Orvo_Com_Mgr::AddConnectionCheck: the registered conn %s address:0x%lx %s, "
                   "it is ended.",
                   key.c_str(), ZEPH_PTR(incumbent_),
                   sent ? "did not answer its heartbeat" : "took no heartbeat");
    ZephComCount(g_zephCounters.incumbents_ended);
    // The reactor (or, while its reading is suspended, the stall watcher)
    // sees the end and the connection's own close path runs.
    ACE_OS::shutdown(socket, ACE_SHUTDOWN_BOTH);
  }

  // Something came back since the heartbeat went out: its answer, or a TCP
  // acknowledgement (also of a zero-window probe) after it was sent.
  bool alive(ACE_HANDLE socket) const {
    if (incumbent_->counters().last_heartbeat_ack_ms.load(std::memory_order_relaxed) !=
        answers_before_)
      return true;
    int error = 0;
    socklen_t len = sizeof error;
    if (::getsockopt(socket, SOL_SOCKET, SO_ERROR, &error, &len) == 0 && error != 0) return false;
    tcp_info info{};
    len = sizeof info;
    if (::getsockopt(socket, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return true;  // not TCP
    if (info.tcpi_state != TCP_ESTABLISHED) return false;
    const int64_t since_probe = ZephComCoarseNowMs() - sent_ms_;
    return static_cast<int64_t>(info.tcpi_last_ack_recv) < since_probe;
  }

  Orvo_Svc_Handler* const incumbent_;
  const int64_t sent_ms_;
  const int64_t answers_before_;
};

}  // namespace

int ZephComIncumbentProbeMs() {
  static const int ms = [] {
    const int scaled = ZephOs::ScaledMillis(1);
    return scaled < 200 ? 200 : scaled;
  }();
  return ms;
}

void ZephComProbeIncumbent(Orvo_Svc_Handler* incumbent, bool sent) {
  if (incumbent == nullptr || !incumbent->try_add_ref()) return;
  Probe* probe = new Probe(incumbent);
  const int ms = sent ? ZephComIncumbentProbeMs() : 0;
  const void* act = sent ? probe : nullptr;
  if (ZephComScheduleTimer(Orvo_Alm_Reactor::Instance()->GetReactor(), probe, act,
                           ACE_Time_Value(ms / 1000, (ms % 1000) * 1000)) == -1) {
    incumbent->release();
    delete probe;
  }
}
