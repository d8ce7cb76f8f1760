// The send queue's fast paths: the lock-free intake (arrival order, priority
// frames at the head, counted as queued, released at close) and the inline
// write of a sender on an idle connection (order kept against queued frames,
// the rest of a frame cut short written first).
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <ace/OS_NS_sys_time.h>

#include "send_fixture.h"
#include "zeph_com_send_queue.h"

namespace {

using st::connect_pair;
using st::make_id;
using st::request;

Orvo_Com_Mgr* mgr() { return Orvo_Com_Mgr::Instance(); }

const size_t kWaterMark = 102400000;

// A one-byte frame holding tag.
ACE_Message_Block* tagged(char tag) {
  ACE_Message_Block* block = new ACE_Message_Block(1);
  *block->wr_ptr() = tag;
  block->wr_ptr(1);
  return block;
}

// The tags in the order the queue gives its frames out.
std::string dequeue_all(Zeph_Send_Queue& queue) {
  std::string order;
  ACE_Time_Value now = ACE_Time_Value::zero;
  ACE_Message_Block* block = nullptr;
  while (queue.dequeue_head(block, &now) != -1) {
    order += *block->rd_ptr();
    block->release();
  }
  return order;
}

TEST(SendQueue, IntakeKeepsArrivalOrderWithPriorityFramesAtTheHead) {
  // Upper case: a priority frame (at the head, as enqueue_head puts it).
  struct Case {
    const char* puts;
    const char* taken;
  } cases[] = {
      {"abc", "abc"},
      {"abPc", "Pabc"},
      {"PaQb", "QPab"},
      {"P", "P"},
      {"aPbQcR", "RQPabc"},
  };
  for (const Case& c : cases) {
    Zeph_Send_Queue queue(kWaterMark);
    size_t n = 0;
    for (const char* p = c.puts; *p != '\0'; ++p) {
      const bool head = *p >= 'A' && *p <= 'Z';
      ASSERT_EQ(queue.put(tagged(*p), head, nullptr), 0) << c.puts;
      ++n;
      // Counted as queued while still in the intake.
      EXPECT_EQ(queue.message_count(), n) << c.puts;
    }
    EXPECT_FALSE(queue.is_empty()) << c.puts;
    EXPECT_FALSE(queue.drained()) << c.puts;
    EXPECT_EQ(dequeue_all(queue), c.taken) << c.puts;
    EXPECT_TRUE(queue.drained()) << c.puts;
  }
}

TEST(SendQueue, IntakeAndQueueTakeTurnsInArrivalOrder) {
  // Frames put through the locked path (taken at the high water mark) and
  // through the intake keep one order.
  Zeph_Send_Queue queue(kWaterMark);
  ASSERT_EQ(queue.put(tagged('a'), false, nullptr), 0);
  queue.high_water_mark(1);  // full: the next put takes the lock, behind 'a'
  ACE_Time_Value soon = ACE_Time_Value::zero;
  ACE_Message_Block* refused = tagged('x');
  EXPECT_EQ(queue.put(refused, false, &soon), -1);  // no room before the deadline
  EXPECT_EQ(errno, EWOULDBLOCK);
  refused->release();  // not taken: still the caller's
  // A wait given as a length is counted from when the put has to wait.
  const ACE_Time_Value brief(0, 20000);
  refused = tagged('y');
  const ACE_Time_Value before = ACE_OS::gettimeofday();
  EXPECT_EQ(queue.put(refused, false, nullptr, &brief), -1);
  EXPECT_EQ(errno, EWOULDBLOCK);
  EXPECT_GE(ACE_OS::gettimeofday() - before, brief);
  refused->release();
  queue.high_water_mark(kWaterMark);
  ASSERT_EQ(queue.put(tagged('b'), false, nullptr), 0);
  EXPECT_EQ(queue.message_bytes(), 2u);
  EXPECT_EQ(dequeue_all(queue), "ab");
}

TEST(SendQueue, CloseReleasesTheIntakeAndRefusesLaterFrames) {
  Zeph_Send_Queue queue(kWaterMark);
  ACE_Message_Block* frames[3] = {tagged('a'), tagged('b'), tagged('C')};
  for (ACE_Message_Block* frame : frames)
    ASSERT_EQ(queue.put(frame->duplicate(), frame == frames[2], nullptr), 0);
  for (ACE_Message_Block* frame : frames) EXPECT_EQ(frame->reference_count(), 2);

  // Deactivation moves the intake into the queue: still counted, still held.
  queue.deactivate();
  EXPECT_EQ(queue.message_count(), 3u);
  errno = 0;
  ACE_Message_Block* late = tagged('z');
  EXPECT_EQ(queue.put(late, false, nullptr), -1);
  EXPECT_EQ(errno, ESHUTDOWN);
  EXPECT_EQ(queue.message_count(), 3u);
  late->release();  // refused: still the caller's

  // Close releases every frame, none is left in the intake.
  queue.close();
  EXPECT_EQ(queue.message_count(), 0u);
  for (ACE_Message_Block* frame : frames) EXPECT_EQ(frame->reference_count(), 1);

  // Opened again, the intake takes frames again.
  queue.activate();
  ASSERT_EQ(queue.put(tagged('d'), false, nullptr), 0);
  EXPECT_EQ(dequeue_all(queue), "d");
  for (ACE_Message_Block* frame : frames) frame->release();
}

TEST(SendQueue, DestructorReleasesTheIntake) {
  ACE_Message_Block* frame = tagged('a');
  {
    Zeph_Send_Queue queue(kWaterMark);
    ASSERT_EQ(queue.put(frame->duplicate(), false, nullptr), 0);
    ASSERT_EQ(queue.put(frame->duplicate(), true, nullptr), 0);
    EXPECT_EQ(frame->reference_count(), 3);
  }
  EXPECT_EQ(frame->reference_count(), 1);
  frame->release();
}

// Frames of several producers reach a sleeping taker, each producer's in its order.
TEST(SendQueue, ProducersWakeTheTakerAndKeepTheirOrder) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  Zeph_Send_Queue queue(kWaterMark);
  queue.link_up(fds[0], nullptr);
  const int producers = 4, each = 4000;
  std::vector<int> next(producers, 0);
  int taken_total = 0;
  bool in_order = true;
  std::thread taker([&] {
    ACE_Message_Block* batch[64];
    while (taken_total < producers * each) {
      Zeph_Send_Queue::Link link;
      const int n = queue.take(batch, 64, 1 << 20, link);
      if (n < 0) break;
      for (int i = 0; i < n; ++i) {
        int who = 0, seq = 0;
        std::memcpy(&who, batch[i]->rd_ptr(), 4);
        std::memcpy(&seq, batch[i]->rd_ptr() + 4, 4);
        if (seq != next[who]++) in_order = false;
        batch[i]->release();
      }
      taken_total += n;
      queue.release(link);
    }
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < producers; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < each; ++i) {
        ACE_Message_Block* block = new ACE_Message_Block(8);
        std::memcpy(block->wr_ptr(), &t, 4);
        std::memcpy(block->wr_ptr() + 4, &i, 4);
        block->wr_ptr(8);
        ASSERT_EQ(queue.put(block, false, nullptr), 0);
        // Now and then the taker catches up and goes to sleep.
        if (i % 500 == 0) zt::wait_for([&] { return queue.drained(); }, std::chrono::seconds(5));
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_TRUE(zt::wait_for([&] { return queue.drained(); }));
  queue.deactivate();
  taker.join();
  EXPECT_EQ(taken_total, producers * each);
  EXPECT_TRUE(in_order);
  queue.link_down(fds[0]);  // closes fds[0]
  ::close(fds[1]);
}

// ----------------------------------------------------------- inline write

// Waits until the connection is idle and its last frame is older than the
// gap after which a sender writes its own frame.
// The first frame waits for the send thread to take up the connection; once
// it is read the connection is up.
void first_frame_through(st::Conn& conn) {
  Msg_Header first = request(3, 10000, 1, 30, 1);
  ASSERT_EQ(mgr()->send_msg(first, "a"), 0);
  zt::RawFrame f;
  ASSERT_TRUE(conn.far.read_frame(f));
  ASSERT_TRUE(zt::wait_for([&] { return conn.handler->counters().frames_out.load() == 1; }));
}

void wait_idle(Orvo_Svc_Handler* handler) {
  ASSERT_TRUE(zt::wait_for([&] { return handler->send_queue_drained(); }));
  const auto since = std::chrono::steady_clock::now();
  ASSERT_TRUE(zt::wait_for(
      [&] { return std::chrono::steady_clock::now() - since > std::chrono::microseconds(100); }));
}

TEST(InlineWrite, IdleConnectionIsWrittenByTheSender) {
  auto conn = connect_pair(make_id(3, 10000, 1), true);
  Orvo_Svc_Handler* handler = conn->handler;
  first_frame_through(*conn);
  zt::RawFrame f;
  for (int round = 0; round < 3; ++round) {
    wait_idle(handler);
    Msg_Header h = request(3, 10000, 1, 32 + round, 2);
    ASSERT_EQ(mgr()->send_msg(h, "bb"), 0);
    // Written before send_msg returned: by the sender itself.
    EXPECT_EQ(handler->counters().frames_out.load(), static_cast<uint64_t>(2 + round));
    ASSERT_TRUE(conn->far.read_frame(f));
    EXPECT_EQ(f.cmd, 32 + round);
    EXPECT_EQ(f.body, "bb");
  }
}

TEST(InlineWrite, RestOfAFrameCutShortGoesOutBeforeLaterAndPriorityFrames) {
  auto conn = connect_pair(make_id(3, 10000, 1), true);
  Orvo_Svc_Handler* handler = conn->handler;
  first_frame_through(*conn);
  zt::RawFrame f;
  // A small socket buffer and a far end that does not read yet: the sender's
  // own write of the large frame stops part way.
  int small = 4096;
  ASSERT_EQ(::setsockopt(handler->get_handle(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
  wait_idle(handler);

  std::string large(512 * 1024, '\0');
  for (size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>('a' + i % 23);
  Msg_Header big = request(3, 10000, 1, 41, static_cast<int>(large.size()));
  const uint64_t before = handler->counters().bytes_out.load();
  ASSERT_EQ(mgr()->send_msg(big, large.data()), 0);
  // Part of it written by the sender before send_msg returned, not all.
  EXPECT_GT(handler->counters().bytes_out.load(), before);
  EXPECT_EQ(handler->counters().frames_out.load(), 1u);
  // A priority frame goes ahead of every frame queued after it, never into
  // the frame cut short.
  Msg_Header high = request(3, 10000, 1, 99, 1, MSG_TYPE_NORMAL, MSG_PRIORITY_HIGH);
  ASSERT_EQ(mgr()->send_msg(high, "h"), 0);
  for (int i = 0; i < 20; ++i) {
    Msg_Header h = request(3, 10000, 1, 50 + i, 4);
    ASSERT_EQ(mgr()->send_msg(h, "late"), 0);
  }

  ASSERT_TRUE(conn->far.read_frame(f));
  EXPECT_EQ(f.cmd, 41);
  EXPECT_TRUE(f.body == large) << "the large frame arrived cut or mixed";
  ASSERT_TRUE(conn->far.read_frame(f));
  EXPECT_EQ(f.cmd, 99);
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(conn->far.read_frame(f));
    EXPECT_EQ(f.cmd, 50 + i);
  }
  EXPECT_TRUE(zt::wait_for([&] { return handler->send_queue_drained(); }));
}

TEST(InlineWrite, RacingSendersKeepEachOrder) {
  auto conn = connect_pair(make_id(3, 10000, 1), true);
  const int senders = 4, each = 1500;
  int failures = -1;
  // Bursts and pauses: some frames find the connection idle and are written
  // by their sender, others queue behind them or behind a sender's write.
  const std::vector<zt::RawFrame> frames = st::stream_numbered(
      *conn, senders, each, failures, [](int t, int i) { return i % (7 + t) == 0; });
  EXPECT_EQ(failures, 0);
  ASSERT_EQ(frames.size(), static_cast<size_t>(senders * each));
  st::expect_each_sender_in_order(frames, senders);
}

}  // namespace
