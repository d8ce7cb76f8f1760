/// @file
/// Orvo_Svc_Handler: the object behind one TCP connection. The event loop
/// reads and dispatches its frames; its own send thread writes the frames that
/// senders put into its send queue. Its life is counted in references (see
/// add_ref / release and the threading model in zeph_com_mgr.h).
#ifndef ZEPH_COM_SVC_HANDLER_H
#define ZEPH_COM_SVC_HANDLER_H

#include <atomic>
#include <cstddef>
#include <mutex>
#include <string>

#include <ace/INET_Addr.h>
#include <ace/SOCK_Stream.h>
#include <ace/Svc_Handler.h>
#include <ace/Synch_Traits.h>

#include "zeph_com_export.h"
#include "zeph_com_msg.h"
#include "zeph_com_status.h"
#include "zeph_com_systype.h"

struct ZephComFrameFeed;
namespace zeph_acked {
class Receiver;
class Sender;
}
struct ZephRxBuffer;
class Zeph_Send_Queue;
class Com_Message_Processor;
class Zeph_Processor_Queue;

/// Argument of Orvo_Svc_Handler::conn_state_inform().
enum {
  SVC_CONN_FAIL = 0,    ///< raises CMD_CONN_FAIL
  SVC_CONN_SUCCESS = 1  ///< raises CMD_CONN_SUCCESS
};

/// The object behind one TCP connection, made by the library (hosts use it
/// through Orvo_Com_Mgr). It is an ACE service handler registered with the
/// event loop, which reads and dispatches its frames, and an active object
/// whose one send thread writes the frames that senders queue on it. It is
/// held by references (add_ref / release); the last release hands it to the
/// reaper, which deletes it on the event loop.
class ZEPHCOM_EXPORT Orvo_Svc_Handler : public ACE_Svc_Handler<ACE_SOCK_Stream, ACE_MT_SYNCH> {
 public:
  /// The ACE base.
  typedef ACE_Svc_Handler<ACE_SOCK_Stream, ACE_MT_SYNCH> super;

  /// Where the connection stands (any thread, atomic).
  enum State {
    SVC_STATE_IDLE = 1,        ///< made, not connecting
    SVC_STATE_CONNECTING = 2,  ///< a connect is under way
    SVC_STATE_CONNECTED = 3,   ///< the connection is up
    SVC_STATE_EXIT = 4,        ///< the manager is closing: no reconnect
    SVC_STATE_FAILED = 5       ///< the last connect failed
  };

  /// Outbound connection: the send queue stays deactivated until open.
  Orvo_Svc_Handler(int port, std::string ip, int local_port, ConnectionID id);
  /// Accepted connection.
  Orvo_Svc_Handler();
  /// Frees the receive buffer and any partial frame.
  virtual ~Orvo_Svc_Handler();

  /// Registers the socket with the event loop for reading and prepares the
  /// send queue. 0, or -1 when the socket cannot be registered.
  int open(void* arg = nullptr) override;
  /// ACE's entry for a failed connect or accept and for the end of the send
  /// thread: the thread's end drops the thread's reference, anything else is
  /// handed to handle_close.
  int close(u_long flags = 0) override;

  // ---- lifetime (any thread) ----
  /// Takes a reference: a holder that may use the handler after the lock or
  /// the upcall that found it is gone. The owner's reference is the one the
  /// handler is born with, dropped when it stops for good.
  void add_ref() { refs_.fetch_add(1, std::memory_order_relaxed); }
  /// add_ref for a handler whose last reference may already be gone: false then.
  bool try_add_ref();
  /// Drops a reference; the last one hands the handler to the reaper.
  void release();
  /// The manager's close, once the event loop has left: stop the I/O now,
  /// on the calling thread. Idempotent.
  virtual void stop();

  /// Queues one heartbeat at the head of the send queue.
  int send_shk_hand_msg(int recvProcId, int trapRecvId);
  /// The same without waiting for room in the queue (a full queue drops it):
  /// asks the peer for a sign of life now, from a caller that must not block.
  int send_shk_hand_now(int recvProcId, int trapRecvId);
  /// Queues a local CMD_CONN_FAIL / CMD_CONN_SUCCESS notice to its processor.
  int conn_state_inform(int state);

