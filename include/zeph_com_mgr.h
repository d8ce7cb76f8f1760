/// @file
/// Orvo_Com_Mgr: the process-wide manager. It starts the process as a server
/// or a client, runs the event loop, keeps the message processors, the
/// connection table and the waiting requests, and sends every frame.
///
/// Threading model
///
/// Threads:
///   - the event loop (one thread, started by startServer / startClient): every
///     reactor upcall: accepting, reading and dispatching frames, the
///     handlers' timers (heartbeat, registration time-out, reconnect, a
///     removed receiver's wind-down), the outcome of every non-blocking
///     connect (open or close), every loss (handle_close), and the reaper,
///     which frees handlers;
///   - one send thread per handler: it waits in the handler's send queue for
///     a connection and frames, writes them in batches (waiting for room),
///     and holds a reference on the handler until it has ended. A sender that
///     finds the connection idle (nothing queued, nobody writing) and whose
///     thread sent no frame just before writes its own frame instead,
///     holding the connection as the send thread does; one writer at a time,
///     in queue order;
///   - the send flusher (one, started with the event loop, ends after the
///     exit flag once it has nothing to do): writes the frames that senders
///     in a burst left waiting, connection after connection, never waiting
///     for room; a connection whose socket is full goes back to its send
///     thread (zeph_com_send_flusher.h). It holds a reference on each
///     connection it has yet to serve;
///   - processor workers (Com_Message_Processor): process frames and notices,
///     may send;
///   - the status thread (one, started with the event loop,
///     zeph_com_status_server.h): answers the status socket when it is on (a
///     snapshot under the table's read lock, then the processor registry's
///     lock) and writes the per-second sums of the drop lines;
///   - the metrics endpoint's threads (when ZEPHCOM_METRICS_LISTEN is set,
///     zeph_com_metrics.h): the HTTP server's, which read the counters and
///     the same snapshot; its stop starts one short-lived thread that wakes
///     the server's accepting thread;
///   - the run-log writer (one per run log, started by its first line,
///     platform/debugkit): writes out the lines every thread hands over; it
///     takes no lock of the library;
///   - the debug log writer (one, started by the debug start-up,
///     zeph_com_debug_info.h): writes the debug log files;
///   - host threads: send, request, add and remove receivers, close.
///
/// Handler lifetime: a handler is held by references (add_ref / release, any
/// thread): its owner's (dropped when it stops for good), its send thread's,
/// a pending connect's, a wind-down timer's, and every sender's for the time
/// of one enqueue. The last release hands it to the reaper, which deletes it
/// on the event loop (zeph_com_reaper.h). A handler found in the table under
/// its lock (or, by a sender, under its stripe of the table's index locks)
/// may be held by add_ref; the table's entry is its owner's reference, so a
/// handler leaves the table before it stops for good.
///
/// Socket ownership: the event loop reads the socket and ends connections
/// (shutdown, out of the reactor); the send thread (or an inline sender, or
/// the send flusher) writes it; the descriptor is closed only once both
/// sides have let go of it (zeph_com_send_queue.h). A connecting handler
/// numbers its connections, and a batch is written only to the connection it
/// was taken for.
///
/// Locks, in the order they may be taken (never the other way round):
///   connection_map_lock_ (readers-writer, writers first)
///     > the table index's stripes (ZephComConnTable; leaves: a change
///       takes all 16 in order inside the write lock, a sender takes its
///       own one alone, for reading, and only takes a reference under it)
///     > a handler's life_lock_ / addr_lock_ (leaves, held briefly)
///   ack_msg_que_map_lock_ > a wait queue's own lock
///   msg_processor_map_lock_ > the trace library's lock (registry traces),
///     a processor queue's lock (close deactivates the queues under it)
///   a send queue's lock > its pack lock (take, activate and deactivate
///     take it under the queue's lock; append takes it alone)
///     > the frame-block pool's lock (a new pack is allocated under it)
///   a handler's sender_lock_ > ACE's task and thread manager locks (the
///     send thread is started under it)
///   leaves: the reaper's lock, the send flusher's lock, the receive pool's
///     lock (g_rx_pool_lock), the receive backpressure lock, the drop
///     lines' bucket locks, the connection-event lock, the peer filter's
///     locks, the debug log's locks (g_lastOpenedLock, m_lstLogFileLock),
///     the ended connections' history lock, acknowledged delivery's locks
///     (a connection's kept frames, the receiving streams' map and each
///     stream's lock), g_comDebugMutex (debug start-up), g_mgrInstanceLock
///     (Instance)
///   the run log's locks (platform/debugkit: start, drain, wake, buffers,
///     in that order) come after every lock above: any thread writes a
///     run-log line while it holds any of them, and the run log calls back
///     into nothing of the library
/// No lock is held across a blocking enqueue into a send queue (up to its
/// 30-second deadline): senders find the handler under their stripe of the
/// table's index locks (broadcasts and the broadcast request under the
/// table's read lock), take a reference, let the lock go and then enqueue. No reader takes
/// the table lock twice (a waiting writer would block the second read).
/// handler_close_lock_ is no longer taken by the library.
///
/// The reactor-token rule: ACE's epoll reactor holds its token through the
/// handle_close of a hang-up or error event without data, and through its
/// connector's close paths; such an upcall may take any lock above. So no
/// thread waits for the token (schedule_timer, cancel_timer, remove_handler,
/// register_handler, a connector's connect or cancel) while it holds one of
/// these locks: timers are armed and cancelled on the timer queue directly
/// (zeph_com_timer.h), and everything else that reaches the reactor is called
/// with no lock of the library held.
#ifndef ZEPH_COM_MGR_H
#define ZEPH_COM_MGR_H

