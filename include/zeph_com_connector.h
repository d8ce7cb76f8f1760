/// @file
/// Orvo_Connector: makes every outbound connect, non-blocking, through the
/// framework's reactor.
#ifndef ZEPH_COM_CONNECTOR_H
#define ZEPH_COM_CONNECTOR_H

#include <ace/Connector.h>
#include <ace/SOCK_Connector.h>

#include "zeph_com_export.h"
#include "zeph_com_svc_handler.h"

/// Timer argument of the reconnect timer.
enum {
  TIMER_ACT_RECONNECT = 0  ///< the handler's time-out after a loss: connect again
};

/// Makes every outbound connect of a client, non-blocking, through the
/// event loop's reactor (one per manager).
class ZEPHCOM_EXPORT Orvo_Connector : public ACE_Connector<Orvo_Svc_Handler, ACE_SOCK_Connector> {
 public:
  /// The ACE base.
  typedef ACE_Connector<Orvo_Svc_Handler, ACE_SOCK_Connector> super;
  /// A connector on the library's reactor.
  Orvo_Connector();
  /// Starts a connect of sh to its remote address: 0 connected or in progress, -1 failed.
  int do_connect(Orvo_Svc_Handler* sh, ACE_Synch_Options& opts);

 protected:
  /// Opens the socket itself before ACE connects it, so that the dead-peer
  /// settings (user time-out) bound the connect too: a receiver behind a
  /// silent network fails the attempt after the user time-out instead of
  /// after the kernel's two minutes of SYN retries.
  int connect_svc_handler(Orvo_Svc_Handler*& sh, const ACE_INET_Addr& remote_addr,
                          ACE_Time_Value* timeout, const ACE_INET_Addr& local_addr, int reuse_addr,
                          int flags, int perms) override;
};

#endif
