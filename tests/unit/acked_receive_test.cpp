// The receiving side of acknowledged delivery (zeph_acked::Receiver): what
// it acknowledges of frames put into a processor's queue. A frame is served
// once the processor has served the position counted when it went in, or
// once the processor's queue holds nothing at all: the position can
// overshoot (read while a worker reports a batch), and the stream's last
// frames would otherwise wait for frames that never come.
#include <ace/Message_Block.h>
#include <gtest/gtest.h>

#include <cstdint>

#include "zeph_com_acked_receive.h"
#include "zeph_com_message_processor.h"
#include "zeph_com_mgr.h"

namespace {

struct AckCase {
  const char* name;
  bool frame_in_queue;  // a frame still waits in the processor's queue
  uint64_t processed;   // frames the processor counts as served
  uint64_t position;    // counted when the frames went in
  uint32_t ackable;     // what the receiver acknowledges
};

TEST(AckedReceiver, AcknowledgesQueuedFramesOnceServedOrTheQueueIsDrained) {
  const AckCase cases[] = {
      {"position reached", true, 10, 10, 5},
      {"position not reached, a frame still queued", true, 9, 10, 0},
      {"position overshoots, the queue is drained", false, 9, 10, 5},
  };
  Orvo_Com_Mgr* mgr = Orvo_Com_Mgr::Instance();
  for (const AckCase& c : cases) {
    SCOPED_TRACE(c.name);
    zeph_acked::ForgetStreams();
    auto* processor = new Com_Message_Processor(mgr->get_thread_mgr());  // no workers
    if (c.frame_in_queue) {
      ACE_Message_Block* frame = new ACE_Message_Block(64);
      ASSERT_NE(processor->msg_queue()->enqueue_tail(frame), -1);
    }
    processor->counters().processed.store(c.processed);
    zeph_acked::Receiver r;
    r.start(zeph_acked::StreamFor("#1_2_3", 7));
    for (uint32_t seq = 1; seq <= 5; ++seq) EXPECT_EQ(r.take(seq, 0), zeph_acked::Receiver::TAKE);
    r.queued(5, processor, c.position);
    EXPECT_EQ(r.ackable(), c.ackable);
    processor->msg_queue()->flush();
    delete processor;
  }
}

}  // namespace
