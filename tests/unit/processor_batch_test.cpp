// A processor's workers take frames in batches (whole chains when frames are
// fast to process): the order stays that of the queue, a frame put at the
// head while workers hold batches is taken before the rest of them, the
// frames held still count as queued, and at the process's exit the frames
// held are freed unprocessed. A worker that polls for frames before it sleeps
// leaves none behind.
#include <gtest/gtest.h>

#include <ace/OS_NS_sys_time.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"
#include "zeph_com_mgr.h"
#include "zeph_com_processor_queue.h"
#include "zeph_com_systype.h"

namespace {

// A frame in host order as the dispatcher hands it to a processor; the
// command code names it.
ACE_Message_Block* frame_block(int cmd) {
  Msg_Header header(1, 7, 3, 0, MSG_PRIORITY_NORMAL, cmd, MSG_TYPE_NORMAL, 0, 1, 0);
  auto* block = new ACE_Message_Block(MSG_HEADER_LENGTH + 1);
  block->copy(reinterpret_cast<const char*>(&header), MSG_HEADER_LENGTH);
  block->copy("x", 1);
  return block;
}

// Records the command codes it processes; stops inside the frame with code
// gate until the test opens the gate.
class GatedProcessor : public Com_Message_Processor {
 public:
  GatedProcessor(ACE_Thread_Manager* threads, int gate) : Com_Message_Processor(threads), gate_(gate) {}
  int process_message(Msg_Frame* frame) override {
    std::unique_lock<std::mutex> hold(lock_);
    codes_.push_back(frame->header_.nCmdCode_);
    changed_.notify_all();
    if (frame->header_.nCmdCode_ == gate_) changed_.wait(hold, [&] { return open_; });
    return 0;
  }
  bool wait_codes(size_t n) {
    std::unique_lock<std::mutex> hold(lock_);
    return changed_.wait_for(hold, std::chrono::seconds(10), [&] { return codes_.size() >= n; });
  }
  void open_gate() {
    std::lock_guard<std::mutex> hold(lock_);
    open_ = true;
    changed_.notify_all();
  }
  std::vector<int> codes() {
    std::lock_guard<std::mutex> hold(lock_);
    return codes_;
  }

