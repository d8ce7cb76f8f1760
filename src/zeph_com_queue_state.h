// The state of a message queue, read under the queue's own lock. ACE's
// state() and deactivated() read it without the lock, while another thread
// may be closing the same queue (a handler's close, a receiver's removal, the
// manager's close). The caller must not hold the queue's lock.
#ifndef ZEPH_COM_QUEUE_STATE_H
#define ZEPH_COM_QUEUE_STATE_H

#include <ace/Guard_T.h>
#include <ace/Message_Queue.h>
#include <ace/Synch_Traits.h>

inline int ZephComQueueState(ACE_Message_Queue<ACE_MT_SYNCH>* queue) {
  ACE_GUARD_RETURN(ACE_SYNCH_MUTEX, hold, queue->lock(), -1);
  return queue->state();
}

inline bool ZephComQueueDeactivated(ACE_Message_Queue<ACE_MT_SYNCH>* queue) {
  return ZephComQueueState(queue) == ACE_Message_Queue_Base::DEACTIVATED;
}

#endif