#include <atomic>
#include <list>
#include <map>
#include <string>

#include <ace/INET_Addr.h>
#include <ace/Message_Queue.h>
#include <ace/RW_Thread_Mutex.h>
#include <ace/Reactor.h>
#include <ace/Thread_Manager.h>
#include <ace/Thread_Mutex.h>

#include "zeph_com_acceptor_svc_handler.h"
#include "zeph_com_conn_table.h"
#include "zeph_com_connector.h"
#include "zeph_com_export.h"
#include "zeph_com_message_processor.h"
#include "zeph_com_msg.h"
#include "zeph_com_status.h"
#include "zeph_com_svc_handler.h"
#include "zeph_com_systype.h"

class Orvo_Connector_Svc_Handler;
class ZephComStatusServer;
class ZephComMetrics;

/// The process-wide reactor: ACE's epoll reactor, with its timers on the
/// monotonic clock.
class ZEPHCOM_EXPORT Orvo_Alm_Reactor {
 public:
  /// The reactor, created on first use (thread-safe). Never null.
  static Orvo_Alm_Reactor* Instance();
  /// Deletes the reactor. Only after the manager's close, when no thread uses it.
  static void Destroy();
  /// The ACE reactor that the event loop runs; owned by this object.
  ACE_Reactor* GetReactor();

 private:
  Orvo_Alm_Reactor();
  virtual ~Orvo_Alm_Reactor();
  static Orvo_Alm_Reactor* m_pInstance;
  ACE_Reactor* reactor_;
  ACE_Timer_Queue* timer_queue_;  ///< owned; rounds timeouts up to whole milliseconds
};

/// The process-wide communication manager: the one object a host calls.
///
/// A host calls Instance(), InitEnv(), registers its processors
/// (register_msg_processor()), then startServer() or startClient(); sends with
/// send_msg(), sync_send_msg() and sync_send_msg_bc(); stops with close().
/// See the host guide for a complete server and client.
///
/// Threads: every public call may be made from any host thread unless its
/// comment says otherwise. The library runs one event-loop thread (every socket
/// read, every timer, accept and connect), one send thread per connection and
/// the worker threads of each processor, which is where received frames are
/// handed to the host (Com_Message_Processor::process_message()). A process is
/// started once and closed once: close() sets the process-wide exit flag, which
/// is never cleared.
///
/// Results: 0 for success and -1 for failure unless said otherwise;
/// sync_send_msg() also returns -2 when no answer came in time.
class ZEPHCOM_EXPORT Orvo_Com_Mgr {
 public:
  /// The queue in which a waiting request receives its answer.
  typedef ACE_Message_Queue<ACE_MT_SYNCH> Wait_Queue;

