// Shared types of the framework and the process-wide exit flag.
#ifndef ZEPH_COM_SYSTYPE_H
#define ZEPH_COM_SYSTYPE_H

#include <list>
#include <string>

#include <ace/Event_Handler.h>

#include "zeph_com_export.h"

namespace SNACC { class AsnType; }
class Msg_Frame;

// The role of this process.
enum ServiceType { SERVICE_TYPE_CLIENT = 1, SERVICE_TYPE_SERVER = 2 };

// The process-wide exit flag: 0 at load, set to 1 once and never cleared.
ZEPHCOM_EXPORT int ZephComIsExit();
ZEPHCOM_EXPORT void ZephComSetExitFlag();

// The key parts of one connection, copied by value. Its text form
// "#%d_%d_%d" of the first three fields is the connection key everywhere.
struct ConnectionID {
  int iLocalProcID;
  int iRemoteProcID;
  int iTrapReceiverID;
  int bRegConnOK;            // 1: entered by an accepted registration; 0: outbound
  char strRemoteProcIP[128]; // NUL-terminated, at most 127 characters
  int iRemoteLstPort;
};

// The connection key "#local_remote_trapReceiver" of a ConnectionID.
ZEPHCOM_EXPORT std::string ZephComConnectionKey(const ConnectionID& id);

// A connection and the queue-full flag of its send queue.
struct ConnIDQueueSate {
  ConnectionID sConnID;
  int iQueueFullFlag;
};

// One trap receiver, as read from the alarm database.
struct ZEPHCOM_EXPORT ServerStructInfo {
  ServerStructInfo();
  int lServerID;            // ServerID modulo 65536
  char strServerName[128];   // NUL-terminated, at most 127 characters
  char strServerIP[128];     // the address clients connect to
  int lServerLstPort;
  int lServerUdpPort;
  char strServerNotes[256];  // NUL-terminated, at most 255 characters
  int lDefaultFlag;          // 1 in a fresh record
  int lRunFlag;
};

// Appends the trap receivers of the alarm database to list. 1 on success, 0 on failure.
ZEPHCOM_EXPORT int ZephComGetTrapRInfo(std::list<ServerStructInfo>& list);

// Decodes a received frame's body into out. 1 on success, 0 on failure or a null argument.
ZEPHCOM_EXPORT int ZephComAsnDecode(const Msg_Frame* frame, SNACC::AsnType* out);

// The event loop's own timer object: its 180-second timer only wakes the
// reactor; a host may register it for SIGINT.
class ZEPHCOM_EXPORT ZephComSysHandle : public ACE_Event_Handler {
 public:
  ZephComSysHandle();
  // ACE's handler base is not copyable (atomic reference count): a copy takes
  // the timer id, reactor and priority and starts a reference count of its own.
  ZephComSysHandle(const ZephComSysHandle& other);
  ZephComSysHandle& operator=(const ZephComSysHandle& other);
  int Init();
  int handle_timeout(const ACE_Time_Value& now, const void* act) override;
  int handle_signal(int signum, siginfo_t* info, ucontext_t* context) override;

  long timer_id_;  // id of the periodic timer, -1 until scheduled
};

#endif
