// The status snapshot as JSON (nlohmann-json): the status socket's answer.
#include <nlohmann/json.hpp>

#include "zeph_com_status.h"
#include "zeph_com_svc_handler.h"

namespace {

// Maps the handler's SVC_STATE_ values to the words clients see in the "state" field. Each result
// is a string literal, so the pointer stays valid and has no owner. Changing a word changes the
// output format.
const char* state_name(int state) {
  switch (state) {
    case Orvo_Svc_Handler::SVC_STATE_IDLE:
      return "idle";
    case Orvo_Svc_Handler::SVC_STATE_CONNECTING:
      return "connecting";
    case Orvo_Svc_Handler::SVC_STATE_CONNECTED:
      return "connected";
    case Orvo_Svc_Handler::SVC_STATE_EXIT:
      return "exit";
    case Orvo_Svc_Handler::SVC_STATE_FAILED:
      return "failed";
  }
  // Reached for a number outside the five cases, so the result is never null and can be stored as
  // a JSON string.
  return "unknown";
}

// Builds one entry for live and ended connections alike, so a field added here appears in both
// lists. The "acked" group is written even when "delivery" is "plain", which keeps the shape of an
// entry constant.
nlohmann::json connection_json(const ZephComConnStatus& c) {
  // The library makes an object from nested braces only if every element is a pair starting with a
  // string. One entry with three values would turn the whole result into an array; the same holds
  // for the inner groups.
  return nlohmann::json{
      {"key", c.key},
      {"peer_addr", c.peer_addr},
      {"peer_port", c.peer_port},
      {"side", c.accepted ? "accepted" : "local"},
      {"state", state_name(c.state)},
      {"up", c.up},
      {"queue_full_flag", c.queue_full_flag},
      {"connected_since_ms", c.connected_since_ms},
      {"generation", c.generation},
      {"outages", c.outages},
      {"frames_in", c.frames_in},
      {"bytes_in", c.bytes_in},
      {"frames_out", c.frames_out},
      {"bytes_out", c.bytes_out},
      {"dropped",
       {{"queue_full", c.drop_queue_full},
        {"deadline", c.drop_deadline},
        {"write_failed", c.drop_write_failed},
        {"connection_lost", c.drop_conn_lost},
        {"processor_full", c.drop_processor_full},
        {"total", c.drops()}}},
      {"queue_frames", c.queue_frames},
      {"queue_bytes", c.queue_bytes},
      {"last_frame_in_ms", c.last_frame_in_ms},
      {"last_heartbeat_ack_ms", c.last_heartbeat_ack_ms},
      {"unacked_at_loss", c.unacked_at_loss},
      {"down_since_ms", c.down_since_ms},
      {"next_attempt_ms", c.next_attempt_ms},
      {"last_end", c.last_end},
      {"delivery", c.acked ? "acked" : "plain"},
      {"acked",
       {{"duplicates_dropped", c.duplicates_dropped},
        {"sequence_gaps", c.sequence_gaps},
        {"acks_sent", c.acks_sent},
        {"acks_received", c.acks_received},
        {"last_ack_received", c.last_ack_received},
        {"awaiting_ack_frames", c.awaiting_ack_frames},
        {"awaiting_ack_bytes", c.awaiting_ack_bytes},
        {"resent", c.resent},
        {"redelivered", c.redelivered}}},
  };
}

nlohmann::json processor_json(const ZephComProcessorStatus& p) {
  return nlohmann::json{{"cmd_code", p.cmd_code},         {"cmd_codes", p.cmd_codes},
                        {"workers", p.workers},
                        {"queue_frames", p.queue_frames}, {"queue_bytes", p.queue_bytes},
                        {"processed", p.processed},       {"dropped_full", p.dropped_full}};
}

// Goes into every answer, whichever part was asked for. The server flag is written as a word.
nlohmann::json process_json(const ZephComProcessStatus& p) {
  return nlohmann::json{
      {"proc_id", p.proc_id},
      {"trap_id", p.trap_id},
      {"role", p.server ? "server" : "client"},
      {"pid", p.pid},
      {"started_ms", p.started_ms},
      {"now_ms", p.now_ms},
      {"duplicate_registrations", p.duplicate_registrations},
      {"refused_peers", p.refused_peers},
      {"last_refused_peer", p.last_refused_peer},
      {"no_processor", p.no_processor},
      {"decode_failures", p.decode_failures},
      {"late_answers", p.late_answers},
      {"runlog_dropped", p.runlog_dropped},
      {"drop_lines_summarised", p.drop_lines_summarised},
      {"connections_lost", p.connections_lost},
      {"status_socket", p.status_socket},
      {"metrics_listen", p.metrics_listen},
  };
}

}  // namespace

// Works only on the snapshot passed in. The part selects which lists are added:
// ZEPH_STATUS_CONNECTIONS gives "schema", "process", "connections" and "ended", but no
// "processors" key. A missing key therefore means not requested, while an empty array means
// requested but nothing to list.
std::string ZephComStatusJson(const ZephComStatus& status, ZephComStatusPart part) {
  nlohmann::json doc;
  doc["schema"] = ZEPH_STATUS_SCHEMA;
  doc["process"] = process_json(status.process);
  if (part == ZEPH_STATUS_ALL || part == ZEPH_STATUS_CONNECTIONS) {
    // Starts as an explicit array, because a default json value is null and an empty snapshot
    // would then print null instead of [].
    nlohmann::json list = nlohmann::json::array();
    for (const ZephComConnStatus& c : status.connections) list.push_back(connection_json(c));
    // Moved, as the list can be long and is not used again.
    doc["connections"] = std::move(list);
    nlohmann::json ended = nlohmann::json::array();
    for (const ZephComConnStatus& c : status.ended) ended.push_back(connection_json(c));
    doc["ended"] = std::move(ended);
  }
  if (part == ZEPH_STATUS_ALL || part == ZEPH_STATUS_PROCESSORS) {
    nlohmann::json list = nlohmann::json::array();
    for (const ZephComProcessorStatus& p : status.processors) list.push_back(processor_json(p));
    // Insertion order does not matter, since this json type keeps its keys sorted: "processors" is
    // printed before "schema".
    doc["processors"] = std::move(list);
  }
  // Texts from peers (addresses) may hold any byte: replaced, never thrown on.
  return doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}
