// Per-second limit of the drop lines: a small table of recent (kind,
// connection, command code) entries, four per bucket, each bucket under its
// own mutex. Only the drop paths and the once-a-second sweep touch it.
#include "zeph_com_drop_log.h"

#include <time.h>

#include <functional>
#include <mutex>

#include "zeph_com_counters.h"
#include "zeph_com_log.h"
#include "zeph_com_message_processor.h"
#include "zeph_com_svc_handler.h"

namespace {

// Limits repeated log lines by remembering, for each recent key, the second of its last written
// line and how many followed it. ZephComDropLineDue hashes the key to a bucket, then either counts
// the call or claims an entry and tells the caller to write. Counts come out through write_sum,
// when the key returns in another second, when its entry is taken over, or in the sweep. The
// ZephComDrop functions add to the counters first, so totals hold whether or not a line is
// written.
struct Entry {
  bool used = false;
  ZephDropKind kind = ZEPH_DROP_QUEUE_FULL;
  // Used only as part of the key and never dereferenced, so an entry may outlast its connection.
  const void* conn = nullptr;
  int cmd = 0;
  // Their meaning depends on the kind: process and trap receiver ids for a full send queue, the
  // three parts of a connection key for others, zero where the sum line does not print them.
  int a = 0, b = 0, c = 0;
  int64_t second = 0;       // the second of the first drop written
  uint64_t suppressed = 0;  // drops of that second not written
};

const int kBuckets = 64;
const int kWays = 4;

// The mutex guards the four entries and is held while a sum line is written, so the run log must
// not call back into this table: the mutex is not recursive.
struct Bucket {
  std::mutex lock;
  Entry entries[kWays];
};

Bucket g_buckets[kBuckets];

int64_t now_second() {
  // A monotonic clock keeps the seconds from jumping when the system time is set; its coarse
  // reading is enough, since only whole seconds are compared.
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
  return static_cast<int64_t>(now.tv_sec);
}

// Writes the sum of e's second and clears it; the caller holds e's bucket.
void write_sum(Entry& e) {
  if (e.suppressed == 0) return;
  const unsigned long n = static_cast<unsigned long>(e.suppressed);
  // Cleared once copied, so the same drops are not reported twice by a later sweep or takeover.
  e.suppressed = 0;
  switch (e.kind) {
    case ZEPH_DROP_QUEUE_FULL:
      ZephComRunLogf(
          256,
          "!!!Queue Full: procid:%d, traprid:%d, cmdcode:%d, ... %lu more frames dropped "
          "in the last second.",
          e.a, e.b, e.cmd, n);
      break;
    case ZEPH_DROP_PROCESSOR_FULL:
      ZephComRunLogf(256,
                     "!!!Message_Processor Full: cmdcode:%d, ... %lu more frames dropped in the "
                     "last second.",
                     e.cmd, n);
      break;
    case ZEPH_DROP_SEND_FAILED:
      ZephComRunLogf(256,
                     "Orvo_Svc_Handler::svc, send msg fail! procid:%d, traprid:%d, ... %lu more "
                     "frames dropped in the last second.",
                     e.a, e.b, n);
      break;
    case ZEPH_DROP_PROCESSOR_TIMEOUT:
      ZephComRunLogf(256,
                     "dispatch_frame: enqueue_tail time out, cmdcode:%d, ... %lu more frames "
                     "dropped in the last second.",
                     e.cmd, n);
      break;
    case ZEPH_LINE_NO_HANDLER:
      ZephComRunLogf(256,
                     "Can not find svc handler: #%d_%d_%d, cmdcode:%d, ... %lu more lines like it "
                     "in the last second.",
                     e.a, e.b, e.c, e.cmd, n);
      break;
    case ZEPH_LINE_QUEUE_FLAG:
      ZephComRunLogf(
          256,
          "Svc handle queueflag is false, send fail: #%d_%d_%d, cmdcode:%d, ... %lu more "
          "lines like it in the last second.",
          e.a, e.b, e.c, e.cmd, n);
      break;
    case ZEPH_LINE_NO_PROCESSOR:
      ZephComRunLogf(256,
                     "No processor to handle this message. error cmdcode=%d, ... %lu more lines "
                     "like it in the last second.",
                     e.cmd, n);
      break;
    case ZEPH_LINE_SHAKE_HAND:
      ZephComRunLogf(256,
                     "Get a shake hand message, ... %lu more lines like it in the last second.", n);
      break;
    case ZEPH_LINE_ANSWER_UNMATCHED:
      ZephComRunLogf(
          256,
          "!!!process_ack_msg not find wait task: cmdcode:%d, ... %lu more lines like it "
          "in the last second.",
          e.cmd, n);
      break;
    case ZEPH_LINE_SPECIAL:
      ZephComRunLogf(256,
                     "handle_special: cmdcode:%d, ... %lu more lines like it in the last second.",
                     e.cmd, n);
      break;
    case ZEPH_LINE_SERVER_NOTICE:
      ZephComRunLogf(256,
                     "Get a add/del server message, cmdcode:%d, ... %lu more lines like it in the "
                     "last second.",
                     e.cmd, n);
      break;
    case ZEPH_LINE_OUTBOUND_REGISTER:
      ZephComRunLogf(256,
                     "Get a register message on an outbound connection, dropped. ... %lu more "
                     "lines like it in the last second.",
                     n);
      break;
  }
}

}  // namespace

