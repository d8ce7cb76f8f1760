// STUB: replaced by sending, routing, the synchronous and the broadcast request.
#include "zeph_com_mgr.h"
int Orvo_Com_Mgr::send_msg(Msg_Header&, const void*) { return -1; }
int Orvo_Com_Mgr::send_ack_msg(const Msg_Header&, int, const void*) { return -1; }
int Orvo_Com_Mgr::GetConnectAndSendMsg(Msg_Header&, int, const void*, int) { return -1; }
int Orvo_Com_Mgr::sync_send_msg(Msg_Header&, const void*, int, Msg_Frame*&) { return -1; }
int Orvo_Com_Mgr::process_ack_msg(const Msg_Header&, ACE_Message_Block* b) { if (b) b->release(); return -1; }
int Orvo_Com_Mgr::sync_send_msg_bc(Msg_Header&, const void*, int, std::list<Msg_Frame*>&, std::list<ConnectionID>&) { return -1; }
