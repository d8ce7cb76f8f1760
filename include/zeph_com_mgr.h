// Orvo_Com_Mgr: the process-wide manager. It starts the process as a server
// or a client, runs the event loop, keeps the message processors, the
// connection table and the waiting requests, and sends every frame.
//
// Lock order, where two are held together:
//   handler_close_lock_ > connection_map_lock_ > ack_msg_que_map_lock_ > msg_id_lock_
// msg_processor_map_lock_ is never held together with another lock of the library.
#ifndef ZEPH_COM_MGR_H
#define ZEPH_COM_MGR_H

#include <list>
#include <map>
#include <string>

#include <ace/INET_Addr.h>
#include <ace/Message_Queue.h>
#include <ace/RW_Thread_Mutex.h>
#include <ace/Reactor.h>
#include <ace/Thread_Manager.h>
#include <ace/Thread_Mutex.h>

#include "zeph_com_acceptor_svc_handler.h"
#include "zeph_com_connector.h"
#include "zeph_com_export.h"
#include "zeph_com_message_processor.h"
#include "zeph_com_msg.h"
#include "zeph_com_status.h"
#include "zeph_com_svc_handler.h"
#include "zeph_com_systype.h"

class Orvo_Connector_Svc_Handler;
class ZephComStatusServer;
class ZephComMetrics;

// The process-wide reactor: ACE's epoll reactor, with its timers on the
// monotonic clock.
class ZEPHCOM_EXPORT Orvo_Alm_Reactor {
 public:
  static Orvo_Alm_Reactor* Instance();
  static void Destroy();
  ACE_Reactor* GetReactor();

 private:
  Orvo_Alm_Reactor();
  virtual ~Orvo_Alm_Reactor();
  static Orvo_Alm_Reactor* m_pInstance;
  ACE_Reactor* reactor_;
  ACE_Timer_Queue* timer_queue_;  // owned; rounds timeouts up to whole milliseconds
};

class ZEPHCOM_EXPORT Orvo_Com_Mgr {
 public:
  typedef ACE_Message_Queue<ACE_MT_SYNCH> Wait_Queue;

  static Orvo_Com_Mgr* Instance();
  static void Destroy();

  // ---- lifecycle ----
  int InitEnv(const int& procId);
  int startServer(const int& trapRecvId, const std::string& ip, const int& port);
  int startClient(bool connectAtStart);
  int close(unsigned long flags = 0);
  int ExitActiveThread();
  int get_local_proc_id();
  ServiceType get_local_service_type();
  int get_trap_r_id();
  ACE_Thread_Manager* get_thread_mgr();
  int InitLogName(const std::string& name);

  // ---- message processors and message ids ----
  int register_msg_processor(int cmdCode, Com_Message_Processor* processor);
  Com_Message_Processor* find_msg_processor(int cmdCode);
  void unregister_msg_processor(int cmdCode);
  int get_message_id();

  // ---- connection table ----
  int AddConnectionDirect(ConnectionID id, Orvo_Svc_Handler* handler);
  int AddConnectionCheck(ConnectionID id, Orvo_Svc_Handler* handler);
  int DelConnection(Orvo_Svc_Handler* handler);
  int DelRecordInConnnctionMap(Orvo_Svc_Handler* handler);
  void get_conn_queue_state(std::list<ConnIDQueueSate>& states);
  // Waits until the connection that send_msg would take for a message from
  // this process to recvProcId (and trapRecvId on a client) is in the
  // connection table with its send queue open: on a client once the
  // receiver's connect completed, on a server once the peer registered (any
  // trapRecvId, as for send_msg). Sleeps until the table changes, and sees
  // the exit flag within 20 ms.
  // timeoutMs: milliseconds, 0 only looks. 0 when usable; -1 with errno
  // ETIMEDOUT after the time-out, ESHUTDOWN once the exit flag is set (at
  // once or during the wait), EINVAL for a negative time-out. Any host
  // thread; never from the event loop (it makes the connections).
  int wait_connected(int recvProcId, int trapRecvId, int timeoutMs);
  // Every counter of the process: the connections of the table (under its
  // read lock), the registered processors and the process-wide counters,
  // copied into status (its lists are replaced). Any thread; the status
  // socket, the metrics endpoint and the zephcom tool read it.
  void get_status(ZephComStatus& status);