  /// True when no frame waits in the send queue and the send thread is not
  /// writing one: every frame queued so far is in the socket or was dropped
  /// (any thread; Orvo_Com_Mgr::wait_sent() asks it).
  bool send_queue_drained();
  /// Queues one frame block of the send path (header in network order, then
  /// the body), at the head of the send queue when head is true. On an idle
  /// connection whose previous frame was queued a while ago the calling
  /// thread writes it at once, without waiting for room; the order of frames
  /// is kept either way. 0; -1 when the queue refused it (closed, or no room
  /// before deadline, absolute): the block is then still the caller's.
  /// With deadline null, wait (when not null) is how long it may wait for
  /// room, counted from the moment it finds none: a frame that finds room
  /// at once costs no clock read.
  int put_frame(ACE_Message_Block* frame, bool head, ACE_Time_Value* deadline,
                const ACE_Time_Value* wait = nullptr);
  /// Queues one small frame of the send path at the tail, given as its
  /// header (network order) and length body bytes: copied straight into the
  /// connection's shared send buffer behind the frames before it, or on an
  /// idle connection written at once as put_frame does. 0 queued or written;
  /// -1 the queue is closed; 1 not taken (too large, the queue at its byte
  /// limit, or no memory): the caller queues it as a block with put_frame.
  int put_packed(const Msg_Header& wire, const void* body, int length);

  /// The send flusher's entry (zeph_com_send_flusher.h): writes the frames
  /// waiting, without waiting for room; a full socket hands the connection
  /// to its send thread.
  void flush_queued();

  /// Sets the state.
  void state(State s) { state_.store(s, std::memory_order_relaxed); }
  /// The state.
  State state() { return state_.load(std::memory_order_relaxed); }
  /// The reconnect delay in seconds (10, then 20 once connected).
  int getTimeout() { return timeout_; }
  /// Sets the reconnect delay in seconds.
  void setTimeout(int seconds) { timeout_ = seconds; }

  /// Timers of the handler (overridden by both kinds). Returns 0.
  int handle_timeout(const ACE_Time_Value& now, const void* act) override;
  /// The end of the connection (overridden by both kinds). Returns 0.
  int handle_close(ACE_HANDLE handle = ACE_INVALID_HANDLE,
                   ACE_Reactor_Mask mask = ACE_Event_Handler::ALL_EVENTS_MASK) override;
  /// Called by the dispatcher for the add-server and del-server notices
  /// (overridden by both kinds). Returns 0.
  virtual int handle_special(ACE_Message_Block* frame);

  /// The connection's id (its key parts); event loop and manager.
  ConnectionID& conn_id() { return conn_id_; }
  /// The peer's address.
  const ACE_INET_Addr& remote_addr() const { return remote_addr_; }
  /// The peer's address for a thread other than the one that opens the
  /// handler (open rewrites it under addr_lock_).
  ACE_INET_Addr remote_addr_copy();
  /// This end's address.
  const ACE_INET_Addr& local_addr() const { return local_addr_; }
  /// 1 while the handler takes outgoing frames, 0 otherwise (any thread).
  int queue_flag() const { return queue_flag_.load(std::memory_order_relaxed); }
  /// Sets whether the handler takes outgoing frames.
  void queue_flag(int v) { queue_flag_.store(v, std::memory_order_relaxed); }
  /// 1 after a sender found the send queue full (any thread).
  int queue_full_flag() const { return queue_full_flag_.load(std::memory_order_relaxed); }
  /// Frames offered since the last queue check (the senders' throttle).
  std::atomic<int>& send_counter() { return send_count_; }
  /// The queue-full flag itself (the senders' throttle).
  std::atomic<int>& queue_full() { return queue_full_flag_; }
  /// The pending reconnect timer, -1 when none (event loop).
  long reconnect_timer_id() const { return reconnect_timer_id_; }
  /// This handler's number, unique in the process and never reused: answers
  /// to requests are taken only from the connection the request went out on.
  unsigned long long serial() const { return serial_; }
  /// Records the pending reconnect timer.
  void reconnect_timer_id(long id) { reconnect_timer_id_ = id; }
  /// Traffic, drops and up/down history of this connection (any thread, atomic).
  ZephComConnCounters& counters() { return counters_; }
  /// True for an accepted connection, false for an outbound one.
  bool accepted_side() const { return accepted_side_; }
  /// Guards the handler's lifetime decisions and timer ids. A leaf: nothing
  /// that waits for the reactor's token or another lock of the library is
  /// called while it is held.
  std::mutex& life_lock() { return life_lock_; }
  /// True once the handler was opened or a connect of it was started: from
  /// then on only its own close path may end it.
  bool ever_used() const { return ever_used_.load(std::memory_order_relaxed); }
  /// Never used and held by its owner alone: it may be destroyed directly.
  bool unused() const { return !ever_used() && refs_.load(std::memory_order_acquire) == 1; }
  /// Event loop: reads the connection again after a receive stall (the
  /// processor it fed has drained; ZEPHCOM_RECEIVE_BACKPRESSURE=1).
  void rx_resume();
  /// Event loop: a connection suspended by a receive stall has ended (its
  /// socket reports a hang-up or an error): it is read on, whatever its
  /// processor holds, until the end is seen.
  void rx_read_to_end();
  /// Event loop: sends the acknowledgement of acknowledged delivery that
  /// waited for its delay, if it is due by now_ms (steady clock).
  void acked_flush(int64_t now_ms);
  /// Frames written on an outbound connection that runs acknowledged
  /// delivery and not acknowledged yet: they count in the send queue's limit.
  size_t acked_awaiting_frames() const;
  /// The bytes of those frames.
  size_t acked_awaiting_bytes() const;

