// wait_sent: a client of this library queues one-way frames to a raw server
// on loopback; wait_sent returns once the send thread has written them all,
// times out while a peer that does not read holds them back, and names a
// connection the table does not have. One process per test.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "test_support.h"
#include "zeph_com_mgr.h"
#include "zeph_com_msg.h"

namespace {

const int kClientProc = 7;
const int kReceiver = 3;
const int kCode = 200;

TEST(WaitSent, ReturnsOnceEveryQueuedFrameIsWritten) {
  ::setenv("ZEPHCOM_TIME_SCALE", "100", 1);
  ::setenv("ZEPHCOM_FRAME_LOG", "0", 1);
  zt::TempRoot root;
  Orvo_Com_Mgr* mgr = Orvo_Com_Mgr::Instance();
  mgr->InitEnv(kClientProc);
  zt::RecordingProcessor notices(mgr->get_thread_mgr());
  notices.open(1);
  mgr->register_msg_processor(CMD_CONN_SUCCESS, &notices);
  mgr->register_msg_processor(CMD_CONN_FAIL, &notices);
  ASSERT_EQ(mgr->startClient(false), 0);

  errno = 0;
  EXPECT_EQ(mgr->wait_sent(TRAP_RECEIVER_PROC_ID, kReceiver, 100), -1);
  EXPECT_EQ(errno, ENOENT);

  zt::RawListener listener;
  ServerStructInfo info;
  info.lServerID = kReceiver;
  std::snprintf(info.strServerIP, sizeof info.strServerIP, "127.0.0.1");
  info.lServerLstPort = listener.port();
  ASSERT_EQ(mgr->AddNewTrapReceiver(info), 0);
  zt::RawPeer peer;
  ASSERT_TRUE(listener.accept(peer, std::chrono::seconds(10)));
  ASSERT_EQ(mgr->wait_connected(TRAP_RECEIVER_PROC_ID, kReceiver, 10000), 0);

  // More than the socket buffers hold: the peer reads nothing yet.
  const std::string body(64 * 1024, 'w');
  const int frames = 160;  // 10 MB, more than loopback's socket buffers take
  int queued = 0;
  for (int i = 0; i < frames; ++i) {
    Msg_Header header(static_cast<int>(body.size()), kClientProc, TRAP_RECEIVER_PROC_ID, 0,
                      MSG_PRIORITY_NORMAL, kCode, MSG_TYPE_NORMAL, 0, kReceiver, 0);
    if (mgr->send_msg(header, body.data()) == 0) ++queued;
  }
  ASSERT_EQ(queued, frames);
  errno = 0;
  EXPECT_EQ(mgr->wait_sent(TRAP_RECEIVER_PROC_ID, kReceiver, 200), -1);
  EXPECT_EQ(errno, ETIMEDOUT);

  // Read on another thread; once wait_sent returns, every frame is in the
  // kernel's buffers and the reader gets them all.
  std::atomic<int> got{0};
  std::thread reader([&] {
    zt::RawFrame frame;
    while (got.load() < frames && peer.read_frame(frame, std::chrono::seconds(10))) {
      if (frame.cmd == kCode) got.fetch_add(1);
    }
  });
  EXPECT_EQ(mgr->wait_sent(TRAP_RECEIVER_PROC_ID, kReceiver, 20000), 0);
  reader.join();
  EXPECT_EQ(got.load(), frames);

  notices.msg_queue()->deactivate();
  mgr->close(0);
}

}  // namespace