 private:
  const int gate_;
  std::mutex lock_;
  std::condition_variable changed_;
  bool open_ = false;
  std::vector<int> codes_;
};

TEST(ProcessorBatch, FramesAreProcessedInQueueOrderWhilePutConcurrently) {
  auto* processor = new GatedProcessor(Orvo_Com_Mgr::Instance()->get_thread_mgr(), -1);
  processor->open(1);
  const int frames = 20000;
  // Put from another thread, in bursts, so that batches of every size are taken.
  std::thread producer([&] {
    for (int n = 0; n < frames; ++n) {
      processor->putq(frame_block(1000 + n));
      if (n % 500 == 0) std::this_thread::yield();
    }
  });
  producer.join();
  ASSERT_TRUE(processor->wait_codes(frames));
  const std::vector<int> codes = processor->codes();
  ASSERT_EQ(codes.size(), static_cast<size_t>(frames));
  for (int n = 0; n < frames; ++n) ASSERT_EQ(codes[n], 1000 + n) << "frame " << n;
  EXPECT_TRUE(zt::wait_for([&] { return processor->msg_queue()->message_count() == 0; }));
  EXPECT_EQ(processor->counters().processed.load(), static_cast<uint64_t>(frames));
  delete processor;
}

TEST(ProcessorBatch, HeadFramesPutWhileABatchIsHeldGoFirstAndHeldFramesCount) {
  auto* processor = new GatedProcessor(Orvo_Com_Mgr::Instance()->get_thread_mgr(), 301);
  // Queued before the worker starts: its first batch takes all five.
  for (int code = 301; code <= 305; ++code) processor->putq(frame_block(code));
  processor->open(1);
  ASSERT_TRUE(processor->wait_codes(1));  // the worker holds 301..305 and waits inside 301
  EXPECT_EQ(processor->msg_queue()->message_count(), 5u);
  EXPECT_TRUE(processor->msg_queue()->is_empty());

  ACE_Message_Block* first = frame_block(401);
  ACE_Message_Block* second = frame_block(402);
  ASSERT_NE(processor->msg_queue()->enqueue_head(first), -1);
  ASSERT_NE(processor->msg_queue()->enqueue_head(second), -1);
  processor->putq(frame_block(306));  // behind the batch, as before
  EXPECT_EQ(processor->msg_queue()->message_count(), 8u);

  processor->open_gate();
  ASSERT_TRUE(processor->wait_codes(8));
  // As without batches: each head frame is taken before the frames behind it.
  EXPECT_EQ(processor->codes(), (std::vector<int>{301, 402, 401, 302, 303, 304, 305, 306}));
  EXPECT_TRUE(zt::wait_for([&] { return processor->msg_queue()->message_count() == 0; }));
  delete processor;
}

TEST(ProcessorBatch, HeldAndQueuedFramesAreFreedUnprocessedAtExit) {
  auto* processor = new GatedProcessor(Orvo_Com_Mgr::Instance()->get_thread_mgr(), 301);
  for (int code = 301; code <= 305; ++code) processor->putq(frame_block(code));
  processor->open(1);
  ASSERT_TRUE(processor->wait_codes(1));
  processor->putq(frame_block(306));  // still queued at the exit
  processor->msg_queue()->enqueue_head(frame_block(400));
  ZephComSetExitFlag();
  processor->open_gate();
  // The worker finishes the frame in hand, frees the other four it holds and ends.
  EXPECT_EQ(processor->wait(), 0);
  EXPECT_EQ(processor->msg_queue()->message_count(), 2u);
  EXPECT_EQ(processor->codes(), std::vector<int>{301});
  // The destructor frees the two still queued (AddressSanitizer's leak check sees any left).
  delete processor;
}

// Several workers share a burst instead of one taking it all.
TEST(ProcessorBatch, WorkersShareAQueuedBurst) {
  auto* processor = new GatedProcessor(Orvo_Com_Mgr::Instance()->get_thread_mgr(), 301);
  for (int code = 301; code <= 310; ++code) processor->putq(frame_block(code));
  processor->open(2);
  // One worker holds 301 and at most half of the burst; the other serves the rest.
  ASSERT_TRUE(processor->wait_codes(6));
  processor->open_gate();
  ASSERT_TRUE(processor->wait_codes(10));
  std::vector<int> codes = processor->codes();
  std::sort(codes.begin(), codes.end());
  EXPECT_EQ(codes, (std::vector<int>{301, 302, 303, 304, 305, 306, 307, 308, 309, 310}));
  delete processor;
}

}  // namespace