 protected:
  /// The peer's address.
  ACE_INET_Addr remote_addr_;
  /// This end's address.
  ACE_INET_Addr local_addr_;
  /// The connection's id.
  ConnectionID conn_id_{};
  /// 1 while the handler accepts outgoing frames; any thread.
  std::atomic<int> queue_flag_{0};
  /// 1 after a sender found the send queue full; shared by every sender.
  std::atomic<int> queue_full_flag_{0};
  /// Frames offered since the last queue check; shared by every sender.
  std::atomic<int> send_count_{0};
  int timeout_ = 10;  ///< reconnect delay in seconds: 10, then 20 once connected
  /// The state (any thread).
  std::atomic<State> state_{SVC_STATE_IDLE};
  ACE_Message_Block* msg_frag_ = nullptr;  ///< frame being received; event loop only
  long reconnect_timer_id_ = -1;  ///< pending reconnect timer, -1 when none; guarded by life_lock_
  /// Set by the accepting handler: only accepted connections take a peer's
  /// registration (an outbound one is keyed by its trap receiver).
  bool accepted_side_ = false;
  /// Set by the accepting handler once the acceptor has read the peer's
  /// address: open takes it as it is instead of asking the kernel again.
  bool remote_addr_known_ = false;
  /// Set by the accepting handler when the socket inherited TCP_NODELAY and
  /// the dead-peer options from the listener: open does not set them again.
  bool socket_options_set_ = false;
  /// True once this connection's registration was entered in the table; a
  /// second registration would re-key a handler the table already holds.
  bool registered_ = false;
  ZephComConnCounters counters_;  ///< see counters()

  // ---- for the subclasses ----
  /// Starts the send thread, which holds a reference until it has ended.
  int start_send_thread(long priority);
  /// Starts the send thread only when the first frame is queued (put, or
  /// left by an inline write the socket did not take whole), on the thread
  /// that queued it. An idle connection's frames go out inline, so most
  /// accepted connections never need one.
  void start_send_thread_on_demand();
  /// No send thread is started from now on (the connection's close). True
  /// when none was ever started: no send thread's end will drop a reference.
  bool no_more_send_thread();
  /// True in the close that ACE calls on the send thread after svc.
  bool send_thread_ending() const;
  /// Ends the current connection (event loop, or close once the loop has
  /// left): leaves the reactor, shuts the socket down (which wakes the send
  /// thread) and hands the descriptor to the send queue, which closes it once
  /// the send thread has let go of it. The handle is invalid afterwards.
  void end_connection();
  /// The frame the next connection must carry first (the registration);
  /// taken over by open, which gives it to that connection.
  ACE_Message_Block* first_frame_ = nullptr;
  /// A connecting handler keeps its frames across a loss: its send thread
  /// puts back the frames a failed write did not finish and waits for the
  /// next connection. Otherwise a failed write drops them with its log lines.
  bool keep_frames_on_loss_ = false;
  /// The nSendIP_ of an outbound connection's registration: this process's
  /// session id, which offers acknowledged delivery, when the mode is on
  /// (the connection then waits for the receiver's answer), else 0.
  uint32_t acked_offer();
  Zeph_Send_Queue* send_queue_ = nullptr;  ///< the task's queue; null if it could not be made
  std::mutex life_lock_;                   ///< see life_lock()
  std::atomic<bool> ever_used_{false};     ///< see ever_used()

