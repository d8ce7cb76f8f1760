// The sync_send_msg waiter's bounded poll before it sleeps
// (ZEPHCOM_SYNC_SPIN_US): answers that come while waiters poll, while more
// waiters than may poll wait at once, and with the poll off; the setting's
// bounds. The setting is read once per process, so each case sets it first.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ostime/zeph_os_time.h"
#include "test_support.h"
#include "zeph_com_mgr_send_path.h"

namespace {

using zeph_send::WaitTable;

ACE_Message_Block* answer(int id, char fill) {
  Msg_Header h;
  h.nBodyLen_ = 3;
  h.nMsgType_ = MSG_TYPE_ACK;
  h.nMsgID_ = id;
  ACE_Message_Block* b = new ACE_Message_Block(MSG_HEADER_LENGTH + 3);
  b->copy(reinterpret_cast<const char*>(&h), MSG_HEADER_LENGTH);
  std::memset(b->wr_ptr(), fill, 3);
  b->wr_ptr(3);
  return b;
}

// waiters threads each wait for the answer to their own id; one thread
// answers them all once every waiter has begun. Each must get its own answer.
void AnswersReachEveryWaiter(int waiters) {
  std::map<int, zeph_send::Wait_Queue*> map;
  ACE_RW_Thread_Mutex lock;
  WaitTable waits(map, lock);
  std::vector<zeph_send::Wait_Queue*> queues;
  for (int id = 0; id < waiters; ++id) {
    bool taken = false;
    queues.push_back(waits.add(id, taken));
    ASSERT_NE(queues.back(), nullptr);
  }
  std::atomic<int> started{0};
  std::vector<int> results(static_cast<size_t>(waiters), -1);
  std::vector<std::string> bodies(static_cast<size_t>(waiters));
  std::vector<std::thread> threads;
  for (int id = 0; id < waiters; ++id) {
    threads.emplace_back([&, id] {
      Msg_Frame* reply = nullptr;
      started.fetch_add(1);
      results[static_cast<size_t>(id)] =
          zeph_send::TakeAnswer(queues[static_cast<size_t>(id)], ZephOs::DeadlineAfter(20), reply);
      if (reply != nullptr) {
        bodies[static_cast<size_t>(id)] = std::string(reply->body_, 3);
        EXPECT_EQ(reply->header_.nMsgID_, id);
        delete reply;
      }
    });
  }
  ASSERT_TRUE(zt::wait_for([&] { return started.load() == waiters; }));
  for (int id = 0; id < waiters; ++id)
    ASSERT_EQ(waits.deliver(id, answer(id, static_cast<char>('a' + id % 26)), ZephOs::DeadlineAfter(5)), 0);
  for (std::thread& t : threads) t.join();
  for (int id = 0; id < waiters; ++id) {
    EXPECT_EQ(results[static_cast<size_t>(id)], zeph_send::ANSWER_TAKEN) << "waiter " << id;
    EXPECT_EQ(bodies[static_cast<size_t>(id)], std::string(3, static_cast<char>('a' + id % 26))) << id;
    waits.remove(id, queues[static_cast<size_t>(id)]);
  }
  EXPECT_TRUE(map.empty());
}

TEST(SyncSpin, AnswersReachWaitersThatPollAndWaitersThatSleep) {
  // The longest poll: waiters poll through most of the answers' coming, and
  // more waiters than may poll at once wait meanwhile.
  ::setenv("ZEPHCOM_SYNC_SPIN_US", "10000", 1);
  ASSERT_EQ(zeph_send::SyncSpinMicros(), 10000);
  AnswersReachEveryWaiter(1);
  AnswersReachEveryWaiter(static_cast<int>(std::thread::hardware_concurrency()) + 2);
}

TEST(SyncSpin, OffSleepsAtOnceAndStillGetsTheAnswer) {
  ::setenv("ZEPHCOM_SYNC_SPIN_US", "0", 1);
  ASSERT_EQ(zeph_send::SyncSpinMicros(), 0);
  AnswersReachEveryWaiter(3);
}

TEST(SyncSpin, NoAnswerEndsAtTheDeadline) {
  ::setenv("ZEPHCOM_SYNC_SPIN_US", "10000", 1);
  std::map<int, zeph_send::Wait_Queue*> map;
  ACE_RW_Thread_Mutex lock;
  WaitTable waits(map, lock);
  bool taken = false;
  zeph_send::Wait_Queue* q = waits.add(1, taken);
  ASSERT_NE(q, nullptr);
  Msg_Frame* reply = reinterpret_cast<Msg_Frame*>(&taken);  // untouched without an answer
  const ACE_Time_Value deadline = ZephOs::Now() + ACE_Time_Value(0, 30000);
  EXPECT_EQ(zeph_send::TakeAnswer(q, deadline, reply), zeph_send::ANSWER_NONE);
  EXPECT_GE(ZephOs::Now(), deadline);
  EXPECT_EQ(reply, reinterpret_cast<Msg_Frame*>(&taken));
  // A deadline already passed: no poll, no wait.
  EXPECT_EQ(zeph_send::TakeAnswer(q, ZephOs::Now() - ACE_Time_Value(1), reply), zeph_send::ANSWER_NONE);
  waits.remove(1, q);
}

TEST(SyncSpin, MalformedSettingGivesTheDefaultWithALine) {
  zt::TempRoot root;
  zt::RunLogCapture log;
  ::setenv("ZEPHCOM_SYNC_SPIN_US", "10001", 1);  // above the bound
  EXPECT_EQ(zeph_send::SyncSpinMicros(), zeph_send::SYNC_SPIN_DEFAULT_US);
  EXPECT_TRUE(log.wait_contains(
      "ZEPHCOM_SYNC_SPIN_US=\"10001\" is not a whole number from 0 to 10000; the default 50 is used."));
}

}  // namespace
