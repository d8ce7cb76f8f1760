// Sending and routing (send_msg, send_ack_msg, GetConnectAndSendMsg), the
// synchronous request and its answers (sync_send_msg, process_ack_msg) and
// the broadcast request (sync_send_msg_bc). The steps they share live in
// zeph_com_mgr_send_path.
#include <atomic>
#include <cerrno>
#include <map>
#include <string>
#include <vector>

#include <ace/Guard_T.h>
#include <ace/Log_Msg.h>

#include "ostime/zeph_os_time.h"
#include "zeph_com_counters.h"
#include "zeph_com_drop_log.h"
#include "zeph_com_held_handler.h"
#include "zeph_com_log.h"
#include "zeph_com_mgr.h"
#include "zeph_com_mgr_send_path.h"

using zeph_send::Destination;
using zeph_send::QueueFrame;
using zeph_send::QueueResult;
using zeph_send::WaitTable;

namespace {

// An answer that came by another connection than its request: a peer can
// send these as fast as it likes, so at most one line a second says how many
// were dropped meanwhile.
void LogAnswerFromOtherConnection(const Msg_Header& header) {
  static std::atomic<long long> next_line_ms{0};
  static std::atomic<unsigned long long> unlogged{0};
  const long long now_ms = static_cast<long long>(ZephOs::Now().get_msec());
  long long due = next_line_ms.load(std::memory_order_relaxed);
  if (now_ms < due ||
      !next_line_ms.compare_exchange_strong(due, now_ms + 1000, std::memory_order_relaxed)) {
    unlogged.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  const unsigned long long more = unlogged.exchange(0, std::memory_order_relaxed);
  ZephComRunLogf(256,
                 "!!!process_ack_msg answer from another connection than its request, dropped: "
                 "msgid:%d, cmdcode:%d (and %llu more since the last line).\n",
                 header.nMsgID_, header.nCmdCode_, more);
}

// Length test of the sending calls: compared as unsigned, so a negative length fails.
bool TooLong(int length) { return static_cast<unsigned int>(length) > MSG_MAX_LENGTH; }

// The sending calls whose failed enqueues this file reports, each with its own lines.
enum Sender {
  SEND_TO_ALL,      // GetConnectAndSendMsg, broadcast message
  SEND_TO_ONE,      // GetConnectAndSendMsg, one connection
  REQUEST_TO_ALL    // sync_send_msg_bc
};

// Writes the line of a queueing that did not end QUEUED, in the words of
// sender; none for QUEUED, NO_MEMORY and QUEUE_FULL (the throttle logged
// that). What the call returns is its own. Only failures come here.
void ReportQueueResult(QueueResult sent, Sender sender, int msgId, int procId, int trapRId,
                       int cmdCode) {
  switch (sent) {
    case zeph_send::QUEUED:
    case zeph_send::NO_MEMORY:
    case zeph_send::QUEUE_FULL:
      return;
    case zeph_send::HEAD_COPY_FAIL:
    case zeph_send::BODY_COPY_FAIL:
      if (sender != SEND_TO_ONE)
        zeph_send::LogCopyFailure(sent);
      else if (sent == zeph_send::HEAD_COPY_FAIL)
        ZephComRunLog("ACE_Message_Block copy msg_head fail.", 0, 1);
      else
        ZephComRunLog("ACE_Message_Block copy pBodyData fail.", 0, 1);
      return;
    case zeph_send::WAIT_ID_TAKEN:
      if (sender == SEND_TO_ONE) {
        ZephComRunLogf(256, "!!!GetConnectAdnSendMsg: msgid:%d already has a waiter, cmdcode:%d.\n",
                       msgId, cmdCode);
        return;
      }
      if (sender == REQUEST_TO_ALL) {
        ZephComRunLogf(256, "!!!sync_send_msg_bc: msgid:%d already has a waiter, cmdcode:%d.\n",
                       msgId, cmdCode);
        return;
      }
      break;  // no wait entry on a broadcast: its enqueue line
    case zeph_send::ENQUEUE_FAIL:
      break;
  }
  if (sender == REQUEST_TO_ALL)
    ZephComRunLogf(256, "!!!EnQueue time out: procid:%d, traprid:%d, cmdcode:%d.\n", procId,
                   trapRId, cmdCode);
  else
    ZephComRunLogf(256,
                   "!!!GetConnectAdnSendMsg: Enqueue time out, procid:%d, traprid:%d, cmdcode:%d.\n",
                   procId, trapRId, cmdCode);
}

}  // namespace

int Orvo_Com_Mgr::send_msg(Msg_Header& header, const void* body) {
  if (TooLong(header.nBodyLen_)) {
    ZephComRunLog("length is biger than MSG_MAX_LENGTH, send fail.", 0, 1);
    return -1;
  }
  header.nMsgID_ = get_message_id();
  header.nSendIP_ = 0;
  return GetConnectAndSendMsg(header, header.nBodyLen_, body, 0);
}

int Orvo_Com_Mgr::send_ack_msg(const Msg_Header& header, int length, const void* body) {
  if (TooLong(length)) {
    ACE_DEBUG((LM_DEBUG, ACE_TEXT("*** length is biger than MSG_MAX_LENGTH, send fail.\n")));
    return -1;
  }
  // The answer swaps the two proc ids, which reproduces on this side the key
  // of the connection the request came by.
  Msg_Header answer;
  answer.nBodyLen_ = length;
  answer.nSendProcID_ = header.nRecvProcID_;
  answer.nRecvProcID_ = header.nSendProcID_;
  answer.nPriority_ = header.nPriority_;
  answer.nCmdCode_ = header.nCmdCode_;
  answer.nMsgType_ = MSG_TYPE_ACK;
  answer.nMsgID_ = header.nMsgID_;
  answer.nTrapRecvID_ = header.nTrapRecvID_;
  answer.nSendIP_ = 0;
  return GetConnectAndSendMsg(answer, length, body, 0);
}

int Orvo_Com_Mgr::GetConnectAndSendMsg(Msg_Header& header, int length, const void* body,
                                       int waitFlag) {
  if (header.nMsgType_ == MSG_TYPE_BROADCAST) {
    const int priority = header.nPriority_;
    const int cmdCode = header.nCmdCode_;
    header.encode();  // once; every block gets a copy

    // The receivers are taken under the read lock, each with a reference,
    // and served after it is released: a receiver whose queue is full holds
    // up this sender only, never the table.
    std::vector<Orvo_Svc_Handler*> receivers;
    ZephComHoldAll(connection_map_, connection_map_lock_, receivers);
    HeldHandlers held(receivers);
    for (Orvo_Svc_Handler* handler : receivers) {
      // A null entry (the table takes whatever it is given) has no queue.
      if (handler->queue_flag() == 0) {
        ACE_DEBUG((LM_ERROR, ACE_TEXT("***(%D) Svc handle queueflag is false, send fail.\n")));
        continue;
      }
      const ConnectionID& id = handler->conn_id();
      Destination to{handler, id.iRemoteProcID, id.iTrapReceiverID};
      const QueueResult sent = QueueFrame(to, header, body, length, priority, cmdCode, nullptr, 0);
      if (sent == zeph_send::QUEUED) continue;
      if (sent == zeph_send::NO_MEMORY) return -1;  // errno ENOMEM; handlers after this one get nothing
      ReportQueueResult(sent, SEND_TO_ALL, 0, id.iRemoteProcID, id.iTrapReceiverID, cmdCode);
    }
    return 0;
  }

  // Route key: on a server every accepted connection is entered under the
  // third field 1, whatever trap receiver the message names.
  ConnectionID route;
  route.iLocalProcID = header.nSendProcID_;
  route.iRemoteProcID = header.nRecvProcID_;
  route.iTrapReceiverID = service_type_ == SERVICE_TYPE_SERVER ? 1 : header.nTrapRecvID_;

  // Found by the key's integers (the table's own read stripe, not its
  // lock) and held by a reference through the enqueue, which may wait up to
  // its deadline for room. The key's text is made only for a failure's line.
  Orvo_Svc_Handler* const handler =
      connection_map_.route_hold(route.iLocalProcID, route.iRemoteProcID, route.iTrapReceiverID);
  if (handler == nullptr) {
    if (ZephComDropLineDue(ZEPH_LINE_NO_HANDLER, nullptr, header.nCmdCode_, route.iLocalProcID,
                           route.iRemoteProcID, route.iTrapReceiverID))
      ZephComRunLogf(256, "Can not find svc handler: %s, cmdcode:%d.", ZephComConnectionKey(route).c_str(),
                     header.nCmdCode_);
    return -1;
  }
  const HeldHandler held(handler);
  if (handler->queue_flag() == 0) {
    if (ZephComDropLineDue(ZEPH_LINE_QUEUE_FLAG, nullptr, header.nCmdCode_, route.iLocalProcID,
                           route.iRemoteProcID, route.iTrapReceiverID))
      ZephComRunLogf(256, "Svc handle queueflag is false, send fail: %s, cmdcode:%d.",
                     ZephComConnectionKey(route).c_str(), header.nCmdCode_);
    return -1;
  }

  const int priority = header.nPriority_;
  const int cmdCode = header.nCmdCode_;
  const int msgId = header.nMsgID_;
  header.encode();  // the caller's header stays in network order from here on

  WaitTable waits(ack_msg_que_map_, ack_msg_que_map_lock_);
  Destination to{handler, route.iRemoteProcID, route.iTrapReceiverID};
  const QueueResult sent = QueueFrame(to, header, body, length, priority, cmdCode,
                                      waitFlag == 1 ? &waits : nullptr, msgId);
  if (sent == zeph_send::QUEUED) return 0;
  ReportQueueResult(sent, SEND_TO_ONE, msgId, route.iRemoteProcID, route.iTrapReceiverID, cmdCode);
  return -1;
}

int Orvo_Com_Mgr::sync_send_msg(Msg_Header& header, const void* body, int timeout,
                                Msg_Frame*& reply) {
  if (TooLong(header.nBodyLen_)) {
    ZephComRunLogf(256,
                   "Orvo_Com_Mgr::sync_send_msg: length is %d, biger than MSG_MAX_LENGTH, send fail.",
                   header.nBodyLen_);
    return -1;
  }
  header.nMsgID_ = get_message_id();
  header.nSendIP_ = 0;
  if (GetConnectAndSendMsg(header, header.nBodyLen_, body, 1) == -1) {
    ZephComRunLog("sync_send_msg: GetConnectAndSendMsg fail.", 0, 1);
    return -1;  // any wait entry made is gone again
  }
  ZephComRunLog("sync_send_msg: GetConnectAndSendMsg ok.", 0, 1);
  const ACE_Time_Value deadline = ZephOs::Now() + ACE_Time_Value(timeout);
  header.decode();
  const int msgId = header.nMsgID_;

  WaitTable waits(ack_msg_que_map_, ack_msg_que_map_lock_);
  Wait_Queue* queue = waits.find(msgId);
  if (queue == nullptr) {  // a broadcast makes no wait entry
    ZephComRunLog("sync_send_msg: it_map = ack_msg_que_map_.end(), exit.", 0, 1);
    return -1;
  }

  int result = 0;
  switch (zeph_send::TakeAnswer(queue, deadline, reply)) {
    case zeph_send::ANSWER_TAKEN:
      ZephComRunLog("sync_send_msg: wait for response ok.", 0, 1);
      result = 0;
      break;
    case zeph_send::ANSWER_NO_MEMORY:
      ZephComRunLog("sync_send_msg: wait for response ok.", 0, 1);
      ZephComRunLog("sync_send_msg: memory allocate failed!", 0, 1);
      result = -1;
      break;
    case zeph_send::ANSWER_NONE:
      ZephComRunLog("sync_send_msg: wait for response fail.", 0, 1);
      result = -2;
      break;
  }
  waits.remove(msgId, queue);
  return result;
}

int Orvo_Com_Mgr::process_ack_msg(const Msg_Header& header, ACE_Message_Block* block) {
  return process_ack_msg(header, block, nullptr);
}

int Orvo_Com_Mgr::process_ack_msg(const Msg_Header& header, ACE_Message_Block* block,
                                  const Orvo_Svc_Handler* from) {
  WaitTable waits(ack_msg_que_map_, ack_msg_que_map_lock_);
  const unsigned long long connection = from != nullptr ? from->serial() : zeph_send::ANY_CONNECTION;
  int rc = -2;
  if (block != nullptr)
    // Never waits for room (the event loop delivers): a waiter's queue that
    // holds an answer already refuses a second one at once.
    rc = waits.deliver(header.nMsgID_, block, ZephOs::Now(), connection);
  else if (waits.find(header.nMsgID_) == nullptr)
    rc = -1;
  if (rc == 0) return 0;
  if (rc == -1 || rc == -3) zeph_counters::unmatched_answers.fetch_add(1, std::memory_order_relaxed);
  // A peer can send any number of answers nobody waits for: their lines are limited.
  if (ZephComDropLineDue(ZEPH_LINE_ANSWER_UNMATCHED, from, header.nCmdCode_, 0, 0)) {
    if (rc == -1)
      ZephComRunLogf(256, "!!!process_ack_msg not find wait task: msgid:%d, cmdcode:%d.\n",
                     header.nMsgID_, header.nCmdCode_);
    else if (rc == -3)
      LogAnswerFromOtherConnection(header);
    else
      ZephComRunLogf(256, "!!!process_ack_msg enqueue fail: msgid:%d, cmdcode:%d.\n",
                     header.nMsgID_, header.nCmdCode_);
  }
  if (block != nullptr) block->release();
  return -1;
}

int Orvo_Com_Mgr::sync_send_msg_bc(Msg_Header& header, const void* body, int timeout,
                                   std::list<Msg_Frame*>& replies,
                                   std::list<ConnectionID>& failed) {
  if (TooLong(header.nBodyLen_)) {
    ACE_DEBUG((LM_DEBUG, ACE_TEXT("*** length is biger than MSG_MAX_LENGTH, send fail.\n")));
    return -1;
  }

  // The walk runs over a copy of the table, so registrations and closes
  // meanwhile change neither the set nor the order of connections asked.
  std::map<std::string, ConnectionID> snapshot;
  {
    ACE_Read_Guard<ACE_RW_Thread_Mutex> guard(connection_map_lock_);
    for (auto& entry : connection_map_)
      if (entry.second != nullptr) snapshot.emplace(entry.first, entry.second->conn_id());
  }

  const int priority = header.nPriority_;
  const int length = header.nBodyLen_;
  WaitTable waits(ack_msg_que_map_, ack_msg_que_map_lock_);
  for (auto& entry : snapshot) {
    int msgId = 0;
    {
      // The connection is held by a reference for its send only, never
      // while waiting for its answer; the table lock only to find it.
      Orvo_Svc_Handler* const handler =
          ZephComFindAndHold(connection_map_, connection_map_lock_, entry.first);
      if (handler == nullptr) {
        ACE_DEBUG((LM_ERROR, ACE_TEXT("***(%D) Can not find svc handler.\n")));
        continue;  // gone since the snapshot: in neither list
      }
      const HeldHandler held(handler);
      const ConnectionID& id = handler->conn_id();
      if (handler->queue_flag() == 0) {
        ACE_DEBUG((LM_ERROR, ACE_TEXT("***(%D) Svc handle queueflag is false, send fail.\n")));
        failed.push_back(id);
        continue;
      }
      header.nMsgID_ = get_message_id();
      msgId = header.nMsgID_;
      Msg_Header wire(header);
      wire.encode();

      Destination to{handler, id.iRemoteProcID, id.iTrapReceiverID};
      const QueueResult sent =
          QueueFrame(to, wire, body, length, priority, header.nCmdCode_, &waits, msgId);
      if (sent == zeph_send::NO_MEMORY) return -1;  // errno ENOMEM; the lists keep what they have
      if (sent != zeph_send::QUEUED) {
        ReportQueueResult(sent, REQUEST_TO_ALL, msgId, id.iRemoteProcID, id.iTrapReceiverID,
                          header.nCmdCode_);
        failed.push_back(id);
        continue;
      }
    }

    const ACE_Time_Value deadline = ZephOs::Now() + ACE_Time_Value(timeout);
    Wait_Queue* queue = waits.find(msgId);
    if (queue == nullptr) {
      ZephComRunLog("sync_send_msg_bc: it_map = ack_msg_que_map_.end(), error.", 0, 1);
      failed.push_back(entry.second);
      continue;
    }
    Msg_Frame* reply = nullptr;
    switch (zeph_send::TakeAnswer(queue, deadline, reply)) {
      case zeph_send::ANSWER_TAKEN:
        replies.push_back(reply);
        break;
      case zeph_send::ANSWER_NO_MEMORY:
        ZephComRunLog("sync_send_msg_bc: memory allocate failed!", 0, 1);
        waits.remove(msgId, queue);
        return -1;
      case zeph_send::ANSWER_NONE:
        failed.push_back(entry.second);
        break;
    }
    waits.remove(msgId, queue);
  }
  return 0;
}
