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

}  // namespace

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