  // ---- sending ----
  int send_msg(Msg_Header& header, const void* body);
  int send_ack_msg(const Msg_Header& header, int length, const void* body);
  int sync_send_msg(Msg_Header& header, const void* body, int timeout, Msg_Frame*& reply);
  // Hands an answer to the request waiting under its message id. The receive
  // path names the connection the answer came by (from): a request takes
  // answers only from the connection it went out on, and the others are
  // dropped and counted. Without from (an answer handed over in the
  // process itself) the message id alone decides.
  int process_ack_msg(const Msg_Header& header, ACE_Message_Block* block);
  int process_ack_msg(const Msg_Header& header, ACE_Message_Block* block,
                      const Orvo_Svc_Handler* from);
  int sync_send_msg_bc(Msg_Header& header, const void* body, int timeout,
                       std::list<Msg_Frame*>& replies, std::list<ConnectionID>& failed);

  // ---- outbound connections and the trap receiver set ----
  virtual int init_connector();
  int AddNewTrapReceiver(ServerStructInfo& info);
  int RemoveTrapReceiver(int id);
  int asynch_connection(Orvo_Svc_Handler* h);
  int reinitiate_connection_timer(Orvo_Svc_Handler* h);
  int ConnectorSvcHandlerInUse(Orvo_Connector_Svc_Handler* h);
  int complete_connection(Orvo_Svc_Handler* handler);

  // ---- accepting side ----
  virtual int init_acceptor();

  // Held by every handle_close of both handler kinds.
  ACE_Thread_Mutex& get_handler_close_lock() { return handler_close_lock_; }
  const ACE_INET_Addr& get_listen_addr() const { return listen_addr_; }
  int get_listen_port() const { return listen_port_; }

 private:
  Orvo_Com_Mgr();
  virtual ~Orvo_Com_Mgr();
  Orvo_Com_Mgr(const Orvo_Com_Mgr&) = delete;
  Orvo_Com_Mgr& operator=(const Orvo_Com_Mgr&) = delete;

  static void StartEventLoop(Orvo_Com_Mgr* mgr);
  static ACE_THR_FUNC_RETURN EventLoopThread(void* mgr);
  int spawn_event_loop();

  int GetConnectAndSendMsg(Msg_Header& header, int length, const void* body, int waitFlag);
  int cancel_connection(Orvo_Svc_Handler* h);
  bool connection_usable(const std::string& key);
  void initiate_connector();
  // The status socket and the metrics endpoint: started with the event
  // loop, stopped by close.
  void start_monitor();
  void stop_monitor();

  static Orvo_Com_Mgr* m_pInstance;

  Orvo_Connector connector;
  Orvo_Acceptor acceptor;
  std::map<std::string, Orvo_Svc_Handler*> connection_map_;  // guarded by connection_map_lock_
  ACE_RW_Thread_Mutex connection_map_lock_;
  std::map<int, Com_Message_Processor*> msg_processor_map_;  // guarded by msg_processor_map_lock_
  ACE_Thread_Mutex msg_processor_map_lock_;
  std::map<int, Wait_Queue*> ack_msg_que_map_;  // guarded by ack_msg_que_map_lock_
  ACE_RW_Thread_Mutex ack_msg_que_map_lock_;
  int msg_id_;  // guarded by msg_id_lock_
  ACE_Thread_Mutex msg_id_lock_;
  ServiceType service_type_;
  int trap_r_id_;
  ACE_INET_Addr listen_addr_;
  int listen_port_;
  ACE_Thread_Manager* m_pComThdMgr;  // every thread of the library; deleted by close
  bool connect_at_start_;
  ACE_Thread_Mutex handler_close_lock_;
  ZephComStatusServer* status_server_ = nullptr;  // start and close calls only
  ZephComMetrics* metrics_ = nullptr;             // start and close calls only
  int64_t started_ms_ = 0;                        // wall clock of the start
};

#endif
