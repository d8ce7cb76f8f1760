// A stream checked frame by frame, between two processes of the library: the
// test is a client whose threads send frames of many sizes, normal and high
// priority, to a library server in a child process (this program started
// again in server mode), which checks every body's bytes and its place in its
// sender's sequence. Normal frames of one sender must arrive exactly once and
// in order; high-priority frames go to the head of the queues, so of those
// only that each arrives exactly once, intact. The server reads with
// ZEPHCOM_RECEIVE_BACKPRESSURE=1, so a full processor never drops: any frame
// missing, doubled, reordered or altered is the library's fault.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "test_support.h"
#include "zeph_com_mgr.h"
#include "zeph_com_msg.h"
#include "zeph_com_systype.h"

namespace {

using std::chrono::milliseconds;

constexpr int kClientProc = 322;
constexpr int kServerProc = TRAP_RECEIVER_PROC_ID;
constexpr int kReceiverId = 1;
constexpr int kCmdNormal = 230;   // normal priority: checked for order
constexpr int kCmdHigh = 231;     // high priority: checked for presence
constexpr int kCmdVerdict = 232;  // answered with the checkers' counts

// The first bytes of every body: who sent it, which of its frames it is.
struct Tag {
  uint32_t sender;
  uint32_t length;  // the body's length, again
  uint64_t seq;     // per sender and priority, from 0
};
constexpr size_t kMinBody = sizeof(Tag);

constexpr size_t kMaxBody = 262144;
constexpr size_t kShifts = 8191;

// Noise that the bodies are cut from, each at its own offset, so that a body
// holding another frame's bytes (or its own at the wrong place) differs.
const std::vector<char>& noise() {
  static const std::vector<char> bytes = [] {
    std::vector<char> out(kMaxBody + kShifts);
    uint32_t x = 2463534242u;
    for (char& b : out) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      b = static_cast<char>(x);
    }
    return out;
  }();
  return bytes;
}
// Where the bytes past the tag of a frame start in the noise.
const char* pattern(uint64_t seq, uint32_t sender) {
  return noise().data() + (seq * 131u + sender * 17u) % kShifts;
}

std::string make_body(uint32_t sender, uint64_t seq, size_t length) {
  std::string body(length, '\0');
  const Tag tag{sender, static_cast<uint32_t>(length), seq};
  std::memcpy(&body[0], &tag, sizeof tag);
  std::memcpy(&body[kMinBody], pattern(seq, sender), length - kMinBody);
  return body;
}

// ------------------------------------------------------------ server mode

// Checks the frames of one command code; one worker, so it sees them in the
// order the processor's queue hands them over.
class Checker : public Com_Message_Processor {
 public:
  Checker(bool ordered, int senders)
      : Com_Message_Processor(Orvo_Com_Mgr::Instance()->get_thread_mgr()),
        ordered_(ordered), next_(static_cast<size_t>(senders), 0), seen_(static_cast<size_t>(senders)) {}

  int process_message(Msg_Frame* f) override {
    const int length = f->header_.nBodyLen_;
    std::lock_guard<std::mutex> hold(lock_);
    ++received_;
    Tag tag{};
    if (length < static_cast<int>(kMinBody)) return fail("a body of " + std::to_string(length) + " bytes");
    std::memcpy(&tag, f->body_, sizeof tag);
    if (tag.sender >= next_.size()) return fail("sender " + std::to_string(tag.sender));
    if (tag.length != static_cast<uint32_t>(length) || tag.length > kMaxBody)
      return fail("frame " + id(tag) + " is " + std::to_string(length) + " bytes, sent " +
                  std::to_string(tag.length));
    if (std::memcmp(f->body_ + kMinBody, pattern(tag.seq, tag.sender), length - kMinBody) != 0)
      return fail("frame " + id(tag) + " differs past its tag");
    if (ordered_) {
      uint64_t& next = next_[tag.sender];
      if (tag.seq != next) return fail("frame " + id(tag) + " came where " + std::to_string(next) + " was due");
      ++next;
    } else {
      std::vector<bool>& seen = seen_[tag.sender];
      if (seen.size() <= tag.seq) seen.resize(tag.seq + 1, false);
      if (seen[tag.seq]) return fail("frame " + id(tag) + " came twice");
      seen[tag.seq] = true;
    }
    ++good_;
    return 0;
  }

  // "<good> <bad> <first error>"
  std::string verdict() {
    std::lock_guard<std::mutex> hold(lock_);
    return std::to_string(good_) + " " + std::to_string(received_ - good_) + " " +
           (first_error_.empty() ? "-" : first_error_);
  }

