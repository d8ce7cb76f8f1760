// Orvo_Connector_Svc_Handler: one outbound connection to a trap receiver.
// The handler outlives its connections: on a loss it raises CMD_CONN_FAIL
// and retries after its time-out, keeping its send queue and send thread; on
// every connect it raises CMD_CONN_SUCCESS and registers again, ahead of
// every frame still queued. Once its receiver is removed it winds down and
// deletes itself on the event loop when nothing can reach it any more.
#include "zeph_com_connector_svc_handler.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <new>

#include <ace/Guard_T.h>
#include <ace/Log_Msg.h>
#include <ace/Message_Block.h>
#include <ace/OS_NS_sys_socket.h>
#include <ace/OS_NS_Thread.h>
#include <ace/Thread.h>

#include "ostime/zeph_os_time.h"
#include "trapfault/zeph_tools.h"
#include "zeph_com_asn.h"
#include "zeph_com_conn_event.h"
#include "zeph_com_connector.h"
#include "zeph_com_log.h"
#include "zeph_com_mgr.h"
#include "zeph_com_queue_state.h"
#include "zeph_com_timer.h"

namespace {

const void* timer_act(int act) { return reinterpret_cast<const void*>(static_cast<intptr_t>(act)); }

// Heartbeat period of an outbound connection, in seconds.
const int SHAKE_HAND_SECONDS = 180;

// Connecting handlers alive in the process; any thread.
std::atomic<long> g_liveHandlers(0);

}  // namespace

Orvo_Connector_Svc_Handler::Orvo_Connector_Svc_Handler(int port, std::string ip, int local_port,
                                                       ConnectionID id)
    : Orvo_Svc_Handler(port, ip, local_port, id),
      shk_hand_timer_id_(-1),
      first_open_(1),
      removed_(0),
      attempt_pending_(false),
      users_(0),
      thread_running_(false),
      wound_down_(false),
      reap_deferred_(false) {
  ZephComRunLogf(512, "Orvo_Connector_Svc_Handler::construct address:0x%lx.", ZEPH_PTR(this));
  reactor(Orvo_Alm_Reactor::Instance()->GetReactor());
  g_liveHandlers.fetch_add(1);
}

long Orvo_Connector_Svc_Handler::LiveCount() { return g_liveHandlers.load(); }

Orvo_Connector_Svc_Handler::~Orvo_Connector_Svc_Handler() {
  g_liveHandlers.fetch_sub(1);
  ACE_DEBUG((LM_DEBUG, "!!!!!!!!! (connector): I am deleted.\n"));
}

ConnectionID Orvo_Connector_Svc_Handler::MakeConnectionID(int serverId, const char* ip, int lstPort) {
  ConnectionID id;
  std::memset(&id, 0, sizeof id);
  id.iLocalProcID = Orvo_Com_Mgr::Instance()->get_local_proc_id();
  id.iRemoteProcID = TRAP_RECEIVER_PROC_ID;
  id.iTrapReceiverID = serverId;
  id.bRegConnOK = 0;
  if (ip != nullptr) std::strncpy(id.strRemoteProcIP, ip, sizeof id.strRemoteProcIP - 1);
  id.iRemoteLstPort = lstPort;
  return id;
}

// ------------------------------------------------------ lifetime bookkeeping

bool Orvo_Connector_Svc_Handler::begin_connect_attempt() {
  ACE_Guard<ACE_Thread_Mutex> hold(life_lock_);
  if (wound_down_) return false;
  attempt_pending_ = true;
  ++users_;
  return true;
}

void Orvo_Connector_Svc_Handler::end_connect_call() { leave(); }

void Orvo_Connector_Svc_Handler::leave() {
  bool reap = false;
  {
    ACE_Guard<ACE_Thread_Mutex> hold(life_lock_);
    if (--users_ == 0 && reap_deferred_) {
      reap_deferred_ = false;
      reap = true;
    }
  }
  if (reap) schedule_reap();
}

void Orvo_Connector_Svc_Handler::schedule_reap() {
  // Deleted by the event loop once its current upcall has returned.
  if (reactor() == nullptr ||
      reactor()->schedule_timer(this, timer_act(TIMER_ACT_REAP), ACE_Time_Value::zero) == -1)
    ZephComRunLogf(512, "Orvo_Connector_Svc_Handler: reap not scheduled 0x%lx", ZEPH_PTR(this));
}

