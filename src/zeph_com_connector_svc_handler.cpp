// Orvo_Connector_Svc_Handler: one outbound connection to a trap receiver.
// The handler outlives its connections: on a loss it raises CMD_CONN_FAIL
// and retries after its time-out, keeping its send queue, the frames in it
// and its send thread (which waits while the connection is down); on every
// connect it registers again, ahead of every frame still queued, and raises
// CMD_CONN_SUCCESS once it takes frames. Once its receiver is removed it
// winds down on the event loop, and the reaper frees it when nothing holds
// it any more.
#include "zeph_com_connector_svc_handler.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <new>

#include <ace/Log_Msg.h>
#include <ace/Message_Block.h>

#include "ostime/zeph_os_time.h"
#include "trapfault/zeph_tools.h"
#include "zeph_com_addr_text.h"
#include "zeph_com_asn.h"
#include "zeph_com_conn_event.h"
#include "zeph_com_connector.h"
#include "zeph_com_drop_log.h"
#include "zeph_com_log.h"
#include "zeph_com_mgr.h"
#include "zeph_com_mgr_send_path.h"
#include "zeph_com_periods.h"
#include "zeph_com_queue_state.h"
#include "zeph_com_timer.h"

namespace {

const void* timer_act(int act) { return reinterpret_cast<const void*>(static_cast<intptr_t>(act)); }

// Connecting handlers alive in the process; any thread.
std::atomic<long> g_liveHandlers(0);

}  // namespace

