// Orvo_Connector: the manager's one connector. Every outbound connect goes
// through it, non-blocking, on the framework's reactor.
#include "zeph_com_connector.h"

#include <cerrno>

#include <ace/Log_Msg.h>

#include "zeph_com_connector_svc_handler.h"
#include "zeph_com_keepalive.h"
#include "zeph_com_log.h"
#include "zeph_com_mgr.h"

Orvo_Connector::Orvo_Connector() : super(ACE_Reactor::instance(), 0) {
  this->reactor(Orvo_Alm_Reactor::Instance()->GetReactor());
}

int Orvo_Connector::connect_svc_handler(Orvo_Svc_Handler*& sh, const ACE_INET_Addr& remote_addr,
                                        ACE_Time_Value* timeout, const ACE_INET_Addr& local_addr,
                                        int reuse_addr, int flags, int perms) {
  // ACE opens a socket only when the stream has none, as here.
  if (sh != nullptr && sh->peer().get_handle() == ACE_INVALID_HANDLE &&
      sh->peer().open(SOCK_STREAM, remote_addr.get_type(), 0, reuse_addr) != -1)
    ZephComKeepaliveApply(sh->peer().get_handle());
  return super::connect_svc_handler(sh, remote_addr, timeout, local_addr, reuse_addr, flags, perms);
}

int Orvo_Connector::do_connect(Orvo_Svc_Handler* sh, ACE_Synch_Options& opts) {
  if (sh == nullptr) return -1;
  // A handler of a closing manager starts no new attempt (and keeps the
  // state that tells its handle_close not to arm another one).
  if (sh->state() == Orvo_Svc_Handler::SVC_STATE_EXIT) return -1;

  // The local address first, then the remote one into the same buffer: the
  // buffer ends up holding the address being connected to.
  char address[256];
  if (sh->local_addr().addr_to_string(address, sizeof address, 1) == -1 ||
      sh->remote_addr().addr_to_string(address, sizeof address, 1) == -1) {
    ACE_ERROR((LM_ERROR, "***(%D) (%t) %p\n", "can't obtain peer's address"));
    ZephComRunLog("Orvo_Connector::do_connect(), can't obtain peer's address", 0, 1);
    return -1;
  }

  // A connecting handler's attempt holds a reference until it ends; a
  // handler that winds down, or is connected or connecting already, starts
  // no attempt.
  Orvo_Connector_Svc_Handler* outbound = dynamic_cast<Orvo_Connector_Svc_Handler*>(sh);
  if (outbound != nullptr && !outbound->begin_connect_attempt()) {
    ZephComRunLog("Orvo_Connector::do_connect(), handler closed, no connect", 0, 1);
    return -1;
  }
  sh->state(Orvo_Svc_Handler::SVC_STATE_IDLE);
  // This call's own hold: the event loop may end the attempt (and a removal
  // wind the handler down) before connect returns here.
  sh->add_ref();
  // Set before the connect: a connect that the event loop completes before
  // connect returns leaves the state its open set (SVC_STATE_CONNECTED).
  sh->state(Orvo_Svc_Handler::SVC_STATE_CONNECTING);

  Orvo_Svc_Handler* target = sh;
  const int result = this->connect(target, sh->remote_addr(), opts);
  const int error = errno;
  int outcome;
  if (result != -1) {
    ACE_DEBUG((LM_DEBUG, "***(%D) (%t) connected to %s\n", address));
    ZephComRunLog("Orvo_Connector::do_connect(), connect sucess", 0, 1);
    outcome = 0;
  } else if (error == EWOULDBLOCK) {
    ACE_DEBUG((LM_DEBUG, "***(%D) (%t) in the process of connecting to %s\n", address));
    ZephComRunLog("Orvo_Connector::do_connect(),  connecting", 0, 1);
    outcome = 0;
  } else {
    // ACE has closed the handler already; its close decided what follows.
    if (sh->state() != Orvo_Svc_Handler::SVC_STATE_EXIT) sh->state(Orvo_Svc_Handler::SVC_STATE_FAILED);
    errno = error;
    ACE_DEBUG((LM_DEBUG, "***(%D) (%t) %p on address %s\n", "connect", address));
    ZephComRunLog("Orvo_Connector::do_connect(),  failed", 0, 1);
    outcome = -1;
  }
  sh->release();  // the last use of the handler in this call
  errno = error;
  return outcome;
}