void Orvo_Connector_Svc_Handler::end_connect_attempt() {
  ACE_Guard<ACE_Thread_Mutex> hold(life_lock_);
  attempt_pending_ = false;
}

void Orvo_Connector_Svc_Handler::begin_removal() {
  ACE_Guard<ACE_Thread_Mutex> hold(life_lock_);
  removed_.store(1);
  ++users_;
}

void Orvo_Connector_Svc_Handler::begin_use() {
  ACE_Guard<ACE_Thread_Mutex> hold(life_lock_);
  ++users_;
}

void Orvo_Connector_Svc_Handler::end_use() { leave(); }

void Orvo_Connector_Svc_Handler::end_removal() {
  // The rest happens on the event loop: a handler that waits for nothing (no
  // connection, no attempt, no timer) would otherwise never close down.
  if (reactor() != nullptr)
    reactor()->schedule_timer(this, timer_act(TIMER_ACT_WIND_DOWN), ACE_Time_Value::zero);
  leave();
}

// ------------------------------------------------------------------- open

int Orvo_Connector_Svc_Handler::open(void* arg) {
  // Serialised with every handle_close, so that a wind-down never overlaps
  // an opening connection (registration, timers, send thread).
  ACE_Guard<ACE_Thread_Mutex> serial(Orvo_Com_Mgr::Instance()->get_handler_close_lock());
  end_connect_attempt();
  // A connect that completes after the receiver was removed, or while the
  // manager closes, is not taken up: ACE closes the handler again.
  if (removed_.load() != 0 || state() == SVC_STATE_EXIT) {
    ZephComRunLog("Orvo_Connector_Svc_Handler::open, receiver no longer wanted", 0, 1);
    return -1;
  }

  ACE_DEBUG((LM_DEBUG, "_--------state_open=%d ", ZephComQueueState(msg_queue())));
  // A connection the base could not take up (no addresses, no reactor
  // registration) is not reported as open: it would neither read nor, on a
  // first open, keep a send thread. ACE closes the handler and it retries.
  if (Orvo_Svc_Handler::open(arg) == -1) {
    ZephComRunLog("Orvo_Connector_Svc_Handler::open, connection not taken up", 0, 1);
    return -1;
  }

  // Armed without the reactor token, as handler_close_lock_ is held.
  shk_hand_timer_id_ = ZephComScheduleTimer(reactor(), this, timer_act(TIMER_ACT_CONN_SHAKE_HAND),
                                            ZephOs::Scaled(SHAKE_HAND_SECONDS),
                                            ZephOs::Scaled(SHAKE_HAND_SECONDS));
  conn_state_inform(SVC_CONN_SUCCESS);
  ZephComRunLog("Orvo_Connector_Svc_Handler::open :::SVC_CONN_SUCCESS", 0, 1);

  char local[256] = "";
  char remote[256] = "";
  if (local_addr_.addr_to_string(local, sizeof local) == -1 ||
      remote_addr_.addr_to_string(remote, sizeof remote) == -1) {
    ACE_ERROR((LM_ERROR, "***(%D) (%t) %p\n", "can't obtain peer's address"));
    ZephComRunLog("Orvo_Connector_Svc_Handler::open can't obtain peer's address", 0, 1);
  }
  ZephComRunLogf(512,
                 "!!!Orvo_Connector_Svc_Handler::open: address:0x%lx::The Connection "
                 "Info(Source--Dest)::%s--%s\n",
                 ZEPH_PTR(this), local, remote);

  int activated = 0;
  int activate_errno = 0;
  if (first_open_ == 1) {
    {
      ACE_Guard<ACE_Thread_Mutex> hold(life_lock_);
      thread_running_ = true;
    }
    activated = activate(THR_DETACHED, 1, 0, 0, -1);
    activate_errno = errno;
    if (activated == -1) {
      ACE_Guard<ACE_Thread_Mutex> hold(life_lock_);
      thread_running_ = false;
    }
    first_open_ = 0;
  }

  send_reg_conn_msg();
  queue_flag(1);
  zeph_conn_event::Notify();  // the connection is usable now

  ACE_DEBUG((LM_DEBUG, "_--------state_open end=%d ", ZephComQueueState(msg_queue())));
  ZephComRunLogf(512, "state_open end=%d,active result = %d,errorNum = %d.",
                 ZephComQueueState(msg_queue()), activated, activate_errno);
  return 0;
}