  /// The manager, created on first use (thread-safe). Never null.
  static Orvo_Com_Mgr* Instance();
  /// Deletes the manager. Only after close(), when no thread of the library runs.
  static void Destroy();

  // ---- lifecycle ----
  /// Sets this process's process id (the nSendProcID_ of its frames and the id
  /// it registers with). Call first, before a start. Returns 0.
  int InitEnv(const int& procId);
  /// Starts the process as a server: prepares the log files and spawns the event
  /// loop, which opens the listener on ip:port and accepts peers. trapRecvId is
  /// this server's trap receiver id (the third part of its frames' key on the
  /// peers). ip "127.0.0.1" listens on every IPv4 address, "0:0:0:0:0:0:0:1" on
  /// every address. Returns 0 once the event loop runs; -1 when the root
  /// directory (environment variable ORVO) is missing or no thread could be
  /// started. A port that cannot be opened is found by the event loop: it prints
  /// "init_acceptor,open port N failed!" and sets the exit flag. Once per process.
  int startServer(const int& trapRecvId, const std::string& ip, const int& port);
  /// Starts the process as a client and spawns the event loop. With
  /// connectAtStart true the event loop reads the trap receivers from the alarm
  /// database and connects to each (3 seconds apart), reconnecting after every
  /// loss; with false it starts with none, and the host adds them with
  /// AddNewTrapReceiver(). Returns 0 once the event loop runs; -1 when the root
  /// directory (ORVO) is missing or no thread could be started. Once per process.
  int startClient(bool connectAtStart);
  /// Stops the library: sets the exit flag, waits 3 seconds (divided by
  /// ZEPHCOM_TIME_SCALE) for the threads to see it, withdraws pending connects,
  /// takes every connection off the event loop, closes their send queues,
  /// deactivates the registered processors' queues and waits for every thread of
  /// the library (event loop, send threads, processor workers). flags is not
  /// used. Returns 0; -1 when called again. Blocks for those seconds; call it from
  /// a host thread, never from a processor's worker or the event loop.
  int close(unsigned long flags = 0);
  /// Does nothing; kept for callers of the older interface. Returns 0.
  int ExitActiveThread();
  /// The process id given to InitEnv().
  int get_local_proc_id();
  /// SERVICE_TYPE_SERVER after startServer(), SERVICE_TYPE_CLIENT otherwise.
  ServiceType get_local_service_type();
  /// The trap receiver id given to startServer() (0 on a client).
  int get_trap_r_id();
  /// The thread manager of the library's threads: give it to each processor's
  /// constructor, so that close() waits for the processor's workers. Null after close().
  ACE_Thread_Manager* get_thread_mgr();
  /// Sets the prefix of the debug log file names (default "OrvoComLog"). Call
  /// before the start. 0, or -1 for an empty name.
  int InitLogName(const std::string& name);

  // ---- message processors and message ids ----
  /// Registers processor for every received frame of command code cmdCode, and
  /// for the local notices when cmdCode is CMD_CONN_SUCCESS or CMD_CONN_FAIL. One
  /// processor may serve several codes. The host keeps ownership; the processor
  /// must stay alive until close() has returned. Register before the start so
  /// that no frame finds its code without one (frames of an unregistered code are
  /// dropped). 0, or -1 when cmdCode has a processor already. Any thread.
  int register_msg_processor(int cmdCode, Com_Message_Processor* processor);
  /// The processor registered for cmdCode, or null. Any thread.
  Com_Message_Processor* find_msg_processor(int cmdCode);
  /// Removes cmdCode's registration (the processor itself is not touched).
  /// Frames already queued to it are still served. Any thread.
  void unregister_msg_processor(int cmdCode);
  /// The next message id, 1 to 2147483647 and round again; any thread. The
  /// sending calls stamp their frames with it.
  int get_message_id();