// Holds every frame until the gate opens, then takes a millisecond more;
// counts the workers inside at once.
class HoldingProcessor : public Com_Message_Processor {
 public:
  explicit HoldingProcessor(ACE_Thread_Manager* threads) : Com_Message_Processor(threads) {}
  int process_message(Msg_Frame*) override {
    std::unique_lock<std::mutex> hold(lock_);
    ++inside_;
    changed_.notify_all();
    changed_.wait(hold, [&] { return open_; });
    --inside_;
    hold.unlock();
    // Slow by design: a frame takes at least a millisecond (a wake-up costs far less).
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return 0;
  }
  bool wait_inside(int n) {
    std::unique_lock<std::mutex> hold(lock_);
    return changed_.wait_for(hold, std::chrono::seconds(10), [&] { return inside_ >= n; });
  }
  void gate(bool open) {
    std::lock_guard<std::mutex> hold(lock_);
    open_ = open;
    changed_.notify_all();
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  bool open_ = false;
  int inside_ = 0;
};

// A slow process_message: each frame of a burst put in one chain (as the
// event loop hands a read over) still gets a worker of its own.
TEST(ProcessorBatch, EachFrameOfABurstToASlowProcessorGetsAWorker) {
  auto* processor = new HoldingProcessor(Orvo_Com_Mgr::Instance()->get_thread_mgr());
  processor->open(4);
  // A first frame, held long: the workers learn that a frame takes long.
  processor->putq(frame_block(1));
  ASSERT_TRUE(processor->wait_inside(1));
  processor->gate(true);
  ASSERT_TRUE(zt::wait_for([&] { return processor->counters().processed.load() == 1; }));
  processor->gate(false);

  ACE_Message_Block* head = nullptr;
  for (int code = 5; code >= 2; --code) {
    ACE_Message_Block* block = frame_block(code);
    block->next(head);
    head = block;
  }
  ASSERT_NE(processor->msg_queue()->enqueue_tail(head), -1);
  EXPECT_TRUE(processor->wait_inside(4));  // all four workers at once
  processor->gate(true);
  EXPECT_TRUE(zt::wait_for([&] { return processor->counters().processed.load() == 5; }));
  delete processor;
}

namespace {

// Records the command codes it enters; while the gate is closed, each frame
// waits inside until its own code is let through or the gate opens.
class MultiGateProcessor : public Com_Message_Processor {
 public:
  explicit MultiGateProcessor(ACE_Thread_Manager* threads) : Com_Message_Processor(threads) {}
  int process_message(Msg_Frame* frame) override {
    const int code = frame->header_.nCmdCode_;
    std::unique_lock<std::mutex> hold(lock_);
    codes_.push_back(code);
    ++inside_;
    changed_.notify_all();
    changed_.wait(hold, [&] { return !closed_ || std::find(let_.begin(), let_.end(), code) != let_.end(); });
    --inside_;
    return 0;
  }
  bool wait_until(const std::function<bool()>& pred) {
    std::unique_lock<std::mutex> hold(lock_);
    return changed_.wait_for(hold, std::chrono::seconds(10), pred);
  }
  bool wait_inside(int n) { return wait_until([&] { return inside_ >= n; }); }
  bool wait_entered(size_t n) { return wait_until([&] { return codes_.size() >= n; }); }
  void close_gate() {
    std::lock_guard<std::mutex> hold(lock_);
    closed_ = true;
    codes_.clear();
  }
  void open_gate() {
    std::lock_guard<std::mutex> hold(lock_);
    closed_ = false;
    changed_.notify_all();
  }
  void let(int code) {
    std::lock_guard<std::mutex> hold(lock_);
    let_.push_back(code);
    changed_.notify_all();
  }
  std::vector<int> codes() {
    std::lock_guard<std::mutex> hold(lock_);
    return codes_;
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  bool closed_ = false;
  int inside_ = 0;
  std::vector<int> let_;
  std::vector<int> codes_;
};

// A chain of frames with codes from..from+n-1, as the event loop hands a read over.
ACE_Message_Block* frame_chain(int from, int n) {
  ACE_Message_Block* head = nullptr;
  for (int code = from + n - 1; code >= from; --code) {
    ACE_Message_Block* block = frame_block(code);
    block->next(head);
    head = block;
  }
  return head;
}

// The blocks in ACE's list of the queue (no worker may be taking).
size_t listed(ACE_Message_Queue<ACE_MT_SYNCH>* queue) {
  size_t n = 0;
  ACE_Message_Block* block = nullptr;
  for (ACE_Message_Queue_Iterator<ACE_MT_SYNCH> it(*queue); it.next(block) != 0; it.advance()) ++n;
  return n;
}

const int kWorkers = 4;
const int kChains = 4;
const int kChainFrames = 8;

// Four workers, each holding frames of a chain inside a process_message:
// fast frames first (workers take whole chains) or none (the queue is split
// among them, as for a slow process_message).
class HeldChains : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    processor_ = new MultiGateProcessor(Orvo_Com_Mgr::Instance()->get_thread_mgr());
    queue_ = dynamic_cast<Zeph_Processor_Queue*>(processor_->msg_queue());
    ASSERT_NE(queue_, nullptr);
    processor_->open(kWorkers);
    if (GetParam()) {
      // The workers learn that a frame is fast to process.
      warmup_ = 2000;
      for (int n = 0; n < 8; ++n) ASSERT_NE(queue_->enqueue_chain(frame_chain(1, 250)), -1);
      ASSERT_TRUE(zt::wait_for([&] { return processor_->counters().processed.load() == warmup_; }));
    }
    processor_->close_gate();
    // One chain at a time, until every worker is inside a frame: each chain
    // is taken by a worker that was asleep (or the first is shared).
    for (int c = 0; c < kChains; ++c) {
      ASSERT_NE(queue_->enqueue_chain(frame_chain(100 * (c + 1), kChainFrames)), -1);
      ASSERT_TRUE(processor_->wait_inside(c + 1));
    }
    ASSERT_TRUE(processor_->wait_inside(kWorkers));
  }
  uint64_t warmup_ = 0;
  MultiGateProcessor* processor_ = nullptr;
  Zeph_Processor_Queue* queue_ = nullptr;
};

TEST_P(HeldChains, AHeadFrameIsTakenFirstAndHeldFramesCount) {
  const uint64_t before = processor_->counters().processed.load();
  // Nothing is done yet: every frame counts, held or queued.
  EXPECT_EQ(processor_->msg_queue()->message_count(), static_cast<size_t>(kChains * kChainFrames));
  ASSERT_NE(processor_->msg_queue()->enqueue_head(frame_block(999)), -1);
  EXPECT_EQ(processor_->msg_queue()->message_count(), static_cast<size_t>(kChains * kChainFrames + 1));

  // One worker goes on; the others stay inside their frames. The head
  // frame goes before the rest of that worker's chain and the queue.
  const std::vector<int> inside = processor_->codes();
  ASSERT_EQ(inside.size(), static_cast<size_t>(kWorkers));
  processor_->let(inside[0]);
  ASSERT_TRUE(processor_->wait_entered(kWorkers + 1));
  EXPECT_EQ(processor_->codes()[kWorkers], 999);

  processor_->open_gate();
  ASSERT_TRUE(zt::wait_for([&] {
    return processor_->counters().processed.load() == before + kChains * kChainFrames + 1;
  }));
  EXPECT_TRUE(zt::wait_for([&] { return processor_->msg_queue()->message_count() == 0; }));
  // Each frame once.
  std::vector<int> codes = processor_->codes();
  std::sort(codes.begin(), codes.end());
  std::vector<int> expected{999};
  for (int c = 0; c < kChains; ++c)
    for (int i = 0; i < kChainFrames; ++i) expected.push_back(100 * (c + 1) + i);
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(codes, expected);
  delete processor_;
}

TEST_P(HeldChains, AtExitEveryWorkerFreesTheFramesItHolds) {
  ASSERT_NE(queue_->enqueue_chain(frame_chain(900, 5)), -1);  // queued behind the held ones
  ZephComSetExitFlag();
  processor_->open_gate();
  // Each worker finishes the frame it is inside, frees the rest of its
  // chain unprocessed and ends.
  EXPECT_EQ(processor_->wait(), 0);
  EXPECT_EQ(processor_->codes().size(), static_cast<size_t>(kWorkers));
  // No frame is left counted in a worker's hand: the count is what the list holds.
  const size_t queued = listed(processor_->msg_queue());
  EXPECT_EQ(processor_->msg_queue()->message_count(), queued);
  EXPECT_GE(queued, 5u);
  // The destructor frees those (AddressSanitizer's leak check sees any left).
  delete processor_;
}

INSTANTIATE_TEST_SUITE_P(Costs, HeldChains, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "FastFrames" : "NoneMeasured");
                         });

}  // namespace

