// The manager's outbound side: the connect, cancel and retry primitives of
// every connecting handler, and the set of trap receivers a client keeps
// connected (read from the alarm database at start, changed at run time).
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <mutex>
#include <vector>

#include <ace/Guard_T.h>
#include <ace/Log_Msg.h>

#include "ostime/zeph_os_time.h"
#include "zeph_com_connector_svc_handler.h"
#include "zeph_com_counters.h"
#include "zeph_com_held_handler.h"
#include "zeph_com_keepalive.h"
#include "zeph_com_log.h"
#include "zeph_com_mgr.h"
#include "zeph_com_timer.h"

// ------------------------------------------------------- connect primitives

int Orvo_Com_Mgr::asynch_connection(Orvo_Svc_Handler* h) {
  // Non-blocking, on the event loop; a connect that gets no answer within
  // ZEPHCOM_CONNECT_TIMEOUT is withdrawn by the connector, which then calls
  // the handler's handle_timeout (as a failed attempt: retried after the
  // reconnect delay), instead of waiting out the kernel's SYN retries.
  ACE_Time_Value limit;
  limit.msec(ZephComConnectTimeoutMs());
  ACE_Synch_Options opts(
      ACE_Synch_Options::USE_REACTOR |
          (limit != ACE_Time_Value::zero ? ACE_Synch_Options::USE_TIMEOUT : 0),
      limit, reinterpret_cast<const void*>(static_cast<intptr_t>(TIMER_ACT_CONNECT_TIMEOUT)));
  ZephComRunLog("asynch_connection(), do connect!", 0, 1);
  return connector.do_connect(h, opts);
}

int Orvo_Com_Mgr::take_up_timed_out_connect(Orvo_Svc_Handler* h) {
  if (h == nullptr || h->get_handle() == ACE_INVALID_HANDLE) return -1;
  sockaddr_storage peer;
  socklen_t size = sizeof peer;
  if (::getpeername(h->get_handle(), reinterpret_cast<sockaddr*>(&peer), &size) != 0) return -1;
  connector.initialize_svc_handler(h->get_handle(), h);  // opens h (or closes it when open fails)
  return 0;
}

int Orvo_Com_Mgr::cancel_connection(Orvo_Svc_Handler* h) {
  if (h == nullptr || h->get_handle() == ACE_INVALID_HANDLE) return 0;
  const int result = connector.cancel(h);
  // A withdrawn connect will never report back: the handler stops waiting for it.
  if (result == 0) {
    Orvo_Connector_Svc_Handler* outbound = dynamic_cast<Orvo_Connector_Svc_Handler*>(h);
    if (outbound != nullptr) outbound->end_connect_attempt();
  }
  return result;
}

namespace {

// The run-log line of every armed retry: where to, what happened (the errno
// text of a failed connect) and when the next attempt comes.
void log_retry(Orvo_Svc_Handler* h, int cause) {
  ZephComConnCounters& c = h->counters();
  const uint32_t generation = c.generation.load(std::memory_order_relaxed);
  const bool was_up = c.retry_generation.exchange(generation, std::memory_order_relaxed) != generation;
  const ConnectionID& id = h->conn_id();
  const double delay = static_cast<double>(ZephOs::Scaled(h->getTimeout()).msec()) / 1000.0;
  // For the status: down since the first failed attempt, and when the next is due.
  const int64_t now = ZephComCoarseNowMs();
  int64_t never = 0;
  c.down_since_ms.compare_exchange_strong(never, now, std::memory_order_relaxed);
  c.next_attempt_ms.store(now + static_cast<int64_t>(delay * 1000), std::memory_order_relaxed);
  if (!was_up) {
    c.end_cause.store(ZEPH_END_CONNECT_FAILED, std::memory_order_relaxed);
    c.end_errno.store(cause, std::memory_order_relaxed);
  }
  const std::string key = ZephComConnectionKey(id);
  if (was_up)
    ZephComRunLogf(512, "!!!Connection %s to %s:%d lost; next attempt in %g s.", key.c_str(),
                   id.strRemoteProcIP, id.iRemoteLstPort, delay);
  else
    ZephComRunLogf(512, "!!!Connect %s to %s:%d failed: %s; next attempt in %g s.", key.c_str(),
                   id.strRemoteProcIP, id.iRemoteLstPort,
                   cause != 0 ? std::strerror(cause) : "no answer", delay);
}

}  // namespace

