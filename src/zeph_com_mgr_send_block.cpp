#include "zeph_com_mgr_send_block.h"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include <ace/Malloc_Allocator.h>

namespace zeph_send {

namespace {

// Chunk layout: [Chunk][ACE_Message_Block][ACE_Data_Block][buffer]. The
// message block and the data block each hold one reference to the chunk;
// the chunk goes back when both are destroyed, in whichever order.
struct Chunk {
  Chunk* next;             // free-list link while pooled
  uint32_t size_class;     // index into kClassBytes, or kNoClass
  std::atomic<int> refs;   // live objects in the chunk
};

constexpr size_t Round16(size_t n) { return (n + 15) & ~static_cast<size_t>(15); }
constexpr size_t kMessageOffset = Round16(sizeof(Chunk));
constexpr size_t kDataOffset = kMessageOffset + Round16(sizeof(ACE_Message_Block));
constexpr size_t kBufferOffset = kDataOffset + Round16(sizeof(ACE_Data_Block));

constexpr uint32_t kNoClass = 0xffffffffu;
// Buffer capacities of the pooled chunks and how many of each are kept
// (about 2 MiB per class at most).
constexpr size_t kClassBytes[] = {128, 512, 2048, 8192};
constexpr size_t kClassKeep[] = {16384, 4096, 1024, 256};
constexpr int kClasses = sizeof kClassBytes / sizeof kClassBytes[0];

// Shared free lists, one per class. Threads move chunks to and from them in
// batches through a small cache of their own, so that the sender (which
// takes) and the send thread (which gives back) rarely meet on the lock.
struct Pool {
  std::mutex lock;
  Chunk* free = nullptr;
  size_t count = 0;
};

constexpr size_t kBatch = 32;

Pool* Pools() {
  static Pool* pools = new Pool[kClasses];  // lives as long as the process
  return pools;
}

void FreeChunk(Chunk* chunk) {
  chunk->~Chunk();
  std::free(chunk);
}

// Up to 2 * kBatch chunks per class; handed back to the pools when the
// thread ends.
struct ThreadCache {
  Chunk* free[kClasses] = {};
  size_t count[kClasses] = {};
  bool alive = true;  // false once the thread's exit has emptied it

  ~ThreadCache() {
    for (int c = 0; c < kClasses; ++c) GiveBack(static_cast<uint32_t>(c), count[c]);
    alive = false;
  }

  Chunk* Take(uint32_t c) {
    if (free[c] == nullptr) {
      Pool& pool = Pools()[c];
      std::lock_guard<std::mutex> hold(pool.lock);
      while (count[c] < kBatch && pool.free != nullptr) {
        Chunk* chunk = pool.free;
        pool.free = chunk->next;
        --pool.count;
        chunk->next = free[c];
        free[c] = chunk;
        ++count[c];
      }
    }
    Chunk* chunk = free[c];
    if (chunk != nullptr) {
      free[c] = chunk->next;
      --count[c];
    }
    return chunk;
  }

  void Put(uint32_t c, Chunk* chunk) {
    chunk->next = free[c];
    free[c] = chunk;
    if (++count[c] >= 2 * kBatch) GiveBack(c, kBatch);
  }

  // Moves n chunks of class c to its pool; those beyond the pool's keep are freed.
  void GiveBack(uint32_t c, size_t n) {
    Chunk* extra = nullptr;
    {
      Pool& pool = Pools()[c];
      std::lock_guard<std::mutex> hold(pool.lock);
      for (; n > 0 && free[c] != nullptr; --n) {
        Chunk* chunk = free[c];
        free[c] = chunk->next;
        --count[c];
        if (pool.count < kClassKeep[c]) {
          chunk->next = pool.free;
          pool.free = chunk;
          ++pool.count;
        } else {
          chunk->next = extra;
          extra = chunk;
        }
      }
    }
    while (extra != nullptr) {
      Chunk* next = extra->next;
      FreeChunk(extra);
      extra = next;
    }
  }
};

thread_local ThreadCache t_cache;

uint32_t ClassOf(size_t capacity) {
  for (int c = 0; c < kClasses; ++c)
    if (capacity <= kClassBytes[c]) return static_cast<uint32_t>(c);
  return kNoClass;
}

Chunk* TakeChunk(size_t bytes, uint32_t size_class, int refs) {
  Chunk* chunk = size_class != kNoClass && t_cache.alive ? t_cache.Take(size_class) : nullptr;
  if (chunk == nullptr) {
    void* raw = std::malloc(size_class != kNoClass ? kBufferOffset + kClassBytes[size_class] : bytes);
    if (raw == nullptr) return nullptr;
    chunk = ::new (raw) Chunk;
  }
  chunk->next = nullptr;
  chunk->size_class = size_class;
  chunk->refs.store(refs, std::memory_order_relaxed);
  return chunk;
}

void DropRef(Chunk* chunk) {
  if (chunk->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  if (chunk->size_class != kNoClass && t_cache.alive)
    t_cache.Put(chunk->size_class, chunk);
  else
    FreeChunk(chunk);
}

// Memory of one kind of object inside a chunk (at offset). malloc gives a
// chunk of its own, so ACE's duplicate() and clone() work on these blocks.
class ChunkAllocator : public ACE_New_Allocator {
 public:
  explicit ChunkAllocator(size_t offset) : offset_(offset) {}
  void* malloc(size_t nbytes) override {
    Chunk* chunk = TakeChunk(offset_ + nbytes, kNoClass, 1);
    return chunk == nullptr ? nullptr : reinterpret_cast<char*>(chunk) + offset_;
  }
  void* calloc(size_t nbytes, char initial) override {
    void* p = malloc(nbytes);
    if (p != nullptr) std::memset(p, initial, nbytes);
    return p;
  }
  void* calloc(size_t n, size_t size, char initial) override { return calloc(n * size, initial); }
  void free(void* ptr) override {
    if (ptr != nullptr) DropRef(reinterpret_cast<Chunk*>(static_cast<char*>(ptr) - offset_));
  }

 private:
  size_t offset_;
};

ChunkAllocator* MessageAllocator() {
  static ChunkAllocator* a = new ChunkAllocator(kMessageOffset);  // never destroyed
  return a;
}

ChunkAllocator* DataAllocator() {
  static ChunkAllocator* a = new ChunkAllocator(kDataOffset);  // never destroyed
  return a;
}

}  // namespace

ACE_Message_Block* NewFrameBlock(size_t capacity) {
  const uint32_t size_class = ClassOf(capacity);
  Chunk* chunk = TakeChunk(kBufferOffset + capacity, size_class, 2);
  if (chunk == nullptr) return nullptr;
  char* base = reinterpret_cast<char*>(chunk);
  // The buffer belongs to the chunk: DONT_DELETE keeps ACE from freeing it.
  ACE_Data_Block* data = ::new (base + kDataOffset)
      ACE_Data_Block(capacity, ACE_Message_Block::MB_DATA, base + kBufferOffset, nullptr, nullptr,
                     ACE_Message_Block::DONT_DELETE, DataAllocator());
  return ::new (base + kMessageOffset) ACE_Message_Block(data, 0, MessageAllocator());
}

}  // namespace zeph_send
