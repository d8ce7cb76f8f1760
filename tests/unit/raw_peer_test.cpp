// The tests' raw peer: a reader that polls with short time-outs keeps its
// place in the byte stream when a frame arrives in pieces across them.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "test_support.h"

namespace {

using std::chrono::milliseconds;

class RawPeerPair : public ::testing::Test {
 protected:
  void SetUp() override {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    reader_.adopt(fds[0]);
    writer_ = fds[1];
  }
  void TearDown() override { ::close(writer_); }
  void write(const std::string& bytes) {
    ASSERT_EQ(::write(writer_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  zt::RawPeer reader_;
  int writer_ = -1;
};

zt::RawFrame frame(int id, const std::string& body) {
  zt::RawFrame f;
  f.send = 3;
  f.recv = 10000;
  f.cmd = 85;
  f.id = id;
  f.body = body;
  return f;
}

// Cuts at every place of interest: inside the header, right after it, inside the body.
TEST_F(RawPeerPair, FrameCutByTheTimeOutIsCompletedByTheNextRead) {
  const std::string first = zt::wire_frame(frame(7, "hello"));
  const std::string second = zt::wire_frame(frame(8, "next"));
  for (size_t cut : {size_t{1}, size_t{35}, size_t{36}, size_t{38}}) {
    write(first.substr(0, cut));
    zt::RawFrame got;
    EXPECT_FALSE(reader_.read_frame(got, milliseconds(20))) << cut;
    write(first.substr(cut) + second);
    ASSERT_TRUE(reader_.read_frame(got, milliseconds(2000))) << cut;
    EXPECT_EQ(got.id, 7) << cut;
    EXPECT_EQ(got.body, "hello") << cut;
    ASSERT_TRUE(reader_.read_frame(got, milliseconds(2000))) << cut;
    EXPECT_EQ(got.id, 8) << cut;
    EXPECT_EQ(got.body, "next") << cut;
  }
}

// A whole frame that is already there is read even with no time left.
TEST_F(RawPeerPair, FrameAlreadyThereIsReadWithAZeroTimeOut) {
  write(zt::wire_frame(frame(9, "ready")));
  zt::RawFrame got;
  ASSERT_TRUE(reader_.read_frame(got, milliseconds(0)));
  EXPECT_EQ(got.id, 9);
  EXPECT_EQ(got.body, "ready");
}

}  // namespace