  // ---- connection table ----
  /// Connection table, used by the library's own handlers: enters handler
  /// under id's key, replacing (and deleting) an unopened handler stored there. Returns 0.
  int AddConnectionDirect(ConnectionID id, Orvo_Svc_Handler* handler);
  /// Connection table: enters handler under id's key when the key is free, or
  /// when the stored peer's address loses to handler's by the replacement rule. 0 entered, -1 refused.
  int AddConnectionCheck(ConnectionID id, Orvo_Svc_Handler* handler);
  /// Connection table: removes the entry whose handler has handler's socket. 0, or -1 for a
  /// handler without a socket.
  int DelConnection(Orvo_Svc_Handler* handler);
  /// Connection table: removes handler's entry when the key holds this very
  /// handler. 0 removed, -1 not found or another handler.
  int DelRecordInConnnctionMap(Orvo_Svc_Handler* handler);
  /// Appends one entry per connection of the table: its id and whether its send
  /// queue was found full (any thread).
  void get_conn_queue_state(std::list<ConnIDQueueSate>& states);
  /// Waits until the connection that send_msg would take for a message from
  /// this process to recvProcId (and trapRecvId on a client) is in the
  /// connection table with its send queue open: on a client once the
  /// receiver's connect completed, on a server once the peer registered (any
  /// trapRecvId, as for send_msg). Sleeps until the table changes, and sees
  /// the exit flag within 20 ms.
  /// timeoutMs: milliseconds, 0 only looks. 0 when usable; -1 with errno
  /// ETIMEDOUT after the time-out, ESHUTDOWN once the exit flag is set (at
  /// once or during the wait), EINVAL for a negative time-out. Any host
  /// thread; never from the event loop (it makes the connections).
  int wait_connected(int recvProcId, int trapRecvId, int timeoutMs);
  /// Every counter of the process: the connections of the table (under its
  /// read lock), the registered processors and the process-wide counters,
  /// copied into status (its lists are replaced). Any thread; the status
  /// socket, the metrics endpoint and the zephcom tool read it.
  void get_status(ZephComStatus& status);

