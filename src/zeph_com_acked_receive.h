// The receiving side of acknowledged delivery: which sequence numbers of a
// sender's stream this process has taken, so that a frame sent again after a
// loss is dropped instead of delivered twice, and when to acknowledge.
//
// A stream is one connection key's frames from one sender session. What the
// process has taken of it outlives the connections (a reconnect is the same
// stream) for the process's lifetime; a new session of the sender (it was
// started again) begins a new stream. The first frame a stream brings sets
// where it begins: a sender sends again from its oldest unacknowledged frame,
// which is where this process, if it was started anew, takes up.
//
// A frame is acknowledged once it is served: handled in place, or given to
// its processor's process_message. A frame put into a processor's queue is
// served once the processor has served as many frames as it counted
// (queued, in its workers' hands, and served) right after the frame went in,
// or once its queue holds none (not even in its workers' hands).
#ifndef ZEPH_COM_ACKED_RECEIVE_H
#define ZEPH_COM_ACKED_RECEIVE_H

#include <cstdint>
#include <deque>
#include <string>

class Com_Message_Processor;
class Orvo_Svc_Handler;

namespace zeph_acked {

// What the process has taken of one key's stream. Event loop only.
struct Stream {
  uint32_t session = 0;  // the sender's session id
  uint32_t first = 0;    // the first number taken (valid once based)
  uint32_t last = 0;     // highest number taken (valid once based)
  bool based = false;    // a frame was taken
};

// The stream of key from the sender session session: the one kept since an
// earlier connection when its session is the same, else a fresh one in its
// place. Event loop only; the stream lives as long as the process.
Stream* StreamFor(const std::string& key, uint32_t session);

// Forgets every stream (tests of one process that play several runs).
void ForgetStreams();

// One connection's receiving state. Event loop only.
class Receiver {
 public:
  enum Verdict { TAKE, DUPLICATE, GAP };  // GAP: taken, frames before it never came

  // The connection runs the mode on stream (never null).
  void start(Stream* stream);
  // The connection ended (or never ran the mode).
  void stop() {
    stream_ = nullptr;
    pending_ = 0;
    queued_.clear();
  }
  bool on() const { return stream_ != nullptr; }

  // A sequenced frame numbered seq: taken (TAKE, GAP) or dropped (DUPLICATE).
  Verdict take(uint32_t seq, int64_t now_ms);

  // Frames taken since the last acknowledgement.
  uint32_t pending() const { return pending_; }
  // An acknowledgement is due: ACK_EVERY_FRAMES taken, or the first of them
  // taken ACK_DELAY_MS ago.
  bool due(int64_t now_ms) const;
  // When the pending frames' acknowledgement is due at the latest (0: none pending).
  int64_t due_at() const { return pending_ == 0 ? 0 : first_pending_ms_ + DelayMs(); }
  // The frames up to seq went into processor's queue, which then had served
  // and held position frames in all.
  void queued(uint32_t seq, Com_Message_Processor* processor, uint64_t position);
  // The number to acknowledge: every frame up to it is served; 0 when
  // nothing more than at the last acknowledgement.
  uint32_t ackable();
  // The acknowledgement of upto was queued at now_ms; frames taken after it
  // stay pending.
  void acknowledged(uint32_t upto, int64_t now_ms);

  // ACK_DELAY_MS divided by ZEPHCOM_TIME_SCALE, at least 1.
  static int64_t DelayMs();

 private:
  struct Queued {
    uint32_t seq;
    Com_Message_Processor* processor;
    uint64_t position;
  };
  Stream* stream_ = nullptr;
  uint32_t pending_ = 0;
  int64_t first_pending_ms_ = 0;
  bool acked_any_ = false;
  uint32_t acked_ = 0;          // the last number acknowledged
  std::deque<Queued> queued_;   // frames in processors' queues, oldest first
  bool served_any_ = false;
  uint32_t served_ = 0;         // the last frame of the last batch found served
};

// The steady clock in milliseconds, as take and due count it.
int64_t NowMs();

// The event loop's watch of connections whose acknowledgement waits for the
// delay: one timer, armed only while one waits. At the due time it calls the
// handler's acked_flush.
void WatchAck(Orvo_Svc_Handler* handler, int64_t due_ms);
// A handler that goes away is no longer watched (its destructor).
void ForgetAck(Orvo_Svc_Handler* handler);

}  // namespace zeph_acked

#endif