int Orvo_Connector_Svc_Handler::send_reg_conn_msg() {
  Orvo_Com_Mgr* mgr = Orvo_Com_Mgr::Instance();
  Msg_Header header(1, mgr->get_local_proc_id(), TRAP_RECEIVER_PROC_ID, 0, MSG_PRIORITY_HIGH,
                    CMD_REGISTER_CONN, MSG_TYPE_REGISTER, mgr->get_message_id(), 1, 0);
  const char body = 0;

  ACE_Message_Block* block = new (std::nothrow)
      ACE_Message_Block(MSG_HEADER_LENGTH + 1, ACE_Message_Block::MB_DATA, nullptr, nullptr,
                        nullptr, nullptr, 0, ACE_Time_Value::zero, ACE_Time_Value::max_time);
  if (block == nullptr || block->data_block() == nullptr || block->base() == nullptr) {
    if (block != nullptr) block->release();
    errno = ENOMEM;
    return -1;
  }
  header.encode();
  if (block->copy(reinterpret_cast<const char*>(&header), MSG_HEADER_LENGTH) == -1 ||
      block->copy(&body, 1) == -1) {
    block->release();
    return -1;
  }
  // At the head, without a deadline: the peer must see the registration
  // before anything still waiting from the previous connection.
  if (msg_queue()->enqueue_head(block, nullptr) == -1) {
    ZephComRunLog("send_reg_conn_msg(), enqueue_head fail!", 0, 1);
    block->release();
  } else {
    ZephComRunLog("send_reg_conn_msg(), enqueue_head  success!", 0, 1);
  }
  return 0;
}

// ----------------------------------------------------------------- timers

int Orvo_Connector_Svc_Handler::handle_timeout(const ACE_Time_Value&, const void* act) {
  const intptr_t which = reinterpret_cast<intptr_t>(act);
  if (which == TIMER_ACT_REAP) {
    // Nothing reaches the handler any more (see handle_close); the event
    // loop runs no other upcall of it now.
    delete this;
    return 0;
  }
  if (which == TIMER_ACT_WIND_DOWN) {
    handle_close();
    return 0;
  }

  ACE_DEBUG((LM_DEBUG, "*********(%D) Into connector:handle_timeout.\n"));
  if (which == TIMER_ACT_CONN_SHAKE_HAND) {
    ACE_DEBUG((LM_DEBUG, "   ***timer send a shake hand message.\n"));
    send_shk_hand_msg(TRAP_RECEIVER_PROC_ID, conn_id_.iTrapReceiverID);
    return 0;
  }

  ACE_DEBUG((LM_DEBUG, "   ***(%D) (%t) timer reconnect with timeout = %d\n", getTimeout()));
  ZephComRunLog("Orvo_Connector_Svc_Handler::handle_timeout,reconect!", 0, 1);
  // The timer has fired: its id is stale before the attempt starts, so that
  // a failure inside the attempt can store the id of the next one.
  {
    ACE_Guard<ACE_Thread_Mutex> hold(Orvo_Com_Mgr::Instance()->get_handler_close_lock());
    reconnect_timer_id_ = -1;
  }
  if (removed_.load() != 0) {
    handle_close();
    return 0;
  }
  Orvo_Com_Mgr::Instance()->asynch_connection(this);
  return 0;
}

int Orvo_Connector_Svc_Handler::clear_before_exit() {
  ACE_Reactor* r = reactor();
  if (shk_hand_timer_id_ != -1) {
    if (r != nullptr) r->cancel_timer(shk_hand_timer_id_, nullptr, 1);
    shk_hand_timer_id_ = -1;
  }
  if (reconnect_timer_id_ != -1) {
    if (r != nullptr) r->cancel_timer(reconnect_timer_id_, nullptr, 1);
    reconnect_timer_id_ = -1;
  }
  return 0;
}

// ------------------------------------------------------------------ close

