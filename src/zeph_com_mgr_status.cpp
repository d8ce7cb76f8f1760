// What a running manager tells about itself: the status snapshot, and the
// status socket and metrics endpoint that serve it.
#include <ace/Guard_T.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <map>

#include "zeph_com_conn_history.h"
#include "zeph_com_counters.h"
#include "zeph_com_flow_limit.h"
#include "zeph_com_drop_log.h"
#include "zeph_com_log.h"
#include "zeph_com_metrics.h"
#include "zeph_com_mgr.h"
#include "zeph_com_peer_filter.h"
#include "zeph_com_status_server.h"

namespace {

// Turns an end cause and its errno into one phrase for the status output. The errno is used only
// for failed reads and connects. A cause without a case of its own, ZEPH_END_UNKNOWN included,
// falls through to "closed by this process", so the caller decides beforehand whether there is an
// end to describe.
std::string end_text(int cause, int error) {
  switch (cause) {
    case ZEPH_END_PEER_CLOSED:
      return "peer closed the connection";
    case ZEPH_END_READ_FAILED:
      return std::string("read failed: ") + std::strerror(error);
    case ZEPH_END_CONNECT_FAILED:
      // A connect can fail without an errno; strerror(0) would then describe a success, so the
      // text is "no answer" instead.
      return std::string("connect failed: ") + (error != 0 ? std::strerror(error) : "no answer");
  }
  return "closed by this process";
}

}  // namespace

// Fills out from the handler's live state and counters. With a null handler only the key is set
// and the other fields stay as the caller passed them. The counters are loaded one by one while
// traffic goes on, so each value is whole but together they are not one instant. get_status calls
// this under the read lock of the connection table, which keeps the entry in place meanwhile.
void ZephComCopyConnection(const std::string& key, Orvo_Svc_Handler* handler, ZephComConnStatus& out) {
  out.key = key;
  if (handler == nullptr) return;
  const ConnectionID& id = handler->conn_id();
  out.accepted = handler->accepted_side();
  // An accepted peer is named by its socket address, a connecting one by the remote address and
  // listen port in its ConnectionID. If the socket address can't be turned into text, peer_addr
  // keeps its previous value.
  if (out.accepted) {
    char text[256] = {0};
    if (handler->remote_addr().get_host_addr(text, sizeof text) != nullptr) out.peer_addr = text;
    out.peer_port = handler->remote_addr().get_port_number();
  } else {
    // strnlen stops at the array's size, so a field filled to its last byte without a terminator
    // is not read past its end.
    out.peer_addr.assign(id.strRemoteProcIP,
                         strnlen(id.strRemoteProcIP, sizeof id.strRemoteProcIP));
    out.peer_port = id.iRemoteLstPort;
  }
  out.state = handler->state();
  out.up = handler->queue_flag() != 0;
  out.queue_full_flag = handler->queue_full_flag();
  const ZephComConnCounters& c = handler->counters();
  const auto r = [](const std::atomic<uint64_t>& v) { return v.load(std::memory_order_relaxed); };
  out.connected_since_ms = c.connected_since_ms.load(std::memory_order_relaxed);
  out.generation = c.generation.load(std::memory_order_relaxed);
  out.outages = c.outages.load(std::memory_order_relaxed);
  out.frames_in = r(c.frames_in);
  out.bytes_in = r(c.bytes_in);
  out.frames_out = r(c.frames_out);
  out.bytes_out = r(c.bytes_out);
  out.drop_queue_full = r(c.drop_queue_full);
  out.drop_deadline = r(c.drop_deadline);
  out.drop_write_failed = r(c.drop_write_failed);
  out.drop_conn_lost = r(c.drop_conn_lost);
  out.last_frame_in_ms = c.last_frame_in_ms.load(std::memory_order_relaxed);
  out.last_heartbeat_ack_ms = c.last_heartbeat_ack_ms.load(std::memory_order_relaxed);
  out.unacked_at_loss = c.unacked_at_loss.load(std::memory_order_relaxed);
  out.drop_processor_full = r(c.drop_processor_full);
  out.down_since_ms = c.down_since_ms.load(std::memory_order_relaxed);
  out.next_attempt_ms = c.next_attempt_ms.load(std::memory_order_relaxed);
  const int cause = c.end_cause.load(std::memory_order_relaxed);
  // A connection that has had no outage and has no recorded cause gets no last_end; without this
  // test end_text would report it as closed by this process.
  if (out.outages > 0 || cause != ZEPH_END_UNKNOWN)
    out.last_end = end_text(cause, c.end_errno.load(std::memory_order_relaxed));
  out.acked = c.acked.load(std::memory_order_relaxed) != 0;
  out.duplicates_dropped = r(c.acked_duplicates);
  out.sequence_gaps = r(c.acked_gaps);
  out.acks_sent = r(c.acked_acks_out);
  out.acks_received = r(c.acked_acks_in);
  out.last_ack_received = c.acked_last_ack_in.load(std::memory_order_relaxed);
  out.awaiting_ack_frames = handler->acked_awaiting_frames();
  out.awaiting_ack_bytes = handler->acked_awaiting_bytes();
  out.resent = r(c.acked_resent);
  out.redelivered = r(c.acked_redelivered);
  ACE_Message_Queue<ACE_MT_SYNCH>* queue = handler->msg_queue();
  if (queue != nullptr) {
    out.queue_frames = queue->message_count();
    out.queue_bytes = queue->message_bytes();
    // Full by bytes too, which only a check of the throttle would note.
    if (ZephComFlowFull(out.queue_frames, out.queue_bytes)) out.queue_full_flag = 1;
  }
}

