/// @file
/// What a running process can tell about itself: the live counters that the
/// connection handlers and the processors keep, and the snapshot that
/// Orvo_Com_Mgr::get_status copies out of them (beside get_conn_queue_state).
///
/// The live counters are relaxed atomics, raised on paths that already handle
/// the frame: no lock, no allocation, no system call. A snapshot is a plain copy
/// made under the locks the tables already have; two fields read at different
/// moments may disagree by the frames in flight between them.
#ifndef ZEPH_COM_STATUS_H
#define ZEPH_COM_STATUS_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "zeph_com_export.h"

/// Per connection, a member of every Orvo_Svc_Handler; any thread, atomic.
/// Times are wall-clock milliseconds since 1970 (0: never). The event loop
/// raises the first group, the send thread the second: they are kept a cache
/// line apart (by spacing, not alignment, so that the handlers' own
/// allocation needs nothing more than usual).
struct ZephComConnCounters {
  std::atomic<uint64_t> frames_in{0};   ///< frames received and dispatched
  std::atomic<uint64_t> bytes_in{0};    ///< their bytes, headers included
  char spacing_[64];                    ///< keeps the two groups apart
  std::atomic<uint64_t> frames_out{0};  ///< frames written to the socket in full
  std::atomic<uint64_t> bytes_out{0};   ///< their bytes, headers included
  /// Frames dropped, by cause.
  std::atomic<uint64_t> drop_queue_full{0};     ///< the send queue held 15000 frames
  std::atomic<uint64_t> drop_deadline{0};       ///< the enqueue deadline passed (or the queue closed)
  std::atomic<uint64_t> drop_write_failed{0};   ///< the socket write failed while connected
  std::atomic<uint64_t> drop_conn_lost{0};      ///< taken or still queued while the connection was down
  std::atomic<uint32_t> generation{0};  ///< connections made so far (reconnects = generation - 1)
  std::atomic<uint32_t> outages{0};     ///< up-to-down transitions
  std::atomic<int64_t> connected_since_ms{0};     ///< 0 while down
  std::atomic<int64_t> last_frame_in_ms{0};       ///< last read that brought frames
  std::atomic<int64_t> last_heartbeat_ack_ms{0};  ///< last answer to our heartbeat
  /// At the last loss: bytes the kernel still held unacknowledged (SIOCOUTQ),
  /// which TCP will never deliver; -1 before any loss or when unreadable.
  std::atomic<int64_t> unacked_at_loss{-1};
  /// generation when the last retry was armed: a higher one now means the
  /// connection came up in between (lost), an equal one that it never did.
  std::atomic<uint32_t> retry_generation{0};
  /// Frames from this connection that its processor's full queue refused.
  std::atomic<uint64_t> drop_processor_full{0};
  /// Since when it is down (0 while up, or before its first attempt).
  std::atomic<int64_t> down_since_ms{0};
  /// When a connecting handler's next attempt is due (0: none armed).
  std::atomic<int64_t> next_attempt_ms{0};
  std::atomic<int> end_cause{0};  ///< what ended the last connection: a ZephComEndCause
  std::atomic<int> end_errno{0};  ///< the errno of that cause (0: none)
  /// The frame counters when the connection came up (frames and bytes in
  /// and out, the five drop causes), so that the history of ended
  /// connections shows each connection's own figures; guarded by the
  /// history's lock.
  uint64_t at_up[9] = {};
  /// Acknowledged delivery (ZEPHCOM_ACKED_DELIVERY=1), raised by the event loop.
  std::atomic<int> acked{0};                   ///< 1 while the connection runs the mode
  std::atomic<uint64_t> acked_duplicates{0};   ///< frames dropped: taken before from this stream
  std::atomic<uint64_t> acked_gaps{0};         ///< frames after numbers that never came
  std::atomic<uint64_t> acked_acks_out{0};     ///< acknowledgements sent
  std::atomic<uint64_t> acked_acks_in{0};      ///< acknowledgements received
  std::atomic<uint32_t> acked_last_ack_in{0};  ///< the number the peer acknowledged last
  std::atomic<uint64_t> acked_resent{0};       ///< frames sent again after a loss
  std::atomic<uint64_t> acked_redelivered{0};  ///< of them, sent to a receiver started again
};

