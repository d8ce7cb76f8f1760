// Frame blocks in one allocation: capacity, reuse of small chunks, blocks
// too large for a pool, duplicates released in either order. The
// AddressSanitizer build checks that nothing is freed twice or kept.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

#include "zeph_com_mgr_send_block.h"

namespace {

using zeph_send::NewFrameBlock;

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

}  // namespace
