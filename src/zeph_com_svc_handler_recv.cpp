// STUB: replaced by the connection handler's receive side.
#include "zeph_com_svc_handler.h"
int Orvo_Svc_Handler::handle_input(ACE_HANDLE) { return -1; }
int Orvo_Svc_Handler::receive_frame(ACE_Message_Block*&) { return -1; }
int Orvo_Svc_Handler::dispatch_frame(ACE_Message_Block* f) { if (f) f->release(); return 0; }