 private:
  static unsigned long long next_serial();
  const unsigned long long serial_ = next_serial();
  int queue_shake_hand(int recvProcId, int trapRecvId, ACE_Time_Value deadline);
  int handle_input(ACE_HANDLE handle) override;
  int svc() override;
  int receive_frame(ACE_Message_Block*& frame);
  int dispatch_frame(ACE_Message_Block* frame);
  void own_send_queue();  ///< both constructors: the task owns its queue, large water marks
  /// The counters of an up (SVC_CONN_SUCCESS) or down notice; a loss also
  /// notes and logs the bytes the kernel still held unacknowledged.
  void note_up_or_down(bool up);
  /// total frames written to fd in one gathering write (frames[0] is the
  /// connection's first frame when has_first; pieces has room for total), by
  /// the send thread (may_wait: it waits for room) or by a sender holding the
  /// link (it parks what the socket did not take).
  void write_batch(ACE_Message_Block** frames, int total, bool has_first, struct iovec* pieces,
                   ACE_HANDLE fd, unsigned long generation, bool may_wait);
  /// A batch as the send queue's take / try_take gave it (count frames from
  /// frames[1]; the connection's first frame, when not null, goes into
  /// frames[0]), written by write_batch.
  void write_taken(ACE_Message_Block** frames, int count, struct iovec* pieces, ACE_HANDLE fd,
                   unsigned long generation, ACE_Message_Block* first, bool may_wait);

  std::atomic<long> refs_{1};  ///< references; the owner's is the first
  std::mutex addr_lock_;  ///< guards remote_addr_ against open's rewrite, for other threads
  /// The send thread holds a reference (set by start_send_thread).
  std::atomic<bool> sender_ref_{false};
  /// Set by the send thread as it leaves svc, after sender_thread_.
  std::atomic<bool> sender_exiting_{false};
  ACE_thread_t sender_thread_{};
  /// The send thread on demand: not asked for, asked for, started, or no
  /// longer allowed; guarded by sender_lock_.
  enum { SENDER_NONE, SENDER_WANTED, SENDER_STARTED, SENDER_BARRED } sender_state_ = SENDER_NONE;
  std::atomic<bool> sender_started_{false};  ///< start_send_thread has succeeded once
  bool sender_failure_logged_ = false;  ///< a failed start was logged; guarded by sender_lock_
  /// Guards sender_state_. A leaf, like life_lock_: the start under it takes
  /// only ACE's own task and thread manager locks.
  std::mutex sender_lock_;
  static void start_wanted_send_thread(void* handler);  ///< the send queue's on-demand hook
  static bool schedule_flush(void* handler);            ///< the send queue's flush hook

