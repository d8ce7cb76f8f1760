// The pieces every sending operation of the manager shares (one-way send,
// synchronous request, broadcast request): the frame block (encoded header and
// body in one buffer), queueing it on a connection behind the flow-control
// throttle, the table of requests waiting for an answer, and taking an answer
// out of a wait queue.
#ifndef ZEPH_COM_MGR_SEND_PATH_H
#define ZEPH_COM_MGR_SEND_PATH_H

#include <map>

#include <ace/Message_Block.h>
#include <ace/RW_Thread_Mutex.h>
#include <ace/Time_Value.h>

#include "zeph_com_mgr.h"
#include "zeph_com_periods.h"

namespace zeph_send {

typedef Orvo_Com_Mgr::Wait_Queue Wait_Queue;

// Fixed values of the send path (its enqueue deadline is in zeph_com_periods.h).
const size_t WAIT_QUEUE_WATER_MARK = 16384;  // high and low water mark of a wait queue

// A waiter or an answer not tied to one connection (handler serials start at 1).
const unsigned long long ANY_CONNECTION = 0;

// The manager's table of waiting requests, seen through its map and lock
// (ack_msg_que_map_ and ack_msg_que_map_lock_). Entries are made by the
// sender before its frame is queued and removed by whoever waits.
class WaitTable {
 public:
  WaitTable(std::map<int, Wait_Queue*>& map, ACE_RW_Thread_Mutex& lock) : map_(map), lock_(lock) {}

  // Creates a wait queue and enters it under id (write lock), for answers
  // from the connection whose handler serial is from (ANY_CONNECTION: from
  // whichever). Null when id already has a waiter (taken is then true) or on
  // no memory.
  Wait_Queue* add(int id, bool& taken, unsigned long long from = ANY_CONNECTION);
  // Erases id's entry (write lock) and destroys queue, releasing any answer still in it.
  void remove(int id, Wait_Queue* queue);
  // The queue waiting under id (read lock), or null.
  Wait_Queue* find(int id);
  // Puts an answer that came by the connection whose handler serial is from
  // into id's queue, holding the read lock through the enqueue so that the
  // queue cannot be destroyed meanwhile. 0 queued; -1 no waiter; -2 enqueue
  // failed; -3 the waiter's request went out on another connection. The
  // block is never released here.
  int deliver(int id, ACE_Message_Block* answer, const ACE_Time_Value& deadline,
              unsigned long long from = ANY_CONNECTION);

 private:
  std::map<int, Wait_Queue*>& map_;
  ACE_RW_Thread_Mutex& lock_;
};

// How queueing one frame on a connection ended.
enum QueueResult {
  QUEUED = 0,
  NO_MEMORY,       // block or wait queue not allocated; errno is ENOMEM
  HEAD_COPY_FAIL,  // header bytes not copied into the block
  BODY_COPY_FAIL,  // body bytes not copied (also: no body for a non-zero length)
  QUEUE_FULL,      // refused by the throttle; "!!!Queue Full" is already in the run log
  WAIT_ID_TAKEN,   // the message id already has a waiter
  ENQUEUE_FAIL     // deadline passed or queue closed; the wait entry is gone again
};

// Where the frame goes and what the flow-control text names.
struct Destination {
  Orvo_Svc_Handler* handler;
  int procId;   // "procid" of the texts
  int trapRId;  // "traprid" of the texts
};

// The one builder of frame blocks (data frames, heartbeats, registrations,
// local notices): the 36 header bytes exactly as given (network order for
// the wire, host order for a local notice), then length body bytes, in one
// pooled block. Null on failure, why saying which step failed (errno ENOMEM
// for NO_MEMORY).
ACE_Message_Block* BuildFrameBlock(const Msg_Header& header, const void* body, int length,
                                   QueueResult& why);

// Builds one block of wire header (already in network order) and length body
// bytes, applies the throttle, enters a wait queue under waitId when waits is
// not null, and queues the block (Orvo_Svc_Handler::put_frame) with the
// 30-second deadline, or until deadline (absolute) when it is given, at the
// head for priority MSG_PRIORITY_HIGH. On every failure the block is released
// and no wait entry is left. The caller holds a reference on the handler
// (not the table lock: the enqueue may wait up to its deadline).
QueueResult QueueFrame(const Destination& to, const Msg_Header& wire, const void* body, int length,
                       int priority, int cmdCode, WaitTable* waits, int waitId,
                       const ACE_Time_Value* deadline = nullptr);

// The ACE log line of a copy failure (HEAD_COPY_FAIL / BODY_COPY_FAIL), as
// the sends to many connections write it; nothing for any other result.
void LogCopyFailure(QueueResult result);

// How taking an answer ended.
enum AnswerResult {
  ANSWER_TAKEN = 0,   // reply holds a new frame owned by the caller
  ANSWER_NO_MEMORY,   // an answer came but its frame could not be allocated; reply is null
  ANSWER_NONE         // nothing before the deadline (or the queue was closed); reply untouched
};

// ZEPHCOM_SYNC_SPIN_US: how long a sync_send_msg waiter polls its queue for
// the answer before it sleeps on it, in microseconds (0: it sleeps at once);
// at most a quarter of the cores' worth of waiters poll at a time.
const char* const SYNC_SPIN_SETTING = "ZEPHCOM_SYNC_SPIN_US";
// 50 µs by default: the caller's own wake-up is one of the four a round trip
// waits for, and an answer that comes within the poll saves it (the round
// trips measured with and without it are in bench/README.md). A request
// answered later costs its waiter 50 µs of CPU before it sleeps.
const long SYNC_SPIN_DEFAULT_US = 50;
const long SYNC_SPIN_MAX_US = 10000;

// The process's ZEPHCOM_SYNC_SPIN_US, read on first use (a malformed value
// gives the default and one run-log line naming it).
long SyncSpinMicros();

// Takes the first answer out of queue, waiting at most until deadline, and
// copies it (host-order header and body) into a frame of Msg_Frame's own
// allocation. The answer block is released. The wait polls the queue for
// SyncSpinMicros() before it sleeps.
AnswerResult TakeAnswer(Wait_Queue* queue, const ACE_Time_Value& deadline, Msg_Frame*& reply);

}  // namespace zeph_send

#endif
