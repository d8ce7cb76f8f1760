/// @file
/// Orvo_Connector_Svc_Handler: the handler of one outbound connection to a
/// trap receiver. It outlives its connections and reconnects after every loss.
#ifndef ZEPH_COM_CONNECTOR_SVC_HANDLER_H
#define ZEPH_COM_CONNECTOR_SVC_HANDLER_H

#include <atomic>

#include "zeph_com_export.h"
#include "zeph_com_svc_handler.h"

/// Timer arguments of a connecting handler (0, the reconnect, is in zeph_com_connector.h).
enum {
  TIMER_ACT_CONN_SHAKE_HAND = 1,  ///< outbound heartbeat, every 180 s
  TIMER_ACT_WIND_DOWN = 2,        ///< the receiver was removed: wind down on the event loop
  TIMER_ACT_CONNECT_TIMEOUT = 3   ///< a connect got no answer within ZEPHCOM_CONNECT_TIMEOUT
};

/// The handler of one outbound connection of a client to a trap receiver.
/// It outlives its connections: entered in the connection table when the
/// receiver is added, it connects, registers, heartbeats every 180 seconds,
/// raises CMD_CONN_SUCCESS and CMD_CONN_FAIL, and reconnects after every loss
/// (after 10 seconds, 20 once it has been connected) until the receiver is
/// removed or the manager closes. Frames queued while it is disconnected
/// stay queued and follow the next registration.
class ZEPHCOM_EXPORT Orvo_Connector_Svc_Handler : public Orvo_Svc_Handler {
 public:
  /// A handler for the receiver at ip:port under id (local_port is not used).
  Orvo_Connector_Svc_Handler(int port, std::string ip, int local_port, ConnectionID id);
  /// Only through the reaper (or directly while it was never used).
  virtual ~Orvo_Connector_Svc_Handler();

  /// The connect completed (event loop): registers the socket, stages the
  /// registration ahead of every queued frame, starts the send thread on the
  /// first open, arms the heartbeat, lets senders in and then raises
  /// CMD_CONN_SUCCESS. 0, or -1 when the connection is not taken up.
  int open(void* arg = nullptr) override;
  /// ACE's entry for a failed connect (at once or later) and for the end of
  /// the send thread.
  int close(u_long flags = 0) override;
  /// The reconnect, heartbeat and wind-down timers (event loop). Returns 0.
  int handle_timeout(const ACE_Time_Value& now, const void* act) override;
  /// A connection never waits for writability: a writable event here is the
  /// completed connect's, dispatched after its time-out took the connect up
  /// (see take_up_timed_out_connect). Ignored: 0.
  int handle_output(ACE_HANDLE fd) override;
  /// A lost connection (event loop): raises CMD_CONN_FAIL and arms the
  /// reconnect, or winds the handler down when its receiver was removed or
  /// the manager closes. Returns 0.
  int handle_close(ACE_HANDLE handle = ACE_INVALID_HANDLE,
                   ACE_Reactor_Mask mask = ACE_Event_Handler::ALL_EVENTS_MASK) override;
  /// An add-server notice adds its receiver (a del-server notice is ignored:
  /// receivers leave through RemoveTrapReceiver()). Event loop. Returns 0.
  int handle_special(ACE_Message_Block* mb) override;
  /// The manager's close, once the event loop has left: wind down now.
  void stop() override;

  /// The outbound connection id of a trap receiver (local proc id, 10000, id, 0, ip, port).
  static ConnectionID MakeConnectionID(int serverId, const char* ip, int lstPort);

  // ---- for the connector and the manager (any thread) ----
  /// A connect is about to start: false when the handler winds down or a
  /// connection or attempt is already under way (no attempt then).
  /// Otherwise the attempt holds a reference until it ends in open, in close
  /// or in end_connect_attempt.
  bool begin_connect_attempt();
  /// The connector withdrew the pending attempt: it will not report back.
  void end_connect_attempt();
  /// The receiver is no longer wanted (RemoveTrapReceiver): no reconnect
  /// from now on; the handler winds down on the event loop. The caller hands
  /// over one reference it took while the handler was in the table.
  void remove();

  /// How many connecting handlers exist in the process (diagnostics, tests).
  static long LiveCount();

 private:
  int clear_before_exit();
  int send_reg_conn_msg();
  /// Drops the reference of the attempt that has ended, once.
  void attempt_over();
  /// After a loss or a failed attempt: report it and retry while the receiver
  /// is wanted, otherwise wind down. into_logged: the caller has written the
  /// close's "Into" line.
  void lost(bool into_logged);
  /// A connect attempt ended without a connection (refused, failed, not
  /// taken up by open, or timed out): lost(), then its socket closed and the
  /// attempt's reference dropped.
  void attempt_failed(bool into_logged);
  /// Stops for good: timers and a pending connect withdrawn, the connection
  /// ended, the send queue closed (its frames dropped), the owner's
  /// reference dropped. Event loop, or close once the loop has left. After
  /// a removal its lines are those of a close: "Into" (unless into_logged),
  /// then the exit branch straight to "delete this".
  void wind_down(bool into_logged);

  long shk_hand_timer_id_;  ///< periodic heartbeat, -1 when none; guarded by life_lock_
  int first_open_;          ///< 1 until the first open has started the send thread
  // The fields below are guarded by life_lock_.
  bool removed_;          ///< the receiver is no longer wanted
  bool host_removed_;     ///< removed by RemoveTrapReceiver (not by the manager's close)
  bool attempt_;          ///< a connect holds a reference and will end in open, close or cancel
  bool connected_;        ///< a connection is open (registered with the reactor)
  bool wound_down_;       ///< wind_down has run
  long wind_down_timer_;  ///< pending wind-down timer (it holds a reference), -1 when none
};

#endif