// True obliges the caller to write its own line, after the bucket is released. For 50 equal calls
// within second 10, the first returns true and 49 are counted; a sweep in second 11 then reports
// "49 more".
bool ZephComDropLineDue(ZephDropKind kind, const void* conn, int cmdCode, int a, int b, int c) {
  const size_t hash = std::hash<const void*>()(conn) * 31u + static_cast<size_t>(cmdCode) * 7u +
                      static_cast<size_t>(kind) + static_cast<size_t>(a) * 131u +
                      static_cast<size_t>(b) * 1031u + static_cast<size_t>(c) * 8191u;
  // The modulo keeps just the low six bits, which vary little between aligned addresses, so higher
  // bits are folded in first: a hash of 5248 would give bucket 0, but 5248 ^ 41 gives bucket 41.
  Bucket& bucket = g_buckets[(hash ^ (hash >> 7)) % kBuckets];
  const int64_t second = now_second();
  std::lock_guard<std::mutex> hold(bucket.lock);
  Entry* slot = nullptr;
  Entry* oldest = &bucket.entries[0];
  for (Entry& e : bucket.entries) {
    if (e.used && e.kind == kind && e.conn == conn && e.cmd == cmdCode && e.a == a && e.b == b &&
        e.c == c) {
      slot = &e;
      break;
    }
    // Picks the entry to take over if the key is not found: an unused one if there is any, else
    // the one with the earliest second, the first of equals. Seconds 12, 10, 11, 10 give the
    // second entry.
    if (!e.used || (oldest->used && e.second < oldest->second)) oldest = &e;
  }
  if (slot != nullptr && slot->second == second) {
    ++slot->suppressed;
    ZephComCount(g_zephCounters.drop_lines_summarised);
    return false;
  }
  if (slot == nullptr) {
    slot = oldest;
    // The evicted key's count would be lost when the fields are overwritten, so it is written now,
    // even if its second is not over yet.
    if (slot->used) write_sum(*slot);
  } else {
    write_sum(*slot);  // an earlier second's rest
  }
  slot->used = true;
  slot->kind = kind;
  slot->conn = conn;
  slot->cmd = cmdCode;
  slot->a = a;
  slot->b = b;
  slot->c = c;
  slot->second = second;
  slot->suppressed = 0;
  return true;
}

void ZephComDropSummarySweep(bool all) {
  const int64_t second = now_second();
  // Buckets are locked one at a time, so droppers in the others are not held up during the sweep.
  for (Bucket& bucket : g_buckets) {
    std::lock_guard<std::mutex> hold(bucket.lock);
    for (Entry& e : bucket.entries) {
      // Entries stay in use after their sum is written. With all set, a key of the current second
      // goes on counting from zero, and a further sweep or drop must report the rest.
      if (e.used && e.suppressed > 0 && (all || e.second < second)) write_sum(e);
    }
  }
}

void ZephComDropQueueFull(Orvo_Svc_Handler* handler, int procId, int trapRId, int cmdCode,
                          size_t count) {
  if (handler != nullptr) ZephComCount(handler->counters().drop_queue_full);
  // The ids are passed as a and b so that the later sum line can name them; msg_count is the queue
  // length at the first drop of the second.
  if (ZephComDropLineDue(ZEPH_DROP_QUEUE_FULL, handler, cmdCode, procId, trapRId))
    ZephComRunLogf(256, "!!!Queue Full: procid:%d, traprid:%d, cmdcode:%d, msg_count:%d.\n", procId,
                   trapRId, cmdCode, static_cast<int>(count));
}

void ZephComDropProcessorFull(Com_Message_Processor* processor, Orvo_Svc_Handler* conn, int cmdCode,
                              size_t count) {
  if (processor != nullptr) ZephComCount(processor->counters().dropped_full);
  if (conn != nullptr) ZephComCount(conn->counters().drop_processor_full);
  // The key has no processor in it: drops of one command from one connection share an entry
  // whichever processor refused them.
  if (ZephComDropLineDue(ZEPH_DROP_PROCESSOR_FULL, conn, cmdCode, 0, 0))
    ZephComRunLogf(256, "!!!Message_Processor Full: cmdcode:%d, msg_count:%d.\n", cmdCode,
                   static_cast<int>(count));
}

// Adds to the same processor counter as ZephComDropProcessorFull but uses another kind, so the two
// lines are limited independently. The connection is an untyped address here, so it serves as key
// alone and no connection counter is raised.
void ZephComDropProcessorBytes(Com_Message_Processor* processor, const void* conn, int cmdCode) {
  if (processor != nullptr) ZephComCount(processor->counters().dropped_full);
  if (ZephComDropLineDue(ZEPH_DROP_PROCESSOR_TIMEOUT, conn, cmdCode, 0, 0))
    ZephComRunLogf(256, "dispatch_frame: enqueue_tail time out, cmdcode:%d.", cmdCode);
}