 private:
  static std::string id(const Tag& tag) {
    return std::to_string(tag.sender) + "/" + std::to_string(tag.seq);
  }
  int fail(const std::string& what) {
    if (first_error_.empty()) first_error_ = what;
    return 0;
  }

  const bool ordered_;
  std::mutex lock_;
  std::vector<uint64_t> next_;
  std::vector<std::vector<bool>> seen_;
  uint64_t received_ = 0, good_ = 0;
  std::string first_error_;
};

class VerdictAnswer : public Com_Message_Processor {
 public:
  VerdictAnswer(Checker* normal, Checker* high)
      : Com_Message_Processor(Orvo_Com_Mgr::Instance()->get_thread_mgr()), normal_(normal), high_(high) {}
  int process_message(Msg_Frame* f) override {
    const std::string text = normal_->verdict() + "|" + high_->verdict();
    return Orvo_Com_Mgr::Instance()->send_ack_msg(f->header_, static_cast<int>(text.size()),
                                                  text.data());
  }

 private:
  Checker* normal_;
  Checker* high_;
};

int run_server_mode(const char* mode) {
  int port = 0, senders = 0;
  if (std::sscanf(mode, "%d:%d", &port, &senders) != 2) return 2;
  Orvo_Com_Mgr* mgr = Orvo_Com_Mgr::Instance();
  mgr->InitEnv(kServerProc);
  auto* normal = new Checker(true, senders);
  auto* high = new Checker(false, senders);
  auto* verdict = new VerdictAnswer(normal, high);
  normal->open(1);
  high->open(1);
  verdict->open(1);
  mgr->register_msg_processor(kCmdNormal, normal);
  mgr->register_msg_processor(kCmdHigh, high);
  mgr->register_msg_processor(kCmdVerdict, verdict);
  if (const int rc = zt::serve_and_say_ready(kReceiverId, port)) return rc;
  for (;;) ::pause();  // until the test kills it
}

const zt::ChildMode g_serverMode("ZT_STREAM_SERVER", run_server_mode);

// The checking server in a child process, killed at the end of the test.
class CheckingServer {
 public:
  ~CheckingServer() {
    if (child_) {
      child_->signal(SIGKILL);
      child_->wait();
    }
    std::error_code ignored;
    if (!root_.empty()) std::filesystem::remove_all(root_, ignored);
  }

  bool start(int port, int senders) {
    std::string dir = zt::temp_template("zt_stream_");
    if (::mkdtemp(&dir[0]) == nullptr) return false;
    root_ = dir;
    child_ = std::make_unique<zt::ChildProcess>(
        "/proc/self/exe", std::vector<std::string>{},
        std::vector<std::string>{"ORVO=" + root_, "ZEPHCOM_RECEIVE_BACKPRESSURE=1",
                                 "ZT_STREAM_SERVER=" + std::to_string(port) + ":" +
                                     std::to_string(senders)});
    return child_->started() && child_->wait_out("READY\n", milliseconds(20000));
  }

 private:
  std::string root_;
  std::unique_ptr<zt::ChildProcess> child_;
};

// ------------------------------------------------------------- the tests

struct StreamCase {
  const char* name;
  bool frame_log;
  int senders;
  int frames_per_sender;
  int high_every;               // every n-th frame of a sender is high priority
  std::vector<size_t> lengths;  // body lengths, taken in turn
};

// Bodies around the sizes where a path may change: the tag alone, small
// frames, a frame of 4 KiB and 64 KiB with its header, the 64 KiB read
// buffer, and frames larger than it.
const std::vector<size_t> kMixedLengths = {
    16, 17, 64, 100, 255, 1000, 1024, 2047, 2048, 4060, 4061, 4096, 16, 64,
    8192, 16384, 65464, 65500, 65536, 65537, 131072, 64, 100, 262144};

void PrintTo(const StreamCase& c, std::ostream* out) { *out << c.name; }

std::string PrintCase(const ::testing::TestParamInfo<StreamCase>& info) { return info.param.name; }

class StreamIntegrity : public ::testing::TestWithParam<StreamCase> {};

