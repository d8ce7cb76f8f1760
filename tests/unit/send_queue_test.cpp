// The send queue's fast paths: the lock-free intake (arrival order, priority
// frames at the head, counted as queued, released at close), the packs of
// small frames (order against priority and other frames, whole frames only,
// their memory, their count at close, a pack cut by a loss taken up at the
// frame it stopped in) and the inline write of a sender on an idle
// connection (order kept against queued frames, the rest of a frame cut
// short written first).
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

#include <arpa/inet.h>

#include <ace/OS_NS_sys_time.h>

#include "send_fixture.h"
#include "zeph_com_send_flusher.h"
#include "zeph_com_mgr_send_block.h"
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

// ------------------------------------------------------------------- packs

// The header of a frame on the wire whose command code is tag.
Msg_Header wire_header(int tag, size_t body) {
  Msg_Header h(static_cast<int>(body), 1, 2, 0, MSG_PRIORITY_NORMAL, tag, MSG_TYPE_NORMAL, 0, 1, 0);
  h.encode();
  return h;
}

// A body of size bytes that says which frame it belongs to.
std::string body_of(int tag, size_t size) {
  std::string body(size, '\0');
  for (size_t i = 0; i < size; ++i) body[i] = static_cast<char>((i * 7 + static_cast<size_t>(tag) * 13) & 0xff);
  return body;
}

int append_frame(Zeph_Send_Queue& queue, int tag, size_t size = 1) {
  const Msg_Header h = wire_header(tag, size);
  const std::string body = body_of(tag, size);
  return queue.append(&h, MSG_HEADER_LENGTH, body.data(), body.size());
}

// The same frame as a block of its own.
ACE_Message_Block* frame_block(int tag, size_t size = 1) {
  const Msg_Header h = wire_header(tag, size);
  const std::string body = body_of(tag, size);
  ACE_Message_Block* block = new ACE_Message_Block(MSG_HEADER_LENGTH + size);
  block->copy(reinterpret_cast<const char*>(&h), MSG_HEADER_LENGTH);
  block->copy(body.data(), body.size());
  return block;
}

// The tags of the whole frames of a byte stream, in order; false when a
// frame is cut or its body is not its own.
bool tags_of(const std::string& bytes, std::string& tags, std::vector<int>* numbers = nullptr) {
  size_t at = 0;
  while (at < bytes.size()) {
    if (bytes.size() - at < static_cast<size_t>(MSG_HEADER_LENGTH)) return false;
    uint32_t len = 0, cmd = 0;
    std::memcpy(&len, bytes.data() + at, 4);
    std::memcpy(&cmd, bytes.data() + at + 16, 4);
    len = ntohl(len);
    cmd = ntohl(cmd);
    if (bytes.size() - at - MSG_HEADER_LENGTH < len) return false;
    if (bytes.compare(at + MSG_HEADER_LENGTH, len, body_of(static_cast<int>(cmd), len)) != 0) return false;
    if (numbers != nullptr) numbers->push_back(static_cast<int>(cmd));
    tags += static_cast<char>(cmd);
    at += MSG_HEADER_LENGTH + len;
  }
  return true;
}

// What the send thread would write, batch after batch, until nothing is
// queued; every block taken must hold whole frames.
bool take_all(Zeph_Send_Queue& queue, std::string& tags, std::vector<int>* numbers = nullptr) {
  ACE_Message_Block* out[64];
  while (queue.message_count() != 0) {
    Zeph_Send_Queue::Link link;
    const int n = queue.take(out, 64, 1 << 20, link);
    if (n < 0) return false;
    bool whole = true;
    for (int i = 0; i < n; ++i) {
      const std::string bytes(out[i]->rd_ptr(), out[i]->length());
      whole = whole && tags_of(bytes, tags, numbers);
      out[i]->release();
    }
    queue.release(link);
    if (!whole) return false;
  }
  return queue.drained();
}

