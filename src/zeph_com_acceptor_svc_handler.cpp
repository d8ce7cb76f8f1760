// The accepting side: the manager's listener (Orvo_Acceptor) and the handler
// of every accepted connection (Orvo_Acceptor_Svc_Handler), with its
// registration time-out, its heartbeat, the re-broadcast of add/del-server
// notices and its close (the handler is freed by the reaper once its send
// thread has ended).
#include "zeph_com_acceptor_svc_handler.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <new>

#include <ace/Guard_T.h>
#include <ace/Log_Msg.h>
#include <ace/OS_NS_stdio.h>
#include <ace/OS_NS_sys_socket.h>

#include "ostime/zeph_os_time.h"
#include "zeph_com_asn.h"
#include "zeph_com_log.h"
#include "zeph_com_mgr.h"
#include "zeph_com_peer_filter.h"
#include "zeph_com_queue_state.h"
#include "zeph_com_timer.h"

namespace {

// Fixed delays of an accepted connection, in seconds.
const int REG_TIMEOUT_SECONDS = 60;
const int SHAKE_HAND_SECONDS = 180;

}  // namespace

// ---------------------------------------------------------------- acceptor

Orvo_Acceptor::Orvo_Acceptor() : super(nullptr, 1) {
  reactor(Orvo_Alm_Reactor::Instance()->GetReactor());
}

Orvo_Acceptor::~Orvo_Acceptor() {
  // A pause's timer must not outlive the listener.
  if (paused_ && reactor() != nullptr) reactor()->cancel_timer(this, 1);
}

int Orvo_Acceptor::make_svc_handler(Orvo_Svc_Handler*& sh) {
  sh = new (std::nothrow) Orvo_Acceptor_Svc_Handler;
  if (sh == nullptr) {
    errno = ENOMEM;
    return -1;
  }
  return 0;
}

int Orvo_Acceptor::accept_svc_handler(Orvo_Svc_Handler* sh) {
  // On failure the base has closed (and so deleted) the handler.
  if (super::accept_svc_handler(sh) == -1) return -1;

  ACE_INET_Addr peer_addr;
  if (sh->peer().get_remote_addr(peer_addr) == -1) {
    const int error = errno;
    sh->close(CLOSE_DURING_NEW_CONNECTION);
    errno = error;
    return -1;
  }
  static_cast<Orvo_Acceptor_Svc_Handler*>(sh)->accepted_from(peer_addr);

  // A peer the filter does not admit is closed before anything is read.
  if (!ZephComPeerAdmit(peer_addr)) {
    sh->close(CLOSE_DURING_NEW_CONNECTION);
    errno = EACCES;
    return -1;
  }
  return 0;
}

int Orvo_Acceptor::handle_accept_error() {
  const int error = errno;
  if (error != EMFILE && error != ENFILE && error != ENOBUFS && error != ENOMEM) return 0;
  ACE_Reactor* r = reactor();
  if (paused_ || r == nullptr) return 0;
  // Not scaled: a pause only needs to be long enough not to spin. The
  // listener leaves the reactor (a suspension would be undone by the
  // reactor's own resumption after this upcall) and comes back on the timer.
  if (r->schedule_timer(this, nullptr, ACE_Time_Value(0, 100 * 1000)) == -1) return 0;
  if (r->remove_handler(this, ACE_Event_Handler::ACCEPT_MASK | ACE_Event_Handler::DONT_CALL) == -1) {
    r->cancel_timer(this, 1);
    return 0;
  }
  paused_ = true;
  if (pauses_++ % 100 == 0) {
    ZephComRunLogf(256, "!!!Orvo_Acceptor: accept failed (%s); accepting paused for 100 ms (pause %lu).\n",
                   std::strerror(error), pauses_);
  }
  return 0;
}

int Orvo_Acceptor::handle_timeout(const ACE_Time_Value&, const void*) {
  paused_ = false;
  ACE_Reactor* r = reactor();
  if (r != nullptr && !ZephComIsExit()) r->register_handler(this, ACE_Event_Handler::ACCEPT_MASK);
  return 0;
}

// ---------------------------------------------------------------- accepted handler

Orvo_Acceptor_Svc_Handler::Orvo_Acceptor_Svc_Handler()
    : Orvo_Svc_Handler(), reg_timer_id_(-1), shk_hand_timer_id_(-1), opened_(false), closed_(false) {
  ACE_DEBUG((LM_DEBUG, ACE_TEXT("!!!!!!!!! (acceptor): I am created.\n")));
  reactor(Orvo_Alm_Reactor::Instance()->GetReactor());
  accepted_side_ = true;
}

