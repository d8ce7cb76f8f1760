// The manager's lifecycle and event loop, and the reactor singleton.
#include "zeph_com_mgr.h"
#include "zeph_com_send_flusher.h"

#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <vector>

#include <ace/Dev_Poll_Reactor.h>
#include <ace/Guard_T.h>
#include <ace/High_Res_Timer.h>
#include <ace/OS_NS_stdio.h>
#include <ace/Timer_Heap.h>
#include <ace/Timer_Queue.h>

#include "almcommon/fm_common.h"
#include "ostime/zeph_os_time.h"
#include "zeph_com_connector_svc_handler.h"
#include "zeph_com_event_loop.h"
#include "zeph_com_drop_log.h"
#include "zeph_com_log.h"
#include "zeph_com_peer_filter.h"
#include "zeph_com_process.h"
#include "zeph_com_reaper.h"

namespace {

// Guards the creation and destruction of the manager singleton.
ACE_Thread_Mutex g_mgrInstanceLock;

// The event loop's thread, for close (0 while none runs).
std::atomic<unsigned long> g_loopThread{0};

// Gives a readers-writer lock to writers first: a steady stream of senders
// taking the table for reading must not keep a registration (the event loop)
// waiting. glibc's default lets readers overtake a waiting writer. No reader
// may then take the lock again while it holds it (a waiting writer would
// block the second read): no path of the library does.
void prefer_writers(ACE_RW_Thread_Mutex& lock) {
  pthread_rwlock_t* raw = const_cast<pthread_rwlock_t*>(&lock.lock());
  pthread_rwlockattr_t attr;
  if (::pthread_rwlockattr_init(&attr) != 0) return;
  ::pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
  ::pthread_rwlock_destroy(raw);
  ::pthread_rwlock_init(raw, &attr);
  ::pthread_rwlockattr_destroy(&attr);
}

// The epoll reactor waits in whole milliseconds; rounding the computed
// timeout up keeps the loop from spinning for the last fraction of a
// millisecond before each timer expiry.
class Ms_Ceil_Timer_Heap : public ACE_Timer_Heap {
 public:
  ACE_Time_Value* calculate_timeout(ACE_Time_Value* max_wait_time,
                                    ACE_Time_Value* the_timeout) override {
    ACE_Time_Value* t = ACE_Timer_Heap::calculate_timeout(max_wait_time, the_timeout);
    if (t != nullptr && t == the_timeout && t->usec() % 1000 != 0)
      t->set(t->sec(), (t->usec() / 1000 + 1) * 1000);
    return t;
  }
};

// Handle table size of the reactor: every descriptor the process may open.
size_t reactor_handle_capacity() {
  rlimit limit{};
  size_t wanted = 65536;
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    if (limit.rlim_cur != RLIM_INFINITY) wanted = std::max<size_t>(wanted, limit.rlim_cur);
    if (limit.rlim_max != RLIM_INFINITY) wanted = std::min<size_t>(std::max<size_t>(wanted, 1024), limit.rlim_max);
  }
  return std::min<size_t>(wanted, 1u << 20);
}

}  // namespace

// ---------------------------------------------------------------- reactor

Orvo_Alm_Reactor* Orvo_Alm_Reactor::m_pInstance = nullptr;

Orvo_Alm_Reactor::Orvo_Alm_Reactor() : reactor_(nullptr), timer_queue_(nullptr) {
  // ACE's default reactor on Linux is the select reactor, which cannot hold a
  // socket handle of 1024 or more; the epoll reactor scales to any number.
  timer_queue_ = new Ms_Ceil_Timer_Heap;
  reactor_ = new ACE_Reactor(
      new ACE_Dev_Poll_Reactor(reactor_handle_capacity(), true, nullptr, timer_queue_), true);
}

Orvo_Alm_Reactor::~Orvo_Alm_Reactor() {
  delete reactor_;
  delete timer_queue_;
}