std::string dequeue_tags(Zeph_Send_Queue& queue) {
  std::string tags;
  ACE_Time_Value now = ACE_Time_Value::zero;
  ACE_Message_Block* block = nullptr;
  while (queue.dequeue_head(block, &now) != -1) {
    // One frame per block, as before packs.
    std::string one;
    if (!tags_of(std::string(block->rd_ptr(), block->length()), one) || one.size() != 1) tags += '?';
    tags += one;
    block->release();
  }
  return tags;
}

TEST(SendQueuePacks, OrderWithPriorityAndOtherFramesIsKept) {
  // Lower case: a small frame copied into the open pack; upper case: a
  // priority frame (to the head); a digit: a frame queued as a block of
  // its own at the tail.
  struct Case {
    const char* puts;
    const char* taken;
  } cases[] = {
      {"abc", "abc"},       {"abPc", "Pabc"},     {"a1b", "a1b"},
      {"aP1bQc", "QPa1bc"}, {"12ab3c", "12ab3c"}, {"PaQb", "QPab"},
  };
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  for (const Case& c : cases) {
    for (const bool by_take : {true, false}) {
      Zeph_Send_Queue queue(kWaterMark);
      if (by_take) queue.link_up(fds[0], nullptr);
      size_t n = 0;
      for (const char* p = c.puts; *p != '\0'; ++p) {
        if (*p >= 'a' && *p <= 'z')
          ASSERT_EQ(append_frame(queue, *p), 0);
        else
          ASSERT_EQ(queue.put(frame_block(*p), *p >= 'A' && *p <= 'Z', nullptr), 0);
        EXPECT_EQ(queue.message_count(), ++n) << c.puts;
      }
      EXPECT_FALSE(queue.drained()) << c.puts;
      EXPECT_FALSE(queue.is_empty()) << c.puts;
      std::string tags;
      if (by_take)
        EXPECT_TRUE(take_all(queue, tags)) << c.puts;
      else
        tags = dequeue_tags(queue);
      EXPECT_EQ(tags, c.taken) << c.puts << (by_take ? " taken" : " dequeued");
      EXPECT_TRUE(queue.drained()) << c.puts;
      EXPECT_EQ(queue.message_count(), 0u) << c.puts;
    }
  }
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST(SendQueuePacks, FramesOfEverySizeStayWholeAcrossPacks) {
  // Frames of 36 to 4096 bytes, far more than one pack holds: every block
  // the send thread takes holds whole frames, in order, and the largest
  // frame that is packed fits a pack of its own.
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  Zeph_Send_Queue queue(kWaterMark);
  queue.link_up(fds[0], nullptr);
  const int count = 3000;
  const size_t most = Zeph_Send_Queue::kPackFrameMax - MSG_HEADER_LENGTH;
  for (int i = 0; i < count; ++i) {
    const size_t size = i % 10 == 9 ? most : static_cast<size_t>(i * 37) % (most + 1);
    ASSERT_EQ(append_frame(queue, i, size), 0) << i;
  }
  // One byte more is not packed: it goes as a block of its own.
  const Msg_Header h = wire_header(count, most + 1);
  EXPECT_EQ(queue.append(&h, MSG_HEADER_LENGTH, body_of(count, most + 1).data(), most + 1), 1);
  EXPECT_EQ(queue.message_count(), static_cast<size_t>(count));
  std::string tags;
  std::vector<int> numbers;
  ASSERT_TRUE(take_all(queue, tags, &numbers));
  ASSERT_EQ(numbers.size(), static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) ASSERT_EQ(numbers[static_cast<size_t>(i)], i);
  queue.link_down(fds[0]);  // closes fds[0]
  ::close(fds[1]);
}

TEST(SendQueuePacks, AQueuedSmallFrameCostsAtMostAQuarterMoreThanItsBytes) {
  // 10,000 frames queued on a connection that writes none of them: the
  // memory of the pool's chunks in use for them, per frame, against its bytes.
  const auto in_use = [] {
    const zeph_send::PoolStats s = zeph_send::Stats();
    return s.system - s.shared - s.thread_cached;
  };
  for (const size_t body : {size_t{0}, size_t{64}, size_t{256}, size_t{1024}}) {
    const size_t before = in_use();
    {
      Zeph_Send_Queue queue(kWaterMark);
      const int count = 10000;
      for (int i = 0; i < count; ++i) ASSERT_EQ(append_frame(queue, i, body), 0);
      const double held = static_cast<double>(in_use() - before);
      const double bytes = static_cast<double>(count) * static_cast<double>(MSG_HEADER_LENGTH + body);
      EXPECT_LE(held, 1.25 * bytes) << body << "-byte bodies: " << held / bytes << "x";
      std::printf("queued frame of a %zu-byte body: %.3fx its %zu bytes\n", body, held / bytes,
                  MSG_HEADER_LENGTH + body);
      queue.close();
      EXPECT_EQ(queue.message_count(), 0u);
    }
  }
}

TEST(SendQueuePacks, CloseCountsAndReleasesPackedFrames) {
  Zeph_Send_Queue queue(kWaterMark);
  for (int i = 0; i < 5; ++i) ASSERT_EQ(append_frame(queue, 'a' + i), 0);
  ACE_Message_Block* own = frame_block('1');
  ASSERT_EQ(queue.put(own->duplicate(), false, nullptr), 0);
  for (int i = 0; i < 2; ++i) ASSERT_EQ(append_frame(queue, 'x' + i), 0);
  EXPECT_EQ(queue.message_count(), 8u);

  // Deactivation keeps every frame counted; nothing is packed after it.
  queue.deactivate();
  EXPECT_EQ(queue.message_count(), 8u);
  errno = 0;
  EXPECT_EQ(append_frame(queue, 'z'), -1);
  EXPECT_EQ(errno, ESHUTDOWN);
  EXPECT_EQ(queue.message_count(), 8u);

  // Close releases them all.
  queue.close();
  EXPECT_EQ(queue.message_count(), 0u);
  EXPECT_TRUE(queue.drained());
  EXPECT_EQ(own->reference_count(), 1);
  own->release();

  // Opened again, it packs again.
  queue.activate();
  ASSERT_EQ(append_frame(queue, 'q'), 0);
  EXPECT_EQ(dequeue_tags(queue), "q");
}

TEST(SendQueuePacks, APackCutByALossGoesOnWithTheFrameItStoppedIn) {
  int first[2], second[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, first), 0);
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, second), 0);
  Zeph_Send_Queue queue(kWaterMark);
  queue.link_up(first[0], nullptr);
  for (const char tag : std::string("abcd")) ASSERT_EQ(append_frame(queue, tag, 100), 0);
  ACE_Message_Block* out[8];
  Zeph_Send_Queue::Link link;
  ASSERT_EQ(queue.take(out, 8, 1 << 20, link), 1);
  ACE_Message_Block* pack = out[0];
  ASSERT_TRUE(zeph_send::IsPack(pack));
  EXPECT_EQ(zeph_send::PackFrames(pack), 4u);

  // A write stopped 150 bytes in: frame a went out whole, b was cut.
  size_t whole = 0;
  char* cut = nullptr;
  zeph_send::PackSplit(pack, 150, whole, cut);
  EXPECT_EQ(whole, 1u);
  EXPECT_EQ(cut, pack->rd_ptr() + MSG_HEADER_LENGTH + 100);
  zeph_send::PackFrames(pack) -= static_cast<uint32_t>(whole);
  pack->rd_ptr(150);  // as a rest parked on the connection
  EXPECT_EQ(zeph_send::RewindFrames(pack), 3u);
  EXPECT_EQ(pack->rd_ptr(), cut) << "taken up at the start of the frame cut";

  // The connection is lost: the pack goes back, b again in full, and
  // follows the next connection's first frame.
  pack->rd_ptr(zeph_send::PackData(pack) + 150);
  queue.write_failed(link.generation);
  ASSERT_TRUE(queue.put_back(out, 1));
  queue.release(link);
  EXPECT_EQ(queue.message_count(), 3u);
  queue.link_down(first[0]);  // closes first[0]
  queue.link_up(second[0], frame_block('R'));
  ASSERT_EQ(queue.take(out, 8, 1 << 20, link), 1);
  ASSERT_NE(link.first, nullptr);
  std::string tags;
  ASSERT_TRUE(tags_of(std::string(link.first->rd_ptr(), link.first->length()), tags));
  ASSERT_TRUE(tags_of(std::string(out[0]->rd_ptr(), out[0]->length()), tags));
  EXPECT_EQ(tags, "Rbcd");
  link.first->release();
  out[0]->release();
  queue.release(link);
  EXPECT_TRUE(queue.drained());
  queue.link_down(second[0]);
  ::close(first[1]);
  ::close(second[1]);
}

