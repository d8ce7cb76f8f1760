// The flow-control throttle shared by the senders and the dispatchers: a
// per-destination counter is raised on each frame; when it reaches 1000 the
// queue's frames and bytes are read; a full queue (ZephComFlowFull) refuses
// the frame, and the counter stays at 1000 so that every later frame checks
// again.
#ifndef ZEPH_COM_THROTTLE_H
#define ZEPH_COM_THROTTLE_H

#include <atomic>
#include <cstddef>

#include <ace/Message_Queue.h>

#include "zeph_com_flow_limit.h"

const int ZEPH_THROTTLE_CHECK_EVERY = 1000;

// True when the frame may be queued; false when the queue is full (count then
// holds the message count read). held, held_bytes: frames (and their bytes)
// the caller holds for the queue and has not yet put into it, which count as
// queued.
inline bool ZephComThrottlePass(std::atomic<int>& counter, std::atomic<int>& full_flag,
                                ACE_Message_Queue_Base* queue, size_t& count, size_t held = 0,
                                size_t held_bytes = 0) {
  int seen = counter.fetch_add(1, std::memory_order_relaxed) + 1;
  if (seen < ZEPH_THROTTLE_CHECK_EVERY) return true;
  count = queue->message_count() + held;
  if (ZephComFlowFull(count, queue->message_bytes() + held_bytes)) {
    counter.store(ZEPH_THROTTLE_CHECK_EVERY, std::memory_order_relaxed);
    full_flag.store(1, std::memory_order_relaxed);
    return false;
  }
  counter.store(0, std::memory_order_relaxed);
  full_flag.store(0, std::memory_order_relaxed);
  return true;
}

#endif
