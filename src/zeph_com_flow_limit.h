// When a queue of frames is full: the one test behind every flow-control
// decision of the library. The senders' throttle and the send queues' byte
// mark, the dispatchers' throttle, the processor queues' refusals and the
// suspension and resumption of a connection under receive backpressure all
// ask it, so that a queue is never full by one count and open by the other.
#ifndef ZEPH_COM_FLOW_LIMIT_H
#define ZEPH_COM_FLOW_LIMIT_H

#include <cstddef>

// A queue holding this many frames is full.
const size_t ZEPH_FLOW_FULL_FRAMES = 15000;
// A queue holding this many bytes is full (also the send queues' water marks).
const size_t ZEPH_FLOW_FULL_BYTES = 102400000;

// True when a queue of frames frames and bytes bytes takes no more.
inline bool ZephComFlowFull(size_t frames, size_t bytes) {
  return frames >= ZEPH_FLOW_FULL_FRAMES || bytes >= ZEPH_FLOW_FULL_BYTES;
}

// True when a queue found full has drained enough to be fed again: half of
// both limits, so that a reader resumed is not suspended again at once.
inline bool ZephComFlowDrained(size_t frames, size_t bytes) {
  return frames <= ZEPH_FLOW_FULL_FRAMES / 2 && bytes <= ZEPH_FLOW_FULL_BYTES / 2;
}

#endif
