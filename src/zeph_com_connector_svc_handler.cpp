// STUB: replaced by the connecting side.
#include "zeph_com_connector_svc_handler.h"
Orvo_Connector_Svc_Handler::Orvo_Connector_Svc_Handler(int port, std::string ip, int lp, ConnectionID id)
    : Orvo_Svc_Handler(port, ip, lp, id), shk_hand_timer_id_(-1), first_open_(1) {}
Orvo_Connector_Svc_Handler::~Orvo_Connector_Svc_Handler() {}
int Orvo_Connector_Svc_Handler::open(void*) { return 0; }
int Orvo_Connector_Svc_Handler::handle_timeout(const ACE_Time_Value&, const void*) { return 0; }
int Orvo_Connector_Svc_Handler::handle_close(ACE_HANDLE, ACE_Reactor_Mask) { return 0; }
int Orvo_Connector_Svc_Handler::handle_special(ACE_Message_Block*) { return 0; }
ConnectionID Orvo_Connector_Svc_Handler::MakeConnectionID(int, const char*, int) { return ConnectionID(); }
int Orvo_Connector_Svc_Handler::clear_before_exit() { return 0; }
int Orvo_Connector_Svc_Handler::send_reg_conn_msg() { return 0; }