int Orvo_Com_Mgr::reinitiate_connection_timer(Orvo_Svc_Handler* h) {
  // Why the connect failed: ACE reports a refused or timed-out background
  // connect as "not connected" (it asked for the peer's address), while the
  // socket, still open here, holds the real error.
  int cause = errno;
  if (h == nullptr) return -1;
  if (h->get_handle() != ACE_INVALID_HANDLE) {
    int pending = 0;
    socklen_t size = sizeof pending;
    if (::getsockopt(h->get_handle(), SOL_SOCKET, SO_ERROR, &pending, &size) == 0 && pending != 0)
      cause = pending;
  }
  // Called with no lock held: withdrawing a pending connect takes the
  // reactor token (see the threading model in zeph_com_mgr.h).
  cancel_connection(h);

  // Decided and armed under the handler's life lock, under which the
  // reconnect timer's own upcall and the handler's close paths touch the
  // timer id; arming and cancelling on the timer queue need no token.
  std::lock_guard<std::mutex> hold(h->life_lock());
  if (h->state() == Orvo_Svc_Handler::SVC_STATE_EXIT) return 0;

  ACE_Reactor* reactor = Orvo_Alm_Reactor::Instance()->GetReactor();
  // One retry at a time, even when two losses were handled at once.
  if (h->reconnect_timer_id() != -1) ZephComCancelTimer(reactor, h->reconnect_timer_id());
  const long id = ZephComScheduleTimer(
      reactor, h, reinterpret_cast<const void*>(static_cast<intptr_t>(TIMER_ACT_RECONNECT)),
      ZephOs::Scaled(h->getTimeout()), ACE_Time_Value::zero);
  h->reconnect_timer_id(id);
  if (id == -1) {
    ACE_ERROR((LM_ERROR, "***(%D) (%t) %p\n", "schedule_timer"));
    return -1;
  }
  ACE_DEBUG((LM_DEBUG, "**************(%D) connector: register a reconnect timer. outtime=%d\n",
             h->getTimeout()));
  log_retry(h, cause);
  return 0;
}

int Orvo_Com_Mgr::complete_connection(Orvo_Svc_Handler* handler) {
  if (handler == nullptr) return 0;
  handler->state(Orvo_Svc_Handler::SVC_STATE_CONNECTED);
  handler->setTimeout(20);
  return 0;
}

int Orvo_Com_Mgr::ConnectorSvcHandlerInUse(Orvo_Connector_Svc_Handler* h) {
  if (h == nullptr) {
    ZephComRunLog("ConnectorSvcHandlerInUse(), input NULL", 0, 1);
    return 0;
  }
  const std::string key = ZephComConnectionKey(h->conn_id());
  ACE_Read_Guard<ACE_RW_Thread_Mutex> hold(connection_map_lock_);
  return connection_map_.find(key) != connection_map_.end() ? 1 : 0;
}

// ------------------------------------------------------ trap receiver set

namespace {

// The key parts of a receiver's connection and a connecting handler for it;
// null (errno ENOMEM) when memory is exhausted.
Orvo_Connector_Svc_Handler* new_receiver_handler(const ServerStructInfo& info, ConnectionID& id) {
  id = Orvo_Connector_Svc_Handler::MakeConnectionID(info.lServerID, info.strServerIP,
                                                    info.lServerLstPort);
  Orvo_Connector_Svc_Handler* handler = new (std::nothrow)
      Orvo_Connector_Svc_Handler(id.iRemoteLstPort, std::string(id.strRemoteProcIP), 0, id);
  if (handler == nullptr) errno = ENOMEM;
  return handler;
}

}  // namespace

