// The accepting side: the manager's listener (Orvo_Acceptor) and the handler
// of every accepted connection (Orvo_Acceptor_Svc_Handler), with its
// registration time-out, its heartbeat, the re-broadcast of add/del-server
// notices and its close (the handler is freed by the reaper once its send
// thread has ended).
#include "zeph_com_acceptor_svc_handler.h"

#include <sys/socket.h>

#include <netinet/in.h>
#include <netinet/tcp.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <new>

#include <ace/Guard_T.h>
#include <ace/Log_Msg.h>
#include <ace/OS_NS_stdio.h>
#include <ace/OS_Errno.h>
#include <ace/OS_NS_sys_socket.h>

#include "ostime/zeph_os_time.h"
#include "zeph_com_addr_text.h"
#include "zeph_com_asn.h"
#include "zeph_com_keepalive.h"
#include "zeph_com_drop_log.h"
#include "zeph_com_log.h"
#include "zeph_com_mgr.h"
#include "zeph_com_peer_filter.h"
#include "zeph_com_periods.h"
#include "zeph_com_queue_state.h"
#include "zeph_com_timer.h"

namespace {

// How long an accepted connection may take to register, in seconds.
const int REG_TIMEOUT_SECONDS = 60;

}  // namespace

// ---------------------------------------------------------------- acceptor

namespace {

// One slice of set-ups ends after this many connections or this long,
// whichever comes first (a set-up takes about 0.1 ms): the event loop's other
// connections wait at most about this long for it before their turn.
const int SLICE_CONNECTIONS = 32;
const auto SLICE_TIME = std::chrono::microseconds(2000);
// The timer argument of the next slice (a pause's timer has none).
const void* const SLICE_ACT = reinterpret_cast<const void*>(2);
// The next slice follows after this gap, in which the event loop serves its
// other connections: the epoll reactor dispatches a due timer instead of an
// I/O event, so with no gap the connections already set up would not be read
// (nor any other) until every taken connection was set up.
const ACE_Time_Value SLICE_GAP(0, 1000);

}  // namespace

Orvo_Acceptor::Orvo_Acceptor() : super(nullptr, 1) {
  reactor(Orvo_Alm_Reactor::Instance()->GetReactor());
}

Orvo_Acceptor::~Orvo_Acceptor() {
  // A pause's or a slice's timer must not outlive the listener.
  if ((paused_ || slice_timer_) && reactor() != nullptr) reactor()->cancel_timer(this, 1);
  for (const Taken& t : taken_) ACE_OS::closesocket(t.fd);
  taken_.clear();
}

int Orvo_Acceptor::open(const ACE_INET_Addr& local_addr, ACE_Reactor* r, int flags, int use_select,
                        int reuse_addr) {
  if (super::open(local_addr, r, flags, use_select, reuse_addr) == -1) return -1;
  // Accepted sockets inherit these from the listener, which saves an accept
  // six system calls. A connection that completed its handshake before they
  // were set has not: the ones waiting now are taken at once and get them
  // on their own.
  const ACE_HANDLE listener = acceptor().get_handle();
  int no_delay = 1;
  ::setsockopt(listener, IPPROTO_TCP, TCP_NODELAY, &no_delay, sizeof no_delay);
  ZephComKeepaliveApply(listener, local_addr.get_type());
  take_waiting(false);
  if (!taken_.empty()) set_up_slice();
  return 0;
}

int Orvo_Acceptor::make_svc_handler(Orvo_Svc_Handler*& sh) {
  sh = new (std::nothrow) Orvo_Acceptor_Svc_Handler;
  if (sh == nullptr) {
    errno = ENOMEM;
    return -1;
  }
  return 0;
}

int Orvo_Acceptor::admit(Orvo_Svc_Handler* sh, const ACE_INET_Addr& peer_addr) {
  // A peer the filter does not admit is closed before anything is read.
  if (!ZephComPeerAdmit(peer_addr)) {
    sh->close(CLOSE_DURING_NEW_CONNECTION);
    errno = EACCES;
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
  return admit(sh, peer_addr);
}

int Orvo_Acceptor::activate_svc_handler(Orvo_Svc_Handler* sh) {
  // Taken with SOCK_NONBLOCK: open only registers it (ACE's own version
  // would set the mode twice more).
  if (sh->open(this) == -1) {
    sh->close(CLOSE_DURING_NEW_CONNECTION);
    return -1;
  }
  return 0;
}

bool Orvo_Acceptor::take_waiting(bool options_set) {
  const ACE_HANDLE listener = acceptor().get_handle();
  if (listener == ACE_INVALID_HANDLE) return true;
  for (;;) {
    sockaddr_storage from;
    socklen_t len = sizeof from;
    const int fd = ::accept4(listener, reinterpret_cast<sockaddr*>(&from), &len, SOCK_NONBLOCK);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return !(errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM);
    }
    Taken t;
    t.fd = fd;
    t.options_set = options_set;
    if (t.peer.set(reinterpret_cast<sockaddr_in*>(&from), static_cast<int>(len)) == -1) {
      // Not an address the library knows: asked again when it is set up.
      t.peer = ACE_INET_Addr();
      ACE_INET_Addr asked;
      ACE_SOCK_Stream probe(fd);
      if (probe.get_remote_addr(asked) == 0) t.peer = asked;
    }
    try {
      taken_.push_back(t);
      ++took_;
    } catch (...) {
      ACE_OS::closesocket(fd);
      errno = ENOMEM;
      return false;
    }
  }
}

