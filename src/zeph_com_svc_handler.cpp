// STUB: replaced by the connection handler's send side.
#include "zeph_com_mgr.h"
#include "zeph_com_svc_handler.h"
Orvo_Svc_Handler::Orvo_Svc_Handler(int, std::string, int, ConnectionID id)
    : conn_id_(id), queue_flag_(0), queue_full_flag_(0), send_count_(0), timeout_(10),
      state_(SVC_STATE_IDLE), msg_frag_(nullptr), msg_head_(nullptr), reconnect_timer_id_(-1),
      in_buf_(nullptr), in_begin_(0), in_end_(0) {}
Orvo_Svc_Handler::Orvo_Svc_Handler()
    : conn_id_(), queue_flag_(0), queue_full_flag_(0), send_count_(0), timeout_(10),
      state_(SVC_STATE_IDLE), msg_frag_(nullptr), msg_head_(nullptr), reconnect_timer_id_(-1),
      in_buf_(nullptr), in_begin_(0), in_end_(0) {}
Orvo_Svc_Handler::~Orvo_Svc_Handler() {}
int Orvo_Svc_Handler::open(void*) { return -1; }
int Orvo_Svc_Handler::svc() { return 0; }
int Orvo_Svc_Handler::send_message(ACE_Message_Block*) { return -1; }
int Orvo_Svc_Handler::send_shk_hand_msg(int, int) { return -1; }
int Orvo_Svc_Handler::conn_state_inform(int) { return -1; }
int Orvo_Svc_Handler::handle_timeout(const ACE_Time_Value&, const void*) { return 0; }
int Orvo_Svc_Handler::handle_close(ACE_HANDLE, ACE_Reactor_Mask) { return 0; }
int Orvo_Svc_Handler::handle_special(ACE_Message_Block*) { return 0; }
int Orvo_Com_Mgr::complete_connection(Orvo_Svc_Handler*) { return 0; }
