// What a running process can tell about itself: the live counters that the
// connection handlers and the processors keep, and the snapshot that
// Orvo_Com_Mgr::get_status copies out of them (beside get_conn_queue_state).
//
// The live counters are relaxed atomics, raised on paths that already handle
// the frame: no lock, no allocation, no system call. A snapshot is a plain copy
// made under the locks the tables already have; two fields read at different
// moments may disagree by the frames in flight between them.
#ifndef ZEPH_COM_STATUS_H
#define ZEPH_COM_STATUS_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Per connection, a member of every Orvo_Svc_Handler; any thread, atomic.
// Times are wall-clock milliseconds since 1970 (0: never).
struct ZephComConnCounters {
  std::atomic<uint64_t> frames_in{0};   // frames received and dispatched
  std::atomic<uint64_t> bytes_in{0};    // their bytes, headers included
  std::atomic<uint64_t> frames_out{0};  // frames written to the socket in full
  std::atomic<uint64_t> bytes_out{0};
  // Frames dropped, by cause.
  std::atomic<uint64_t> drop_queue_full{0};     // the send queue held 15000 frames
  std::atomic<uint64_t> drop_deadline{0};       // the enqueue deadline passed (or the queue closed)
  std::atomic<uint64_t> drop_write_failed{0};   // the socket write failed while connected
  std::atomic<uint64_t> drop_conn_lost{0};      // taken or still queued while the connection was down
  std::atomic<uint32_t> generation{0};  // connections made so far (reconnects = generation - 1)
  std::atomic<uint32_t> outages{0};     // up-to-down transitions
  std::atomic<int64_t> connected_since_ms{0};     // 0 while down
  std::atomic<int64_t> last_frame_in_ms{0};       // last read that brought frames
  std::atomic<int64_t> last_heartbeat_ack_ms{0};  // last answer to our heartbeat
  // At the last loss: bytes the kernel still held unacknowledged (SIOCOUTQ),
  // which TCP will never deliver; -1 before any loss or when unreadable.
  std::atomic<int64_t> unacked_at_loss{-1};
  // generation when the last retry was armed: a higher one now means the
  // connection came up in between (lost), an equal one that it never did.
  std::atomic<uint32_t> retry_generation{0};
};

// Per processor, a member of every Com_Message_Processor; any thread, atomic.
struct ZephComProcessorCounters {
  std::atomic<uint64_t> processed{0};     // frames given to process_message
  std::atomic<uint64_t> dropped_full{0};  // dropped because the queue held 15000 frames
};

// One connection of the table, as get_status copies it.
struct ZephComConnStatus {
  std::string key;        // "#local_remote_trapReceiver"
  std::string peer_addr;  // numeric address text
  int peer_port = 0;
  bool accepted = false;  // accepted from a peer (true) or opened towards a trap receiver
  int state = 0;          // Orvo_Svc_Handler::State
  bool up = false;        // taking frames (queue flag set)
  int queue_full_flag = 0;
  int64_t connected_since_ms = 0;
  uint32_t generation = 0;
  uint32_t outages = 0;
  uint64_t frames_in = 0, bytes_in = 0, frames_out = 0, bytes_out = 0;
  uint64_t drop_queue_full = 0, drop_deadline = 0, drop_write_failed = 0, drop_conn_lost = 0;
  size_t queue_frames = 0;  // send queue depth
  size_t queue_bytes = 0;
  int64_t last_frame_in_ms = 0;
  int64_t last_heartbeat_ack_ms = 0;
  int64_t unacked_at_loss = -1;
};

// One registered processor.
struct ZephComProcessorStatus {
  int cmd_code = 0;
  int workers = 0;
  size_t queue_frames = 0;
  size_t queue_bytes = 0;
  uint64_t processed = 0;
  uint64_t dropped_full = 0;
};

// Process-wide counters.
struct ZephComProcessStatus {
  int proc_id = 0;
  int trap_id = 0;
  bool server = false;
  long pid = 0;
  int64_t started_ms = 0;  // when the manager started (0: not started)
  int64_t now_ms = 0;      // when the snapshot was taken
  uint64_t duplicate_registrations = 0;  // registrations refused: the key is taken
  uint64_t refused_peers = 0;            // peers refused by the allow list
  std::string last_refused_peer;         // numeric address of the latest one
  uint64_t no_processor = 0;             // frames whose command code has no processor
  uint64_t decode_failures = 0;          // malformed headers and bodies that did not decode
  uint64_t late_answers = 0;             // answers no request waits for on their connection
  uint64_t runlog_dropped = 0;           // run-log lines dropped (the writer fell behind)
  uint64_t drop_lines_summarised = 0;    // drop lines folded into per-second sums
  std::string status_socket;             // path served, "" when off
  std::string metrics_listen;            // "ADDR:PORT" served, "" when off
};

struct ZephComStatus {
  ZephComProcessStatus process;
  std::vector<ZephComConnStatus> connections;
  std::vector<ZephComProcessorStatus> processors;
};

// Which part of the status a JSON document holds.
enum ZephComStatusPart { ZEPH_STATUS_ALL = 0, ZEPH_STATUS_CONNECTIONS = 1, ZEPH_STATUS_PROCESSORS = 2 };

// The snapshot as one JSON document (the status socket's answer):
// {"process": {...}, "connections": [...], "processors": [...]}, the last two
// as part says. Field names are those of the structures above.
std::string ZephComStatusJson(const ZephComStatus& status, ZephComStatusPart part = ZEPH_STATUS_ALL);

// The status socket of a process: <root>/var/run/zephcom_p<procId>_r<trapId>.sock
// (a client's trapId is 0). "" without a root.
std::string ZephComStatusSocketPath(int procId, int trapId);

#endif