void Orvo_Acceptor::set_up_one() {
  const Taken t = taken_.front();
  taken_.pop_front();
  Orvo_Svc_Handler* sh = nullptr;
  if (make_svc_handler(sh) == -1) {
    ACE_OS::closesocket(t.fd);
    return;
  }
  sh->peer().set_handle(t.fd);
  static_cast<Orvo_Acceptor_Svc_Handler*>(sh)->accepted_from(t.peer, t.options_set);
  if (admit(sh, t.peer) == -1) return;  // closed, and with it the socket
  activate_svc_handler(sh);             // closed on failure
}

void Orvo_Acceptor::set_up_slice() {
  const auto start = std::chrono::steady_clock::now();
  for (int n = 0; !taken_.empty() && !ZephComIsExit(); ++n) {
    if (n == SLICE_CONNECTIONS || (n % 8 == 0 && n > 0 && std::chrono::steady_clock::now() - start >= SLICE_TIME))
      break;
    set_up_one();
    // Keep the kernel's queue empty while this slice runs.
    if (!paused_ && !take_waiting(true)) handle_accept_error();
  }
  // While connections keep coming, the queue is taken again at the next
  // turn of the loop as well: the listener, re-armed after its upcall, is
  // reported only after every connection that became readable before it
  // (a burst's peers send their registrations at once), and the kernel's
  // queue would overflow meanwhile.
  const bool coming = took_ > 0;
  took_ = 0;
  ACE_Reactor* r = reactor();
  if ((taken_.empty() && !coming) || slice_timer_ || r == nullptr || ZephComIsExit()) return;
  if (r->schedule_timer(this, SLICE_ACT, SLICE_GAP) != -1) slice_timer_ = true;
}

int Orvo_Acceptor::handle_input(ACE_HANDLE) {
  // Errors of this upcall are not the reactor's: it keeps the listener.
  ACE_Errno_Guard error(errno);
  if (!take_waiting(true)) handle_accept_error();
  // A slice is due on the timer already: the connections just taken wait
  // their turn behind the ones taken before.
  if (!slice_timer_) set_up_slice();
  return 0;
}

int Orvo_Acceptor::handle_close(ACE_HANDLE handle, ACE_Reactor_Mask mask) {
  if ((paused_ || slice_timer_) && reactor() != nullptr) reactor()->cancel_timer(this, 1);
  paused_ = slice_timer_ = false;
  // Connections never set up end as if they had waited in the kernel's queue.
  for (const Taken& t : taken_) ACE_OS::closesocket(t.fd);
  taken_.clear();
  return super::handle_close(handle, mask);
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
    slice_timer_ = false;
    return 0;
  }
  paused_ = true;
  if (pauses_++ % 100 == 0) {
    ZephComRunLogf(256, "!!!Orvo_Acceptor: accept failed (%s); accepting paused for 100 ms (pause %lu).\n",
                   std::strerror(error), pauses_);
  }
  return 0;
}

int Orvo_Acceptor::handle_timeout(const ACE_Time_Value&, const void* act) {
  ACE_Reactor* r = reactor();
  if (act == SLICE_ACT) {
    slice_timer_ = false;
    if (!paused_ && !take_waiting(true)) handle_accept_error();
    set_up_slice();
    return 0;
  }
  paused_ = false;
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

  // The send thread comes with the first frame that has to wait in the
  // queue: an idle connection's frames (the heartbeat) go out inline.
  start_send_thread_on_demand();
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
    if (ZephComDropLineDue(ZEPH_LINE_SPECIAL, this, received.nCmdCode_, 0, 0))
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
  // From here on a frame queued is lost with the connection.
  const bool threadless = no_more_send_thread();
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
  ACE_DEBUG((LM_DEBUG, ACE_TEXT("   ***(%D) (%t) shutting down Svc_Handler on handle %d\n"), get_handle()));
  Orvo_Com_Mgr::Instance()->DelRecordInConnnctionMap(this);
  ACE_DEBUG((LM_DEBUG, ACE_TEXT("   *********** handle_close: close stream.\n")));
  // The send thread may be inside a write, waiting for room: the shutdown
  // wakes it, and the descriptor is closed once it has let go.
  end_connection();
  ACE_DEBUG((LM_DEBUG, ACE_TEXT("   *********** handle_close: close msg_queue.\n")));

  ZephComRunLog("Orvo_Acceptor_Svc_Handler::handle_close :::SVC_CONN_FAIL", 0, 1);
  ZephComConnEnds ends;
  ZephComConnEndsText(local_addr_, remote_addr_,
                      "Orvo_Acceptor_Svc_Handler::handle_close can't obtain peer's address", ends);
  ZephComRunLogf(512,
                 "!!!Orvo_Acceptor_Svc_Handler::handle_close: address:0x%lx::The ConnectionInfo(Source--Dest)::%s--%s\n",
                 ZEPH_PTR(this), ends.local, ends.remote);
  // Frames still queued go with the queue: lost with the connection, and
  // counted before the notice, whose snapshot of the connection keeps them.
  const size_t queued = msg_queue()->message_count();
  counters_.drop_conn_lost.fetch_add(queued, std::memory_order_relaxed);
  // The manager's close gives no notice: its host is stopping the
  // processors, and nothing is retried.
  if (!stopping_) conn_state_inform(SVC_CONN_FAIL);

  // Ends the send thread; its end drops the thread's reference.
  ZephComRunLog("acceptor:handle_close,msg_queue()->close()", 0, 1);
  // A frame a sender put meanwhile is lost too.
  const size_t late = msg_queue()->message_count();
  if (late > queued) counters_.drop_conn_lost.fetch_add(late - queued, std::memory_order_relaxed);
  msg_queue()->close();
  // Without a send thread, nothing but the owner's reference keeps it.
  if (threadless) ZephComRunLog("acceptor:handle_close,delete this", 0, 1);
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
