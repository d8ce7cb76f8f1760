// The connection table: every live connection of the process under the key
// "#local_remote_trapReceiver", guarded by connection_map_lock_.
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include <ace/Guard_T.h>
#include <ace/Log_Msg.h>

#include "zeph_com_addr_text.h"
#include "zeph_com_conn_event.h"
#include "zeph_com_counters.h"
#include "zeph_com_incumbent_probe.h"
#include "zeph_com_log.h"
#include "zeph_com_mgr.h"

namespace {
// The stripe of the index locks a thread reads under: threads take the
// stripes in turn as they first route a frame.
size_t ThisThreadsStripe(size_t stripes) {
  static std::atomic<size_t> next{0};
  thread_local const size_t mine = next.fetch_add(1, std::memory_order_relaxed);
  return mine % stripes;
}
}  // namespace

ZephComConnTable::ReadHold::ReadHold(const ZephComConnTable& table)
    : stripe_(table.stripes_[ThisThreadsStripe(kStripes)].lock) {
  stripe_.lock_shared();
}

ZephComConnTable::ReadHold::~ReadHold() { stripe_.unlock_shared(); }

Orvo_Svc_Handler* ZephComConnTable::route_hold(int local, int remote, int trapReceiver) const {
  const ReadHold hold(*this);
  Orvo_Svc_Handler* handler = route(local, remote, trapReceiver);
  // Taken before the stripe is let go: an entry's erasure waits for it, and
  // the entry holds its owner's reference until then.
  if (handler != nullptr) handler->add_ref();
  return handler;
}

bool ZephComConnTable::Parse(const std::string& text, Key& key) {
  // Only the exact text ZephComConnectionKey makes of the three integers.
  if (text.size() < 6 || text[0] != '#') return false;
  const char* at = text.c_str() + 1;
  long parts[3];
  for (int i = 0; i < 3; ++i) {
    char* end = nullptr;
    errno = 0;
    parts[i] = std::strtol(at, &end, 10);
    if (end == at || errno != 0 || parts[i] < INT32_MIN || parts[i] > INT32_MAX) return false;
    if (*end != (i < 2 ? '_' : '\0')) return false;
    at = end + 1;
  }
  ConnectionID id{};
  id.iLocalProcID = static_cast<int>(parts[0]);
  id.iRemoteProcID = static_cast<int>(parts[1]);
  id.iTrapReceiverID = static_cast<int>(parts[2]);
  if (ZephComConnectionKey(id) != text) return false;
  key = Key{id.iLocalProcID, id.iRemoteProcID, id.iTrapReceiverID};
  return true;
}

int Orvo_Com_Mgr::AddConnectionDirect(ConnectionID id, Orvo_Svc_Handler* handler) {
  const std::string key = ZephComConnectionKey(id);
  ZephComRunLogf(512, "!!!Orvo_Com_Mgr::AddConnectionDirect:Connect::%s address:0x%lx::\n",
                 key.c_str(), ZEPH_PTR(handler));

  // Destroyed after the lock is released: a handler's destructor reaches
  // the reactor, whose token an upcall waiting for this lock may hold.
  Orvo_Svc_Handler* displaced = nullptr;
  {
    ACE_Write_Guard<ACE_RW_Thread_Mutex> hold(connection_map_lock_);
    if (!add_direct(key, handler, displaced)) return -1;
  }
  delete displaced;
  return 0;
}