  // ---- sending ----
  /// Sends one frame without waiting: stamps a fresh nMsgID_ (and nSendIP_ 0)
  /// into header, finds the connection by the key nSendProcID_, nRecvProcID_,
  /// nTrapRecvID_ (1 in place of nTrapRecvID_ on a server), copies the header
  /// and nBodyLen_ bytes of body into one block and queues it on the
  /// connection's send queue (at the head for MSG_PRIORITY_HIGH); the
  /// connection's send thread writes it, or the caller itself when the
  /// connection is idle. nMsgType_ MSG_TYPE_BROADCAST queues the
  /// frame on every connection of the table instead.
  ///
  /// Returns 0 once queued; -1 when nBodyLen_ exceeds MSG_MAX_LENGTH, no
  /// connection has the key or it is down, its queue is full (15000 frames) or
  /// memory is short (errno ENOMEM). body (nBodyLen_ bytes, may be null for 0)
  /// stays the caller's: it is copied before the call returns. header is in
  /// network byte order afterwards: fill a fresh one for the next send. Any
  /// thread, processor workers included. It never waits for the network; only
  /// a send queue at its byte limit makes it wait, at most 30 seconds.
  int send_msg(Msg_Header& header, const void* body);
  /// Answers a received request: header is the request's header as the
  /// processor got it; the answer swaps the two process ids, keeps the message
  /// id and command code, has type MSG_TYPE_ACK and length bytes of body, and so
  /// returns over the connection the request came by to the sync_send_msg() that
  /// waits for it. body is copied before the call returns. 0 queued, -1 as for
  /// send_msg(). Any thread (normally the processor's worker).
  int send_ack_msg(const Msg_Header& header, int length, const void* body);
  /// Sends a request and waits for its answer on the calling thread, at most
  /// timeout seconds (whole seconds). The frame goes out as with send_msg()
  /// (fresh nMsgID_, same routing); the answer is the frame of type MSG_TYPE_ACK
  /// with the same message id from the same connection (send_ack_msg() on the
  /// peer).
  ///
  /// Returns 0 with reply pointing to the answer, a Msg_Frame (header in host
  /// byte order, then its body) that the caller owns and frees with delete; -2
  /// when no answer came within timeout (reply untouched); -1 when the request
  /// was not sent (as send_msg()) or the answer could not be copied (ENOMEM).
  /// After the send header is in host order again and holds the request's
  /// nMsgID_. Any host thread or processor worker (which is blocked
  /// meanwhile); never the event loop, which delivers the answer.
  int sync_send_msg(Msg_Header& header, const void* body, int timeout, Msg_Frame*& reply);
  /// Hands an answer to the request waiting under its message id. The receive
  /// path names the connection the answer came by (from): a request takes
  /// answers only from the connection it went out on, and the others are
  /// dropped and counted. Without from (an answer handed over in the
  /// process itself) the message id alone decides.
  int process_ack_msg(const Msg_Header& header, ACE_Message_Block* block);
  /// Called by the receive path with the connection the answer came by.
  /// 0 handed over; -1 no request waits for it (the block is released).
  int process_ack_msg(const Msg_Header& header, ACE_Message_Block* block,
                      const Orvo_Svc_Handler* from);
  /// The broadcast request: asks every connection of the table in turn (a copy
  /// of the table taken at the call, in key order) with header and body, each
  /// time with a fresh message id, and waits up to timeout seconds for each
  /// answer before asking the next, so the whole call may take timeout seconds
  /// per connection. Each answer (a Msg_Frame owned by the caller, freed with
  /// delete) is appended to replies; the id of each connection that was down,
  /// refused the frame or did not answer in time to failed. Connections gone
  /// since the copy are in neither list.
  /// Returns 0; -1 when nBodyLen_ exceeds MSG_MAX_LENGTH or memory is short
  /// (errno ENOMEM; the lists keep what they have). Any host thread.
  int sync_send_msg_bc(Msg_Header& header, const void* body, int timeout,
                       std::list<Msg_Frame*>& replies, std::list<ConnectionID>& failed);
  /// Waits, at most timeoutMs milliseconds, until every frame queued on the
  /// connection to recvProcId (trap receiver trapRecvId) has left its send
  /// queue: written to the socket (the kernel still delivers it if the process
  /// ends then), or dropped with its run-log line by a failed write. For a host
  /// that ends without close() once its frames are out. Looks every
  /// millisecond, holding the table's read lock only while it looks.
  /// 0; -1 with errno ENOENT (no such connection in the table), ESHUTDOWN (its
  /// send queue was closed with frames left in it) or ETIMEDOUT. Any thread.
  int wait_sent(int recvProcId, int trapRecvId, int timeoutMs);