// The unlocked first test of Instance reads the pointer while another thread
// may be setting it: it is read with acquire and published with release, so a
// caller that sees it also sees the finished object.
Orvo_Alm_Reactor* Orvo_Alm_Reactor::Instance() {
  Orvo_Alm_Reactor* instance = __atomic_load_n(&m_pInstance, __ATOMIC_ACQUIRE);
  if (instance == nullptr) {
    ORVOfm::CFMMutexGuard guard("Orvo_Alm_Reactor");
    instance = __atomic_load_n(&m_pInstance, __ATOMIC_RELAXED);
    if (instance == nullptr) {
      instance = new Orvo_Alm_Reactor;
      instance->reactor_->timer_queue()->gettimeofday(ACE_High_Res_Timer::gettimeofday_hr);
      __atomic_store_n(&m_pInstance, instance, __ATOMIC_RELEASE);
    }
  }
  return instance;
}

void Orvo_Alm_Reactor::Destroy() {
  ORVOfm::CFMMutexGuard guard("Orvo_Alm_Reactor");
  delete __atomic_load_n(&m_pInstance, __ATOMIC_RELAXED);
  __atomic_store_n(&m_pInstance, static_cast<Orvo_Alm_Reactor*>(nullptr), __ATOMIC_RELEASE);
}

ACE_Reactor* Orvo_Alm_Reactor::GetReactor() { return reactor_; }

// ---------------------------------------------------------------- manager

Orvo_Com_Mgr* Orvo_Com_Mgr::m_pInstance = nullptr;

Orvo_Com_Mgr::Orvo_Com_Mgr()
    : msg_id_(1),
      service_type_(SERVICE_TYPE_CLIENT),
      trap_r_id_(0),
      listen_port_(0),
      m_pComThdMgr(new ACE_Thread_Manager(0, 1, 1, 25000)),
      connect_at_start_(true) {
  prefer_writers(connection_map_lock_);
}

// The destructor stops no thread (close does); a thread manager that close
// has not taken away is freed only when none of its threads is left.
Orvo_Com_Mgr::~Orvo_Com_Mgr() {
  if (m_pComThdMgr != nullptr && m_pComThdMgr->count_threads() == 0) {
    delete m_pComThdMgr;
    m_pComThdMgr = nullptr;
  }
}

// Same publication as Orvo_Alm_Reactor::Instance: acquire on the unlocked
// test, release once the manager is built.
Orvo_Com_Mgr* Orvo_Com_Mgr::Instance() {
  Orvo_Com_Mgr* instance = __atomic_load_n(&m_pInstance, __ATOMIC_ACQUIRE);
  if (instance == nullptr) {
    ACE_Guard<ACE_Thread_Mutex> hold(g_mgrInstanceLock);
    instance = __atomic_load_n(&m_pInstance, __ATOMIC_RELAXED);
    if (instance == nullptr) {
      instance = new Orvo_Com_Mgr;
      __atomic_store_n(&m_pInstance, instance, __ATOMIC_RELEASE);
    }
  }
  return instance;
}

void Orvo_Com_Mgr::Destroy() {
  if (__atomic_load_n(&m_pInstance, __ATOMIC_ACQUIRE) != nullptr) {
    ACE_Guard<ACE_Thread_Mutex> hold(g_mgrInstanceLock);
    delete __atomic_load_n(&m_pInstance, __ATOMIC_RELAXED);
    __atomic_store_n(&m_pInstance, static_cast<Orvo_Com_Mgr*>(nullptr), __ATOMIC_RELEASE);
  }
}

int Orvo_Com_Mgr::InitEnv(const int& procId) {
  ZephComSetLocalProcId(procId);
  return 0;
}

int Orvo_Com_Mgr::InitLogName(const std::string& name) {
  if (name.empty()) return -1;
  g_strLogNamePrefix = name;
  return 0;
}

int Orvo_Com_Mgr::startServer(const int& trapRecvId, const std::string& ip, const int& port) {
  std::string address = ip;
  if (address == "127.0.0.1")
    address = "0.0.0.0";
  else if (address == "0:0:0:0:0:0:0:1")
    address = "::";
  trap_r_id_ = trapRecvId;

  char text[256];
  std::snprintf(text, sizeof text, "%s:%d", address.c_str(), port);
  listen_addr_.set(text, 0);
  listen_port_ = port;
  service_type_ = SERVICE_TYPE_SERVER;

  if (OrvoComInitDebug(trapRecvId) == 0) {
    ACE_OS::printf("startServer::OrvoComInitDebug return false, InitEnv fail!\n");
    return -1;
  }
  return spawn_event_loop();
}