  // ---- receive side state (event loop only) ----
  // Per-connection input buffer: one recv refills it, and handle_input
  // dispatches every complete frame it holds.
  /// The first buffer is allocated with new[]; the large one is the data of
  /// rx_buf_. The destructor frees (or lets go of) either.
  char* in_buf_ = nullptr;
  size_t in_cap_ = 0;    ///< bytes in_buf_ holds: kFirstInBufSize, then kInBufSize (0: none yet)
  size_t in_begin_ = 0;  ///< first unread byte
  size_t in_end_ = 0;    ///< one past the last byte received
  /// recvs in this handle_input callback: one, and up to kMostReadsPerInput
  /// while each fills the buffer (fairness between connections).
  unsigned in_reads_ = 0;
  /// The most recvs of one handle_input callback.
  static const unsigned kMostReadsPerInput = 4;
  bool in_filled_ = false;     ///< the last recv filled the buffer
  static const size_t kInBufSize = 64 * 1024;
  /// A callback whose last recv took at most this many bytes and left no
  /// partial frame has gone quiet: the large buffer goes back to the pool.
  static const size_t kQuietRead = 2 * 1024;
  /// Bytes of the last recv of this callback (0 when it found none).
  size_t in_last_got_ = 0;
  /// The first buffer of a connection: most only register and then exchange
  /// short frames, and 15,000 of them need not hold 64 KiB each.
  static const size_t kFirstInBufSize = 4 * 1024;
  /// A complete frame from the buffered bytes: >0 its size, 0 more bytes needed,
  /// -1 a fatal fault (errno set).
  int take_frame(ACE_Message_Block*& frame);
  /// One recv into the buffer, or straight into a large body's frame block.
  ssize_t refill();
  /// The large input buffer, shared with the frames delivered from it in
  /// place (a processor's worker may still hold some): counted references.
  ZephRxBuffer* rx_buf_ = nullptr;
  /// Frames delivered in place from rx_buf_ since it was last started over.
  long rx_handed_ = 0;
  /// Frame slots of rx_buf_ used since then.
  size_t rx_slots_ = 0;
  /// Makes room in rx_buf_ for the next recv: starts it over when no frame
  /// of it is held, else reads on past the frames held, else moves the
  /// partial frame to a fresh buffer. false (errno ENOMEM) on no memory.
  bool rx_make_room();
  /// Frees the input buffer, or lets go of the large one (its last frame frees it).
  void free_input_buffer();
  /// The processor of the last command code looked up in this input
  /// callback (the registry is asked once per code and read).
  int rx_seen_cmd_ = 0;
  Com_Message_Processor* rx_seen_processor_ = nullptr;  ///< see rx_seen_cmd_; null: none cached
  // Frames of one read for one processor, chained through next() in arrival
  // order: handed to its queue under one lock before any other frame is
  // dispatched otherwise and before handle_input returns.
  Com_Message_Processor* rx_to_ = nullptr;  ///< the processor they go to
  ACE_Message_Block* rx_head_ = nullptr;    ///< first frame held
  ACE_Message_Block* rx_tail_ = nullptr;    ///< last frame held
  size_t rx_count_ = 0;                     ///< frames held
  size_t rx_bytes_ = 0;                     ///< their bytes, as the queue counts them
  /// Answers a heartbeat on this connection without waiting for room.
  void answer_shake_hand(const Msg_Header& request);
  /// The bytes queued for processor (its own queue's, without a lock).
  size_t processor_queue_bytes(Com_Message_Processor* processor);
  Com_Message_Processor* rx_bytes_of_ = nullptr;   ///< the processor rx_bytes_queue_ belongs to
  Zeph_Processor_Queue* rx_bytes_queue_ = nullptr;  ///< its queue, null if the host's own
  /// Puts the frames held into their processor's queue.
  void flush_handoff();
  /// With ZEPHCOM_RECEIVE_BACKPRESSURE=1: the processor found at its limit
  /// during this callback, whose drain the connection waits for.
  Com_Message_Processor* rx_stall_on_ = nullptr;
  /// True from a stall until rx_resume (no frame is read meanwhile).
  std::atomic<bool> rx_stalled_{false};
  /// Set by rx_read_to_end: no more stalls, and as many reads per callback
  /// as without receive backpressure.
  bool rx_to_end_ = false;
  // Non-null while a feed stands in for the socket (the reader's fuzz target).
  friend struct ZephComFrameFeed;
  ZephComFrameFeed* feed_ = nullptr;

  // ---- acknowledged delivery, receiving side (event loop only) ----
  /// What this connection has taken of its key's stream; null unless the
  /// connection runs the mode.
  zeph_acked::Receiver* acked_rx_ = nullptr;
  /// An outbound connection's numbering and kept frames; made by the
  /// outbound constructor when the mode is on, never changed afterwards.
  zeph_acked::Sender* acked_tx_ = nullptr;
  /// The receiver's session at the last acceptance (0: none yet), and the
  /// frames sent again at the last reconnect: a new session means the
  /// receiver was started again and may take them a second time.
  uint32_t acked_peer_session_ = 0;
  uint64_t acked_resent_last_ = 0;
  /// An outbound connection whose registration offered the mode and whose
  /// receiver has not answered yet.
  bool acked_undecided_ = false;
  /// A sequence gap was logged on this connection (one line per connection).
  bool acked_gap_logged_ = false;
  /// The connection runs the mode.
  bool acked_on() const;
  /// With the mode on: takes the mode's own frames (acceptance,
  /// acknowledgement) and drops a sequenced frame already taken. True when
  /// the frame was taken over here (released).
  bool acked_screen(ACE_Message_Block* frame);
  /// The connection runs the mode from now on, on the stream of the peer's
  /// session; writes the line that says so.
  void acked_start(uint32_t peer_session);
  /// Writes the line of a connection that runs without the mode.
  void acked_without(const char* why);
  /// Frames up to seq went into processor's queue: they are acknowledged
  /// once the processor has served them.
  void acked_queued(Com_Message_Processor* processor, uint32_t seq);
  /// After an input callback: acknowledges now when due, else watches for the delay.
  void acked_after_input();
  /// Queues the acknowledgement of every frame served; false when there is
  /// nothing new to acknowledge or it could not be queued.
  bool acked_send_ack(int64_t now_ms);
  /// The connection ended: nothing more is acknowledged on it.
  void acked_end();
  /// Puts a heartbeat answer of the mode (kind ACKED_ACCEPT or ACKED_ACK,
  /// value in nSendIP_) at the head of the send queue without waiting. 0 queued.
  int queue_acked_control(char kind, int msgId, uint32_t value);
};

#endif