// Frames of several producers reach a sleeping taker, each producer's in
// its order, whether queued as blocks of their own, packed, or both.
TEST(SendQueue, ProducersWakeTheTakerAndKeepTheirOrder) {
  for (const int mode : {0, 1, 2}) {  // 0: all blocks; 1: all packed; 2: every seventh a block
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    Zeph_Send_Queue queue(kWaterMark);
    queue.link_up(fds[0], nullptr);
    const int producers = 4, each = 4000;
    std::vector<int> next(producers, 0);
    int taken_total = 0;
    bool in_order = true, whole = true;
    std::thread taker([&] {
      ACE_Message_Block* batch[64];
      while (taken_total < producers * each) {
        Zeph_Send_Queue::Link link;
        const int n = queue.take(batch, 64, 1 << 20, link);
        if (n < 0) break;
        for (int i = 0; i < n; ++i) {
          std::string tags;
          std::vector<int> numbers;
          if (!tags_of(std::string(batch[i]->rd_ptr(), batch[i]->length()), tags, &numbers)) whole = false;
          for (const int number : numbers) {
            const int who = number / each, seq = number % each;
            if (seq != next[static_cast<size_t>(who)]++) in_order = false;
          }
          taken_total += static_cast<int>(numbers.size());
          batch[i]->release();
        }
        queue.release(link);
      }
    });
    std::vector<std::thread> threads;
    for (int t = 0; t < producers; ++t)
      threads.emplace_back([&, t] {
        for (int i = 0; i < each; ++i) {
          const int number = t * each + i;
          if (mode == 0 || (mode == 2 && i % 7 == 0))
            ASSERT_EQ(queue.put(frame_block(number, 8), false, nullptr), 0);
          else
            ASSERT_EQ(append_frame(queue, number, 8), 0);
          if (i % 500 == 0) zt::wait_for([&] { return queue.drained(); }, std::chrono::seconds(5));
        }
      });
    for (auto& t : threads) t.join();
    EXPECT_TRUE(zt::wait_for([&] { return queue.drained(); }));
    queue.deactivate();
    taker.join();
    EXPECT_EQ(taken_total, producers * each) << mode;
    EXPECT_TRUE(in_order) << mode;
    EXPECT_TRUE(whole) << mode;
    queue.link_down(fds[0]);
    ::close(fds[1]);
  }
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

TEST(SendQueuePacks, APackCountsAsItsFramesOnlyWhileQueued) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  Zeph_Send_Queue queue(kWaterMark);
  queue.link_up(fds[0], nullptr);
  for (const char tag : std::string("abcde")) ASSERT_EQ(append_frame(queue, tag, 10), 0);
  EXPECT_EQ(queue.message_count(), 5u);
  // Taken by a writer: held in its write, no longer queued.
  ACE_Message_Block* out[8];
  Zeph_Send_Queue::Link link;
  ASSERT_EQ(queue.take(out, 8, 1 << 20, link), 1);
  EXPECT_EQ(queue.message_count(), 0u);
  // Back at the head: five again, and each frame given out one by one.
  ASSERT_TRUE(queue.put_back(out, 1));
  queue.release(link);
  EXPECT_EQ(queue.message_count(), 5u);
  ACE_Time_Value now = ACE_Time_Value::zero;
  for (size_t left = 4; left != static_cast<size_t>(-1); --left) {
    ACE_Message_Block* frame = nullptr;
    ASSERT_NE(queue.dequeue_head(frame, &now), -1);
    frame->release();
    EXPECT_EQ(queue.message_count(), left);
  }
  // Taken again and closed: the flush counts what it releases as frames.
  for (const char tag : std::string("fgh")) ASSERT_EQ(append_frame(queue, tag, 10), 0);
  EXPECT_EQ(queue.flush(), 3);
  EXPECT_EQ(queue.message_count(), 0u);
  queue.link_down(fds[0]);
  ::close(fds[1]);
}

