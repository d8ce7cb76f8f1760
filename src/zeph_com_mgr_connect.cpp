// STUB: replaced by the outbound connections and the trap receiver set.
#include "zeph_com_mgr.h"
#include "zeph_com_connector_svc_handler.h"
#include "zeph_com_log.h"
int Orvo_Com_Mgr::init_connector() { ZephComRunLog("init_connector: not built yet", 0, 1); return 0; }
void Orvo_Com_Mgr::initiate_connector() {}
int Orvo_Com_Mgr::AddNewTrapReceiver(ServerStructInfo&) { return -1; }
int Orvo_Com_Mgr::RemoveTrapReceiver(int) { return -1; }
int Orvo_Com_Mgr::asynch_connection(Orvo_Svc_Handler*) { return -1; }
int Orvo_Com_Mgr::cancel_connection(Orvo_Svc_Handler*) { return 0; }
int Orvo_Com_Mgr::reinitiate_connection_timer(Orvo_Svc_Handler*) { return -1; }
int Orvo_Com_Mgr::ConnectorSvcHandlerInUse(Orvo_Connector_Svc_Handler*) { return 0; }
