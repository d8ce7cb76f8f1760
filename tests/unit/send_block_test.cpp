// Frame blocks in one allocation: capacity, reuse of small chunks, blocks
// too large for a pool, duplicates released in either order; the memory the
// pool holds: size classes, the bound of a thread's cache and of the shared
// pool, memory handed back when a thread goes idle. The AddressSanitizer
// build checks that nothing is freed twice or kept.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <thread>
#include <vector>

#include "zeph_com_mgr_send_block.h"

namespace {

using zeph_send::ChunkBytes;
using zeph_send::ChunkOverhead;
using zeph_send::kLargestPooledChunk;
using zeph_send::kSharedPoolBytes;
using zeph_send::kThreadCacheBytes;
using zeph_send::NewFrameBlock;
using zeph_send::ReleaseThreadBlocks;
using zeph_send::Stats;

TEST(SendBlock, HoldsExactlyItsCapacityForEverySize) {
  for (size_t capacity : {36u, 37u, 128u, 129u, 1060u, 8192u, 8193u, 300000u}) {
    ACE_Message_Block* b = NewFrameBlock(capacity);
    ASSERT_NE(b, nullptr) << capacity;
    EXPECT_EQ(b->size(), capacity);
    EXPECT_EQ(b->space(), capacity);
    EXPECT_EQ(b->length(), 0u);
    EXPECT_EQ(b->msg_type(), ACE_Message_Block::MB_DATA);
    EXPECT_EQ(b->msg_priority(), 0u);
    EXPECT_EQ(b->cont(), nullptr);
    std::vector<char> bytes(capacity, 'q');
    EXPECT_EQ(b->copy(bytes.data(), capacity), 0);
    EXPECT_EQ(b->copy("x", 1), -1);  // full
    EXPECT_EQ(std::memcmp(b->rd_ptr(), bytes.data(), capacity), 0);
    b->release();
  }
}

TEST(SendBlock, DuplicatesReleaseInEitherOrder) {
  for (bool original_first : {true, false}) {
    for (size_t capacity : {64u, 100000u}) {
      ACE_Message_Block* b = NewFrameBlock(capacity);
      ASSERT_NE(b, nullptr);
      b->copy("hello", 5);
      ACE_Message_Block* d = b->duplicate();
      ASSERT_NE(d, nullptr);
      EXPECT_EQ(d->rd_ptr(), b->rd_ptr());
      ACE_Message_Block* c = b->clone();
      ASSERT_NE(c, nullptr);
      EXPECT_EQ(std::memcmp(c->rd_ptr(), "hello", 5), 0);
      if (original_first) {
        b->release();
        EXPECT_EQ(std::memcmp(d->rd_ptr(), "hello", 5), 0);
        d->release();
      } else {
        d->release();
        EXPECT_EQ(std::memcmp(b->rd_ptr(), "hello", 5), 0);
        b->release();
      }
      c->release();
    }
  }
}

TEST(SendBlock, AllocatedHereReleasedThere) {
  // Senders allocate, the send thread releases: many rounds through the pools.
  std::vector<ACE_Message_Block*> blocks;
  for (int round = 0; round < 20; ++round) {
    for (int i = 0; i < 3000; ++i) blocks.push_back(NewFrameBlock(36 + static_cast<size_t>(i % 3000)));
    std::thread releaser([&] {
      for (ACE_Message_Block* b : blocks) b->release();
    });
    releaser.join();
    blocks.clear();
  }
}

TEST(SendBlock, ChunkWastesLessThanAnEighthOfItself) {
  for (size_t capacity = 0; capacity <= 600000; capacity += capacity < 5000 ? 1 : 37) {
    const size_t need = ChunkOverhead() + capacity;
    const size_t chunk = ChunkBytes(capacity);
    ASSERT_GE(chunk, need) << capacity;
    if (need > kLargestPooledChunk) {
      ASSERT_EQ(chunk, need) << capacity;  // the system allocator's, exact
    } else {
      ASSERT_LE((chunk - need) * 8, chunk) << capacity;
      ASSERT_EQ(chunk % 16, 0u) << capacity;  // every block stays aligned
    }
    // A frame of 2 KiB or more costs at most 1.25 times its bytes.
    if (capacity >= 2048) {
      ASSERT_LE(chunk * 4, capacity * 5) << capacity;
    }
  }
  // Frames of 2,008 and 2,016-byte bodies (36-byte header) cost about the same.
  EXPECT_LE(ChunkBytes(36 + 2016), ChunkBytes(36 + 2008) + 256);
  EXPECT_LE(ChunkBytes(36 + 4096), (36 + 4096) * 5 / 4);
}

// Bursts of many sizes allocated on one thread and released on another.
struct Burst {
  std::vector<ACE_Message_Block*> blocks;
  size_t bytes = 0;
  void Make(size_t frames, size_t capacity) {
    for (size_t i = 0; i < frames; ++i) {
      ACE_Message_Block* b = NewFrameBlock(capacity);
      ASSERT_NE(b, nullptr);
      blocks.push_back(b);
      bytes += ChunkBytes(capacity);
    }
  }
};

TEST(SendBlock, ThreadCacheAndSharedPoolStayBounded) {
  for (size_t capacity : {100u, 1060u, 2052u, 4132u, 8228u, 40000u, 65572u, 300000u}) {
    Burst burst;
    burst.Make(64 * 20, capacity);  // 64 frames for each of 20 connections
    size_t peak = 0;
    std::thread releaser([&] {
      for (ACE_Message_Block* b : burst.blocks) {
        b->release();
        peak = std::max(peak, Stats().thread_cached);
      }
      ReleaseThreadBlocks();
      EXPECT_EQ(Stats().thread_cached, 0u) << capacity;
    });
    releaser.join();
    EXPECT_LE(peak, kThreadCacheBytes) << capacity;
    if (ChunkBytes(capacity) <= kThreadCacheBytes / 2) {
      EXPECT_GT(peak, 0u) << capacity;
    }
    EXPECT_LE(Stats().shared, kSharedPoolBytes) << capacity;
    EXPECT_LE(Stats().thread_cached, kThreadCacheBytes) << capacity;
  }
}

TEST(SendBlock, DrainedBurstGivesMemoryBackToTheSystem) {
  // A burst of 8 KB frames larger than the shared pool: what the pool cannot
  // keep goes back to the system allocator, which is asked to return its free
  // pages once the queues have drained.
  const zeph_send::PoolStats before = Stats();
  Burst burst;
  burst.Make(8000, 36 + 8192);
  ASSERT_GT(burst.bytes, 4 * kSharedPoolBytes);
  EXPECT_GE(Stats().system, before.system + burst.bytes - kSharedPoolBytes - kThreadCacheBytes);
  std::thread releaser([&] {
    for (ACE_Message_Block* b : burst.blocks) b->release();
    EXPECT_LE(Stats().thread_cached, kThreadCacheBytes);
    ReleaseThreadBlocks();
    EXPECT_EQ(Stats().thread_cached, 0u);
  });
  releaser.join();
  const zeph_send::PoolStats after = Stats();
  EXPECT_LE(after.shared, kSharedPoolBytes);
  EXPECT_LE(after.system, kSharedPoolBytes + 2 * kThreadCacheBytes);
  EXPECT_GE(after.freed - before.freed, burst.bytes - kSharedPoolBytes - kThreadCacheBytes);
  EXPECT_GE(after.trims, before.trims + 1);

  // The blocks taken next come from the shared pool first.
  Burst again;
  again.Make(16, 36 + 8192);
  EXPECT_LT(Stats().shared, after.shared);
  for (ACE_Message_Block* b : again.blocks) b->release();
}

TEST(SendBlock, SteadyStreamDoesNotTrim) {
  // A queue that stays about as deep (100 frames of 300 KB, taken from the
  // system allocator and given back one by one): no page is returned.
  std::vector<ACE_Message_Block*> queue;
  for (int i = 0; i < 100; ++i) queue.push_back(NewFrameBlock(300000));
  const size_t trims = Stats().trims;
  for (int i = 0; i < 1000; ++i) {
    queue[static_cast<size_t>(i % 100)]->release();
    queue[static_cast<size_t>(i % 100)] = NewFrameBlock(300000);
  }
  EXPECT_EQ(Stats().trims, trims);
  EXPECT_GE(Stats().freed, 1000u * 300000u);
  for (ACE_Message_Block* b : queue) b->release();
}

}  // namespace
