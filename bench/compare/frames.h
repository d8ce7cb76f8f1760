// The frames every transport of the compare benchmark carries: the 36-byte
// header (network order: body length, sender index, ...) and a body whose
// first 8 bytes are the sender's sequence number. Every receiver checks each
// frame's length and sequence.
#ifndef ZEPHCOM_BENCH_COMPARE_FRAMES_H
#define ZEPHCOM_BENCH_COMPARE_FRAMES_H

#include <arpa/inet.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace compare {

const size_t kHeaderBytes = 36;
// Bodies are at least this long: the sequence number.
const int kMinBody = 8;

inline void PutSeq(char* body, int64_t seq) { std::memcpy(body, &seq, sizeof seq); }
inline int64_t GetSeq(const char* body) {
  int64_t seq = 0;
  std::memcpy(&seq, body, sizeof seq);
  return seq;
}

// A whole wire frame of the baselines: header, then body.
inline void PutFrame(char* frame, int sender, int size, int64_t seq) {
  uint32_t words[9] = {};
  words[0] = htonl(static_cast<uint32_t>(size));
  words[1] = htonl(static_cast<uint32_t>(sender));
  std::memcpy(frame, words, sizeof words);
  PutSeq(frame + kHeaderBytes, seq);
}
inline int FrameBodyLength(const char* frame) {
  uint32_t word = 0;
  std::memcpy(&word, frame, sizeof word);
  return static_cast<int>(ntohl(word));
}
inline int FrameSender(const char* frame) {
  uint32_t word = 0;
  std::memcpy(&word, frame + 4, sizeof word);
  return static_cast<int>(ntohl(word));
}

// Per-sender sequence check: a frame of the wrong length or out of order is
// bad; a jump forward counts the frames skipped as lost.
struct SeqCheck {
  std::vector<int64_t> next;
  int64_t bad = 0;
  int64_t lost = 0;
  int64_t good = 0;
  explicit SeqCheck(int senders = 1) : next(static_cast<size_t>(senders > 0 ? senders : 1), 0) {}
  void See(int sender, int length, int expected_length, int64_t seq) {
    if (sender < 0 || static_cast<size_t>(sender) >= next.size() || length != expected_length ||
        seq < next[static_cast<size_t>(sender)]) {
      ++bad;
      return;
    }
    lost += seq - next[static_cast<size_t>(sender)];
    next[static_cast<size_t>(sender)] = seq + 1;
    ++good;
  }
};

}  // namespace compare

#endif