Orvo_Acceptor_Svc_Handler::~Orvo_Acceptor_Svc_Handler() {
  ACE_DEBUG((LM_DEBUG, ACE_TEXT("!!!!!!!!! (acceptor): I am deleted.\n")));
}

int Orvo_Acceptor_Svc_Handler::open(void* arg) {
  ACE_DEBUG((LM_DEBUG, ACE_TEXT("**************(%D) Into acceptor:open.\n")));
  // A handler that could not be registered for input would never be read
  // nor closed, and its send thread would keep the manager's close waiting:
  // refuse it, and the acceptor closes (deletes) it.
  if (Orvo_Svc_Handler::open(arg) == -1) return -1;

  ACE_Reactor* r = reactor();
  reg_timer_id_ = r->schedule_timer(this, reinterpret_cast<const void*>(TIMER_ACT_REG_TIMEOUT),
                                    ZephOs::Scaled(REG_TIMEOUT_SECONDS), ACE_Time_Value::zero);
  const ACE_Time_Value period = ZephOs::Scaled(SHAKE_HAND_SECONDS);
  shk_hand_timer_id_ =
      r->schedule_timer(this, reinterpret_cast<const void*>(TIMER_ACT_ACC_SHAKE_HAND), period, period);
  ACE_DEBUG((LM_DEBUG, ACE_TEXT("   ***(%D) (%t) Wait for client init the connection.\n")));

  // Without its send thread the connection could never send.
  if (start_send_thread(ACE_DEFAULT_THREAD_PRIORITY) == -1) {
    ZephComRunLog("Orvo_Acceptor_Svc_Handler::open: the send thread could not be started.", 0, 1);
    return -1;
  }
  opened_ = true;
  queue_flag(1);
  return 0;
}

int Orvo_Acceptor_Svc_Handler::handle_timeout(const ACE_Time_Value&, const void* act) {
  ACE_DEBUG((LM_DEBUG, ACE_TEXT("**************(%D)  Into acceptor:handle_timeout.\n")));
  const long which = reinterpret_cast<long>(act);
  if (which == TIMER_ACT_REG_TIMEOUT) {
    reg_timer_id_ = -1;
    if (conn_id_.bRegConnOK == 0) ACE_DEBUG((LM_DEBUG, ACE_TEXT("   ******* get reg timeout.\n")));
  } else if (which == TIMER_ACT_ACC_SHAKE_HAND) {
    ACE_DEBUG((LM_DEBUG, ACE_TEXT("   ***(%D) (%t) send a shake hand message.\n")));
    send_shk_hand_msg(conn_id_.iRemoteProcID, Orvo_Com_Mgr::Instance()->get_trap_r_id());
  }
  return 0;
}

int Orvo_Acceptor_Svc_Handler::handle_special(ACE_Message_Block* mb) {
  if (mb == nullptr || mb->rd_ptr() == nullptr) return 0;
  const Msg_Frame* frame = reinterpret_cast<const Msg_Frame*>(mb->rd_ptr());
  const Msg_Header& received = frame->header_;
  if (received.nCmdCode_ != CMD_ADD_SERVER && received.nCmdCode_ != CMD_DEL_SERVER) return 0;

  AsnComServerStructInfo info;
  if (ZephComAsnDecode(frame, &info) == 0) {
    ZephComRunLog("acceptor handle_special: asn decode fail.", 0, 1);
    return 0;
  }
  try {
    const int id = info.lServerID;
    const int lstPort = info.lServerLstPort;
    const int udpPort = info.lServerUdpPort;
    const char* ip = info.strServerIP.c_str();
    if (received.nCmdCode_ == CMD_ADD_SERVER)
      ACE_DEBUG((LM_DEBUG, ACE_TEXT("   ***acceptor:get add server, id:%d, ip:%s, lstport:%d, udpport:%d.\n"),
                 id, ip, lstPort, udpPort));
    else
      ACE_DEBUG((LM_DEBUG, ACE_TEXT("   ***acceptor:get del server, id:%d, ip:%s, lstport:%d, udpport:%d.\n"),
                 id, ip, lstPort, udpPort));
  } catch (...) {
    // A decoded INTEGER always fits; the log line is only skipped otherwise.
  }

  Msg_Header header(received.nBodyLen_, received.nRecvProcID_, received.nSendProcID_, 0,
                    received.nPriority_, received.nCmdCode_, MSG_TYPE_BROADCAST, received.nMsgID_,
                    received.nTrapRecvID_, 0);
  const char* body = reinterpret_cast<const char*>(frame) + MSG_HEADER_LENGTH;
  if (Orvo_Com_Mgr::Instance()->send_msg(header, body) != 0)
    ZephComRunLog("Orvo_Acceptor_Svc_Handler::handle_special Orvo_Com_Mgr->send_msg fail.", 0, 1);
  return 0;
}