int Orvo_Connector_Svc_Handler::close(u_long) {
  // ACE calls close(0) both when a connect fails and when the send thread
  // ends; only the latter runs on the task's last thread after its count
  // has dropped to zero.
  bool threadEnd;
  {
    ACE_Guard<ACE_Thread_Mutex> hold(life_lock_);
    threadEnd = thread_running_ && thr_count() == 0 &&
                ACE_OS::thr_equal(last_thread(), ACE_Thread::self());
  }
  return close_down(threadEnd ? CLOSE_THREAD_END : CLOSE_ATTEMPT_END);
}

void Orvo_Connector_Svc_Handler::close_socket(ACE_HANDLE saved) {
  if (saved == ACE_INVALID_HANDLE) return;
  ACE_Guard<ACE_Thread_Mutex> hold(life_lock_);
  if (get_handle() != saved) return;  // already closed, or a newer attempt's socket
  // Out of the reactor before the close, so that a reused descriptor number
  // never reaches this handler.
  if (reactor() != nullptr)
    reactor()->remove_handler(saved, ACE_Event_Handler::READ_MASK | ACE_Event_Handler::DONT_CALL);
  peer().close();
}

int Orvo_Connector_Svc_Handler::handle_close(ACE_HANDLE, ACE_Reactor_Mask) {
  return close_down(CLOSE_OTHER);
}

int Orvo_Connector_Svc_Handler::close_down(CloseCause cause) {
  Orvo_Com_Mgr* mgr = Orvo_Com_Mgr::Instance();
  // Keeps the handler while handler_close_lock_ is released for the reactor
  // calls that take the reactor token (withdrawing a pending connect): the
  // event loop holds that token through the handle_close of a hang-up or
  // error event without data, which waits for handler_close_lock_. Declared
  // before the lock's guard, so it lets go after the lock.
  struct Pin {
    Orvo_Connector_Svc_Handler* h = nullptr;
    ~Pin() {
      if (h != nullptr) h->end_use();
    }
  } pin;
  ACE_Guard<ACE_Thread_Mutex> hold(mgr->get_handler_close_lock());
  {
    ACE_Guard<ACE_Thread_Mutex> life(life_lock_);
    if (cause == CLOSE_THREAD_END) thread_running_ = false;
    if (cause == CLOSE_ATTEMPT_END) attempt_pending_ = false;
    if (wound_down_) return 0;  // a late upcall after the last close
    ++users_;
  }
  pin.h = this;

  ACE_DEBUG((LM_DEBUG, "**************(%D) Into connector:handle_close.\n"));
  ZephComRunLog("Into connector:handle_close", 0, 1);
  queue_flag(0);
  ACE_DEBUG((LM_DEBUG, "_--------state1=%d ", ZephComQueueState(msg_queue())));

  if (removed_.load() == 0 && mgr->ConnectorSvcHandlerInUse(this) == 1) {
    // The receiver is still wanted: report the loss and retry later. The
    // queue, its frames and the send thread stay for the next connection.
    conn_state_inform(SVC_CONN_FAIL);
    ZephComRunLog("Orvo_Connector_Svc_Handler::handle_close :::SVC_CONN_FAIL", 0, 1);
    ZephComRunLogf(512, "Orvo_Connector_Svc_Handler::handle_close: close address:0x%lx",
                   ZEPH_PTR(this));
    clear_before_exit();
    const ACE_HANDLE saved = get_handle();
    hold.release();
    const int result = mgr->reinitiate_connection_timer(this);
    close_socket(saved);
    return result;
  }

  // The receiver is gone: no notice, no reconnect, ever.
  ZephComRunLog("connector,handle_close,Exit", 0, 1);
  clear_before_exit();
  state(SVC_STATE_EXIT);
  hold.release();
  mgr->reinitiate_connection_timer(this);  // withdraws a pending connect, arms nothing
  hold.acquire();
  {
    ACE_Guard<ACE_Thread_Mutex> life(life_lock_);
    if (wound_down_) return 0;  // another close finished the wind-down meanwhile
  }
  ACE_DEBUG((LM_DEBUG, "_--------state2=%d ", ZephComQueueState(msg_queue())));

  bool thread_running;
  {
    ACE_Guard<ACE_Thread_Mutex> life(life_lock_);
    thread_running = thread_running_;
  }
  if (!ZephComQueueDeactivated(msg_queue()) && thread_running) {
    // Ends the send thread, whose exit comes back here.
    ZephComRunLog("connector:handle_close,msg_queue()->close()", 0, 1);
    msg_queue()->close();
    return 0;
  }

  ZephComRunLog("connector:handle_close,delete this", 0, 1);
  // The peer sees the close now, and a send thread blocked on a full socket
  // wakes up; the descriptor itself is closed with the handler, on the event
  // loop, so that its number cannot be reused while an upcall may still see it.
  const ACE_HANDLE saved = get_handle();
  if (saved != ACE_INVALID_HANDLE) {
    if (reactor() != nullptr)
      reactor()->remove_handler(saved, ACE_Event_Handler::READ_MASK | ACE_Event_Handler::DONT_CALL);
    ACE_OS::shutdown(saved, ACE_SHUTDOWN_BOTH);
  }
  ZephComRunLogf(512, "Orvo_Connector_Svc_Handler::handle_close: remove_handler address:0x%lx",
                 ZEPH_PTR(this));

  // Deleted once no reactor registration, timer, connect, thread or caller
  // can reach the handler: by the event loop, after its current upcall.
  bool reap = false;
  {
    ACE_Guard<ACE_Thread_Mutex> life(life_lock_);
    if (!thread_running_ && !attempt_pending_) {
      wound_down_ = true;
      if (users_ > 0)
        reap_deferred_ = true;  // the last caller still using it schedules the deletion
      else
        reap = true;
    }
  }
  hold.release();
  if (reap) schedule_reap();
  return 0;
}

