// STUB: replaced by the accepting side.
#include "zeph_com_mgr.h"
#include "zeph_com_log.h"
Orvo_Acceptor::Orvo_Acceptor() {}
int Orvo_Acceptor::make_svc_handler(Orvo_Svc_Handler*& sh) { sh = nullptr; return -1; }
int Orvo_Acceptor::accept_svc_handler(Orvo_Svc_Handler*) { return -1; }
Orvo_Acceptor_Svc_Handler::Orvo_Acceptor_Svc_Handler() : reg_timer_id_(-1), shk_hand_timer_id_(-1) {}
Orvo_Acceptor_Svc_Handler::~Orvo_Acceptor_Svc_Handler() {}
int Orvo_Acceptor_Svc_Handler::open(void*) { return 0; }
int Orvo_Acceptor_Svc_Handler::handle_timeout(const ACE_Time_Value&, const void*) { return 0; }
int Orvo_Acceptor_Svc_Handler::handle_close(ACE_HANDLE, ACE_Reactor_Mask) { return 0; }
int Orvo_Acceptor_Svc_Handler::handle_special(ACE_Message_Block*) { return 0; }
int Orvo_Com_Mgr::init_acceptor() { ZephComRunLog("init_acceptor: not built yet", 0, 1); return 0; }
