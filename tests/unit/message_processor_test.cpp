// Message processors: the registry, the message ids, the worker loop, the
// default CMD_TEST_ECHO answer and the destructor that stops the process.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "handler_fixture.h"
#include "trace/trace_client.h"
#include "test_support.h"
#include "zeph_com_mgr.h"
#include "zeph_com_systype.h"

namespace {

using zt::RawFrame;
using zt::TestHandler;

// A frame in host order as the dispatcher hands it to a processor.
ACE_Message_Block* host_block(int cmd, const std::string& body, int id = 50) {
  // Sender 7, receiver 3 and trap receiver 1, the numbers that the log and echo tests look for.
  Msg_Header header(static_cast<int>(body.size()), 7, 3, 0, MSG_PRIORITY_NORMAL, cmd,
                    MSG_TYPE_NORMAL, id, 1, 0);
  auto* block = new ACE_Message_Block(MSG_HEADER_LENGTH + body.size());
  // Each copy appends at the block's write pointer, so the header must go in first and the block's
  // length ends as header plus body.
  block->copy(reinterpret_cast<const char*>(&header), MSG_HEADER_LENGTH);
  block->copy(body.data(), body.size());
  return block;
}

class FailingProcessor : public Com_Message_Processor {
 public:
  using Com_Message_Processor::Com_Message_Processor;
  int process_message(Msg_Frame*) override {
    ++calls;
    return -1;
  }
  // Atomic because the worker thread counts while the test thread polls.
  std::atomic<int> calls{0};
};

// A second registration for a code is refused and leaves the first in place; the code is free
// again only after it is unregistered. The test deletes both processors itself, after taking them
// out of the registry.
TEST(MessageProcessor, RegistryKeepsOneProcessorPerCode) {
  Orvo_Com_Mgr* mgr = Orvo_Com_Mgr::Instance();
  auto* first = new Com_Message_Processor(mgr->get_thread_mgr());
  auto* second = new Com_Message_Processor(mgr->get_thread_mgr());
  EXPECT_EQ(mgr->find_msg_processor(100), nullptr);
  EXPECT_EQ(mgr->register_msg_processor(100, first), 0);
  EXPECT_EQ(mgr->register_msg_processor(100, second), -1);
  EXPECT_EQ(mgr->find_msg_processor(100), first);
  EXPECT_EQ(mgr->register_msg_processor(101, nullptr), 0);  // taken without a test
  EXPECT_EQ(mgr->find_msg_processor(101), nullptr);
  mgr->unregister_msg_processor(100);
  EXPECT_EQ(mgr->find_msg_processor(100), nullptr);
  mgr->unregister_msg_processor(555);  // nothing to remove
  EXPECT_EQ(mgr->register_msg_processor(100, second), 0);
  EXPECT_EQ(mgr->find_msg_processor(100), second);
  mgr->unregister_msg_processor(100);
  mgr->unregister_msg_processor(101);
  delete first;
  delete second;
}

TEST(MessageProcessor, RegistryTracesAtLevelThreeModuleSixteen) {
  zt::RunLogCapture log;
  ORVOcommon::TraceClient::Instance()->setLevel(3);
  Orvo_Com_Mgr* mgr = Orvo_Com_Mgr::Instance();
  auto* processor = new Com_Message_Processor(mgr->get_thread_mgr());
  EXPECT_EQ(mgr->register_msg_processor(100, processor), 0);
  // Had the refusal been traced, the mapsize:1 line would be counted twice below.
  EXPECT_EQ(mgr->register_msg_processor(100, processor), -1);  // no trace for a refusal
  mgr->unregister_msg_processor(100);
  // Code 100 is already gone, so this call logs mapsize1:0 and mapsize2:0 but no line with the
  // code and pointer. With the call before it, that makes two mapsize2:0 lines and one removal
  // line.
  mgr->unregister_msg_processor(100);  // the unchanged size, twice
  ORVOcommon::TraceClient::Instance()->setLevel(0);
  mgr->register_msg_processor(101, processor);  // traces disabled again
  mgr->unregister_msg_processor(101);

  ASSERT_TRUE(log.wait_contains("unregister_msg_processor, mapsize2:0"));
  const std::string text = log.text();
  char removed[128];
  // The pointer is printed as bare hex, without 0x, to match the trace text exactly.
  std::snprintf(removed, sizeof removed, "Orvo_Com_Mgr::unregister_msg_processor, cmdcode:100, ptr:%lx",
                reinterpret_cast<unsigned long>(processor));
  EXPECT_EQ(zt::count_of(text, "M16: Orvo_Com_Mgr::register_msg_processor, mapsize:1"), 1u);
  EXPECT_EQ(zt::count_of(text, "L3 M16: Orvo_Com_Mgr::unregister_msg_processor, mapsize1:1"), 1u);
  EXPECT_EQ(zt::count_of(text, removed), 1u);
  EXPECT_EQ(zt::count_of(text, "Orvo_Com_Mgr::unregister_msg_processor, mapsize1:0"), 1u);
  EXPECT_EQ(zt::count_of(text, "Orvo_Com_Mgr::unregister_msg_processor, mapsize2:0"), 2u);
  delete processor;
}

// Holds only while nothing earlier in the process has taken an id from the shared manager.
TEST(MessageProcessor, MessageIdsStartAtTwoAndIncrease) {
  Orvo_Com_Mgr* mgr = Orvo_Com_Mgr::Instance();
  EXPECT_EQ(mgr->get_message_id(), 2);
  EXPECT_EQ(mgr->get_message_id(), 3);
}

TEST(MessageProcessor, OpenSetsWaterMarksAndWorkersServeTheQueue) {
  zt::RunLogCapture log;
  Orvo_Com_Mgr* mgr = Orvo_Com_Mgr::Instance();
  auto* processor = new zt::RecordingProcessor(mgr->get_thread_mgr());
  EXPECT_EQ(processor->open(3), 0);
  EXPECT_EQ(processor->thread_count(), 3);
  EXPECT_EQ(processor->thr_count(), 3u);
  // With both marks equal, a sender blocked on a full queue may go on as soon as the queued bytes
  // are back at the mark, without waiting for it to drain further.
  EXPECT_EQ(processor->msg_queue()->high_water_mark(), 102400000u);
  EXPECT_EQ(processor->msg_queue()->low_water_mark(), 102400000u);
  // Codes run from 200 to 219, so the log line with 205 checked below comes from the sixth frame.
  for (int n = 0; n < 20; ++n) processor->putq(host_block(200 + n, "x", n));
  ASSERT_TRUE(processor->wait_count(20));
  EXPECT_TRUE(log.wait_contains(",205,7,3,1"));  // "com_msg=0x<thread>,cmd,send,recv,trap"
  EXPECT_TRUE(log.contains("com_msg=0x"));

  // The destructor stops the workers blocked on the empty queue and sets
  // the process-wide exit flag.
  EXPECT_EQ(ZephComIsExit(), 0);
  delete processor;
  EXPECT_EQ(ZephComIsExit(), 1);
  EXPECT_TRUE(log.wait_contains("Com_Message_Processor::~Com_Message_Processor"));
}

// A worker that has left its loop (the queue was deactivated first) still
// runs the thread's exit steps on the processor, its close hook among them,
// after the thread count fell to zero: the destructor waits for them.
std::atomic<bool> g_closeMayEnd{false};
std::atomic<bool> g_closeEnded{false};

// Holds a worker inside its close hook until deletion has begun. The derived destructor runs
// before the base one and opens the gate, so the base destructor starts while the worker may still
// be leaving.
class SlowClosingProcessor : public Com_Message_Processor {
 public:
  using Com_Message_Processor::Com_Message_Processor;
  ~SlowClosingProcessor() override { g_closeMayEnd.store(true); }
  // Touches nothing of the object: it may be on its way out.
  int close(u_long) override {
    // The limit lets the worker end even if the destructor never runs.
    zt::wait_for([] { return g_closeMayEnd.load(); }, std::chrono::seconds(5));
    g_closeEnded.store(true);
    return 0;
  }
};

TEST(MessageProcessor, DestroyingAProcessorWaitsForWorkersStillLeaving) {
  Orvo_Com_Mgr* mgr = Orvo_Com_Mgr::Instance();
  auto* processor = new SlowClosingProcessor(mgr->get_thread_mgr());
  processor->open(1);
  // Wakes the worker from its blocked dequeue with an error, which ends its loop without the
  // destructor's help.
  processor->msg_queue()->deactivate();
  ASSERT_TRUE(zt::wait_for([&] { return processor->thr_count() == 0; }));  // inside close now
  delete processor;
  // A destructor that returned without waiting could get here before the hook had set this flag.
  EXPECT_TRUE(g_closeEnded.load());
}

// Every worker that has already ended is joined, however many there are
// (ThreadSanitizer reports a thread left unjoined when the test process ends).
TEST(MessageProcessor, DestroyingAProcessorJoinsEveryWorkerThatHasEnded) {
  Orvo_Com_Mgr* mgr = Orvo_Com_Mgr::Instance();
  auto* processor = new Com_Message_Processor(mgr->get_thread_mgr());
  processor->open(5);
  // Exactly five also shows that the manager had no other threads, so the zero at the end is about
  // these workers alone.
  ASSERT_EQ(mgr->get_thread_mgr()->count_threads(), 5u);
  processor->msg_queue()->deactivate();
  ASSERT_TRUE(zt::wait_for([&] { return processor->thr_count() == 0; }));
  delete processor;
  EXPECT_EQ(mgr->get_thread_mgr()->count_threads(), 0u);
}

// There is a single worker, so the second call can only happen if it survived the first -1.
TEST(MessageProcessor, FailedProcessingIsLoggedAndTheWorkerGoesOn) {
  zt::RunLogCapture log;
  auto* processor = new FailingProcessor(Orvo_Com_Mgr::Instance()->get_thread_mgr());
  processor->open(1);
  processor->putq(host_block(200, "a"));
  processor->putq(host_block(201, "b"));
  ASSERT_TRUE(zt::wait_for([&] { return processor->calls.load() == 2; }));
  // Two failures, each written to two logs, make four. The wait is needed because the call is
  // counted inside process_message, before its result can be logged.
  EXPECT_TRUE(zt::wait_for(
      [&] { return zt::count_of(log.text(), "process a message failed.") >= 4; }));  // ACE and run log
  delete processor;
}

// The default processor answers CMD_TEST_ECHO over the connection the
// request came by; the answer has the request's length.
TEST(MessageProcessor, EchoAnswersWithTheRequestLength) {
  Orvo_Com_Mgr* mgr = Orvo_Com_Mgr::Instance();
  mgr->InitEnv(3);
  zt::RawPeer far;
  int near = -1;
  ASSERT_TRUE(zt::tcp_pair(near, far));
  ConnectionID id;
  // Clears whatever the three assignments below do not set, so the id has no random bytes in it.
  std::memset(&id, 0, sizeof id);
  // The ids mirror the request, which goes from 7 to 3: the answer goes from 3 to 7 and is sent
  // over the connection registered under this id.
  id.iLocalProcID = 3;
  id.iRemoteProcID = 7;
  id.iTrapReceiverID = 1;
  auto* handler = new TestHandler(0, "127.0.0.1", 0, id);
  ASSERT_EQ(handler->open_on(near), 0);
  ASSERT_EQ(handler->start_sender(), 0);
  ASSERT_EQ(mgr->AddConnectionDirect(id, handler), 0);

  auto* processor = new Com_Message_Processor(mgr->get_thread_mgr());
  ASSERT_EQ(processor->open(1), 0);

  const std::string text = "   BACK. BACK.\n";
  const std::string twenty = "abcdefghijklmnopqrst";
  struct Case {
    const char* name;
    std::string request;
    std::string answer;
  } cases[] = {
      {"five bytes", "hello", "   BA"},
      {"empty", "", ""},
      {"exactly fifteen", "123456789012345", text},
      {"twenty", twenty, text + std::string(1, '\0') + twenty.substr(16)},
      {"zero inside the body", std::string("ab\0cdefghijklmnopqr", 20),
       text + std::string(1, '\0') + std::string(4, '\0')},
  };
  // The processor prints the request bodies; the captured output is checked after the loop.
  testing::internal::CaptureStdout();
  int msg_id = 500;
  for (const Case& c : cases) {
    // A frame of another code is served without an answer.
    processor->putq(host_block(CMD_TEST_ECHO + 100, c.request, msg_id - 1));
    processor->putq(host_block(CMD_TEST_ECHO, c.request, msg_id));
    RawFrame answer;
    // The single worker serves the frames in order, so an answer to the other code would arrive
    // first and fail the id check.
    ASSERT_TRUE(far.read_frame(answer)) << c.name;
    EXPECT_EQ(answer.id, msg_id) << c.name;
    EXPECT_EQ(answer.type, MSG_TYPE_ACK) << c.name;
    EXPECT_EQ(answer.cmd, CMD_TEST_ECHO) << c.name;
    EXPECT_EQ(answer.send, 3) << c.name;
    EXPECT_EQ(answer.recv, 7) << c.name;
    EXPECT_EQ(answer.trap, 1) << c.name;
    EXPECT_EQ(answer.len, static_cast<int>(c.request.size())) << c.name;
    EXPECT_EQ(answer.body, c.answer) << c.name;
    // Each pass uses two ids, 499 and 500, then 501 and 502, so a late answer cannot pass for the
    // next one.
    msg_id += 2;
  }
  const std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_NE(printed.find("hello"), std::string::npos);
  EXPECT_NE(printed.find("ab"), std::string::npos);

  // The order matters: first the worker that answers through the connection ends, then the handler
  // leaves the map, then its send thread is joined, and only then is it deleted.
  delete processor;
  EXPECT_EQ(mgr->DelRecordInConnnctionMap(handler), 0);
  handler->stop_sender();
  delete handler;
}

TEST(MessageProcessor, DestroyingAProcessorEndsTheEventLoop) {
  ::setenv("ZEPHCOM_TIME_SCALE", "100", 1);
  zt::TempRoot root;
  zt::RunLogCapture log;
  Orvo_Com_Mgr* mgr = Orvo_Com_Mgr::Instance();
  mgr->InitEnv(9);
  // Keeps what the start prints out of the test output; the captured text is dropped.
  testing::internal::CaptureStdout();
  ASSERT_EQ(mgr->startClient(false), 0);
  ASSERT_TRUE(log.wait_contains("Orvo_Com_Mgr::StartEventLoop: begin thread(0x"));
  testing::internal::GetCapturedStdout();

  auto* processor = new Com_Message_Processor(mgr->get_thread_mgr());
  processor->open(2);
  const auto start = std::chrono::steady_clock::now();
  delete processor;
  // The wait allows longer than the three seconds tested next, so a loop that ends late fails on
  // the time and one that never ends fails here.
  EXPECT_TRUE(log.wait_contains(") from Orvo_Com_Mgr::StartEventLoop.\n", std::chrono::seconds(5)));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  // Closing must still succeed although the event loop has already ended.
  EXPECT_EQ(mgr->close(), 0);
}

}  // namespace
