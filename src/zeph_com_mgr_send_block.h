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
#include <cstdint>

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

// ---- packs: small frames of one connection back to back in one block ----
// A pack is a frame block of type kPackType whose buffer begins with its
// frame count (kPackHeadBytes) and then holds whole frames (36 header bytes
// in network order, then the body) one after the other, from PackData() to
// wr_ptr(). Its read pointer is where writing it goes on: at a frame boundary,
// or inside the frame a partial write cut. The frame count is that of the
// frames from the one the read pointer is in to the end.
constexpr ACE_Message_Block::ACE_Message_Type kPackType = ACE_Message_Block::MB_USER + 0x5a;
constexpr size_t kPackHeadBytes = 16;

// An empty pack with room for at least capacity bytes of frames (the chunk's
// rounding is given to the frames too); null on no memory.
ACE_Message_Block* NewPackBlock(size_t capacity);
inline bool IsPack(const ACE_Message_Block* block) { return block->msg_type() == kPackType; }
// The first frame byte of a pack (its frames start there).
inline char* PackData(const ACE_Message_Block* block) { return block->base() + kPackHeadBytes; }
// The frame count of a pack (see above).
inline uint32_t& PackFrames(const ACE_Message_Block* block) {
  return *reinterpret_cast<uint32_t*>(block->base());
}
// Frames a queued block stands for: a pack's count, 1 for any other block.
inline size_t FramesIn(const ACE_Message_Block* block) {
  return IsPack(block) ? PackFrames(block) : 1;
}
// Sets a block to be written again from the start of the frame its read
// pointer is in (a plain frame from its base) and returns the frames it then
// holds. A frame cut short is so sent again whole; frames of a pack wholly
// written before it are not.
size_t RewindFrames(ACE_Message_Block* block);
// A write stopped written bytes past the read pointer of a pack: whole is the
// frames it finished (counted from the one the read pointer is in), cut the
// first byte of the first frame it did not finish. Reads the frames' length
// fields only; the pack is not changed.
void PackSplit(const ACE_Message_Block* pack, size_t written, size_t& whole, char*& cut);
// Calls f(frame, bytes) for every frame of a pack from the one its read
// pointer is in (whole frames, from their first byte).
template <typename F>
void ForEachPackFrame(const ACE_Message_Block* pack, F f);
// The bytes of the frame that starts at frame (header and body).
size_t FrameSizeAt(const char* frame);

template <typename F>
void ForEachPackFrame(const ACE_Message_Block* pack, F f) {
  const char* end = pack->wr_ptr();
  for (const char* at = PackData(pack); at < end;) {
    const size_t bytes = FrameSizeAt(at);
    if (at + bytes > pack->rd_ptr()) f(at, bytes);
    at += bytes;
  }
}

}  // namespace zeph_send

#endif
