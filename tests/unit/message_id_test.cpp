// The message id counter wraps from 2,147,483,647 to 1. Reaching the top by
// counting would take minutes, so this test sets the counter directly.
#include <gtest/gtest.h>

#include <list>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <ace/INET_Addr.h>
#include <ace/Message_Queue.h>
#include <ace/RW_Thread_Mutex.h>
#include <ace/Reactor.h>
#include <ace/Thread_Manager.h>
#include <ace/Thread_Mutex.h>

#include "zeph_com_acceptor_svc_handler.h"
#include "zeph_com_connector.h"
#include "zeph_com_message_processor.h"
#include "zeph_com_msg.h"
#include "zeph_com_svc_handler.h"
#include "zeph_com_systype.h"

// White-box access to the counter only.
#define private public
#include "zeph_com_mgr.h"
#undef private

namespace {

// The counter is stepped before it is returned, so starting one below the largest int yields that
// int first, then 1 instead of an overflow.
TEST(MessageId, WrapsFromTheLargestIntToOne) {
  Orvo_Com_Mgr* mgr = Orvo_Com_Mgr::Instance();
  mgr->msg_id_ = 2147483646;
  EXPECT_EQ(mgr->get_message_id(), 2147483647);
  EXPECT_EQ(mgr->get_message_id(), 1);
  EXPECT_EQ(mgr->get_message_id(), 2);
}

// Needs a counter that nothing has moved yet: 80000 calls then take the ids 2 to 80001. After the
// wrap test in the same process they would end at 80002 and break the upper bound.
TEST(MessageId, ConcurrentCallersGetDistinctIds) {
  Orvo_Com_Mgr* mgr = Orvo_Com_Mgr::Instance();
  const int per_thread = 20000;
  std::vector<std::vector<int>> seen(4);
  std::vector<std::thread> threads;
  // Each thread fills its own vector, so only the counter is shared. The outer vector is never
  // resized, which keeps the references valid.
  for (auto& ids : seen)
    threads.emplace_back([&ids, mgr] {
      for (int n = 0; n < per_thread; ++n) ids.push_back(mgr->get_message_id());
    });
  for (auto& t : threads) t.join();
  // Indexed by id: 80002 entries make 80001 the last valid index.
  std::vector<bool> hit(4 * per_thread + 2, false);
  for (const auto& ids : seen)
    for (int id : ids) {
      ASSERT_GE(id, 2);
      ASSERT_LT(id, static_cast<int>(hit.size()));
      EXPECT_FALSE(hit[id]) << id;
      hit[id] = true;
    }
}

}  // namespace