int Orvo_Com_Mgr::startClient(bool connectAtStart) {
  service_type_ = SERVICE_TYPE_CLIENT;
  connect_at_start_ = connectAtStart;
  if (OrvoComInitDebug(0) == 0) {
    ACE_OS::printf("OrvoComInitDebug return false, InitEnv fail!\n");
    return -1;
  }
  return spawn_event_loop();
}

int Orvo_Com_Mgr::spawn_event_loop() {
  if (m_pComThdMgr == nullptr) {
    ZephComRunLog("m_pComThdMgr is NULL.", 0, 1);
    return -1;
  }
  // Counted before the thread exists, so that a close right after the start
  // already waits for the loop.
  zeph_reap::LoopStarting();
  int spawned = m_pComThdMgr->spawn_n(1, &Orvo_Com_Mgr::EventLoopThread, this, THR_DETACHED, 0, 1);
  if (spawned == -1) {
    zeph_reap::LoopEnded();
    return -1;
  }
  // The send flusher serves every connection from the start on (without it
  // senders wake the connections' send threads).
  if (zeph_flush::Start(m_pComThdMgr) == -1)
    ZephComRunLog("Orvo_Com_Mgr: the send flusher could not be started.", 0, 1);
  start_monitor();
  return 0;
}

ACE_THR_FUNC_RETURN Orvo_Com_Mgr::EventLoopThread(void* mgr) {
  StartEventLoop(static_cast<Orvo_Com_Mgr*>(mgr));
  return 0;
}

namespace {
// Ends the count begun by spawn_event_loop when the loop leaves.
struct EventLoopRunning {
  EventLoopRunning() { g_loopThread.store(static_cast<unsigned long>(ACE_Thread::self())); }
  ~EventLoopRunning() {
    g_loopThread.store(0);
    zeph_reap::LoopEnded();
  }
};
}  // namespace

void Orvo_Com_Mgr::StartEventLoop(Orvo_Com_Mgr* mgr) {
  const EventLoopRunning running;
  RunLogThreadInfo(__FILE__, __LINE__, THREAD_START);
  ACE_Reactor* reactor = Orvo_Alm_Reactor::Instance()->GetReactor();
  reactor->owner(ACE_Thread::self());
  ZephComMarkEventLoop();

  char text[256];
  std::snprintf(text, sizeof text, "Orvo_Com_Mgr::StartEventLoop: begin thread(0x%lx).\n",
                ZephOs::ThreadId());
  ACE_OS::printf("%s", text);
  ZephComRunLog(text, 0, 1);

  ZephComSysHandle* sys = new (std::nothrow) ZephComSysHandle;
  if (sys == nullptr) {
    RunLogThreadInfo(__FILE__, __LINE__, THREAD_EXIT);
    ZephComRunLog("system out of memory!", 0, 1);
    return;
  }
  const ACE_Time_Value period = ZephOs::Scaled(180);
  sys->timer_id_ = reactor->schedule_timer(sys, reinterpret_cast<const void*>(11), period, period);
  sys->Init();

  if (mgr->service_type_ == SERVICE_TYPE_CLIENT && mgr->connect_at_start_)
    mgr->init_connector();
  else if (mgr->service_type_ == SERVICE_TYPE_SERVER)
    mgr->init_acceptor();

  while (ZephComIsExit() == 0) {
    ACE_Time_Value timeout(1);  // handle_events decrements it in place
    reactor->handle_events(timeout);
  }

  reactor->cancel_timer(sys->timer_id_, nullptr, 1);
  reactor->remove_handler(sys, ACE_Event_Handler::ALL_EVENTS_MASK | ACE_Event_Handler::DONT_CALL);
  delete sys;

  std::snprintf(text, sizeof text, "Out thread(0x%lx) from Orvo_Com_Mgr::StartEventLoop.\n",
                ZephOs::ThreadId());
  ZephComRunLog(text, 0, 1);
  RunLogThreadInfo(__FILE__, __LINE__, THREAD_EXIT);
}