// Rebuilds the snapshot in place, so a caller may reuse the same object. The connection and
// processor locks are held one after the other, not nested, so the two lists can show slightly
// different moments.
void Orvo_Com_Mgr::get_status(ZephComStatus& status) {
  ZephComProcessStatus& p = status.process;
  // Reset first, because status_socket and metrics_listen are assigned only when their servers
  // exist and would otherwise keep values from an earlier call.
  p = ZephComProcessStatus();
  p.proc_id = get_local_proc_id();
  p.server = service_type_ == SERVICE_TYPE_SERVER;
  p.trap_id = p.server ? trap_r_id_ : 0;
  p.pid = static_cast<long>(::getpid());
  p.started_ms = started_ms_;
  p.now_ms = ZephComCoarseNowMs();
  p.duplicate_registrations = ZephComRead(g_zephCounters.duplicate_registrations);
  p.refused_peers = ZephComRead(g_zephCounters.refused_peers);
  p.last_refused_peer = ZephComLastRefusedPeer();
  p.no_processor = ZephComRead(g_zephCounters.no_processor);
  p.decode_failures = ZephComRead(g_zephCounters.decode_failures);
  p.late_answers = zeph_counters::unmatched_answers.load(std::memory_order_relaxed);
  p.runlog_dropped = ZephComRunLogDropped();
  p.drop_lines_summarised = ZephComRead(g_zephCounters.drop_lines_summarised);
  p.connections_lost = ZephComConnectionsLost();
  if (status_server_ != nullptr) p.status_socket = status_server_->path();
  if (metrics_ != nullptr) p.metrics_listen = metrics_->listen();

  status.connections.clear();
  {
    ACE_Read_Guard<ACE_RW_Thread_Mutex> hold(connection_map_lock_);
    status.connections.reserve(connection_map_.size());
    for (const auto& entry : connection_map_) {
      status.connections.emplace_back();
      ZephComCopyConnection(entry.first, entry.second, status.connections.back());
    }
  }
  ZephComConnHistoryCopy(status.ended);
  status.processors.clear();
  {
    // One entry per processor, with every code it serves (the map is in
    // code order, so the first code seen is the lowest).
    ACE_Guard<ACE_Thread_Mutex> hold(msg_processor_map_lock_);
    // Maps a processor to its index in status.processors; an index stays valid when push_back
    // moves the elements, a pointer would not. If codes 5 and 7 share one processor and 6 has
    // another, the result is entry 0 with codes 5 and 7, and entry 1 with code 6.
    std::map<const Com_Message_Processor*, size_t> seen;
    for (const auto& entry : msg_processor_map_) {
      Com_Message_Processor* processor = entry.second;
      // Null processors are not merged: each such code gets an entry of its own, without worker or
      // queue figures.
      if (processor != nullptr) {
        auto at = seen.find(processor);
        if (at != seen.end()) {
          status.processors[at->second].cmd_codes.push_back(entry.first);
          continue;
        }
        // The size before the push_back below is the index the new entry will get.
        seen[processor] = status.processors.size();
      }
      ZephComProcessorStatus q;
      q.cmd_code = entry.first;
      q.cmd_codes.push_back(entry.first);
      if (processor != nullptr) {
        q.workers = processor->thread_count();
        q.queue_frames = processor->msg_queue()->message_count();
        q.queue_bytes = processor->msg_queue()->message_bytes();
        q.processed = ZephComRead(processor->counters().processed);
        q.dropped_full = ZephComRead(processor->counters().dropped_full);
      }
      status.processors.push_back(q);
    }
  }
}

// Sets the start time before either server runs, so that the first snapshot served already has it.
// A repeated call keeps the servers that exist but sets the start time anew.
void Orvo_Com_Mgr::start_monitor() {
  started_ms_ = ZephComCoarseNowMs();
  if (metrics_ == nullptr) {
    const char* listen = std::getenv("ZEPHCOM_METRICS_LISTEN");
    if (listen != nullptr && *listen != '\0')
      metrics_ = ZephComMetrics::Start(listen, [this](ZephComStatus& s) { get_status(s); });
  }
  if (status_server_ == nullptr) {
    status_server_ = new ZephComStatusServer;
    const int trap = service_type_ == SERVICE_TYPE_SERVER ? trap_r_id_ : 0;
    const std::string path =
        ZephComStatusSocketEnabled() ? ZephComStatusSocketPath(get_local_proc_id(), trap) : "";
    // The callback holds this, so the server must be stopped before the manager goes away (see
    // stop_monitor). Each call collects a full snapshot, whichever part is asked for.
    status_server_->start(path, [this](ZephComStatusPart part) {
      ZephComStatus status;
      get_status(status);
      return ZephComStatusJson(status, part);
    });
  }
}

// Stops the status server before deleting it, then clears both pointers so that start_monitor can
// create the servers again. It may be called when neither was started.
void Orvo_Com_Mgr::stop_monitor() {
  if (status_server_ != nullptr) {
    status_server_->stop();
    delete status_server_;
    status_server_ = nullptr;
  }
  delete metrics_;
  metrics_ = nullptr;
  ZephComDropSummarySweep(true);
}
