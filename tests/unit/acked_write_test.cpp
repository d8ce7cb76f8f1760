// Acknowledged delivery on the write path: a pack cut short by a write keeps
// every frame the peer may have got. Frames a write finished before the cut
// reached the connection and are not acknowledged: when the connection is
// lost they must be kept or queued again, as every other frame that was not
// acknowledged. Real loopback TCP, a handler with the mode on (its receiver
// answered the offer), nothing read at the far end, so nothing acknowledged.
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "handler_fixture.h"
#include "test_support.h"
#include "zeph_com_acked.h"
#include "zeph_com_send_queue.h"

namespace {

const bool kModeOn = [] {
  ::setenv("ZEPHCOM_ACKED_DELIVERY", "1", 1);
  return true;
}();

const int kFrames = 2000;
const size_t kBody = 150;  // a pack holds frames of 186 bytes: a cut falls inside one

ConnectionID Id() {
  ConnectionID id;
  std::memset(&id, 0, sizeof id);
  id.iLocalProcID = 3;
  id.iRemoteProcID = 7;
  id.iTrapReceiverID = 1;
  return id;
}

// An outbound handler (it numbers and keeps frames) whose receiver accepted
// the mode, on the near end of a loopback pair with small socket buffers.
class AckedHandler : public zt::TestHandler {
 public:
  AckedHandler() : zt::TestHandler(1, "127.0.0.1", 0, Id()) { keep_frames_on_loss_ = true; }
  bool accept_mode() {
    acked_offer();
    zt::RawFrame accept;
    accept.send = 7;
    accept.recv = 3;
    accept.prio = MSG_PRIORITY_HIGH;
    accept.cmd = CMD_SHAKE_HAND;
    accept.type = MSG_TYPE_ACK;
    accept.trap = 1;
    accept.ip = 0x5eed;
    accept.body = std::string(1, zeph_acked::ACKED_ACCEPT);
    return zt::feed_bytes(*this, zt::wire_frame(accept)) == 0 && counters().acked.load() == 1;
  }
  Zeph_Send_Queue* queue() { return send_queue_; }
};

struct CutCase {
  const char* name;
  bool send_thread;  // the send thread writes (waits for room), else the flusher's entry (never
                     // waits)
};

void PrintTo(const CutCase& c, std::ostream* out) { *out << c.name; }

class AckedCutPack : public ::testing::TestWithParam<CutCase> {};

// Bytes the near end's kernel holds, sent and unsent.
int Outstanding(int fd) {
  int n = 0;
  return ::ioctl(fd, SIOCOUTQ, &n) == 0 ? n : -1;
}

TEST_P(AckedCutPack, FramesFinishedBeforeTheCutAreKeptOrQueuedAfterALoss) {
  const CutCase& c = GetParam();
  int next_fd = -1;
  int near = -1;
  zt::RawPeer far;
  ASSERT_TRUE(zt::tcp_pair(near, far));
  int small = 8192;
  ::setsockopt(near, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  ::setsockopt(far.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  auto* h = new AckedHandler;
  ASSERT_EQ(h->open_on(near), 0);
  ASSERT_TRUE(h->accept_mode());

  // Queued before anything is written: they go out in packs.
  for (int n = 0; n < kFrames; ++n) {
    Msg_Header w(static_cast<int>(kBody), 3, 7, 0, MSG_PRIORITY_NORMAL, 100, MSG_TYPE_NORMAL, n, 1,
                 0);
    w.encode();
    const std::string body(kBody, static_cast<char>('a' + n % 26));
    ASSERT_EQ(h->queue()->append(&w, MSG_HEADER_LENGTH, body.data(), body.size()), 0);
  }
  ASSERT_EQ(h->queue()->message_count(), static_cast<size_t>(kFrames));

  if (c.send_thread) {
    // The send thread writes until the socket is full and waits for room
    // in the middle of a pack; the connection is then reset under it.
    ASSERT_EQ(h->start_sender(), 0);
    int last = -1;
    ASSERT_TRUE(zt::wait_for(
        [&] {
          const int now = Outstanding(near);
          const bool still = now > 0 && now == last;
          last = now;
          return still && h->queue()->message_count() < static_cast<size_t>(kFrames);
        },
        std::chrono::milliseconds(10000)));
    zt::ForeignSocket(near).disconnect();
  } else {
    // The flusher's entry writes until the socket is found full and parks
    // the rest of the pack it cut; the connection is lost before the rest
    // goes out, and the next one comes up.
    size_t before = 0;
    do {
      before = h->queue()->message_count();
      h->flush_queued();
    } while (h->queue()->message_count() != before);
    int near2 = -1;
    zt::RawPeer far2;
    ASSERT_TRUE(zt::tcp_pair(near2, far2));
    h->queue()->link_up(near2, nullptr);
    next_fd = near2;
  }

  // Nothing was acknowledged: every frame is kept or queued, none twice.
  const auto accounted = [&] { return h->acked_awaiting_frames() + h->queue()->message_count(); };
  EXPECT_TRUE(zt::wait_for([&] { return accounted() == static_cast<size_t>(kFrames); },
                           std::chrono::milliseconds(5000)))
      << accounted() << " of " << kFrames << " frames kept (" << h->acked_awaiting_frames()
      << ") or queued (" << h->queue()->message_count() << ")";
  EXPECT_GT(h->acked_awaiting_frames(), 0u) << "some frames were written whole";
  if (c.send_thread) h->stop_sender();
  if (next_fd != -1) h->queue()->link_down(next_fd);  // closes it
  h->queue()->close();
  delete h;
}

INSTANTIATE_TEST_SUITE_P(Writers, AckedCutPack,
                         ::testing::Values(CutCase{"FlusherParksTheRest", false},
                                           CutCase{"SendThreadLosesMidPack", true}),
                         [](const ::testing::TestParamInfo<CutCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