Orvo_Connector_Svc_Handler::Orvo_Connector_Svc_Handler(int port, std::string ip, int local_port,
                                                       ConnectionID id)
    : Orvo_Svc_Handler(port, ip, local_port, id),
      shk_hand_timer_id_(-1),
      first_open_(1),
      removed_(false),
      host_removed_(false),
      attempt_(false),
      connected_(false),
      wound_down_(false),
      wind_down_timer_(-1) {
  ZephComRunLogf(512, "Orvo_Connector_Svc_Handler::construct address:0x%lx.", ZEPH_PTR(this));
  reactor(Orvo_Alm_Reactor::Instance()->GetReactor());
  keep_frames_on_loss_ = true;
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

// ------------------------------------------------------------ lifetime

bool Orvo_Connector_Svc_Handler::begin_connect_attempt() {
  {
    std::lock_guard<std::mutex> hold(life_lock_);
    if (removed_ || wound_down_ || attempt_ || connected_ || state() == SVC_STATE_EXIT) return false;
    attempt_ = true;
  }
  ever_used_.store(true, std::memory_order_relaxed);
  add_ref();
  return true;
}

void Orvo_Connector_Svc_Handler::attempt_over() {
  bool had;
  {
    std::lock_guard<std::mutex> hold(life_lock_);
    had = attempt_;
    attempt_ = false;
  }
  if (had) release();
}

void Orvo_Connector_Svc_Handler::end_connect_attempt() {
  // The withdrawn connect's socket is nobody else's: the connector has
  // taken it out of the reactor.
  peer().close();
  attempt_over();
}

void Orvo_Connector_Svc_Handler::remove() {
  {
    std::lock_guard<std::mutex> hold(life_lock_);
    removed_ = true;
    host_removed_ = true;
    if (!wound_down_ && wind_down_timer_ == -1) {
      // The caller's reference goes to the timer, released by its upcall.
      wind_down_timer_ = ZephComScheduleTimer(reactor(), this, timer_act(TIMER_ACT_WIND_DOWN),
                                              ACE_Time_Value::zero);
      if (wind_down_timer_ != -1) return;
    }
  }
  release();
}

void Orvo_Connector_Svc_Handler::stop() {
  {
    std::lock_guard<std::mutex> hold(life_lock_);
    removed_ = true;
  }
  state(SVC_STATE_EXIT);
  wind_down(false);
}

void Orvo_Connector_Svc_Handler::wind_down(bool into_logged) {
  bool connected;
  bool removal;
  bool timer_ref = false;
  {
    std::lock_guard<std::mutex> hold(life_lock_);
    if (wound_down_) return;
    wound_down_ = true;
    removed_ = true;
    removal = host_removed_;
    connected = connected_;
    connected_ = false;
    clear_before_exit();
    if (wind_down_timer_ != -1 && ZephComCancelTimer(reactor(), wind_down_timer_) == 1) timer_ref = true;
    wind_down_timer_ = -1;
  }
  queue_flag(0);
  if (removal && !into_logged) {
    // The close that follows a removal, as every close of this handler, says so first.
    ACE_DEBUG((LM_DEBUG, "**************(%D) Into connector:handle_close.\n"));
    ZephComRunLog("Into connector:handle_close", 0, 1);
    ACE_DEBUG((LM_DEBUG, "_--------state1=%d ", ZephComQueueState(msg_queue())));
  }
  ZephComRunLog("connector,handle_close,Exit", 0, 1);
  ACE_DEBUG((LM_DEBUG, "_--------state2=%d ", ZephComQueueState(msg_queue())));
  state(SVC_STATE_EXIT);  // no attempt starts and no reconnect is armed from now on
  // A pending connect is withdrawn with no lock held (it takes the token).
  Orvo_Com_Mgr::Instance()->reinitiate_connection_timer(this);
  if (connected) end_connection();
  // Ends the send thread (its end drops the thread's reference); the frames
  // still queued are dropped. After a removal the queue counts as closed by
  // RemoveTrapReceiver, whose line says so: this close has no line of its own.
  if (!removal) ZephComRunLog("connector:handle_close,msg_queue()->close()", 0, 1);
  msg_queue()->close();
  ZephComRunLog("connector:handle_close,delete this", 0, 1);
  ZephComRunLogf(512, "Orvo_Connector_Svc_Handler::handle_close: remove_handler address:0x%lx",
                 ZEPH_PTR(this));
  if (timer_ref) release();
  release();  // the owner's reference
}

// ------------------------------------------------------------------- open

int Orvo_Connector_Svc_Handler::open(void* arg) {
  // A connect that completes after the receiver was removed, or while the
  // manager closes, is not taken up: ACE closes the handler again, and that
  // close ends the attempt.
  {
    std::lock_guard<std::mutex> hold(life_lock_);
    if (removed_ || wound_down_ || state() == SVC_STATE_EXIT) {
      ZephComRunLog("Orvo_Connector_Svc_Handler::open, receiver no longer wanted", 0, 1);
      return -1;
    }
  }

  ACE_DEBUG((LM_DEBUG, "_--------state_open=%d ", ZephComQueueState(msg_queue())));
  // The registration goes out first on the new connection, ahead of every
  // frame still queued and of any frame queued at the head later.
  send_reg_conn_msg();
  // A connection the base could not take up (no addresses, no reactor
  // registration) is not reported as open. ACE closes the handler and it retries.
  if (Orvo_Svc_Handler::open(arg) == -1) {
    if (first_frame_ != nullptr) first_frame_->release();
    first_frame_ = nullptr;
    ZephComRunLog("Orvo_Connector_Svc_Handler::open, connection not taken up", 0, 1);
    return -1;
  }
  {
    std::lock_guard<std::mutex> hold(life_lock_);
    connected_ = true;
    // Armed without the reactor token: this may run on a caller's thread.
    shk_hand_timer_id_ = ZephComScheduleTimer(reactor(), this, timer_act(TIMER_ACT_CONN_SHAKE_HAND),
                                              ZephOs::Scaled(SHAKE_HAND_SECONDS),
                                              ZephOs::Scaled(SHAKE_HAND_SECONDS));
  }

  int activated = 0;
  int activate_errno = 0;
  if (first_open_ == 1) {
    activated = start_send_thread(0);
    if (activated == -1) activate_errno = errno;
    first_open_ = 0;
  }
  // Frames are taken from here on, so a processor that sends as soon as the
  // notice below arrives is not refused.
  queue_flag(1);
  zeph_conn_event::Notify();  // the connection is usable now
  conn_state_inform(SVC_CONN_SUCCESS);
  ZephComRunLog("Orvo_Connector_Svc_Handler::open :::SVC_CONN_SUCCESS", 0, 1);

  ZephComConnEnds ends;
  ZephComConnEndsText(local_addr_, remote_addr_,
                      "Orvo_Connector_Svc_Handler::open can't obtain peer's address", ends);
  ZephComRunLogf(512,
                 "!!!Orvo_Connector_Svc_Handler::open: address:0x%lx::The Connection "
                 "Info(Source--Dest)::%s--%s\n",
                 ZEPH_PTR(this), ends.local, ends.remote);

  ACE_DEBUG((LM_DEBUG, "_--------state_open end=%d ", ZephComQueueState(msg_queue())));
  ZephComRunLogf(512, "state_open end=%d,active result = %d,errorNum = %d.",
                 ZephComQueueState(msg_queue()), activated, activate_errno);
  attempt_over();  // last: the attempt's reference may be the one that keeps the handler
  return 0;
}

int Orvo_Connector_Svc_Handler::send_reg_conn_msg() {
  Orvo_Com_Mgr* mgr = Orvo_Com_Mgr::Instance();
  Msg_Header header(1, mgr->get_local_proc_id(), TRAP_RECEIVER_PROC_ID, 0, MSG_PRIORITY_HIGH,
                    CMD_REGISTER_CONN, MSG_TYPE_REGISTER, mgr->get_message_id(), 1,
                    static_cast<int>(acked_offer()));
  const char body = 0;
  header.encode();
  zeph_send::QueueResult why = zeph_send::QUEUED;
  ACE_Message_Block* block = zeph_send::BuildFrameBlock(header, &body, 1, why);
  if (block == nullptr) return -1;
  // Ahead of the send queue: open gives it to the new connection as its
  // first frame, which the send thread writes before anything queued.
  if (first_frame_ != nullptr) first_frame_->release();
  first_frame_ = block;
  ZephComRunLog("send_reg_conn_msg(), enqueue_head  success!", 0, 1);
  return 0;
}

// ----------------------------------------------------------------- timers

int Orvo_Connector_Svc_Handler::handle_timeout(const ACE_Time_Value&, const void* act) {
  const intptr_t which = reinterpret_cast<intptr_t>(act);
  if (which == TIMER_ACT_WIND_DOWN) {
    {
      std::lock_guard<std::mutex> hold(life_lock_);
      wind_down_timer_ = -1;
    }
    wind_down(false);
    release();  // the timer's reference
    return 0;
  }

  if (which == TIMER_ACT_CONNECT_TIMEOUT) {
    // The connector's own timer: it has withdrawn the connect (its socket is
    // out of the reactor) before calling here. A connect the kernel has
    // completed meanwhile (the loop was busy, say with the paced start-up) is
    // taken up; otherwise the attempt ends as a failed one, and the retry
    // follows the reconnect delay.
    if (Orvo_Com_Mgr::Instance()->take_up_timed_out_connect(this) == 0) return 0;
    ZephComRunLog("Orvo_Connector_Svc_Handler::handle_timeout, connect timed out", 0, 1);
    errno = ETIMEDOUT;
    attempt_failed(false);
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
    std::lock_guard<std::mutex> hold(life_lock_);
    reconnect_timer_id_ = -1;
  }
  Orvo_Com_Mgr::Instance()->asynch_connection(this);  // refused once the receiver is removed
  return 0;
}

int Orvo_Connector_Svc_Handler::handle_output(ACE_HANDLE) {
  // The epoll reactor fetched the connect's writable event before the
  // time-out's upcall took the connect up, and hands it to the handler now
  // registered for the descriptor: nothing to do (ACE's default would end
  // the new connection).
  return 0;
}

// Called with life_lock_ held: the timers are withdrawn on the timer queue itself.
int Orvo_Connector_Svc_Handler::clear_before_exit() {
  ACE_Reactor* r = reactor();
  if (shk_hand_timer_id_ != -1) ZephComCancelTimer(r, shk_hand_timer_id_);
  shk_hand_timer_id_ = -1;
  if (reconnect_timer_id_ != -1) ZephComCancelTimer(r, reconnect_timer_id_);
  reconnect_timer_id_ = -1;
  return 0;
}

// ------------------------------------------------------------------ close

int Orvo_Connector_Svc_Handler::close(u_long flags) {
  if (send_thread_ending()) return Orvo_Svc_Handler::close(flags);
  // A connect attempt ended without a connection: refused, failed at once,
  // or not taken up by open. Its socket has left the reactor (if it was
  // there); it is closed once the retry is armed, which reads the connect's
  // error from it.
  ACE_DEBUG((LM_DEBUG, "**************(%D) Into connector:handle_close.\n"));
  ZephComRunLog("Into connector:handle_close", 0, 1);
  attempt_failed(true);
  return 0;
}

void Orvo_Connector_Svc_Handler::attempt_failed(bool into_logged) {
  lost(into_logged);
  peer().close();
  attempt_over();  // last: the attempt's reference may be the one that keeps the handler
}

int Orvo_Connector_Svc_Handler::handle_close(ACE_HANDLE, ACE_Reactor_Mask) {
  {
    std::lock_guard<std::mutex> hold(life_lock_);
    if (!connected_) return 0;  // nothing open: a late upcall
    connected_ = false;
    if (shk_hand_timer_id_ != -1) ZephComCancelTimer(reactor(), shk_hand_timer_id_);
    shk_hand_timer_id_ = -1;
  }
  ACE_DEBUG((LM_DEBUG, "**************(%D) Into connector:handle_close.\n"));
  ZephComRunLog("Into connector:handle_close", 0, 1);
  queue_flag(0);
  ACE_DEBUG((LM_DEBUG, "_--------state1=%d ", ZephComQueueState(msg_queue())));
  // The send thread wakes; it puts back what it could not finish and waits
  // for the next connection. The queue keeps its contents.
  end_connection();
  lost(true);
  return 0;
}

void Orvo_Connector_Svc_Handler::lost(bool into_logged) {
  queue_flag(0);
  Orvo_Com_Mgr* mgr = Orvo_Com_Mgr::Instance();
  bool wanted = mgr->ConnectorSvcHandlerInUse(this) == 1 && state() != SVC_STATE_EXIT;
  {
    std::lock_guard<std::mutex> hold(life_lock_);
    if (removed_ || wound_down_) wanted = false;
    if (wanted) clear_before_exit();
  }
  if (!wanted) {
    wind_down(into_logged);
    return;
  }
  // The receiver is still wanted: report the loss and retry later.
  conn_state_inform(SVC_CONN_FAIL);
  ZephComRunLog("Orvo_Connector_Svc_Handler::handle_close :::SVC_CONN_FAIL", 0, 1);
  ZephComRunLogf(512, "Orvo_Connector_Svc_Handler::handle_close: close address:0x%lx", ZEPH_PTR(this));
  mgr->reinitiate_connection_timer(this);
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
    if (ZephComDropLineDue(ZEPH_LINE_SPECIAL, this, frame->header_.nCmdCode_, 0, 0))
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
    if (ZephComDropLineDue(ZEPH_LINE_SPECIAL, this, frame->header_.nCmdCode_, 0, 0))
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
  // Entered as AddNewTrapReceiver enters one (no lock held around the
  // check), and held until its connect call has returned.
  Orvo_Com_Mgr* mgr = Orvo_Com_Mgr::Instance();
  handler->add_ref();
  if (mgr->AddConnectionCheck(id, handler) == -1) {
    ACE_DEBUG((LM_DEBUG, "   ***AddConnectionCheck fail, same ID exist.\n"));
    delete handler;  // never reachable by anyone else
    return 0;
  }
  mgr->asynch_connection(handler);
  handler->release();
  return 0;
}
