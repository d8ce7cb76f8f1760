#include "zeph_com_conn_history.h"

#include <deque>
#include <mutex>
#include <utility>

#include "zeph_com_counters.h"
#include "zeph_com_svc_handler.h"

namespace {

std::mutex g_lock;
std::deque<ZephComConnStatus> g_ended;  // newest first; guarded by g_lock
uint64_t g_lost = 0;                    // guarded by g_lock
// The counters that at_up keeps, in its order.
void read_counters(const ZephComConnStatus& c, uint64_t (&out)[9]) {
  const uint64_t values[9] = {c.frames_in,         c.bytes_in,        c.frames_out,
                              c.bytes_out,         c.drop_queue_full, c.drop_deadline,
                              c.drop_write_failed, c.drop_conn_lost,  c.drop_processor_full};
  for (int i = 0; i < 9; ++i) out[i] = values[i];
}

// What the connection did since it came up: the counters less at_up.
void subtract(ZephComConnStatus& c, const uint64_t (&base)[9]) {
  uint64_t* const fields[9] = {&c.frames_in,         &c.bytes_in,        &c.frames_out,
                               &c.bytes_out,         &c.drop_queue_full, &c.drop_deadline,
                               &c.drop_write_failed, &c.drop_conn_lost,  &c.drop_processor_full};
  for (int i = 0; i < 9; ++i) *fields[i] = *fields[i] >= base[i] ? *fields[i] - base[i] : 0;
}

}  // namespace

void ZephComConnHistoryUp(Orvo_Svc_Handler* handler) {
  ZephComConnStatus now;
  ZephComCopyConnection(std::string(), handler, now);
  std::lock_guard<std::mutex> hold(g_lock);
  read_counters(now, handler->counters().at_up);
}

void ZephComConnHistoryAdd(ZephComConnStatus ended) {
  std::lock_guard<std::mutex> hold(g_lock);
  g_ended.push_front(std::move(ended));
  if (g_ended.size() > ZEPH_STATUS_ENDED_KEPT) g_ended.pop_back();
  ++g_lost;
}

void ZephComConnHistoryNote(Orvo_Svc_Handler* handler, int64_t up_since_ms) {
  ZephComConnStatus ended;
  ZephComCopyConnection(ZephComConnectionKey(handler->conn_id()), handler, ended);
  ended.connected_since_ms = up_since_ms;
  if (ended.down_since_ms == 0) ended.down_since_ms = ZephComCoarseNowMs();
  ended.up = false;
  ended.queue_frames = 0;  // what waits goes with the next connection, or is counted lost
  ended.queue_bytes = 0;
  ended.next_attempt_ms = 0;
  {
    std::lock_guard<std::mutex> hold(g_lock);
    subtract(ended, handler->counters().at_up);
  }
  ZephComConnHistoryAdd(std::move(ended));
}

void ZephComConnHistoryCopy(std::vector<ZephComConnStatus>& out) {
  std::lock_guard<std::mutex> hold(g_lock);
  out.assign(g_ended.begin(), g_ended.end());
}

uint64_t ZephComConnectionsLost() {
  std::lock_guard<std::mutex> hold(g_lock);
  return g_lost;
}