  // ---- outbound connections and the trap receiver set ----
  /// Client start-up on the event loop: reads the trap receivers from the alarm
  /// database and connects to each. -1 (and the exit flag) when they cannot be read.
  virtual int init_connector();
  /// Adds a trap receiver to a running client and starts connecting to it
  /// (info.strServerIP, info.lServerLstPort; info.lServerID is its trap receiver
  /// id). The library reconnects after every loss until RemoveTrapReceiver().
  /// 0 added; -1 when the id is in the table already or memory is short. Any host
  /// thread, after startClient().
  int AddNewTrapReceiver(ServerStructInfo& info);
  /// Removes trap receiver id from a running client: its connection is closed
  /// on the event loop and not retried. 0 removed, -1 unknown id. Any host thread.
  int RemoveTrapReceiver(int id);
  /// Starts a non-blocking connect of handler h (used by the library). 0 started or connected, -1 failed.
  int asynch_connection(Orvo_Svc_Handler* h);
  /// The connect time-out of h fired and the connector has withdrawn the
  /// connect (event loop; used by the library). A connect that completed
  /// while the loop was busy elsewhere (its completion waits behind the timer)
  /// is taken up as the connector would have: 0. -1 when it is not connected.
  int take_up_timed_out_connect(Orvo_Svc_Handler* h);
  /// Arms h's reconnect timer after the handler's time-out (used by the library). 0, or -1.
  int reinitiate_connection_timer(Orvo_Svc_Handler* h);
  /// 1 when h's key is still in the connection table, 0 otherwise.
  int ConnectorSvcHandlerInUse(Orvo_Connector_Svc_Handler* h);
  /// Marks handler connected and sets its reconnect delay to 20 seconds. Returns 0.
  int complete_connection(Orvo_Svc_Handler* handler);

  // ---- accepting side ----
  /// Server start-up on the event loop: opens the listener. -1 (and the exit
  /// flag) when the port cannot be opened.
  virtual int init_acceptor();

  /// Kept for hosts that took it; the library's handlers no longer do (each
  /// handler has its own life lock, see the threading model above).
  ACE_Thread_Mutex& get_handler_close_lock() { return handler_close_lock_; }
  /// The address the server listens on (as startServer() set it).
  const ACE_INET_Addr& get_listen_addr() const { return listen_addr_; }
  /// The port given to startServer().
  int get_listen_port() const { return listen_port_; }

 private:
  Orvo_Com_Mgr();
  virtual ~Orvo_Com_Mgr();
  Orvo_Com_Mgr(const Orvo_Com_Mgr&) = delete;
  Orvo_Com_Mgr& operator=(const Orvo_Com_Mgr&) = delete;

  static void StartEventLoop(Orvo_Com_Mgr* mgr);
  static ACE_THR_FUNC_RETURN EventLoopThread(void* mgr);
  int spawn_event_loop();

  int GetConnectAndSendMsg(Msg_Header& header, int length, const void* body, int waitFlag);
  // AddConnectionDirect's table step (write lock held): false when a running
  // handler holds the key; displaced receives a handler to destroy.
  bool add_direct(const std::string& key, Orvo_Svc_Handler* handler, Orvo_Svc_Handler*& displaced);
  int cancel_connection(Orvo_Svc_Handler* h);
  bool connection_usable(const std::string& key);
  void initiate_connector();
  // The status socket and the metrics endpoint: started with the event
  // loop, stopped by close.
  void start_monitor();
  void stop_monitor();

  static Orvo_Com_Mgr* m_pInstance;

  Orvo_Connector connector;
  Orvo_Acceptor acceptor;
  ZephComConnTable connection_map_;  ///< guarded by connection_map_lock_
  ACE_RW_Thread_Mutex connection_map_lock_;
  std::map<int, Com_Message_Processor*> msg_processor_map_;  ///< guarded by msg_processor_map_lock_
  ACE_Thread_Mutex msg_processor_map_lock_;
  std::map<int, Wait_Queue*> ack_msg_que_map_;  ///< guarded by ack_msg_que_map_lock_
  ACE_RW_Thread_Mutex ack_msg_que_map_lock_;
  std::atomic<int> msg_id_;  ///< the last message id given out (any thread, atomic)
  ServiceType service_type_;
  int trap_r_id_;
  ACE_INET_Addr listen_addr_;
  int listen_port_;
  ACE_Thread_Manager* m_pComThdMgr;  ///< every thread of the library; deleted by close
  bool connect_at_start_;
  ACE_Thread_Mutex handler_close_lock_;
  ZephComStatusServer* status_server_ = nullptr;  // start and close calls only
  ZephComMetrics* metrics_ = nullptr;             // start and close calls only
  int64_t started_ms_ = 0;                        // wall clock of the start
};

#endif