// ---------------------------------------------------------- add server

int Orvo_Connector_Svc_Handler::handle_special(ACE_Message_Block* mb) {
  if (mb == nullptr || mb->rd_ptr() == nullptr) return 0;
  const Msg_Frame* frame = reinterpret_cast<const Msg_Frame*>(mb->rd_ptr());
  // CMD_DEL_SERVER is ignored on this side: receivers leave only through
  // RemoveTrapReceiver.
  if (frame->header_.nCmdCode_ != CMD_ADD_SERVER) return 0;

  AsnComServerStructInfo info;
  if (ZephComAsnDecode(frame, &info) == 0) {
    ZephComRunLog("connector handle_special: asn decode fail.", 0, 1);
    return 0;
  }

  int serverId = 0, lstPort = 0, udpPort = 0;
  try {
    serverId = static_cast<int>(info.lServerID);
    lstPort = static_cast<int>(info.lServerLstPort);
    udpPort = static_cast<int>(info.lServerUdpPort);
  } catch (...) {
    // An integer the runtime cannot convert counts as an undecodable body.
    ZephComRunLog("connector handle_special: asn decode fail.", 0, 1);
    return 0;
  }
  char ip[128];
  std::memset(ip, 0, sizeof ip);
  const std::string& ipText = info.strServerIP.data();
  std::memcpy(ip, ipText.data(), ipText.size() < sizeof ip - 1 ? ipText.size() : sizeof ip - 1);

  ACE_DEBUG((LM_DEBUG, "   ***connector:get add server, id:%d, ip:%s, lstport:%d, udpport:%d.\n",
             serverId, ip, lstPort, udpPort));
  // Only a literal address is taken from a peer: a name would be resolved
  // here, on the event loop, which would wait for the resolver.
  if (!ZephTools::IsIPV4(ip) && !ZephTools::IsIPV6(ip)) {
    ZephComRunLog("connector handle_special: server ip is not an IP address, dropped.", 0, 1);
    return 0;
  }

  const ConnectionID id = MakeConnectionID(serverId, ip, lstPort);
  Orvo_Connector_Svc_Handler* handler =
      new (std::nothrow) Orvo_Connector_Svc_Handler(lstPort, std::string(ip), 0, id);
  if (handler == nullptr) {
    errno = ENOMEM;
    return -1;
  }
  Orvo_Com_Mgr* mgr = Orvo_Com_Mgr::Instance();
  if (mgr->AddConnectionCheck(id, handler) == -1) {
    ACE_DEBUG((LM_DEBUG, "   ***AddConnectionCheck fail, same ID exist.\n"));
    delete handler;
  } else {
    mgr->asynch_connection(handler);
  }
  return 0;
}