int Orvo_Acceptor_Svc_Handler::handle_close(ACE_HANDLE, ACE_Reactor_Mask) {
  // The first close stops the connection; later ones (a late upcall, the
  // manager's close) find nothing to do.
  {
    std::lock_guard<std::mutex> hold(life_lock_);
    if (closed_) return 0;
    closed_ = true;
  }
  queue_flag(0);
  cancel_timers();

  if (!opened_) {
    // Failed accept, refused peer or failed open: no send thread, no notice
    // to give. Only a handler driven without open (the frame reader's fuzz
    // target) can have registered here; it must not stay in the table.
    if (registered_) Orvo_Com_Mgr::Instance()->DelRecordInConnnctionMap(this);
    end_connection();
    msg_queue()->close();
    release();  // the owner's reference: the reaper frees the handler
    return 0;
  }

  ACE_DEBUG((LM_DEBUG, ACE_TEXT("************** Into acceptor:handle_close.\n")));
  ZephComRunLog("Into acceptor:handle_close", 0, 1);
  Orvo_Com_Mgr::Instance()->DelRecordInConnnctionMap(this);
  ACE_DEBUG((LM_DEBUG, ACE_TEXT("   ***(%D) (%t) shutting down Svc_Handler on handle %d\n"), get_handle()));
  ACE_DEBUG((LM_DEBUG, ACE_TEXT("   *********** handle_close: close stream.\n")));
  // The send thread may be inside a write, waiting for room: the shutdown
  // wakes it, and the descriptor is closed once it has let go.
  end_connection();
  ACE_DEBUG((LM_DEBUG, ACE_TEXT("   *********** handle_close: close msg_queue.\n")));
  // Ends the send thread; its end drops the thread's reference.
  ZephComRunLog("acceptor:handle_close,msg_queue()->close()", 0, 1);
  // Frames still queued go with the queue: lost with the connection.
  counters_.drop_conn_lost.fetch_add(msg_queue()->message_count(), std::memory_order_relaxed);
  msg_queue()->close();

  ZephComRunLog("Orvo_Acceptor_Svc_Handler::handle_close :::SVC_CONN_FAIL", 0, 1);
  char local_text[256] = {0};
  char remote_text[256] = {0};
  if (local_addr_.addr_to_string(local_text, sizeof local_text, 1) == -1 ||
      remote_addr_.addr_to_string(remote_text, sizeof remote_text, 1) == -1) {
    ACE_ERROR((LM_ERROR, ACE_TEXT("***(%D) (%t) %p\n"), ACE_TEXT("can't obtain peer's address")));
    ZephComRunLog("Orvo_Acceptor_Svc_Handler::handle_close can't obtain peer's address", 0, 1);
  }
  ZephComRunLogf(512,
                 "!!!Orvo_Acceptor_Svc_Handler::handle_close: address:0x%lx::The ConnectionInfo(Source--Dest)::%s--%s\n",
                 ZEPH_PTR(this), local_text, remote_text);
  // The manager's close gives no notice: its host is stopping the
  // processors, and nothing is retried.
  if (!stopping_) conn_state_inform(SVC_CONN_FAIL);
  release();  // the owner's reference: the reaper frees the handler after the send thread
  return 0;
}

void Orvo_Acceptor_Svc_Handler::cancel_timers() {
  // On the timer queue itself: this may run inside an upcall that holds the
  // reactor's token, or on the manager's closing thread.
  ACE_Reactor* r = reactor();
  if (r == nullptr) return;
  if (reg_timer_id_ != -1) ZephComCancelTimer(r, reg_timer_id_);
  if (shk_hand_timer_id_ != -1) ZephComCancelTimer(r, shk_hand_timer_id_);
  reg_timer_id_ = shk_hand_timer_id_ = -1;
}

void Orvo_Acceptor_Svc_Handler::stop() {
  stopping_ = true;  // the event loop has left: no upcall reads it concurrently
  handle_close();
}

int Orvo_Acceptor_Svc_Handler::close(u_long flags) {
  // The send thread's end: nothing but its reference keeps the handler now
  // (the close above dropped the owner's), so the reaper deletes it.
  if (send_thread_ending()) ZephComRunLog("acceptor:handle_close,delete this", 0, 1);
  return Orvo_Svc_Handler::close(flags);
}