/// What ended a connection, as far as the reading side saw it.
enum ZephComEndCause {
  ZEPH_END_UNKNOWN = 0,      ///< closed by this process (or no cause seen)
  ZEPH_END_PEER_CLOSED = 1,  ///< the peer closed it (end of stream)
  ZEPH_END_READ_FAILED = 2,  ///< a read failed (end_errno: reset, timed out, ...)
  ZEPH_END_CONNECT_FAILED = 3  ///< the last connect attempt failed (end_errno, 0: no answer)
};

/// Notes the first cause of a connection's end; later ones are kept out.
inline void ZephComNoteEnd(ZephComConnCounters& c, ZephComEndCause cause, int error) {
  int none = ZEPH_END_UNKNOWN;
  if (c.end_cause.compare_exchange_strong(none, cause, std::memory_order_relaxed))
    c.end_errno.store(error, std::memory_order_relaxed);
}

/// Per processor, a member of every Com_Message_Processor; any thread, atomic.
/// Kept a cache line away from what precedes it: the workers raise it, while
/// the dispatcher writes the processor's throttle counter for every frame.
struct ZephComProcessorCounters {
  char spacing_[64];  ///< keeps the counters off the throttle's cache line
  std::atomic<uint64_t> processed{0};     ///< frames given to process_message
  std::atomic<uint64_t> dropped_full{0};  ///< dropped because the queue held 15000 frames
};

/// One connection of the table, as get_status copies it.
struct ZephComConnStatus {
  std::string key;        ///< "#local_remote_trapReceiver"
  std::string peer_addr;  ///< numeric address text
  int peer_port = 0;      ///< the peer's port
  bool accepted = false;  ///< accepted from a peer (true) or opened towards a trap receiver
  int state = 0;          ///< Orvo_Svc_Handler::State
  bool up = false;        ///< taking frames (queue flag set)
  int queue_full_flag = 0;  ///< 1 after a sender found the send queue full
  int64_t connected_since_ms = 0;  ///< as in ZephComConnCounters
  uint32_t generation = 0;  ///< as in ZephComConnCounters
  uint32_t outages = 0;  ///< as in ZephComConnCounters
  uint64_t frames_in = 0;  ///< as in ZephComConnCounters
  uint64_t bytes_in = 0;  ///< as in ZephComConnCounters
  uint64_t frames_out = 0;  ///< as in ZephComConnCounters
  uint64_t bytes_out = 0;  ///< as in ZephComConnCounters
  uint64_t drop_queue_full = 0;  ///< as in ZephComConnCounters
  uint64_t drop_deadline = 0;  ///< as in ZephComConnCounters
  uint64_t drop_write_failed = 0;  ///< as in ZephComConnCounters
  uint64_t drop_conn_lost = 0;  ///< as in ZephComConnCounters
  size_t queue_frames = 0;  ///< send queue depth
  size_t queue_bytes = 0;   ///< bytes in the send queue
  uint64_t drop_processor_full = 0;  ///< as in ZephComConnCounters
  int64_t last_frame_in_ms = 0;  ///< as in ZephComConnCounters
  int64_t last_heartbeat_ack_ms = 0;  ///< as in ZephComConnCounters
  int64_t unacked_at_loss = -1;  ///< as in ZephComConnCounters
  int64_t down_since_ms = 0;  ///< as in ZephComConnCounters
  int64_t next_attempt_ms = 0;  ///< as in ZephComConnCounters
  /// What ended its last connection ("peer closed the connection", "read
  /// failed: Connection timed out", ...); "" before any end.
  std::string last_end;
  /// Every frame dropped on its way in or out, all causes together.
  uint64_t drops() const {
    return drop_queue_full + drop_deadline + drop_write_failed + drop_conn_lost + drop_processor_full;
  }
  bool acked = false;              ///< runs acknowledged delivery (ZephComConnCounters::acked)
  uint64_t duplicates_dropped = 0; ///< as acked_duplicates in ZephComConnCounters
  uint64_t sequence_gaps = 0;      ///< as acked_gaps in ZephComConnCounters
  uint64_t acks_sent = 0;          ///< as acked_acks_out in ZephComConnCounters
  uint64_t acks_received = 0;      ///< as acked_acks_in in ZephComConnCounters
  uint32_t last_ack_received = 0;  ///< as acked_last_ack_in in ZephComConnCounters
  size_t awaiting_ack_frames = 0;  ///< frames written and kept until acknowledged
  size_t awaiting_ack_bytes = 0;   ///< their bytes
  uint64_t resent = 0;             ///< as acked_resent in ZephComConnCounters
  uint64_t redelivered = 0;        ///< as acked_redelivered in ZephComConnCounters
};

