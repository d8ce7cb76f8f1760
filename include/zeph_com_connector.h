// Orvo_Connector: makes every outbound connect, non-blocking, through the
// framework's reactor.
#ifndef ZEPH_COM_CONNECTOR_H
#define ZEPH_COM_CONNECTOR_H

#include <ace/Connector.h>
#include <ace/SOCK_Connector.h>

#include "zeph_com_svc_handler.h"

// Timer argument of the reconnect timer.
enum { TIMER_ACT_RECONNECT = 0 };

class Orvo_Connector : public ACE_Connector<Orvo_Svc_Handler, ACE_SOCK_Connector> {
 public:
  typedef ACE_Connector<Orvo_Svc_Handler, ACE_SOCK_Connector> super;
  Orvo_Connector();
  // Starts a connect of sh to its remote address: 0 connected or in progress, -1 failed.
  int do_connect(Orvo_Svc_Handler* sh, ACE_Synch_Options& opts);
};

#endif
