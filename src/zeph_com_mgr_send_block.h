// Frame blocks of the send path in one allocation each: the ACE message
// block, its data block and the buffer (header and body) share one chunk of
// memory, and chunks are recycled. The sender allocates and the connection's
// send thread releases, so a plain heap would take its slow path on every
// frame (three allocations, each freed by another thread).
//
// Memory held: chunk sizes step by an eighth between powers of two (a chunk
// wastes less than a ninth of itself), chunks above kLargestPooledChunk come
// from the system allocator at their exact size; each thread caches at most
// kThreadCacheBytes and the shared pool holds at most kSharedPoolBytes. When
// the queues drain, the system allocator is asked to return its free pages.
#ifndef ZEPH_COM_MGR_SEND_BLOCK_H
#define ZEPH_COM_MGR_SEND_BLOCK_H

#include <cstddef>

#include <ace/Message_Block.h>

namespace zeph_send {

// A block of type MB_DATA, priority 0, no continuation, whose buffer holds
// exactly capacity bytes (capacity is what send queues count); null on no
// memory. Release it with release() like any block; it may be duplicated.
ACE_Message_Block* NewFrameBlock(size_t capacity);

// Moves the chunks of this thread's cache to the shared pool (a thread that
// frees blocks and then stays idle for long).
void ReleaseThreadBlocks();

// Bytes a thread's cache holds at most, and the shared pool at most.
constexpr size_t kThreadCacheBytes = 16 * 1024;
constexpr size_t kSharedPoolBytes = 4 * 1024 * 1024;
// Chunks above this size are not pooled (frames of up to about 256 KiB
// are; the sending calls accept bodies of up to 100 MB).
constexpr size_t kLargestPooledChunk = 256 * 1024;

// What the pool holds, for tests and benchmarks.
struct PoolStats {
  size_t thread_cached;  // bytes in the calling thread's cache
  size_t shared;         // bytes in the shared pool
  size_t system;         // bytes taken from the system allocator, not given back
  size_t freed;          // bytes given back to the system allocator, ever
  size_t trims;          // times the system allocator was asked to return pages
};
PoolStats Stats();

// Bytes of the one allocation a block of this capacity takes (its chunk:
// the blocks' bookkeeping, the buffer and the size class's rounding).
size_t ChunkBytes(size_t capacity);

// Bookkeeping bytes in every chunk ahead of the buffer.
size_t ChunkOverhead();

}  // namespace zeph_send

#endif