int Orvo_Com_Mgr::init_connector() {
  std::list<ServerStructInfo> receivers;
  if (ZephComGetTrapRInfo(receivers) == 0) {
    ZephComRunLog("ZephComGetTrapRInfo return fail, no db trap receiver info.", 0, 1);
    ZephComSetExitFlag();
    return -1;
  }
  ZephComRunLogf(512, "ZephComGetTrapRInfo get %d trap server info.",
                 static_cast<int>(receivers.size()));

  for (const ServerStructInfo& info : receivers) {
    ZephComRunLogf(512,
                   "ServerInfo: ID:%d, IP:%s, ListenPort:%d, UdpPort:%d, DefaultFlag:%d, RunFlag:%d.",
                   info.lServerID, info.strServerIP, info.lServerLstPort, info.lServerUdpPort,
                   info.lDefaultFlag, info.lRunFlag);
    ConnectionID id{};
    Orvo_Connector_Svc_Handler* handler = new_receiver_handler(info, id);
    if (handler == nullptr) return -1;
    // Refused when the receiver's handler is already running (a second
    // init_connector): the new one was never reachable.
    if (AddConnectionDirect(id, handler) == -1) delete handler;
  }

  initiate_connector();
  return 0;
}

void Orvo_Com_Mgr::initiate_connector() {
  // The handlers are taken in key order under the read lock, each with a
  // reference, and connected after it is released: writers (registrations,
  // receiver changes) need not wait for the whole paced start-up.
  std::vector<Orvo_Svc_Handler*> pending;
  ZephComHoldAll(connection_map_, connection_map_lock_, pending);
  for (Orvo_Svc_Handler* handler : pending) {
    if (ZephComIsExit() == 0) {
      ZephOs::SleepMillis(ZephOs::ScaledMillis(3));
      // A receiver removed meanwhile starts no attempt (its handler refuses).
      if (ZephComIsExit() == 0) asynch_connection(handler);
    }
    handler->release();
  }
}

int Orvo_Com_Mgr::AddNewTrapReceiver(ServerStructInfo& info) {
  ConnectionID id{};
  Orvo_Connector_Svc_Handler* handler = new_receiver_handler(info, id);
  if (handler == nullptr) return -1;
  // Once in the table, another host thread may remove the receiver and the
  // event loop wind the handler down before the connect below starts: held
  // until that call has returned.
  handler->add_ref();
  if (AddConnectionCheck(id, handler) == -1) {
    ACE_DEBUG((LM_DEBUG, "   ***AddConnectionCheck fail, same ID exist.\n"));
    ZephComRunLog("AddNewTrapReceiver(), AddConnectionCheck fail, same ID exist.", 0, 1);
    delete handler;  // never reachable by anyone else
    return -1;
  }
  asynch_connection(handler);
  handler->release();
  ZephComRunLog("AddNewTrapReceiver(), success", 0, 1);
  return 0;
}

int Orvo_Com_Mgr::RemoveTrapReceiver(int id) {
  ConnectionID conn{};
  conn.iLocalProcID = get_local_proc_id();
  conn.iRemoteProcID = TRAP_RECEIVER_PROC_ID;
  conn.iTrapReceiverID = id;
  const std::string key = ZephComConnectionKey(conn);

  {
    ACE_Write_Guard<ACE_RW_Thread_Mutex> hold(connection_map_lock_);
    auto found = connection_map_.find(key);
    if (found == connection_map_.end()) {
      ACE_ERROR((LM_ERROR, "***(%D) RemoveTrapReceiver: not found conn:%s\n", key.c_str()));
      ZephComRunLogf(128, "RemoveTrapReceiver:not found,%s", key.c_str());
      return -1;
    }
    ACE_DEBUG((LM_DEBUG, "***(%D) RemoveTrapReceiver: find a exist conn:%s, delete it.\n",
               key.c_str()));
    ZephComRunLogf(128, "RemoveTrapReceiver: found,delete it,%s", key.c_str());
    Orvo_Svc_Handler* handler = found->second;
    if (handler != nullptr) {
      ZephComRunLog("Orvo_Com_Mgr::RemoveTrapReceiver, close svc_handler msgqueue.", 0, 1);
      // Marked under the lock, so that a loss handled meanwhile already
      // knows the handler is no longer wanted, even if the same id is added
      // again at once. The handler winds down on the event loop (its queue
      // closes there, dropping the frames still in it); the reference taken
      // here goes to that wind-down. Nothing here waits for the reactor.
      Orvo_Connector_Svc_Handler* outbound = dynamic_cast<Orvo_Connector_Svc_Handler*>(handler);
      if (outbound != nullptr) {
        outbound->add_ref();
        outbound->remove();
      }
    } else {
      ZephComRunLog("Orvo_Com_Mgr::RemoveTrapReceiver, svc_handler is null!", 0, 1);
    }
    connection_map_.erase(found);
  }
  return 0;
}