bool Orvo_Com_Mgr::add_direct(const std::string& key, Orvo_Svc_Handler* handler,
                              Orvo_Svc_Handler*& displaced) {
  auto found = connection_map_.find(key);
  if (found != connection_map_.end()) {
    if (found->second == handler) return true;
    Orvo_Svc_Handler* const stored = found->second;
    // Only a handler that was never opened nor connected can be destroyed
    // here (no thread, timer, reactor registration or connect reaches it),
    // and only if no sender took a reference on it meanwhile: decided while
    // senders cannot route to it. A running one (a second init_connector on
    // a running client) stays, and the newcomer is refused.
    if (!connection_map_.replace_if(found, handler,
                                    [](Orvo_Svc_Handler* h) { return h == nullptr || h->unused(); })) {
      ZephComRunLogf(512, "!!!Orvo_Com_Mgr::AddConnectionDirect: conn %s is running, keep it.\n",
                     key.c_str());
      return false;
    }
    displaced = stored;
    ACE_DEBUG((LM_DEBUG, ACE_TEXT("***(%D) AddConnectionDirect: find a exist conn:%C, recover it.\n"),
               key.c_str()));
    zeph_conn_event::Notify();
    return true;
  }
  connection_map_.emplace(key, handler);
  zeph_conn_event::Notify();
  return true;
}

int Orvo_Com_Mgr::AddConnectionCheck(ConnectionID id, Orvo_Svc_Handler* handler) {
  const std::string key = ZephComConnectionKey(id);
  ZephComRunLogf(512, "!!!Orvo_Com_Mgr::AddConnectionCheck:Connect::%s address:0x%lx::\n",
                 key.c_str(), ZEPH_PTR(handler));

  ACE_Write_Guard<ACE_RW_Thread_Mutex> hold(connection_map_lock_);
  auto found = connection_map_.find(key);
  if (found == connection_map_.end()) {
    connection_map_.emplace(key, handler);
    zeph_conn_event::Notify();
    return 0;
  }

  Orvo_Svc_Handler* stored = found->second;
  char local[256], fresh[256], old[256];
  // A stored null entry has no address to compare with: refuse like an
  // address that cannot be read.
  // The handlers' addresses are read through their own lock: a stored
  // connecting handler's open may be rewriting its address on the event loop.
  if (!ZephComAddressHostText(listen_addr_, local) || handler == nullptr ||
      !ZephComAddressHostText(handler->remote_addr_copy(), fresh) || stored == nullptr ||
      !ZephComAddressHostText(stored->remote_addr_copy(), old)) {
    ZephComRunLog("Orvo_Com_Mgr::AddConnectionCheck: can't obtain peer's address", 0, 1);
    if (handler != nullptr && handler->accepted_side()) ZephComCount(g_zephCounters.duplicate_registrations);
    return -1;
  }
  ZephComRunLogf(512,
                 "Orvo_Com_Mgr::AddConnectionCheck:strLocalIPAddr = %s, strNewRemoteIPAddr = %s, "
                 "strOldRemoteAddr = %s ",
                 local, fresh, old);

  if (std::strcmp(local, fresh) == 0 && std::strcmp(old, fresh) != 0) {
    // The new peer comes from this server's own listen IP and the old one
    // from elsewhere: the new one takes the key. The displaced handler stays
    // alive until its own close path runs.
    ZephComRunLogf(512,
                   "!!!Orvo_Com_Mgr::AddConnectionCheck:Delete old conn address:0x%lx, Add new "
                   "conn address:0x%lx.\n",
                   ZEPH_PTR(stored), ZEPH_PTR(handler));
    connection_map_.replace(found, handler);
    zeph_conn_event::Notify();
    return 0;
  }
  ACE_ERROR((LM_ERROR,
             ACE_TEXT("***(%D) connection_map_ exist same ConnectionID:%C, AddConnection fail.\n"),
             key.c_str()));
  if (id.bRegConnOK == 1 && stored != handler) {
    // A peer that restarted behind a network that carried neither its FIN
    // nor its RST is refused while its old connection seems alive. A
    // heartbeat on the old connection now (never waiting for room: the
    // table is locked) makes a dead one draw its RST at once, or run into
    // the user time-out, so that the newcomer's next attempt finds the key
    // free; a live one just answers it.
    const int sent = stored->send_shk_hand_now(stored->conn_id().iRemoteProcID, trap_r_id_);
    ZephComRunLogf(512,
                   "Orvo_Com_Mgr::AddConnectionCheck: heartbeat %s to the registered conn %s "
                   "address:0x%lx.",
                   sent == 0 ? "sent" : "not sent", key.c_str(), ZEPH_PTR(stored));
    // No sign of life within the probe's time ends the incumbent.
    ZephComProbeIncumbent(stored, sent == 0);
  }
  if (handler != nullptr && handler->accepted_side()) ZephComCount(g_zephCounters.duplicate_registrations);
  return -1;
}