// A worker that has just served frames polls for more before it sleeps
// (ZEPHCOM_WORKER_SPIN_US): frames that come while it polls, as it gives
// up or after it sleeps are each served, and an idle worker ends asleep.
TEST(ProcessorSpin, FramesAroundTheEndOfAPollAreServedAndAnIdleWorkerSleeps) {
  ASSERT_EQ(::setenv("ZEPHCOM_WORKER_SPIN_US", "10000", 1), 0);  // read when the workers start
  auto* processor = new GatedProcessor(Orvo_Com_Mgr::Instance()->get_thread_mgr(), -1);
  auto* queue = dynamic_cast<Zeph_Processor_Queue*>(processor->msg_queue());
  ASSERT_NE(queue, nullptr);
  processor->open(2);
  ASSERT_TRUE(zt::wait_for([&] { return queue->sleeping() == 2; }));
  // While a worker polls (10 ms after each frame): each frame is served.
  size_t served = 0;
  for (int n = 0; n < 200; ++n) {
    ASSERT_NE(queue->enqueue_chain(frame_chain(1, 1 + n % 3)), -1);
    served += 1 + n % 3;
    ASSERT_TRUE(processor->wait_codes(served)) << "frame " << n;
  }
  // A poll of a few microseconds: frames come before, as and after it ends.
  queue->spin(2000);
  for (int n = 0; n < 3000; ++n) {
    ASSERT_NE(queue->enqueue_chain(frame_chain(2, 1)), -1);
    ++served;
    ASSERT_TRUE(processor->wait_codes(served)) << "frame " << n;
    for (int k = n % 64; k > 0; --k) std::this_thread::yield();
  }
  // Idle: the polling worker gives up and both sleep; a frame then wakes one.
  EXPECT_TRUE(zt::wait_for([&] { return queue->sleeping() == 2; }));
  processor->putq(frame_block(3));
  EXPECT_TRUE(processor->wait_codes(served + 1));
  EXPECT_TRUE(zt::wait_for([&] { return processor->msg_queue()->message_count() == 0; }));
  delete processor;
}