int Orvo_Com_Mgr::close(unsigned long /*flags*/) {
  ZephComRunLog("Orvo_Com_Mgr::close start", 0, 1);
  ZephComSetExitFlag();
  ZephOs::SleepMillis(ZephOs::ScaledMillis(3));

  // The loop sees the exit flag at its next wake; close waits until it has
  // left, so that no upcall runs while the handlers are stopped below (a
  // close called from the loop itself cannot wait for itself).
  ACE_Reactor* reactor = Orvo_Alm_Reactor::Instance()->GetReactor();
  reactor->end_reactor_event_loop();
  const bool on_loop = g_loopThread.load() == static_cast<unsigned long>(ACE_Thread::self());
  for (int waited = 0; !on_loop && zeph_reap::LoopsRunning() > 0; waited += 5) {
    if (waited > 0 && waited % 5000 == 0)
      ZephComRunLog("Orvo_Com_Mgr::close: still waiting for the event loop to leave", 0, 1);
    ZephOs::SleepMillis(5);
  }

  // The table is emptied first: every handler is freed once its send thread
  // has ended, and none may be found there after that. Then every handler
  // stops, on this thread, whether the table held it or not (accepted
  // connections that never registered): connects in progress are
  // withdrawn, sockets shut down, send queues closed.
  std::map<std::string, Orvo_Svc_Handler*> entries;
  {
    ACE_Write_Guard<ACE_RW_Thread_Mutex> hold(connection_map_lock_);
    connection_map_.swap(entries);
  }
  for (auto& entry : entries)
    if (entry.second != nullptr) entry.second->state(Orvo_Svc_Handler::SVC_STATE_EXIT);
  for (Orvo_Svc_Handler* handler : zeph_reap::Live()) {
    handler->stop();
    handler->release();
  }

  // Idle processor workers block in their queue until a frame arrives and
  // would hold up the wait below for ever: wake them by deactivating the
  // queues of the registered processors (the exit flag is already set, so no
  // further frame would be served anyway).
  {
    ACE_Guard<ACE_Thread_Mutex> hold(msg_processor_map_lock_);
    for (auto& entry : msg_processor_map_) {
      if (entry.second != nullptr) entry.second->msg_queue()->deactivate();
    }
  }

  // The status socket and the metrics endpoint go before the threads are
  // waited for: nothing they report is still moving.
  stop_monitor();

  if (m_pComThdMgr == nullptr) {
    ZephComRunLog("m_pComThdMgr is NULL.", 0, 1);
    return -1;
  }
  ZephComRunLog("Orvo_Com_Mgr::close m_pComThdMgr->wait", 0, 1);
  m_pComThdMgr->wait(nullptr, false, true);
  delete m_pComThdMgr;
  m_pComThdMgr = nullptr;
  // Handlers whose last reference went while the loop still ran.
  zeph_reap::Drain();
  ZephComDropSummarySweep(true);  // the sums of the drops made while the threads ended

  ZephComRunLog("Orvo_Com_Mgr::close finish", 0, 1);
  OrvoComReleaseDebug();
  return 0;
}

int Orvo_Com_Mgr::init_acceptor() {
  // Who may connect is read once, when the server starts listening.
  ZephComPeerFilterLoad();

  ACE_Reactor* reactor = Orvo_Alm_Reactor::Instance()->GetReactor();
  if (acceptor.open(listen_addr_, reactor, ACE_NONBLOCK, 1, 1) == -1) {
    ACE_ERROR((LM_ERROR, ACE_TEXT("***(%D) %p\n"), ACE_TEXT("cannot register acceptor")));
    ACE_OS::printf("init_acceptor,open port %d failed!\n", listen_port_);
    ZephComRunLog("init_acceptor,open port failed!", 0, 1);
    ZephComSetExitFlag();
    return -1;
  }
  // ACE listens with a backlog of 5: peers connecting at once would have
  // their SYNs dropped and retried a second later. Linux lets the listening
  // socket take a longer queue by calling listen again.
  ::listen(acceptor.acceptor().get_handle(), SOMAXCONN);
  ACE_DEBUG((LM_DEBUG, ACE_TEXT("***(%D) accepting at %d\n"), listen_port_));
  ACE_OS::printf("init_acceptor,accepting at %d\n", listen_port_);
  ZephComRunLog("init_acceptor,accepting succeed!", 0, 1);
  return 0;
}

int Orvo_Com_Mgr::ExitActiveThread() { return 0; }
int Orvo_Com_Mgr::get_local_proc_id() { return ZephComLocalProcId(); }
ServiceType Orvo_Com_Mgr::get_local_service_type() { return service_type_; }
int Orvo_Com_Mgr::get_trap_r_id() { return trap_r_id_; }
ACE_Thread_Manager* Orvo_Com_Mgr::get_thread_mgr() { return m_pComThdMgr; }