int Orvo_Com_Mgr::DelConnection(Orvo_Svc_Handler* handler) {
  if (handler == nullptr || handler->get_handle() == ACE_INVALID_HANDLE) return -1;
  const ACE_HANDLE socket = handler->get_handle();

  ACE_Write_Guard<ACE_RW_Thread_Mutex> hold(connection_map_lock_);
  for (auto entry = connection_map_.begin(); entry != connection_map_.end(); ++entry) {
    if (entry->second == nullptr) continue;
    if (entry->second->get_handle() == socket) {
      connection_map_.erase(entry);
      break;
    }
  }
  return 0;
}

int Orvo_Com_Mgr::DelRecordInConnnctionMap(Orvo_Svc_Handler* handler) {
  if (handler == nullptr) {
    ACE_ERROR((LM_ERROR, ACE_TEXT("DelRecordInConnnctionMap(),input NULL\n")));
    return -1;
  }
  const std::string key = ZephComConnectionKey(handler->conn_id());

  ACE_Write_Guard<ACE_RW_Thread_Mutex> hold(connection_map_lock_);
  auto found = connection_map_.find(key);
  if (found == connection_map_.end()) {
    ZephComRunLogf(128, "Orvo_Com_Mgr::DelRecordInConnnctionMap:conn:%s not found\n", key.c_str());
    return -1;
  }
  if (found->second != handler) {
    ZephComRunLogf(128,
                   "Orvo_Com_Mgr::DelRecordInConnnctionMap: find a exist conn:%s, svc_handler not "
                   "equal\n",
                   key.c_str());
    return -1;
  }
  ZephComRunLogf(128, "Orvo_Com_Mgr::DelRecordInConnnctionMap: find a exist conn:%s, delete it\n",
                 key.c_str());
  connection_map_.erase(found);
  return 0;
}

void Orvo_Com_Mgr::get_conn_queue_state(std::list<ConnIDQueueSate>& states) {
  ACE_Read_Guard<ACE_RW_Thread_Mutex> hold(connection_map_lock_);
  for (const auto& entry : connection_map_) {
    ConnIDQueueSate state;
    std::memset(&state, 0, sizeof state);
    if (entry.second != nullptr) {
      state.sConnID = entry.second->conn_id();
      state.iQueueFullFlag = entry.second->queue_full_flag();
    }
    states.push_back(state);
  }
}

bool Orvo_Com_Mgr::connection_usable(const std::string& key) {
  ACE_Read_Guard<ACE_RW_Thread_Mutex> hold(connection_map_lock_);
  auto found = connection_map_.find(key);
  return found != connection_map_.end() && found->second != nullptr &&
         found->second->queue_flag() != 0;
}

int Orvo_Com_Mgr::wait_connected(int recvProcId, int trapRecvId, int timeoutMs) {
  if (timeoutMs < 0) {
    errno = EINVAL;
    return -1;
  }
  // The key send_msg routes a message with nSendProcID_ this process's id by.
  ConnectionID route{};
  route.iLocalProcID = get_local_proc_id();
  route.iRemoteProcID = recvProcId;
  route.iTrapReceiverID = service_type_ == SERVICE_TYPE_SERVER ? 1 : trapRecvId;
  const std::string key = ZephComConnectionKey(route);

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  unsigned long seen = zeph_conn_event::Current();
  for (;;) {
    if (ZephComIsExit() != 0) {
      errno = ESHUTDOWN;
      return -1;
    }
    if (connection_usable(key)) return 0;
    if (std::chrono::steady_clock::now() >= deadline) {
      errno = ETIMEDOUT;
      return -1;
    }
    seen = zeph_conn_event::WaitChange(seen, deadline);
  }
}
