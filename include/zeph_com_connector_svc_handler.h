/// @file
/// Orvo_Connector_Svc_Handler: the handler of one outbound connection to a
/// trap receiver. It outlives its connections and reconnects after every loss.
#ifndef ZEPH_COM_CONNECTOR_SVC_HANDLER_H
#define ZEPH_COM_CONNECTOR_SVC_HANDLER_H

#include <atomic>

#include <ace/Thread_Mutex.h>

#include "zeph_com_export.h"
#include "zeph_com_svc_handler.h"

/// Timer arguments of a connecting handler (0, the reconnect, is in zeph_com_connector.h).
enum {
  TIMER_ACT_CONN_SHAKE_HAND = 1,  ///< outbound heartbeat, every 180 s
  TIMER_ACT_WIND_DOWN = 2,        ///< the receiver was removed: close down on the event loop
  TIMER_ACT_REAP = 3              ///< nothing can reach the handler any more: delete it
};

/// The handler of one outbound connection of a client to a trap receiver.
/// It outlives its connections: entered in the connection table when the
/// receiver is added, it connects, registers, heartbeats every 180 seconds,
/// raises CMD_CONN_SUCCESS and CMD_CONN_FAIL, and reconnects after every loss
/// (after 10 seconds, 20 once it has been connected) until the receiver is
/// removed or the manager closes.
class ZEPHCOM_EXPORT Orvo_Connector_Svc_Handler : public Orvo_Svc_Handler {
 public:
  /// A handler for the receiver at ip:port under id (local_port is not used).
  Orvo_Connector_Svc_Handler(int port, std::string ip, int local_port, ConnectionID id);
  /// Only through its own wind-down.
  virtual ~Orvo_Connector_Svc_Handler();

  /// The connect completed (event loop): registers the socket, starts the send
  /// thread on the first open, queues the registration, arms the heartbeat and
  /// raises CMD_CONN_SUCCESS. Returns 0.
  int open(void* arg = nullptr) override;
  /// ACE's entry for a failed connect and for the end of the send thread;
  /// tells the two apart, then runs handle_close.
  int close(u_long flags = 0) override;
  /// The reconnect, heartbeat, wind-down and reap timers (event loop). Returns 0.
  int handle_timeout(const ACE_Time_Value& now, const void* act) override;
  /// The end of a connection or attempt (event loop or send thread): raises
  /// CMD_CONN_FAIL for a lost connection and arms the reconnect, or winds the
  /// handler down when its receiver was removed or the manager closes. Returns 0.
  int handle_close(ACE_HANDLE handle = ACE_INVALID_HANDLE,
                   ACE_Reactor_Mask mask = ACE_Event_Handler::ALL_EVENTS_MASK) override;
  /// An add-server notice adds its receiver (a del-server notice is ignored:
  /// receivers leave through RemoveTrapReceiver()). Event loop. Returns 0.
  int handle_special(ACE_Message_Block* mb) override;

  /// The outbound connection id of a trap receiver (local proc id, 10000, id, 0, ip, port).
  static ConnectionID MakeConnectionID(int serverId, const char* ip, int lstPort);

  // ---- lifetime bookkeeping, for the connector and the manager ----
  /// A connect call starts an attempt; false when the handler has wound down
  /// for good (no attempt is made then).
  bool begin_connect_attempt();
  /// The connect call that began an attempt has returned and no longer uses
  /// the handler; a deletion decided meanwhile is carried out now.
  void end_connect_call();
  /// The connector withdrew the pending attempt: it will not report back.
  void end_connect_attempt();
  /// RemoveTrapReceiver takes the receiver out of the table (under its write
  /// lock): begin_removal marks it (no reconnect from now on), the caller
  /// closes the send queue, and end_removal has the handler wind down on the
  /// event loop. The handler is not deleted between the two calls.
  void begin_removal();
  void end_removal();  ///< see begin_removal()
  /// A caller off the event loop that goes on using a handler it has made
  /// reachable (entered in the table) holds it across that use: a concurrent
  /// removal may wind it down, but its deletion waits for end_use.
  void begin_use();
  void end_use();  ///< see begin_use()

  /// How many connecting handlers exist in the process (diagnostics, tests).
  static long LiveCount();

 private:
  int clear_before_exit();
  int send_reg_conn_msg();
  /// Leaves the reactor and closes the socket, if it is still the one saved.
  void close_socket(ACE_HANDLE saved);
  /// Why handle_close runs: a reactor upcall or a call of ours, the end of a
  /// connect attempt, or the end of the send thread.
  enum CloseCause { CLOSE_OTHER, CLOSE_ATTEMPT_END, CLOSE_THREAD_END };
  int close_down(CloseCause cause);
  void schedule_reap();
  /// One call outside handle_close stops using the handler.
  void leave();

  long shk_hand_timer_id_;  ///< periodic heartbeat, -1 when none
  int first_open_;          ///< 1 until the first open has started the send thread

  /// Set once by RemoveTrapReceiver; any thread.
  std::atomic<int> removed_;
  /// Guards the fields below; a leaf lock, held only briefly. The two facts
  /// that free the handler (attempt over, thread over) are recorded only
  /// under handler_close_lock_ too, by the handle_close they lead to.
  ACE_Thread_Mutex life_lock_;
  bool attempt_pending_;  ///< a connect is under way and will end in open or close
  int users_;             ///< calls outside handle_close still using the handler (connect, removal)
  bool thread_running_;   ///< the send thread was started and its end not yet handled
  bool wound_down_;       ///< the exit branch finished for good; deletion decided
  bool reap_deferred_;    ///< deletion waits for the last of those calls to return
};

#endif
