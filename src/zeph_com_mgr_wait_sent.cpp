// wait_sent: until the send thread of one connection has written every frame
// queued on it. The send queue counts what its thread has taken; the check is
// repeated every millisecond, with the table lock held only while looking.
#include <cerrno>
#include <chrono>

#include <ace/Guard_T.h>

#include "ostime/zeph_os_time.h"
#include "zeph_com_mgr.h"
#include "zeph_com_queue_state.h"

int Orvo_Com_Mgr::wait_sent(int recvProcId, int trapRecvId, int timeoutMs) {
  ConnectionID id{};
  id.iLocalProcID = get_local_proc_id();
  id.iRemoteProcID = recvProcId;
  id.iTrapReceiverID = trapRecvId;
  const std::string key = ZephComConnectionKey(id);
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs > 0 ? timeoutMs : 0);
  for (;;) {
    {
      ACE_Read_Guard<ACE_RW_Thread_Mutex> hold(connection_map_lock_);
      auto found = connection_map_.find(key);
      if (found == connection_map_.end() || found->second == nullptr) {
        errno = ENOENT;
        return -1;
      }
      Orvo_Svc_Handler* handler = found->second;
      if (handler->send_queue_drained()) return 0;
      if (ZephComQueueDeactivated(handler->msg_queue())) {
        errno = ESHUTDOWN;
        return -1;
      }
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      errno = ETIMEDOUT;
      return -1;
    }
    ZephOs::SleepMillis(1);
  }
}
