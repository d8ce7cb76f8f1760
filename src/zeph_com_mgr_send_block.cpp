#include "zeph_com_mgr_send_block.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <arpa/inet.h>

#include <ace/Malloc_Allocator.h>

#include "zeph_com_msg.h"

namespace zeph_send {

namespace {

// Chunk layout: [Chunk][ACE_Message_Block][ACE_Data_Block][buffer]. The
// message block and the data block each hold one reference to the chunk;
// the chunk goes back when both are destroyed, in whichever order.
struct Chunk {
  union {
    Chunk* next;   // free-list link while pooled
    size_t bytes;  // allocation size of an unpooled chunk
  };
  uint32_t size_class;    // index into the size classes, or kNoClass
  std::atomic<int> refs;  // live objects in the chunk
};

constexpr size_t Round16(size_t n) { return (n + 15) & ~static_cast<size_t>(15); }
constexpr size_t kMessageOffset = Round16(sizeof(Chunk));
constexpr size_t kDataOffset = kMessageOffset + Round16(sizeof(ACE_Message_Block));
constexpr size_t kBufferOffset = kDataOffset + Round16(sizeof(ACE_Data_Block));

// Size classes of whole chunks: 128 bytes, then eight steps per doubling up
// to kLargestPooledChunk (144, 160, ... 256, 288, ... 262144). Class 0 is
// 128 bytes; class i > 0 is 2^k + j * 2^k / 8 with k = 7 + (i - 1) / 8 and
// j = (i - 1) % 8 + 1.
constexpr uint32_t kNoClass = 0xffffffffu;
constexpr int kSmallestShift = 7;
constexpr int kStepsPerDoubling = 8;
constexpr int kLargestShift = 18;
constexpr int kClasses = 1 + (kLargestShift - kSmallestShift) * kStepsPerDoubling;
static_assert(kLargestPooledChunk == size_t{1} << kLargestShift, "the classes end at kLargestPooledChunk");

constexpr size_t ClassBytes(uint32_t c) {
  if (c == 0) return size_t{1} << kSmallestShift;
  const int k = kSmallestShift + static_cast<int>(c - 1) / kStepsPerDoubling;
  const size_t j = (c - 1) % kStepsPerDoubling + 1;
  return (size_t{1} << k) + j * ((size_t{1} << k) / kStepsPerDoubling);
}
static_assert(ClassBytes(kClasses - 1) == kLargestPooledChunk, "last class");
static_assert(kClasses <= 128, "a thread's cache marks its classes in two words");

uint32_t ClassOf(size_t bytes) {
  if (bytes <= (size_t{1} << kSmallestShift)) return 0;
  if (bytes > kLargestPooledChunk) return kNoClass;
  const int k = 63 - __builtin_clzll(static_cast<unsigned long long>(bytes - 1));  // 2^k < bytes <= 2^(k+1)
  const size_t step = (size_t{1} << k) / kStepsPerDoubling;
  const size_t j = (bytes - (size_t{1} << k) + step - 1) / step;  // 1..8
  return static_cast<uint32_t>((k - kSmallestShift) * kStepsPerDoubling + static_cast<int>(j));
}

// When queues drain, the system allocator is asked to return its free pages
// (malloc_trim): once the chunks taken from it and not given back have
// fallen to a quarter of their peak since the last trim, and at least
// kTrimAfterBytes were given back meanwhile. Trims are kTrimSpacing apart at
// least, because the pages returned fault in again when a queue refills; a
// trim held back by the spacing is done at the first block released after
// it. A steady stream, whose queues stay about as deep, never trims.
constexpr size_t kTrimAfterBytes = 16 * 1024 * 1024;
constexpr std::chrono::steady_clock::duration kTrimSpacing = std::chrono::seconds(1);
// At most this many chunks move between a thread's cache and the shared pool
// under one lock.
constexpr size_t kBatch = 64;

std::atomic<size_t> g_shared_bytes{0};      // in the shared pool
std::atomic<size_t> g_system_bytes{0};      // taken from the system allocator, not given back
std::atomic<size_t> g_system_peak{0};       // peak of g_system_bytes since the last trim
std::atomic<size_t> g_freed_bytes{0};       // given back to the system allocator, ever
std::atomic<size_t> g_freed_since_trim{0};  // given back since the last trim
std::atomic<size_t> g_trims{0};
std::atomic<bool> g_trimming{false};
std::atomic<bool> g_trim_due{false};        // a trim waits for its spacing
std::atomic<int64_t> g_next_trim{0};        // steady-clock ticks before which none is done

void* SystemTake(size_t bytes) {
  void* raw = std::malloc(bytes);
  if (raw == nullptr) return nullptr;
  const size_t now = g_system_bytes.fetch_add(bytes, std::memory_order_relaxed) + bytes;
  size_t peak = g_system_peak.load(std::memory_order_relaxed);
  while (now > peak && !g_system_peak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
  return raw;
}

int64_t Now() { return std::chrono::steady_clock::now().time_since_epoch().count(); }

void Trim() {
  if (g_trimming.exchange(true, std::memory_order_acquire)) return;  // one thread at a time
  const int64_t now = Now();
  if (now >= g_next_trim.load(std::memory_order_relaxed)) {
    g_trim_due.store(false, std::memory_order_relaxed);
    g_next_trim.store(now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(kTrimSpacing).count(),
                      std::memory_order_relaxed);
    g_freed_since_trim.store(0, std::memory_order_relaxed);
    g_system_peak.store(g_system_bytes.load(std::memory_order_relaxed), std::memory_order_relaxed);
#if defined(__GLIBC__)
    ::malloc_trim(0);
#endif
    g_trims.fetch_add(1, std::memory_order_relaxed);
  } else {
    g_trim_due.store(true, std::memory_order_relaxed);
  }
  g_trimming.store(false, std::memory_order_release);
}

void MaybeTrim(size_t outstanding) {
  if (g_freed_since_trim.load(std::memory_order_relaxed) >= kTrimAfterBytes &&
      outstanding * 4 <= g_system_peak.load(std::memory_order_relaxed))
    Trim();
}

void SystemGive(void* raw, size_t bytes) {
  std::free(raw);
  const size_t outstanding = g_system_bytes.fetch_sub(bytes, std::memory_order_relaxed) - bytes;
  g_freed_bytes.fetch_add(bytes, std::memory_order_relaxed);
  g_freed_since_trim.fetch_add(bytes, std::memory_order_relaxed);
  MaybeTrim(outstanding);
}

// Shared free lists, one per class. Threads move chunks to and from them in
// batches through a small cache of their own, so that the sender (which
// takes) and the send thread (which gives back) rarely meet on the lock.
// The pool keeps each batch as it was given, a list of chunks whose first
// chunk says how many it holds and where the next batch starts: a taker
// takes a whole batch without walking it (the chunks were last written on
// the giver's core, so a walk under the lock would wait for each in turn).
struct Pool {
  std::mutex lock;
  Chunk* batches = nullptr;  // first chunks of the batches, newest first
};

// Kept in a pooled chunk's message-block space, which is unused while the
// chunk is free; only the first chunk of a batch carries it.
struct BatchInfo {
  Chunk* next_batch;
  size_t count;
};
static_assert(sizeof(BatchInfo) <= kDataOffset - kMessageOffset, "fits a free chunk");

BatchInfo* InfoOf(Chunk* chunk) {
  return reinterpret_cast<BatchInfo*>(reinterpret_cast<char*>(chunk) + kMessageOffset);
}

Pool* Pools() {
  static Pool* pools = new Pool[kClasses];  // lives as long as the process
  return pools;
}

void FreeChunk(Chunk* chunk) {
  const size_t bytes = chunk->size_class != kNoClass ? ClassBytes(chunk->size_class) : chunk->bytes;
  chunk->~Chunk();
  SystemGive(chunk, bytes);
}

size_t BatchOf(uint32_t c);

// Moves a list of chunks of class c to the shared pool, in batches of at
// most BatchOf(c); those beyond its bound are freed.
void GiveToPool(uint32_t c, Chunk* list) {
  const size_t bytes = ClassBytes(c);
  const size_t most = BatchOf(c);
  while (list != nullptr) {
    // Cut one batch off the list (its chunks are in this thread's cache).
    Chunk* head = list;
    size_t n = 1;
    Chunk* last = head;
    while (n < most && last->next != nullptr) {
      last = last->next;
      ++n;
    }
    list = last->next;
    last->next = nullptr;
    bool kept = false;
    {
      Pool& pool = Pools()[c];
      std::lock_guard<std::mutex> hold(pool.lock);
      if (g_shared_bytes.load(std::memory_order_relaxed) + n * bytes <= kSharedPoolBytes) {
        g_shared_bytes.fetch_add(n * bytes, std::memory_order_relaxed);
        BatchInfo* info = InfoOf(head);
        info->next_batch = pool.batches;
        info->count = n;
        pool.batches = head;
        kept = true;
      }
    }
    if (kept) continue;
    while (head != nullptr) {
      Chunk* next = head->next;
      FreeChunk(head);
      head = next;
    }
  }
}

// How many chunks of class c move in one batch: the cache's bound worth,
// at least one.
size_t BatchOf(uint32_t c) {
  const size_t n = kThreadCacheBytes / ClassBytes(c);
  return n == 0 ? 1 : (n > kBatch ? kBatch : n);
}

// Asks for the lines of the chunk that the next frame block of this class
// will take, for writing, while the current frame is being built.
inline void PrefetchChunk(const Chunk* chunk) {
  if (chunk == nullptr) return;
  const char* at = reinterpret_cast<const char*>(chunk);
  for (size_t off = 0; off < kBufferOffset + 128; off += 64) __builtin_prefetch(at + off, 1, 3);
}

// At most kThreadCacheBytes of chunks, handed back to the shared pool when
// over the bound, on ReleaseThreadBlocks and when the thread ends.
struct ThreadCache {
  Chunk* free[kClasses] = {};
  size_t count[kClasses] = {};
  size_t bytes = 0;
  uint64_t held[2] = {};  // bit c: free[c] may be non-empty
  bool alive = true;  // false once the thread's exit has emptied it

  ~ThreadCache() {
    Flush();
    alive = false;
  }

  void Flush() {
    if (bytes == 0) return;
    for (int word = 0; word < 2; ++word) {
      for (uint64_t bits = held[word]; bits != 0; bits &= bits - 1) {
        const uint32_t c = static_cast<uint32_t>(word * 64 + __builtin_ctzll(bits));
        if (free[c] == nullptr) continue;
        GiveToPool(c, free[c]);
        free[c] = nullptr;
        count[c] = 0;
      }
      held[word] = 0;
    }
    bytes = 0;
  }

  Chunk* Take(uint32_t c) {
    if (free[c] == nullptr) {
      const size_t size = ClassBytes(c);
      Pool& pool = Pools()[c];
      std::lock_guard<std::mutex> hold(pool.lock);
      Chunk* batch = pool.batches;
      if (batch != nullptr) {
        const BatchInfo info = *InfoOf(batch);
        pool.batches = info.next_batch;
        g_shared_bytes.fetch_sub(info.count * size, std::memory_order_relaxed);
        free[c] = batch;
        count[c] += info.count;
        bytes += info.count * size;
        Mark(c);
      }
    }
    Chunk* chunk = free[c];
    if (chunk != nullptr) {
      free[c] = chunk->next;
      --count[c];
      bytes -= ClassBytes(c);
      PrefetchChunk(free[c]);
    }
    return chunk;
  }

  void Mark(uint32_t c) { held[c / 64] |= uint64_t{1} << (c % 64); }

  void Put(uint32_t c, Chunk* chunk) {
    const size_t size = ClassBytes(c);
    chunk->next = free[c];
    free[c] = chunk;
    Mark(c);
    ++count[c];
    bytes += size;
    if (bytes <= kThreadCacheBytes) return;
    // Over the bound: this class goes to the shared pool (the whole cache
    // when that is not enough).
    GiveBack(c, count[c]);
    if (bytes > kThreadCacheBytes) Flush();
  }

  void GiveBack(uint32_t c, size_t n) {
    Chunk* list = nullptr;
    for (; n > 0 && free[c] != nullptr; --n) {
      Chunk* chunk = free[c];
      free[c] = chunk->next;
      --count[c];
      bytes -= ClassBytes(c);
      chunk->next = list;
      list = chunk;
    }
    if (list != nullptr) GiveToPool(c, list);
  }
};

thread_local ThreadCache t_cache;

Chunk* TakeChunk(size_t bytes, uint32_t size_class, int refs) {
  Chunk* chunk = size_class != kNoClass && t_cache.alive ? t_cache.Take(size_class) : nullptr;
  if (chunk == nullptr) {
    const size_t size = size_class != kNoClass ? ClassBytes(size_class) : bytes;
    void* raw = SystemTake(size);
    if (raw == nullptr) return nullptr;
    chunk = ::new (raw) Chunk;
    if (size_class == kNoClass) chunk->bytes = bytes;
  }
  if (size_class != kNoClass) chunk->next = nullptr;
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
  if (g_trim_due.load(std::memory_order_relaxed) && Now() >= g_next_trim.load(std::memory_order_relaxed)) Trim();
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
  const size_t bytes = kBufferOffset + capacity;
  Chunk* chunk = TakeChunk(bytes, ClassOf(bytes), 2);
  if (chunk == nullptr) return nullptr;
  char* base = reinterpret_cast<char*>(chunk);
  // The buffer belongs to the chunk: DONT_DELETE keeps ACE from freeing it.
  ACE_Data_Block* data = ::new (base + kDataOffset)
      ACE_Data_Block(capacity, ACE_Message_Block::MB_DATA, base + kBufferOffset, nullptr, nullptr,
                     ACE_Message_Block::DONT_DELETE, DataAllocator());
  return ::new (base + kMessageOffset) ACE_Message_Block(data, 0, MessageAllocator());
}

void ReleaseThreadBlocks() {
  if (t_cache.alive) t_cache.Flush();
}

PoolStats Stats() {
  PoolStats s{};
  s.thread_cached = t_cache.alive ? t_cache.bytes : 0;
  s.shared = g_shared_bytes.load(std::memory_order_relaxed);
  s.system = g_system_bytes.load(std::memory_order_relaxed);
  s.freed = g_freed_bytes.load(std::memory_order_relaxed);
  s.trims = g_trims.load(std::memory_order_relaxed);
  return s;
}

size_t ChunkBytes(size_t capacity) {
  const size_t bytes = kBufferOffset + capacity;
  const uint32_t c = ClassOf(bytes);
  return c != kNoClass ? ClassBytes(c) : bytes;
}

size_t ChunkOverhead() { return kBufferOffset; }

ACE_Message_Block* NewPackBlock(size_t capacity) {
  // The whole chunk of the size class: what its rounding leaves is room for frames.
  const size_t bytes = ChunkBytes(kPackHeadBytes + capacity);
  ACE_Message_Block* block = NewFrameBlock(bytes - kBufferOffset);
  if (block == nullptr) return nullptr;
  block->msg_type(kPackType);
  PackFrames(block) = 0;
  block->rd_ptr(kPackHeadBytes);
  block->wr_ptr(kPackHeadBytes);
  return block;
}

size_t FrameSizeAt(const char* frame) {
  uint32_t wire = 0;  // nBodyLen_, the first field, in network order
  std::memcpy(&wire, frame, sizeof wire);
  return static_cast<size_t>(MSG_HEADER_LENGTH) + ntohl(wire);
}

size_t RewindFrames(ACE_Message_Block* block) {
  if (!IsPack(block)) {
    block->rd_ptr(block->base());
    return 1;
  }
  const char* rd = block->rd_ptr();
  const char* end = block->wr_ptr();
  char* at = PackData(block);
  size_t frames = 0;
  char* from = nullptr;
  while (at < end) {
    const size_t bytes = FrameSizeAt(at);
    if (at + bytes > rd) {
      if (from == nullptr) from = at;
      ++frames;
    }
    at += bytes;
  }
  block->rd_ptr(from != nullptr ? from : block->wr_ptr());
  PackFrames(block) = static_cast<uint32_t>(frames);
  return frames;
}

void PackSplit(const ACE_Message_Block* pack, size_t written, size_t& whole, char*& cut) {
  const char* rd = pack->rd_ptr();
  const char* upto = rd + written;
  char* end = pack->wr_ptr();
  whole = 0;
  cut = end;
  for (char* at = PackData(pack); at < end;) {
    char* next = at + FrameSizeAt(at);
    if (next > rd) {
      if (next > upto) {
        cut = at;
        return;
      }
      ++whole;
    }
    at = next;
  }
}

}  // namespace zeph_send