/// One registered processor (once, however many codes it serves).
struct ZephComProcessorStatus {
  int cmd_code = 0;          ///< the lowest command code it is registered for
  std::vector<int> cmd_codes;  ///< every code it is registered for, ascending
  int workers = 0;           ///< its worker threads
  size_t queue_frames = 0;   ///< frames waiting in its queue
  size_t queue_bytes = 0;    ///< their bytes
  uint64_t processed = 0;    ///< frames given to process_message
  uint64_t dropped_full = 0; ///< dropped because the queue held 15000 frames
};

/// Process-wide counters.
struct ZephComProcessStatus {
  int proc_id = 0;      ///< the process id (InitEnv)
  int trap_id = 0;      ///< the trap receiver id (startServer; 0 on a client)
  bool server = false;  ///< started as a server
  long pid = 0;         ///< the operating system's process id
  int64_t started_ms = 0;  ///< when the manager started (0: not started)
  int64_t now_ms = 0;      ///< when the snapshot was taken
  uint64_t duplicate_registrations = 0;  ///< registrations refused: the key is taken
  uint64_t refused_peers = 0;            ///< peers refused by the allow list
  std::string last_refused_peer;         ///< numeric address of the latest one
  uint64_t no_processor = 0;             ///< frames whose command code has no processor
  uint64_t decode_failures = 0;          ///< malformed headers and bodies that did not decode
  uint64_t late_answers = 0;             ///< answers no request waits for on their connection
  uint64_t runlog_dropped = 0;           ///< run-log lines dropped (the writer fell behind)
  uint64_t drop_lines_summarised = 0;    ///< drop lines folded into per-second sums
  uint64_t connections_lost = 0;         ///< connections that went down since the start
  std::string status_socket;             ///< path served, "" when off
  std::string metrics_listen;            ///< "ADDR:PORT" served, "" when off
};

/// The whole snapshot that Orvo_Com_Mgr::get_status() fills.
struct ZephComStatus {
  ZephComProcessStatus process;                   ///< process-wide counters
  std::vector<ZephComConnStatus> connections;     ///< one per connection of the table, in key order
  /// The connections that ended last, newest first (at most
  /// ZEPH_STATUS_ENDED_KEPT): each as it went down, connected_since_ms the
  /// time it came up and down_since_ms the time it went down.
  std::vector<ZephComConnStatus> ended;
  std::vector<ZephComProcessorStatus> processors;  ///< one per registered processor
};

/// How many ended connections the status keeps.
const size_t ZEPH_STATUS_ENDED_KEPT = 64;

/// The version of the status document's layout ("schema"), raised when a
/// field changes meaning or goes away (new fields do not raise it).
const int ZEPH_STATUS_SCHEMA = 1;

/// Which part of the status a JSON document holds.
enum ZephComStatusPart {
  ZEPH_STATUS_ALL = 0,          ///< process, connections and processors
  ZEPH_STATUS_CONNECTIONS = 1,  ///< process and connections
  ZEPH_STATUS_PROCESSORS = 2    ///< process and processors
};

/// The snapshot as one JSON document (the status socket's answer):
/// {"schema": 1, "process": {...}, "connections": [...], "ended": [...],
/// "processors": [...]}, the lists as part says (ended goes with the
/// connections). Field names are those of the structures above.
ZEPHCOM_EXPORT std::string ZephComStatusJson(const ZephComStatus& status, ZephComStatusPart part = ZEPH_STATUS_ALL);

/// The status socket of a process: `<root>/var/run/zephcom_p<procId>_r<trapId>.sock`
/// (a client's trapId is 0). "" without a root.
ZEPHCOM_EXPORT std::string ZephComStatusSocketPath(int procId, int trapId);

#endif
