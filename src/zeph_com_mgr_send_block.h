// Frame blocks of the send path in one allocation each: the ACE message
// block, its data block and the buffer (header and body) share one chunk of
// memory, and chunks of small frames are recycled. The sender allocates and
// the connection's send thread releases, so a plain heap would take its slow
// path on every frame (three allocations, each freed by another thread).
#ifndef ZEPH_COM_MGR_SEND_BLOCK_H
#define ZEPH_COM_MGR_SEND_BLOCK_H

#include <cstddef>

#include <ace/Message_Block.h>

namespace zeph_send {

// A block of type MB_DATA, priority 0, no continuation, whose buffer holds
// exactly capacity bytes (capacity is what send queues count); null on no
// memory. Release it with release() like any block; it may be duplicated.
ACE_Message_Block* NewFrameBlock(size_t capacity);

}  // namespace zeph_send

#endif
