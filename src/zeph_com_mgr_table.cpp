// STUB: replaced by the connection table.
#include "zeph_com_mgr.h"
int Orvo_Com_Mgr::AddConnectionDirect(ConnectionID, Orvo_Svc_Handler*) { return -1; }
int Orvo_Com_Mgr::AddConnectionCheck(ConnectionID, Orvo_Svc_Handler*) { return -1; }
int Orvo_Com_Mgr::DelConnection(Orvo_Svc_Handler*) { return -1; }
int Orvo_Com_Mgr::DelRecordInConnnctionMap(Orvo_Svc_Handler*) { return -1; }
void Orvo_Com_Mgr::get_conn_queue_state(std::list<ConnIDQueueSate>&) {}
