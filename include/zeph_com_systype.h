/// @file
/// Shared types of the framework and the process-wide exit flag.
#ifndef ZEPH_COM_SYSTYPE_H
#define ZEPH_COM_SYSTYPE_H

#include <list>
#include <string>

#include <ace/Event_Handler.h>

#include "zeph_com_export.h"

namespace SNACC { class AsnType; }
class Msg_Frame;

/// The role of this process.
enum ServiceType {
  SERVICE_TYPE_CLIENT = 1,  ///< started with Orvo_Com_Mgr::startClient() (and before any start)
  SERVICE_TYPE_SERVER = 2   ///< started with Orvo_Com_Mgr::startServer()
};

/// The process-wide exit flag: 0 at load, 1 once set (by Orvo_Com_Mgr::close(),
/// a received CMD_EXIT, a failed listen or receiver read, SIGINT through
/// ZephComSysHandle, or the destructor of a Com_Message_Processor); it is never
/// cleared. Any thread.
ZEPHCOM_EXPORT int ZephComIsExit();
/// Sets the exit flag: every loop of the library ends within about a second
/// (the event loop, the processors' workers after their current frame), and
/// waiters in Orvo_Com_Mgr::wait_connected() return within 20 ms. It only
/// stores the flag, so a signal handler may call it. Any thread.
ZEPHCOM_EXPORT void ZephComSetExitFlag();

/// The key parts of one connection, copied by value. Its text form
/// "#%d_%d_%d" of the first three fields is the connection key everywhere.
struct ConnectionID {
  int iLocalProcID;     ///< this process's id
  int iRemoteProcID;    ///< the peer's process id (TRAP_RECEIVER_PROC_ID for a client's receivers)
  int iTrapReceiverID;  ///< the receiver id on a client; 1 for every connection of a server
  int bRegConnOK;            ///< 1: entered by an accepted registration; 0: outbound
  char strRemoteProcIP[128]; ///< NUL-terminated, at most 127 characters
  int iRemoteLstPort;        ///< the peer's listen port (outbound connections)
};

/// The connection key "#local_remote_trapReceiver" of a ConnectionID.
ZEPHCOM_EXPORT std::string ZephComConnectionKey(const ConnectionID& id);

/// A connection and the queue-full flag of its send queue.
struct ConnIDQueueSate {
  ConnectionID sConnID;  ///< the connection
  int iQueueFullFlag;    ///< 1 after a sender found its send queue full (15000 frames)
};

/// One trap receiver, as read from the alarm database.
struct ZEPHCOM_EXPORT ServerStructInfo {
  /// A record of zeros and empty texts, lDefaultFlag 1.
  ServerStructInfo();
  int lServerID;            ///< ServerID modulo 65536
  char strServerName[128];   ///< NUL-terminated, at most 127 characters
  char strServerIP[128];     ///< the address clients connect to
  int lServerLstPort;       ///< the TCP port clients connect to
  int lServerUdpPort;       ///< kept with the record; not used by the library
  char strServerNotes[256];  ///< NUL-terminated, at most 255 characters
  int lDefaultFlag;          ///< 1 in a fresh record
  int lRunFlag;             ///< clients read only the records with 1
};

/// Appends the trap receivers of the alarm database (the records with
/// lRunFlag 1, from the database `<root>/etc/fmdb.conf` names) to list. 1 on
/// success, 0 on failure (no database, no record). Any thread; it queries the database.
ZEPHCOM_EXPORT int ZephComGetTrapRInfo(std::list<ServerStructInfo>& list);

/// Decodes a received frame's body into out. 1 on success, 0 on failure or a null argument.
ZEPHCOM_EXPORT int ZephComAsnDecode(const Msg_Frame* frame, SNACC::AsnType* out);

/// The event loop's own timer object: its 180-second timer only wakes the
/// reactor. A host may register one with a reactor for SIGINT, which then
/// sets the exit flag.
class ZEPHCOM_EXPORT ZephComSysHandle : public ACE_Event_Handler {
 public:
  /// A handler without reactor and timer (timer_id_ -1).
  ZephComSysHandle();
  /// ACE's handler base is not copyable (atomic reference count): a copy takes
  /// the timer id, reactor and priority and starts a reference count of its own.
  ZephComSysHandle(const ZephComSysHandle& other);
  /// Takes the timer id, reactor and priority of other.
  ZephComSysHandle& operator=(const ZephComSysHandle& other);
  /// Returns 1.
  int Init();
  /// The periodic timer: does nothing but wake the reactor. Returns 0.
  int handle_timeout(const ACE_Time_Value& now, const void* act) override;
  /// On SIGINT (2) prints "get a sigin in ZephComSysHandle::handle_signal." and
  /// sets the exit flag; other signals are ignored. Returns 0.
  int handle_signal(int signum, siginfo_t* info, ucontext_t* context) override;

  long timer_id_;  ///< id of the periodic timer, -1 until scheduled
};

#endif