TEST(SendQueuePacks, ABatchHoldsAtMostItsCountOfFramesAndItsBytes) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  Zeph_Send_Queue queue(kWaterMark);
  queue.link_up(fds[0], nullptr);
  // Enough small frames, packed before any is taken, for packs to grow to
  // their largest: a pack still holds no more frames than a batch may.
  const int count = 4000;
  for (int i = 0; i < count; ++i) ASSERT_EQ(append_frame(queue, i % 120 + 1), 0) << i;
  ACE_Message_Block* out[Zeph_Send_Queue::kPackFramesMost];
  const int most = static_cast<int>(Zeph_Send_Queue::kPackFramesMost);
  int taken = 0;
  std::string order;
  while (taken < count) {
    Zeph_Send_Queue::Link link;
    const int blocks = queue.take(out, most, 1 << 30, link);
    ASSERT_GT(blocks, 0);
    size_t frames = 0;
    for (int i = 0; i < blocks; ++i) {
      frames += zeph_send::FramesIn(out[i]);
      ASSERT_TRUE(tags_of(std::string(out[i]->rd_ptr(), out[i]->length()), order));
      out[i]->release();
    }
    EXPECT_LE(frames, static_cast<size_t>(most)) << "a batch of more frames than the send thread takes";
    taken += static_cast<int>(frames);
    queue.release(link);
  }
  EXPECT_EQ(taken, count);
  for (int i = 0; i < count; ++i) ASSERT_EQ(order[static_cast<size_t>(i)], static_cast<char>(i % 120 + 1)) << i;

  // A batch stops once it holds its bytes: three blocks of 1036 bytes for 2500.
  for (int i = 0; i < 10; ++i) ASSERT_EQ(queue.put(frame_block('a' + i, 1000), false, nullptr), 0);
  Zeph_Send_Queue::Link link;
  ASSERT_EQ(queue.take(out, most, 2500, link), 3);
  for (int i = 0; i < 3; ++i) out[i]->release();
  queue.release(link);
  EXPECT_EQ(queue.message_count(), 7u);
  queue.link_down(fds[0]);
  ::close(fds[1]);
}

