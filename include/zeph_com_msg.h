/// @file
/// Messages and wire format: the 36-byte frame header, the in-memory frame and
/// every value the protocol reserves.
#ifndef ZEPH_COM_MSG_H
#define ZEPH_COM_MSG_H

#include <cstddef>
#include <string>

#include "zeph_com_export.h"

/// Message types (nMsgType_).
enum {
  MSG_TYPE_NORMAL = 1,      ///< one-way message; also the local connection-state notices
  MSG_TYPE_BROADCAST = 2,   ///< written to every connection of the sender's table
  MSG_TYPE_ACK = 3,         ///< answer: proc ids swapped, same message id
  MSG_TYPE_SHAKE_HAND = 4,  ///< heartbeat, answered at once with MSG_TYPE_ACK
  MSG_TYPE_REGISTER = 5     // registration of a connecting client
};

/// Command codes (nCmdCode_) the library reserves.
enum {
  CMD_ADD_SERVER = 1,     ///< a trap receiver was added; body: BER AsnComServerStructInfo
  CMD_DEL_SERVER = 2,     ///< a trap receiver was removed; same body
  CMD_SHAKE_HAND = 3,     ///< heartbeat and its answer
  CMD_REGISTER_CONN = 4,  ///< registration
  CMD_EXIT = 5,           ///< order to stop the receiving process
  CMD_TEST_ECHO = 11,     ///< answered by the default processor
  CMD_CONN_FAIL = 12,     ///< local notice: a connection was lost (never on the wire)
  CMD_CONN_SUCCESS = 13   // local notice: a connection is up (never on the wire)
};

/// Priorities (nPriority_): 1 goes to the head of every queue, anything else to the tail.
enum { MSG_PRIORITY_HIGH = 1, MSG_PRIORITY_NORMAL = 2 };

/// The process id by which a client addresses every trap receiver.
enum { TRAP_RECEIVER_PROC_ID = 10000 };

/// Largest body the sending calls accept (compared as unsigned).
const unsigned int MSG_MAX_LENGTH = 104857600u;
/// Largest body a receiver accepts (compared as signed); longer frames close the connection.
const int MSG_RECV_MAX_LENGTH = 52428800;
/// Bytes of the header on the wire.
const int MSG_HEADER_LENGTH = 36;

/// The fixed header: nine 32-bit signed fields, host order in memory,
/// network (big-endian) order on the wire.
class ZEPHCOM_EXPORT Msg_Header {
 public:
  /// A header of zeros, except nPriority_ MSG_PRIORITY_NORMAL and nMsgType_ MSG_TYPE_NORMAL.
  Msg_Header();
  /// A header with the given fields (in this order; the fourth argument,
  /// which no field holds, is ignored).
  Msg_Header(int bodyLen, int sendProcId, int recvProcId, int unused, int priority, int cmdCode,
             int msgType, int msgId, int trapRecvId, int sendIp);
  /// Copies every field.
  Msg_Header(const Msg_Header& other);
  /// Copies every field.
  const Msg_Header& operator=(const Msg_Header& other);

  void encode();  ///< host to network order, in place
  void decode();  ///< network to host order, in place
  void Print();   ///< multi-line dump on standard output
  std::string PrintString();  ///< one-line summary for the run log

  int nBodyLen_;     ///< bytes of body after the header
  int nSendProcID_;  ///< process id of the sender
  int nRecvProcID_;  ///< process id of the destination
  int nPriority_;    ///< MSG_PRIORITY_HIGH (1) goes to the head of the queues, anything else to the tail
  int nCmdCode_;     ///< command code: selects the receiver's processor
  int nMsgType_;     ///< MSG_TYPE_NORMAL, MSG_TYPE_BROADCAST, MSG_TYPE_ACK, ...
  int nMsgID_;       ///< stamped by the sending calls; an answer keeps its request's
  int nTrapRecvID_;  ///< trap receiver id: tells a client's receivers apart
  int nSendIP_;      ///< 0; not used by the library
};

/// A frame in memory: the header followed by its body in one allocation of
/// 36 + nBodyLen_ bytes. Allocate with Msg_Frame's own operator new:
///
///     Msg_Frame* f = ::new (Msg_Frame::operator new(sizeof(Msg_Frame), total)) Msg_Frame;
///
/// or Msg_Frame::Allocate(total); free with delete. The answers that
/// Orvo_Com_Mgr::sync_send_msg() and Orvo_Com_Mgr::sync_send_msg_bc() return
/// are such frames, owned by the caller.
class ZEPHCOM_EXPORT Msg_Frame {
 public:
  /// A frame whose nine header fields are 0.
  Msg_Frame();
  /// Copies the header and the first body byte (the object's own size).
  Msg_Frame(const Msg_Frame& other);
  /// Copies the header and the first body byte (the object's own size).
  Msg_Frame& operator=(const Msg_Frame& other);

  /// Ignores size; allocates total zero-filled bytes; null on failure, never throws.
  static void* operator new(size_t size, size_t total) noexcept;
  /// Frees a frame of Msg_Frame's own allocation (what delete calls).
  static void operator delete(void* p, size_t);

  /// Allocates and constructs a zeroed frame of total bytes (null on failure).
  static Msg_Frame* Allocate(size_t total);
  /// Allocates a frame and copies total bytes of a host-order frame into it.
  static Msg_Frame* Copy(const void* bytes, size_t total);

  Msg_Header header_;  ///< the header, in host byte order
  char body_[1];       ///< the first of header_.nBodyLen_ body bytes
};

#endif
