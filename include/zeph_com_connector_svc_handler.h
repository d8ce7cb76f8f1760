// Orvo_Connector_Svc_Handler: the handler of one outbound connection to a
// trap receiver. It outlives its connections and reconnects after every loss.
#ifndef ZEPH_COM_CONNECTOR_SVC_HANDLER_H
#define ZEPH_COM_CONNECTOR_SVC_HANDLER_H

#include "zeph_com_svc_handler.h"

// Timer argument of the outbound heartbeat.
enum { TIMER_ACT_CONN_SHAKE_HAND = 1 };

class Orvo_Connector_Svc_Handler : public Orvo_Svc_Handler {
 public:
  Orvo_Connector_Svc_Handler(int port, std::string ip, int local_port, ConnectionID id);
  virtual ~Orvo_Connector_Svc_Handler();

  int open(void* arg = nullptr) override;
  int handle_timeout(const ACE_Time_Value& now, const void* act) override;
  int handle_close(ACE_HANDLE handle = ACE_INVALID_HANDLE,
                   ACE_Reactor_Mask mask = ACE_Event_Handler::ALL_EVENTS_MASK) override;
  int handle_special(ACE_Message_Block* mb) override;

  // The outbound connection id of a trap receiver (local proc id, 10000, id, 0, ip, port).
  static ConnectionID MakeConnectionID(int serverId, const char* ip, int lstPort);

 private:
  int clear_before_exit();
  int send_reg_conn_msg();

  long shk_hand_timer_id_;  // periodic heartbeat, -1 when none
  int first_open_;          // 1 until the first open has started the send thread
};

#endif