TEST(InlineWrite, AFrameCutOnALostConnectionGoesWholeOnTheNext) {
  // An inline writer holds the first connection and its write stops part
  // way; meanwhile that connection is lost and the next one comes up before
  // the writer parks what is left: the frame goes again in full on the new
  // connection, never its rest.
  int first[2], second[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, first), 0);
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, second), 0);
  Zeph_Send_Queue queue(kWaterMark);
  queue.link_up(first[0], nullptr);
  Zeph_Send_Queue::Link link;
  ASSERT_TRUE(queue.claim(link));
  ACE_Message_Block* frame = frame_block('r', 100);
  frame->rd_ptr(10);  // ten bytes went out on the first connection
  queue.link_down(first[0]);  // held: closed when the writer lets go
  queue.link_up(second[0], nullptr);
  ASSERT_TRUE(queue.park(link, frame, nullptr, 0));
  queue.release(link);
  EXPECT_EQ(queue.message_count(), 1u);

  ACE_Message_Block* out[4];
  Zeph_Send_Queue::Link next;
  ASSERT_EQ(queue.take(out, 4, 1 << 20, next), 1);
  EXPECT_NE(next.generation, link.generation);
  std::string tags;
  EXPECT_TRUE(tags_of(std::string(out[0]->rd_ptr(), out[0]->length()), tags))
      << "the rest of a frame cut on the lost connection went out on the new one";
  EXPECT_EQ(tags, "r");
  out[0]->release();
  queue.release(next);
  EXPECT_TRUE(queue.drained());
  queue.link_down(second[0]);
  ::close(first[1]);
  ::close(second[1]);
}

