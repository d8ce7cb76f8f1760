// The table of waiting requests on its own: entries, duplicates, answers
// delivered and taken, and a waiter leaving while an answer waits for room.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <thread>

#include "ostime/zeph_os_time.h"
#include "zeph_com_mgr_send_path.h"

namespace {

using zeph_send::WaitTable;
using Clock = std::chrono::steady_clock;

ACE_Message_Block* frame(int bodyLen, char fill) {
  Msg_Header h;
  h.nBodyLen_ = bodyLen;
  h.nMsgType_ = MSG_TYPE_ACK;
  ACE_Message_Block* b = new ACE_Message_Block(MSG_HEADER_LENGTH + static_cast<size_t>(bodyLen));
  b->copy(reinterpret_cast<const char*>(&h), MSG_HEADER_LENGTH);
  std::memset(b->wr_ptr(), fill, static_cast<size_t>(bodyLen));
  b->wr_ptr(static_cast<size_t>(bodyLen));
  return b;
}

struct Table {
  std::map<int, zeph_send::Wait_Queue*> map;
  ACE_RW_Thread_Mutex lock;
  WaitTable waits{map, lock};
};

TEST(WaitTable, EntriesAnswersAndDuplicates) {
  Table t;
  bool taken = true;
  zeph_send::Wait_Queue* q = t.waits.add(5, taken);
  ASSERT_NE(q, nullptr);
  EXPECT_FALSE(taken);
  EXPECT_EQ(t.waits.add(5, taken), nullptr);  // one waiter per id
  EXPECT_TRUE(taken);
  EXPECT_EQ(t.waits.find(5), q);
  EXPECT_EQ(t.waits.find(6), nullptr);

  ACE_Message_Block* nobody = frame(3, 'n');
  EXPECT_EQ(t.waits.deliver(6, nobody, ZephOs::DeadlineAfter(1)), -1);  // block kept by the caller
  nobody->release();
  ASSERT_EQ(t.waits.deliver(5, frame(4, 'a'), ZephOs::DeadlineAfter(1)), 0);
  ASSERT_EQ(t.waits.deliver(5, frame(2, 'b'), ZephOs::DeadlineAfter(1)), 0);

  Msg_Frame* reply = nullptr;
  ASSERT_EQ(zeph_send::TakeAnswer(q, ZephOs::Now(), reply), zeph_send::ANSWER_TAKEN);
  ASSERT_NE(reply, nullptr);
  EXPECT_EQ(reply->header_.nBodyLen_, 4);
  EXPECT_EQ(std::string(reply->body_, 4), "aaaa");
  delete reply;
  t.waits.remove(5, q);  // the second answer goes with the queue
  EXPECT_TRUE(t.map.empty());
}

TEST(WaitTable, AnswerShorterThanItsHeaderClaims) {
  Table t;
  bool taken = false;
  zeph_send::Wait_Queue* q = t.waits.add(1, taken);
  ACE_Message_Block* b = frame(3, 'x');
  reinterpret_cast<Msg_Header*>(b->rd_ptr())->nBodyLen_ = 1000;  // says more than it holds
  ASSERT_EQ(t.waits.deliver(1, b, ZephOs::DeadlineAfter(1)), 0);
  Msg_Frame* reply = nullptr;
  ASSERT_EQ(zeph_send::TakeAnswer(q, ZephOs::Now(), reply), zeph_send::ANSWER_TAKEN);
  EXPECT_EQ(reply->header_.nBodyLen_, 3);
  EXPECT_EQ(std::string(reply->body_, 3), "xxx");
  delete reply;
  t.waits.remove(1, q);
}

TEST(WaitTable, WaiterLeavesWhileAnAnswerWaitsForRoom) {
  Table t;
  bool taken = false;
  zeph_send::Wait_Queue* q = t.waits.add(9, taken);
  // A large unread answer fills the queue's 16384 bytes.
  ASSERT_EQ(t.waits.deliver(9, frame(20000, 'L'), ZephOs::DeadlineAfter(1)), 0);
  std::atomic<int> second{1};
  std::thread late([&] {
    ACE_Message_Block* b = frame(10, 's');
    ACE_Time_Value far = ZephOs::Now() + ACE_Time_Value(20);
    int rc = t.waits.deliver(9, b, far);
    if (rc != 0) b->release();
    second.store(rc);
  });
  // Whether the late answer is already waiting for room or not yet there,
  // the waiter's removal neither waits for its 20-second deadline nor loses
  // memory.
  auto start = Clock::now();
  t.waits.remove(9, q);
  late.join();
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
  EXPECT_NE(second.load(), 0);
  EXPECT_TRUE(t.map.empty());
}

}  // namespace
