// What the fault programs share: the streamed frame's body (a run id, a
// sequence number, a payload and a checksum), its verifier, the process's own
// thread and descriptor counts, and the one-line JSON report.
//
// Body layout, big-endian: run id (8), sequence number (8), payload length
// (4), payload (n bytes, a pattern of the sequence number), CRC-32 of all the
// bytes before it (4).
#ifndef ZEPHCOM_FAULT_COMMON_H
#define ZEPHCOM_FAULT_COMMON_H

#include <dirent.h>
#include <time.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <ace/Log_Msg.h>

#include "zeph_com_diag.h"

namespace fault {

// Command codes of the fault programs (clear of the library's own).
enum {
  CODE_STREAM = 200,  // one-way streamed frame, verified by the receiver
  CODE_ECHO = 201,    // synchronous request, answered with its own body
  CODE_PUSH = 202     // asks the server to stream to the sender; body: "RATE SIZE" (frames per
                      // second, payload bytes; text)
};

constexpr size_t kFixedBytes = 8 + 8 + 4 + 4;

inline uint32_t Crc32(const unsigned char* p, size_t n) {
  static uint32_t table[256];
  static std::once_flag built;
  std::call_once(built, [] {
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      table[i] = c;
    }
  });
  uint32_t c = 0xFFFFFFFFu;
  for (size_t i = 0; i < n; ++i) c = table[(c ^ p[i]) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

inline void Put(unsigned char* p, uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i, v >>= 8) p[i] = static_cast<unsigned char>(v & 0xFF);
}
inline uint64_t Get(const unsigned char* p, int bytes) {
  uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v = (v << 8) | p[i];
  return v;
}

// Fills body (kFixedBytes + payload bytes) for one frame.
inline void BuildBody(std::vector<unsigned char>& body, uint64_t run, uint64_t seq, size_t payload) {
  body.resize(kFixedBytes + payload);
  unsigned char* p = body.data();
  Put(p, run, 8);
  Put(p + 8, seq, 8);
  Put(p + 16, payload, 4);
  for (size_t i = 0; i < payload; ++i) p[20 + i] = static_cast<unsigned char>((seq * 31 + i) & 0xFF);
  Put(p + 20 + payload, Crc32(p, 20 + payload), 4);
}

// True when the body is whole and its checksum holds; gives run and seq.
inline bool ParseBody(const void* data, int length, uint64_t& run, uint64_t& seq) {
  if (data == nullptr || length < static_cast<int>(kFixedBytes)) return false;
  const unsigned char* p = static_cast<const unsigned char*>(data);
  const uint64_t payload = Get(p + 16, 4);
  if (payload != static_cast<uint64_t>(length) - kFixedBytes) return false;
  if (Get(p + 20 + payload, 4) != Crc32(p, 20 + payload)) return false;
  run = Get(p, 8);
  seq = Get(p + 8, 8);
  return true;
}

// Seconds on the system-wide monotonic clock (the orchestrator's clock too).
inline double Now() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

inline int CountEntries(const char* dir) {
  DIR* d = opendir(dir);
  if (d == nullptr) return -1;
  int n = 0;
  while (dirent* e = readdir(d))
    if (e->d_name[0] != '.') ++n;
  closedir(d);
  return n;
}
inline int ThreadCount() { return CountEntries("/proc/self/task"); }
inline int FdCount() { return CountEntries("/proc/self/fd") - 1; }  // less the listing's own

// Checks the streamed frames of every sender: order, checksum, gaps.
// A sender is a process id; a new run id from it starts its count afresh.
class StreamVerifier {
 public:
  void Take(int sender, const void* data, int length) {
    uint64_t run = 0, seq = 0;
    std::lock_guard<std::mutex> hold(lock_);
    if (!ParseBody(data, length, run, seq)) {
      ++corrupt_;
      return;
    }
    ++received_;
    Sender& s = senders_[sender];
    if (!s.seen || s.run != run) {
      if (s.seen) ++restarts_;
      s.seen = true;
      s.run = run;
      s.first = seq;
      s.next = seq + 1;
      s.received = 1;
      return;
    }
    ++s.received;
    if (seq == s.next) {
      ++s.next;
    } else if (seq > s.next) {
      ++s.gap_events;
      s.gap_frames += seq - s.next;
      s.next = seq + 1;
    } else {
      ++s.backwards;
    }
  }

  // "received":N,"corrupt":N,... and "senders":{"pid":{...}} as JSON members.
  std::string Json() {
    std::lock_guard<std::mutex> hold(lock_);
    uint64_t gaps = 0, gapFrames = 0, backwards = 0;
    std::string per;
    for (const auto& [pid, s] : senders_) {
      gaps += s.gap_events;
      gapFrames += s.gap_frames;
      backwards += s.backwards;
      char one[256];
      std::snprintf(one, sizeof one,
                    "%s\"%d\":{\"run\":%llu,\"first\":%llu,\"last\":%lld,\"received\":%llu,\"gap_events\":%llu,"
                    "\"gap_frames\":%llu,\"backwards\":%llu}",
                    per.empty() ? "" : ",", pid, static_cast<unsigned long long>(s.run),
                    static_cast<unsigned long long>(s.first),
                    static_cast<long long>(s.next) - 1, static_cast<unsigned long long>(s.received),
                    static_cast<unsigned long long>(s.gap_events),
                    static_cast<unsigned long long>(s.gap_frames),
                    static_cast<unsigned long long>(s.backwards));
      per += one;
    }
    char head[256];
    std::snprintf(head, sizeof head,
                  "\"received\":%llu,\"corrupt\":%llu,\"gap_events\":%llu,\"gap_frames\":%llu,"
                  "\"backwards\":%llu,\"sender_restarts\":%llu,",
                  static_cast<unsigned long long>(received_), static_cast<unsigned long long>(corrupt_),
                  static_cast<unsigned long long>(gaps), static_cast<unsigned long long>(gapFrames),
                  static_cast<unsigned long long>(backwards),
                  static_cast<unsigned long long>(restarts_));
    return std::string(head) + "\"senders\":{" + per + "}";
  }

 private:
  struct Sender {
    bool seen = false;
    uint64_t run = 0, first = 0, next = 0, received = 0;
    uint64_t gap_events = 0, gap_frames = 0, backwards = 0;
  };
  std::mutex lock_;
  std::map<int, Sender> senders_;
  uint64_t received_ = 0, corrupt_ = 0, restarts_ = 0;
};

// One line to each of the library's logs: the ACE log file is opened and the
// run-log writer started on their first line, which would otherwise come with
// the first lost connection and look like a leak to the scenarios' checks.
inline void WarmUpLogs(const char* who) {
  ACE_DEBUG((LM_INFO, ACE_TEXT("%s: started\n"), who));
  ZephComRunLog(who, 0, 0);
}

// Writes one report line on standard output: {"role":...,"n":N,"t":now,<members>}.
inline void Report(const char* role, const std::string& members) {
  static std::mutex lock;
  static unsigned long n = 0;
  std::lock_guard<std::mutex> hold(lock);
  std::printf("{\"role\":\"%s\",\"n\":%lu,\"t\":%.6f,\"threads\":%d,\"fds\":%d,%s}\n", role, ++n,
              Now(), ThreadCount(), FdCount(), members.c_str());
  std::fflush(stdout);
}

}  // namespace fault

#endif