// ------------------------------------------------------------- flusher

// A flush hook that counts its calls and says whether the flusher took them.
struct HookCalls {
  int calls = 0;
  bool taken = true;
  static bool Hook(void* self) {
    HookCalls* h = static_cast<HookCalls*>(self);
    ++h->calls;
    return h->taken;
  }
};

TEST(SendQueueFlush, AConnectionIsScheduledOnceUntilTheFlusherBeginsOnIt) {
  Zeph_Send_Queue queue(kWaterMark);
  HookCalls hook;
  queue.flush_on_demand(&HookCalls::Hook, &hook);
  // Blocks, priority frames and packed frames alike: one call until the
  // flusher begins on the connection.
  ASSERT_EQ(queue.put(tagged('a'), false, nullptr), 0);
  EXPECT_EQ(hook.calls, 1);
  ASSERT_EQ(queue.put(tagged('B'), true, nullptr), 0);
  ASSERT_EQ(append_frame(queue, 'c'), 0);
  EXPECT_EQ(hook.calls, 1) << "scheduled again while it was waiting for the flusher";
  queue.flush_begin();
  ASSERT_EQ(append_frame(queue, 'd'), 0);
  EXPECT_EQ(hook.calls, 2) << "a frame queued after the flusher began was not scheduled";
  ASSERT_EQ(queue.put(tagged('e'), false, nullptr), 0);
  EXPECT_EQ(hook.calls, 2);

  // No flusher (the hook refuses): every frame asks again.
  queue.flush_begin();
  hook.taken = false;
  ASSERT_EQ(queue.put(tagged('f'), false, nullptr), 0);
  ASSERT_EQ(queue.put(tagged('g'), false, nullptr), 0);
  EXPECT_EQ(hook.calls, 4);

  // A socket found full: the send thread's, not the flusher's.
  hook.taken = true;
  queue.mark_full();
  ASSERT_EQ(queue.put(tagged('h'), false, nullptr), 0);
  EXPECT_EQ(hook.calls, 4) << "scheduled on the flusher while the socket was full";
  EXPECT_EQ(queue.message_count(), 8u);
}

