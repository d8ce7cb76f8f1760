// STUB: replaced by the message processor registry and message ids.
#include "zeph_com_mgr.h"
int Orvo_Com_Mgr::register_msg_processor(int, Com_Message_Processor*) { return -1; }
Com_Message_Processor* Orvo_Com_Mgr::find_msg_processor(int) { return nullptr; }
void Orvo_Com_Mgr::unregister_msg_processor(int) {}
int Orvo_Com_Mgr::get_message_id() { return 0; }
