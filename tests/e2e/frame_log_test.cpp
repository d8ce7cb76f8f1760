// The frame log: with ZEPHCOM_FRAME_LOG on (the default) every frame the
// server reads writes its header summary from the event loop, and every frame
// a processor's worker takes writes a "com_msg=" line. These texts are read
// by people and scripts, so a table of headers pins them byte for byte, in
// the order each thread wrote them. A real server, a raw peer that builds
// every header by hand, and the run-log file as written.
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "test_support.h"
#include "zeph_com_mgr.h"
#include "zeph_com_msg.h"
#include "zeph_com_systype.h"

namespace {

const int kServerProc = 10000;

// One frame of the table and the lines it must give.
struct Case {
  zt::RawFrame frame;
  const char* header_line;  // written by the event loop
  const char* worker_line;  // after "com_msg=0x<worker thread id>"; null: no processor sees it
};

zt::RawFrame frame(int send, int recv, int prio, int cmd, int type, int id, int trap, int ip,
                   size_t body) {
  zt::RawFrame f;
  f.send = send;
  f.recv = recv;
  f.prio = prio;
  f.cmd = cmd;
  f.type = type;
  f.id = id;
  f.trap = trap;
  f.ip = ip;
  f.body = std::string(body, 'b');
  return f;
}

// Command codes served by the recording processor below.
const int kCodes[] = {100, -100, 0, 12345, 2147483647};

std::vector<Case> cases() {
  return {
      {frame(7, kServerProc, 2, 100, MSG_TYPE_NORMAL, 1, 1, 0, 1),
       " SPID=7 RPID=10000 TRID=1 MType=1 MCmdCode=100 MLength=1 MPry=2 MsgID=1", ",100,7,10000,1"},
      {frame(INT_MIN, INT_MAX, 1, -100, MSG_TYPE_BROADCAST, -1, INT_MIN, -1, 64),
       " SPID=-2147483648 RPID=2147483647 TRID=-2147483648 MType=2 MCmdCode=-100 MLength=64 MPry=1 "
       "MsgID=-1",
       ",-100,-2147483648,2147483647,-2147483648"},
      {frame(0, 0, 0, 0, 0, 0, 0, 0, 1),
       " SPID=0 RPID=0 TRID=0 MType=0 MCmdCode=0 MLength=1 MPry=0 MsgID=0", ",0,0,0,0"},
      {frame(9, 10, 99, 12345, -7, 1000000000, 123456789, 0x7f000001, 1024),
       " SPID=9 RPID=10 TRID=123456789 MType=-7 MCmdCode=12345 MLength=1024 MPry=99 "
       "MsgID=1000000000",
       ",12345,9,10,123456789"},
      {frame(-1, -22, -333, 2147483647, 6, 2147483647, -4444, 0, 3),
       " SPID=-1 RPID=-22 TRID=-4444 MType=6 MCmdCode=2147483647 MLength=3 MPry=-333 "
       "MsgID=2147483647",
       ",2147483647,-1,-22,-4444"},
      // An answer nobody waits for and a heartbeat: the event loop's line only.
      {frame(7, kServerProc, 2, CMD_TEST_ECHO, MSG_TYPE_ACK, 77, 1, 0, 5),
       " SPID=7 RPID=10000 TRID=1 MType=3 MCmdCode=11 MLength=5 MPry=2 MsgID=77", nullptr},
      {frame(7, kServerProc, 1, CMD_SHAKE_HAND, MSG_TYPE_SHAKE_HAND, 78, 1, 0, 1),
       " SPID=7 RPID=10000 TRID=1 MType=4 MCmdCode=3 MLength=1 MPry=1 MsgID=78", nullptr},
      // A code without a processor.
      {frame(7, kServerProc, 2, 4242, MSG_TYPE_NORMAL, 79, 1, 0, 2),
       " SPID=7 RPID=10000 TRID=1 MType=1 MCmdCode=4242 MLength=2 MPry=2 MsgID=79", nullptr},
  };
}

// A run-log line split into the writing thread's id and the text.
struct Line {
  std::string thread;  // "0x1a2b"
  std::string text;
};

// "YYYY-MM-DD HH:MM:SS.uuuuuu [0xTID] [3] text"
bool parse(const std::string& raw, Line& out) {
  const size_t open = raw.find(" [0x");
  if (open == std::string::npos) return false;
  const size_t close = raw.find("] [3] ", open);
  if (close == std::string::npos) return false;
  out.thread = raw.substr(open + 2, close - open - 2);
  out.text = raw.substr(close + 6);
  return true;
}

// A server whose recording processor serves kCodes, and a raw peer
// registered with it as process 7.
class FrameLogServer : public ::testing::Test {
 protected:
  void start() {
    root_.reset(new zt::TempRoot);
    log_.reset(new zt::RunLogCapture);
    mgr_ = Orvo_Com_Mgr::Instance();
    mgr_->InitEnv(kServerProc);
    app_.reset(new zt::RecordingProcessor(mgr_->get_thread_mgr()));
    app_->open(1);
    for (int code : kCodes) ASSERT_EQ(mgr_->register_msg_processor(code, app_.get()), 0);
    const int port = zt::free_port();
    ASSERT_EQ(mgr_->startServer(1, "127.0.0.1", port), 0);
    ASSERT_TRUE(log_->wait_contains("init_acceptor,accepting succeed!"));
    ASSERT_TRUE(peer_.connect("127.0.0.1", port));
    ASSERT_TRUE(peer_.register_as(7));
    ASSERT_TRUE(log_->wait_contains("Register connection success."));
  }

