/// @file
/// The accepting side: the listener and the handler of every accepted connection.
#ifndef ZEPH_COM_ACCEPTOR_SVC_HANDLER_H
#define ZEPH_COM_ACCEPTOR_SVC_HANDLER_H

#include <deque>

#include <ace/Acceptor.h>
#include <ace/INET_Addr.h>
#include <ace/SOCK_Acceptor.h>

#include "zeph_com_export.h"
#include "zeph_com_svc_handler.h"

/// Timer arguments of an accepted handler.
enum {
  TIMER_ACT_REG_TIMEOUT = 6,    ///< 60 s after the accept: the registration time-out (only logged)
  TIMER_ACT_ACC_SHAKE_HAND = 7  ///< every 180 s: a heartbeat to the peer
};

/// The listener of a server (made by the manager's start on the event loop):
/// makes an Orvo_Acceptor_Svc_Handler for every accepted socket whose peer
/// the allow list admits.
///
/// Each upcall first takes every connection waiting in the kernel's listen
/// queue (which somaxconn caps at a few thousand; a peer beyond it waits a
/// second to retry), and then sets up a slice of the taken ones, in the order
/// they came, taking the kernel's queue again before each. What is left for
/// later is set up on a timer 1 ms later, so that the event loop serves its
/// other connections in between; while connections keep coming, that timer
/// also takes the kernel's queue again.
class ZEPHCOM_EXPORT Orvo_Acceptor : public ACE_Acceptor<Orvo_Svc_Handler, ACE_SOCK_Acceptor> {
 public:
  /// The ACE base.
  typedef ACE_Acceptor<Orvo_Svc_Handler, ACE_SOCK_Acceptor> super;
  /// A listener not yet open.
  Orvo_Acceptor();
  /// Cancels a pending pause timer.
  ~Orvo_Acceptor() override;
  /// Makes the handler of one accepted connection. 0, or -1 on no memory.
  int make_svc_handler(Orvo_Svc_Handler*& sh) override;
  /// Ends a pause of accepting (see handle_accept_error), or sets up the
  /// next slice of taken connections.
  int handle_timeout(const ACE_Time_Value& now, const void* act) override;
  /// Opens the listener and sets the dead-peer and TCP_NODELAY options on it
  /// once: the sockets it accepts inherit them (Linux). 0, or -1.
  int open(const ACE_INET_Addr& local_addr, ACE_Reactor* reactor, int flags = 0,
           int use_select = 1, int reuse_addr = 1) override;
  /// Takes the waiting connections and sets up a slice of them (event loop). Returns 0.
  int handle_input(ACE_HANDLE listener) override;
  /// Closes the listener and the connections taken but not yet set up.
  int handle_close(ACE_HANDLE handle = ACE_INVALID_HANDLE,
                   ACE_Reactor_Mask mask = ACE_Event_Handler::ALL_EVENTS_MASK) override;
  /// Connections taken from the kernel and not yet set up (event loop).
  size_t waiting() const { return taken_.size(); }

 protected:
  /// Accepts one socket into sh and checks its peer against the allow list. 0, or -1.
  int accept_svc_handler(Orvo_Svc_Handler* sh) override;
  /// Out of descriptors (or memory), the connection stays in the listen queue
  /// and the listener stays readable: instead of failing the same accept in
  /// a loop, the listener is suspended for a short pause.
  int handle_accept_error() override;
  /// Opens a handler whose socket was accepted already (its descriptor is
  /// non-blocking); closes it on failure. 0, or -1.
  int activate_svc_handler(Orvo_Svc_Handler* sh) override;

 private:
  /// A connection taken from the kernel's queue, not yet given a handler.
  struct Taken {
    ACE_HANDLE fd;
    ACE_INET_Addr peer;
    bool options_set;  ///< inherited from the listener (false: accepted before they were set)
  };
  /// Takes every connection the kernel holds ready; false when an accept
  /// failed for want of descriptors or memory (errno says which).
  bool take_waiting(bool options_set);
  /// Gives the oldest taken connection its handler and opens it.
  void set_up_one();
  /// Sets up taken connections for one slice; the rest on the zero timer.
  void set_up_slice();
  /// Checks the accepted peer against the allow list and keeps its address
  /// in the handler; on refusal closes the handler (errno EACCES). 0, or -1.
  int admit(Orvo_Svc_Handler* sh, const ACE_INET_Addr& peer);

  bool paused_ = false;
  unsigned long pauses_ = 0;
  std::deque<Taken> taken_;  ///< taken and waiting for a handler; event loop only
  bool slice_timer_ = false;  ///< the timer of the next slice is pending
  size_t took_ = 0;           ///< connections taken since the last slice ended
};

/// The handler of one accepted connection: waits for the peer's registration,
/// which enters it in the connection table and raises CMD_CONN_SUCCESS,
/// heartbeats the peer every 180 seconds, and on loss leaves the table, raises
/// CMD_CONN_FAIL and drops its owner's reference; the reaper frees it once
/// its send thread has ended.
class ZEPHCOM_EXPORT Orvo_Acceptor_Svc_Handler : public Orvo_Svc_Handler {
 public:
  /// A handler for the acceptor to accept into.
  Orvo_Acceptor_Svc_Handler();
  /// Only through the reaper (or directly while it was never opened).
  virtual ~Orvo_Acceptor_Svc_Handler();

  /// Registers the socket and arms the registration and heartbeat timers
  /// (event loop); the send thread starts with the first frame that has to
  /// wait in the queue. 0, or -1 (the acceptor then closes it).
  int open(void* arg = nullptr) override;
  /// The send thread's end (logs the deletion to come) or a failed accept.
  int close(u_long flags = 0) override;
  /// The registration time-out and the heartbeat timer (event loop). Returns 0.
  int handle_timeout(const ACE_Time_Value& now, const void* act) override;
  /// The end of the connection (event loop, or the manager's close): leaves
  /// the table, ends the connection, closes the send queue, raises
  /// CMD_CONN_FAIL once and drops the owner's reference. Returns 0.
  int handle_close(ACE_HANDLE handle = ACE_INVALID_HANDLE,
                   ACE_Reactor_Mask mask = ACE_Event_Handler::ALL_EVENTS_MASK) override;
  /// Passes an add-server or del-server notice on to every connection as a
  /// broadcast (event loop). Returns 0.
  int handle_special(ACE_Message_Block* mb) override;

  /// The peer's address as the acceptor read it from the new socket;
  /// options_set: the socket carries the listener's options already.
  void accepted_from(const ACE_INET_Addr& peer, bool options_set = false) {
    remote_addr_ = peer;
    remote_addr_known_ = true;
    socket_options_set_ = options_set;
  }

  /// The manager's close, once the event loop has left: as a loss, without
  /// the CMD_CONN_FAIL notice.
  void stop() override;

 private:
  void cancel_timers();

  long reg_timer_id_;       ///< registration time-out, -1 when none; event loop
  long shk_hand_timer_id_;  ///< periodic heartbeat, -1 when none; event loop
  /// True once open has succeeded. Until then (failed accept, refused peer,
  /// failed open) there is no send thread and no notice.
  bool opened_;
  bool closed_;            ///< the first handle_close has run; guarded by life_lock_
  bool stopping_ = false;  ///< closed by the manager's close: no notice
};

#endif
