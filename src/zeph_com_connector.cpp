// STUB: replaced by Orvo_Connector.
#include "zeph_com_connector.h"
Orvo_Connector::Orvo_Connector() {}
int Orvo_Connector::do_connect(Orvo_Svc_Handler*, ACE_Synch_Options&) { return -1; }