  void TearDown() override {
    if (mgr_ == nullptr) return;
    if (app_ != nullptr) app_->msg_queue()->deactivate();
    mgr_->close();
  }

  std::unique_ptr<zt::TempRoot> root_;
  std::unique_ptr<zt::RunLogCapture> log_;
  Orvo_Com_Mgr* mgr_ = nullptr;
  std::unique_ptr<zt::RecordingProcessor> app_;
  zt::RawPeer peer_;
};

TEST_F(FrameLogServer, LinesOfEachFrameKeepTheirTextAndOrder) {
  ::unsetenv("ZEPHCOM_FRAME_LOG");
  start();

  // One frame at a time, each waited for, so that a priority frame cannot
  // overtake one still queued and the order of each thread's lines is the
  // order of the table.
  const std::vector<Case> table = cases();
  size_t processed = 0;
  for (const Case& c : table) {
    ASSERT_TRUE(peer_.send_frame(c.frame)) << c.header_line;
    if (c.worker_line != nullptr) {
      ASSERT_TRUE(app_->wait_count(++processed)) << c.header_line;
    } else {
      ASSERT_TRUE(log_->wait_contains(c.header_line)) << c.header_line;
    }
  }

  std::vector<Line> header_lines, worker_lines;
  std::istringstream in(log_->text());
  for (std::string raw; std::getline(in, raw);) {
    Line line;
    if (!parse(raw, line)) continue;
    if (line.text.compare(0, 6, " SPID=") == 0 && line.text.find(" MType=5 ") == std::string::npos)
      header_lines.push_back(line);  // every frame but the registration
    else if (line.text.compare(0, 8, "com_msg=") == 0)
      worker_lines.push_back(line);
  }

  ASSERT_EQ(header_lines.size(), table.size());
  size_t worker = 0;
  for (size_t i = 0; i < table.size(); ++i) {
    EXPECT_EQ(header_lines[i].text, table[i].header_line) << "case " << i;
    EXPECT_EQ(header_lines[i].thread, header_lines[0].thread) << "case " << i;  // the event loop
    if (table[i].worker_line == nullptr) continue;
    ASSERT_LT(worker, worker_lines.size()) << "case " << i;
    const Line& line = worker_lines[worker++];
    // The worker names itself: the id in the text is the line's own thread id.
    EXPECT_EQ(line.text, "com_msg=" + line.thread + table[i].worker_line) << "case " << i;
    EXPECT_NE(line.thread, header_lines[0].thread) << "case " << i;
  }
  EXPECT_EQ(worker, worker_lines.size());
}

// With the frame log off neither line is written, and the frames still arrive.
TEST_F(FrameLogServer, OffWritesNeitherLine) {
  ::setenv("ZEPHCOM_FRAME_LOG", "0", 1);
  start();
  ASSERT_TRUE(peer_.send_frame(frame(7, kServerProc, 2, 100, MSG_TYPE_NORMAL, 1, 1, 0, 8)));
  ASSERT_TRUE(app_->wait_count(1));
  const std::string text = log_->text();
  EXPECT_EQ(text.find(" SPID="), std::string::npos);
  EXPECT_EQ(text.find("com_msg="), std::string::npos);
}

}  // namespace