// ACE's inserts and removals that follow prev() (at the tail, by priority)
// still work on chains put with enqueue_chain, whose blocks' prev() hold
// prefetch hints while queued; no worker takes here.
TEST(ProcessorQueue, RemovalsAtTheTailAndInsertsByPriorityKeepTheOrderOfChains) {
  Zeph_Processor_Queue queue;
  ASSERT_NE(queue.enqueue_chain(frame_chain(1, 12)), -1);
  ASSERT_NE(queue.enqueue_chain(frame_chain(20, 3)), -1);
  ASSERT_NE(queue.enqueue_head(frame_block(9)), -1);
  ACE_Message_Block* last = nullptr;
  ASSERT_NE(queue.dequeue_tail(last), -1);
  EXPECT_EQ(reinterpret_cast<Msg_Frame*>(last->rd_ptr())->header_.nCmdCode_, 22);
  last->release();
  ASSERT_NE(queue.enqueue_prio(frame_block(30)), -1);  // equal priorities: at the tail
  EXPECT_EQ(queue.message_count(), 16u);
  std::vector<int> codes;
  ACE_Message_Block* block = nullptr;
  ACE_Time_Value now = ACE_OS::gettimeofday();
  while (queue.dequeue_head(block, &now) != -1) {
    codes.push_back(reinterpret_cast<Msg_Frame*>(block->rd_ptr())->header_.nCmdCode_);
    block->release();
  }
  std::vector<int> expected{9};
  for (int code = 1; code <= 12; ++code) expected.push_back(code);
  expected.insert(expected.end(), {20, 21, 30});
  EXPECT_EQ(codes, expected);
  EXPECT_EQ(queue.message_count(), 0u);
}

namespace {

// A processor queue never waits for room, whatever its byte marks: the
// dispatchers decide beforehand whether a frame goes in, so that a frame kept
// under receive backpressure is queued past the marks and nothing waits on
// the event loop. Every put returns at once and the bytes are published.
TEST(ProcessorQueue, PutsPastTheByteMarksNeverWait) {
  Zeph_Processor_Queue queue;
  queue.high_water_mark(64);
  queue.low_water_mark(64);
  ACE_Message_Block* sample = frame_block(1);
  const size_t frame_bytes = sample->total_size();
  sample->release();
  ACE_Time_Value now = ACE_OS::gettimeofday();
  size_t queued = 0;
  struct Put {
    const char* name;
    std::function<int()> put;
    size_t frames;
  } puts[] = {
      {"tail", [&] { return queue.enqueue_tail(frame_block(1), &now); }, 1},
      {"head", [&] { return queue.enqueue_head(frame_block(2), &now); }, 1},
      {"chain", [&] {
         ACE_Message_Block* head = frame_block(3);
         head->next(frame_block(4));
         return queue.enqueue_chain(head);
       }, 2},
      {"tail again", [&] { return queue.enqueue_tail(frame_block(5), &now); }, 1},
  };
  for (const Put& p : puts) {
    EXPECT_NE(p.put(), -1) << p.name;
    queued += p.frames;
    EXPECT_EQ(queue.message_count(), queued) << p.name;
    EXPECT_EQ(queue.queued_bytes(), queued * frame_bytes) << p.name;
  }
  queue.flush();
  EXPECT_EQ(queue.queued_bytes(), 0u);
}

}  // namespace