TEST(SendQueueFlush, TryTakeTakesOnlyAFreeLinkWithFramesWaiting) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  Zeph_Send_Queue queue(kWaterMark);
  HookCalls hook;
  queue.flush_on_demand(&HookCalls::Hook, &hook);
  ACE_Message_Block* out[8];
  Zeph_Send_Queue::Link link;

  // No connection yet: the frames wait.
  ASSERT_EQ(queue.put(tagged('a'), false, nullptr), 0);
  errno = 0;
  EXPECT_EQ(queue.try_take(out, 8, 1 << 20, link), -1);
  EXPECT_EQ(errno, EWOULDBLOCK);
  queue.link_up(fds[0], nullptr);
  ASSERT_EQ(queue.try_take(out, 8, 1 << 20, link), 1);
  EXPECT_EQ(*out[0]->rd_ptr(), 'a');
  out[0]->release();

  // Held by a writer: nothing is taken beside it, and what it leaves when it
  // lets go is scheduled again.
  queue.flush_begin();
  ASSERT_EQ(queue.put(tagged('b'), false, nullptr), 0);
  const int before = hook.calls;
  Zeph_Send_Queue::Link second;
  EXPECT_EQ(queue.try_take(out, 8, 1 << 20, second), -1) << "two writers at once";
  queue.flush_begin();
  queue.release(link);
  EXPECT_EQ(hook.calls, before + 1) << "frames left by a writer were not scheduled";
  ASSERT_EQ(queue.try_take(out, 8, 1 << 20, link), 1);
  EXPECT_EQ(*out[0]->rd_ptr(), 'b');
  out[0]->release();
  queue.release(link);

  // Nothing waits: nothing taken. A socket found full: left to the send thread.
  EXPECT_EQ(queue.try_take(out, 8, 1 << 20, link), -1);
  ASSERT_EQ(queue.put(tagged('c'), false, nullptr), 0);
  queue.mark_full();
  EXPECT_EQ(queue.try_take(out, 8, 1 << 20, link), -1) << "the flusher took a full socket's frames";
  ASSERT_EQ(queue.take(out, 8, 1 << 20, link), 1);
  EXPECT_EQ(*out[0]->rd_ptr(), 'c');
  out[0]->release();
  queue.release(link);
  EXPECT_TRUE(queue.drained());
  queue.link_down(fds[0]);
  ::close(fds[1]);
}

// A connection served by the flusher whose socket fills: its send thread
// takes over and waits for room, and the flusher leaves it alone meanwhile
// (it does not try the full socket again and again); once the peer reads,
// every frame arrives in order.
TEST(SendQueueFlush, AFullSocketGoesToItsSendThreadAndTheFlusherLetsItBe) {
  ASSERT_EQ(zeph_flush::Start(mgr()->get_thread_mgr()), 0);
  auto conn = connect_pair(make_id(3, 10000, 1), true);
  int small = 4096;
  ASSERT_EQ(::setsockopt(conn->handler->get_handle(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
  ASSERT_TRUE(zt::wait_for([&] { return !conn->handler->send_queue()->never_linked(); }));
  conn->handler->send_queue()->flush_on_demand(
      [](void* h) { return zeph_flush::Schedule(static_cast<Orvo_Svc_Handler*>(h)); }, conn->handler);

  // A burst far larger than the socket takes while nobody reads it.
  const int count = 400;
  const std::string body(1000, 'b');
  for (int i = 0; i < count; ++i) {
    Msg_Header h = request(3, 10000, 1, 100 + i % 100, static_cast<int>(body.size()));
    ASSERT_EQ(mgr()->send_msg(h, body.data()), 0) << i;
  }
  ASSERT_TRUE(zt::wait_for([&] { return zeph_flush::Served() > 0; }));
  // The socket is full: the flusher has let go of the connection for good.
  unsigned long long served = zeph_flush::Served();
  ASSERT_TRUE(zt::wait_for([&] {
    const unsigned long long now = zeph_flush::Served();
    const bool still = now == served;
    served = now;
    return still;
  }, std::chrono::milliseconds(2000)));
  EXPECT_FALSE(zt::wait_for([&] { return zeph_flush::Served() > served + 2; }, std::chrono::milliseconds(200)))
      << "the flusher kept trying a full socket";
  EXPECT_LT(conn->handler->counters().frames_out.load(), static_cast<uint64_t>(count));

  for (int i = 0; i < count; ++i) {
    zt::RawFrame f;
    ASSERT_TRUE(conn->far.read_frame(f)) << i;
    ASSERT_EQ(f.cmd, 100 + i % 100) << i;
  }
  EXPECT_TRUE(zt::wait_for([&] { return conn->handler->send_queue_drained(); }));
}

}  // namespace
