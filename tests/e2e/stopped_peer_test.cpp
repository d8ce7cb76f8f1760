// A server streams 64 KiB frames to a peer that has stopped reading (as a
// stopped process does: its TCP still answers), for longer than the user
// time-out (3 s at time scale 10): the connection stays, its send queue
// holds at most the flow limit and the status says it is full; when the
// peer then resets, every frame send_msg accepted is accounted for (written,
// or dropped with its cause), the sends that follow write a bounded number
// of "Can not find svc handler" lines, and the run log keeps its history.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "notice_server.h"
#include "test_support.h"
#include "zeph_com_diag.h"
#include "zeph_com_mgr.h"
#include "zeph_com_status.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

const int kProc = 7;
const size_t kLimitBytes = 102400000;
const int kBody = 64 * 1024;

const ZephComConnStatus* Find(const std::vector<ZephComConnStatus>& list, const std::string& key) {
  for (const ZephComConnStatus& c : list)
    if (c.key == key) return &c;
  return nullptr;
}

size_t Lines(const std::string& text, const std::string& needle) {
  size_t n = 0;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line))
    if (line.find(needle) != std::string::npos) ++n;
  return n;
}

TEST(StoppedPeer, QueueStaysBoundedTheConnectionStaysAndEveryFrameIsAccountedFor) {
  ::setenv("ZEPHCOM_TIME_SCALE", "10", 1);
  zt::NoticeServer server;
  const int port = zt::free_port();
  ASSERT_TRUE(server.start("127.0.0.1", port));
  ZephComRunLog("history before the stop", 0, 1);
  zt::RawPeer stopped;
  ASSERT_TRUE(stopped.connect("127.0.0.1", port));
  ASSERT_TRUE(stopped.register_as(kProc));
  ASSERT_TRUE(zt::wait_for([&] { return server.success().count(kProc) == 1; }));

  std::atomic<bool> stop{false};
  std::atomic<long> accepted{0}, refused{0};
  std::thread streamer([&] {
    const std::string body(kBody, 's');
    while (!stop.load()) {
      Msg_Header header(kBody, 10000, kProc, 0, MSG_PRIORITY_NORMAL, 300, MSG_TYPE_NORMAL, 0, 1, 0);
      if (server.mgr()->send_msg(header, body.data()) == 0)
        ++accepted;
      else
        ++refused;
    }
  });

  // Three user time-outs with the peer not reading.
  const std::string key = "#10000_7_1";
  const Clock::time_point until = Clock::now() + std::chrono::seconds(9);
  size_t most_bytes = 0, most_frames = 0;
  bool said_full = false;
  while (Clock::now() < until && server.fail().count(kProc) == 0) {
    ZephComStatus status;
    server.mgr()->get_status(status);
    if (const ZephComConnStatus* c = Find(status.connections, key)) {
      most_bytes = std::max<size_t>(most_bytes, c->queue_bytes);
      most_frames = std::max<size_t>(most_frames, c->queue_frames);
      said_full = said_full || c->queue_full_flag != 0;
    }
    std::this_thread::sleep_for(milliseconds(50));
  }
  EXPECT_EQ(server.fail().count(kProc), 0u) << "the connection to a peer that does not read ended";
  EXPECT_GT(most_bytes, kLimitBytes / 2);
  EXPECT_LE(most_bytes, kLimitBytes + kBody + 36);
  EXPECT_LE(most_frames, 15000u);
  EXPECT_TRUE(said_full) << "the status never said the queue was full";

  // The peer resets; the stream goes on a while into the missing connection.
  linger hard{1, 0};
  ASSERT_EQ(::setsockopt(stopped.fd(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard), 0);
  stopped.close();
  ASSERT_TRUE(zt::wait_for([&] { return server.fail().count(kProc) == 1; }));
  const long accepted_at_end = accepted.load();
  const Clock::time_point gone = Clock::now();
  std::this_thread::sleep_for(milliseconds(1500));
  stop = true;
  streamer.join();
  EXPECT_EQ(accepted.load(), accepted_at_end) << "frames accepted for a connection that is gone";

  ZephComStatus status;
  server.mgr()->get_status(status);
  const ZephComConnStatus* ended = Find(status.ended, key);
  ASSERT_NE(ended, nullptr);
  const uint64_t counted = ended->frames_out + ended->drop_write_failed + ended->drop_conn_lost;
  std::printf(
      "accepted %ld: written %llu, dropped by the loss %llu, by failed writes %llu; refused %ld\n",
      accepted_at_end, static_cast<unsigned long long>(ended->frames_out),
      static_cast<unsigned long long>(ended->drop_conn_lost),
      static_cast<unsigned long long>(ended->drop_write_failed), refused.load());
  // At most one write's frames (256 KiB) were still in the send thread's hand
  // when the loss was noted.
  EXPECT_LE(counted, static_cast<uint64_t>(accepted_at_end));
  EXPECT_GE(counted + 4 + 1, static_cast<uint64_t>(accepted_at_end));
  // What was still queued at the reset is dropped with one cause or the
  // other: by the loss when the reading side notes the reset first, as failed
  // writes when the send thread's next write meets it first.
  EXPECT_GT(ended->drop_conn_lost + ended->drop_write_failed, 0u);

  const std::string text = server.log().text();
  EXPECT_NE(text.find("history before the stop"), std::string::npos);
  const long seconds =
      std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - gone).count();
  const size_t lines = Lines(text, "Can not find svc handler: #10000_7_1");
  EXPECT_GE(lines, 1u);
  EXPECT_LE(lines, static_cast<size_t>(2 * (seconds + 2)));
  server.close();
}

}  // namespace