TEST_P(StreamIntegrity, EveryFrameArrivesOnceIntactAndInItsSendersOrder) {
  const StreamCase& c = GetParam();
  ::setenv("ZEPHCOM_FRAME_LOG", c.frame_log ? "1" : "0", 1);
  ::setenv("ZEPHCOM_TIME_SCALE", "50", 1);  // the client's fixed delays, 50 times shorter
  zt::TempRoot root;
  const int port = zt::free_port();
  CheckingServer server;
  ASSERT_TRUE(server.start(port, c.senders));

  Orvo_Com_Mgr* mgr = Orvo_Com_Mgr::Instance();
  mgr->InitEnv(kClientProc);
  ASSERT_EQ(mgr->startClient(false), 0);
  ServerStructInfo info;
  info.lServerID = kReceiverId;
  std::snprintf(info.strServerIP, sizeof info.strServerIP, "127.0.0.1");
  info.lServerLstPort = port;
  ASSERT_EQ(mgr->AddNewTrapReceiver(info), 0);
  ASSERT_EQ(mgr->wait_connected(kServerProc, kReceiverId, 20000), 0);

  // Each sender sends its frames in order; a full send queue refuses (-1)
  // and the frame is offered again, so every frame goes out exactly once.
  std::atomic<int> refusedForGood{0};
  int normalExpected = 0, highExpected = 0;
  for (int n = 0; n < c.frames_per_sender; ++n) ++((n % c.high_every == c.high_every - 1) ? highExpected : normalExpected);
  normalExpected *= c.senders;
  highExpected *= c.senders;
  std::vector<std::thread> senders;
  for (int s = 0; s < c.senders; ++s) {
    senders.emplace_back([&, s] {
      uint64_t seq[2] = {0, 0};
      for (int n = 0; n < c.frames_per_sender; ++n) {
        const bool high = n % c.high_every == c.high_every - 1;
        const size_t length = c.lengths[static_cast<size_t>(n + s) % c.lengths.size()];
        const std::string body = make_body(static_cast<uint32_t>(s), seq[high]++, length);
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        for (;;) {
          Msg_Header header(static_cast<int>(body.size()), kClientProc, kServerProc, 0,
                            high ? MSG_PRIORITY_HIGH : MSG_PRIORITY_NORMAL,
                            high ? kCmdHigh : kCmdNormal, MSG_TYPE_NORMAL, 0, kReceiverId, 0);
          if (mgr->send_msg(header, body.data()) == 0) break;
          if (std::chrono::steady_clock::now() > giveUp) {
            ++refusedForGood;
            return;
          }
          std::this_thread::yield();
        }
      }
    });
  }
  for (std::thread& t : senders) t.join();
  ASSERT_EQ(refusedForGood.load(), 0) << "a frame was refused for a minute";
  ASSERT_EQ(mgr->wait_sent(kServerProc, kReceiverId, 60000), 0);

  // Asks until both checkers have seen every frame, or a minute passed.
  std::string verdict;
  int normalGood = -1, normalBad = 0, highGood = -1, highBad = 0;
  char normalError[256] = "", highError[256] = "";
  zt::wait_for(
      [&] {
        Msg_Header header(0, kClientProc, kServerProc, 0, MSG_PRIORITY_NORMAL, kCmdVerdict,
                          MSG_TYPE_NORMAL, 0, kReceiverId, 0);
        Msg_Frame* reply = nullptr;
        if (mgr->sync_send_msg(header, nullptr, 10, reply) != 0 || reply == nullptr) return false;
        verdict.assign(reply->body_, static_cast<size_t>(reply->header_.nBodyLen_));
        delete reply;
        const size_t bar = verdict.find('|');
        if (bar == std::string::npos) return false;
        std::sscanf(verdict.substr(0, bar).c_str(), "%d %d %255[^\n]", &normalGood, &normalBad, normalError);
        std::sscanf(verdict.substr(bar + 1).c_str(), "%d %d %255[^\n]", &highGood, &highBad, highError);
        return normalBad + highBad > 0 ||
               (normalGood >= normalExpected && highGood >= highExpected);
      },
      std::chrono::seconds(60));
  EXPECT_EQ(normalBad, 0) << "first fault: " << normalError;
  EXPECT_EQ(highBad, 0) << "first fault: " << highError;
  EXPECT_EQ(normalGood, normalExpected) << verdict;
  EXPECT_EQ(highGood, highExpected) << verdict;
  mgr->close(0);
}

INSTANTIATE_TEST_SUITE_P(
    Streams, StreamIntegrity,
    ::testing::Values(
        StreamCase{"SmallFramesOneSenderFrameLogOff", false, 1, 200000, 101, {16, 64}},
        StreamCase{"SmallFramesOneSenderFrameLogOn", true, 1, 200000, 101, {16, 64}},
        StreamCase{"SmallFramesFourSenders", false, 4, 50000, 53, {16, 64, 100}},
        StreamCase{"MixedSizesThreeSendersFrameLogOff", false, 3, 1200, 37, kMixedLengths},
        StreamCase{"MixedSizesThreeSendersFrameLogOn", true, 3, 1200, 37, kMixedLengths}),
    PrintCase);

}  // namespace
