#include "debugkit/debug_kit.h"

#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "msgutil/kest_root_path.h"
#include "osadapter/orvo_os.h"

namespace exam {

namespace {

constexpr size_t kHeader = 8;             // one 64-bit word before each record: its length
constexpr size_t kMaxLine = 64 * 1024;    // longest line; longer texts are cut
constexpr size_t kOutBytes = 256 * 1024;  // the writer's output chunk

size_t Align8(size_t n) { return (n + 7) & ~static_cast<size_t>(7); }

long EnvLong(const char* name, long fallback, long lo, long hi) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return fallback;
  char* end = nullptr;
  long v = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || v < lo || v > hi) return fallback;
  return v;
}

// "YYYY-MM-DD HH:MM:SS." of one second, remembered until the next.
struct DateCache {
  time_t second = -1;
  char date[32];
  size_t date_len = 0;
};

// Pieces of the line prefix that change rarely, per thread.
struct ThreadStamp {
  DateCache dates;
  unsigned long tid_value = 0;
  char tid[32];  // " [0x1a2b] ["
  size_t tid_len = 0;
};
// Initial-exec: the library is linked, not loaded later, and every line
// reads these; the general model costs a call per access.
#define ZEPH_RUNLOG_TLS __attribute__((tls_model("initial-exec")))
thread_local ThreadStamp t_stamp ZEPH_RUNLOG_TLS;

// " [0x<tid in lower-case hex, as %lx>] [" into out (32 bytes); its length.
size_t PutTid(unsigned long tid, char* out) {
  std::memcpy(out, " [0x", 4);
  char* p = std::to_chars(out + 4, out + 24, tid, 16).ptr;
  *p++ = ']';
  *p++ = ' ';
  *p++ = '[';
  return static_cast<size_t>(p - out);
}

// The calling thread's stamp pieces, its OS thread id filled in.
ThreadStamp& Stamp() {
  ThreadStamp& s = t_stamp;
  if (s.tid_len == 0) {
    s.tid_value = static_cast<unsigned long>(::syscall(SYS_gettid));
    s.tid_len = PutTid(s.tid_value, s.tid);
  }
  return s;
}

// Writes "YYYY-MM-DD HH:MM:SS.uuuuuu [0xTID] [L] " of the time now and the
// thread piece tid into out (64 bytes at least). Callers stamping their own
// lines and the writer stamping deferred ones both come here, so the two
// give the same text.
size_t FormatPrefixAt(char level, const timespec& now, const char* tid, size_t tid_len,
                      DateCache& dates, char* out) {
  if (now.tv_sec != dates.second) {
    tm local;
    if (::localtime_r(&now.tv_sec, &local) != nullptr) {
      dates.date_len = std::strftime(dates.date, sizeof dates.date, "%Y-%m-%d %H:%M:%S.", &local);
    } else {
      dates.date_len = 0;
    }
    dates.second = now.tv_sec;
  }
  char* p = out;
  std::memcpy(p, dates.date, dates.date_len);
  p += dates.date_len;
  unsigned micros = static_cast<unsigned>(now.tv_nsec / 1000);
  for (int i = 5; i >= 0; --i) {
    p[i] = static_cast<char>('0' + micros % 10);
    micros /= 10;
  }
  p += 6;
  std::memcpy(p, tid, tid_len);
  p += tid_len;
  *p++ = level;
  *p++ = ']';
  *p++ = ' ';
  return static_cast<size_t>(p - out);
}

uint64_t Nanos(const timespec& t) {
  return static_cast<uint64_t>(t.tv_sec) * 1000000000u + static_cast<uint64_t>(t.tv_nsec);
}

timespec Timespec(uint64_t ns) {
  timespec t;
  t.tv_sec = static_cast<time_t>(ns / 1000000000u);
  t.tv_nsec = static_cast<long>(ns % 1000000000u);
  return t;
}

// Lines are stamped with CLOCK_MONOTONIC, which is never set and which every
// thread reads alike, so that stamps order the lines of different threads;
// the time printed is that plus the offset of CLOCK_REALTIME from it, which
// changes only when the clock is set and is measured anew at every drain.
uint64_t ClockNs() {
  timespec now;
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return Nanos(now);
}

std::atomic<int64_t> g_wall_offset{0};  // CLOCK_REALTIME minus CLOCK_MONOTONIC, in ns

// Tests only (CDebugKit::SetReservedHook): runs between reserving a ring
// record and publishing it.
std::atomic<void (*)()> g_reserved_hook{nullptr};

// Measures the offset: the wall clock between two monotonic readings, the
// closest pair of three.
void MeasureWallOffset() {
  uint64_t best_span = ~uint64_t(0);
  int64_t offset = 0;
  for (int i = 0; i < 3; ++i) {
    timespec wall;
    const uint64_t before = ClockNs();
    ::clock_gettime(CLOCK_REALTIME, &wall);
    const uint64_t after = ClockNs();
    if (after - before < best_span) {
      best_span = after - before;
      offset = static_cast<int64_t>(Nanos(wall) - (before + (after - before) / 2));
    }
  }
  g_wall_offset.store(offset, std::memory_order_relaxed);
}

// The wall-clock time of a stamp.
timespec WallTime(uint64_t stamp) {
  return Timespec(stamp + static_cast<uint64_t>(g_wall_offset.load(std::memory_order_relaxed)));
}

// The prefix of a line of the calling thread stamped now (the stamp in *stamp).
size_t FormatPrefix(char level, char* out, uint64_t* stamp) {
  ThreadStamp& s = Stamp();
  *stamp = ClockNs();
  return FormatPrefixAt(level, WallTime(*stamp), s.tid, s.tid_len, s.dates, out);
}

// A record in a ring or a lane: a header word (the body's length, and
// kDeferred for a deferred line), the line's stamp (monotonic ns; the
// drainer merges the lanes and the ring in this order), in a lane's record
// the shared ring's head when the line was written (the drainer writes it
// only after every line reserved in the ring before), then the body: the
// line's text, or a DeferredHead and the argument bytes of a deferred line.
constexpr size_t kRecordHead = kHeader + 8;
constexpr size_t kLaneRecordHead = kRecordHead + 8;
struct DeferredHead {
  uint64_t tid;
  CDebugKit::DeferredFormat format;
  char level;
  uint8_t args_len;
  char unused[6];
};
static_assert(sizeof(DeferredHead) == 24, "a deferred line's head is 24 bytes");
constexpr uint64_t kDeferred = uint64_t(1) << 56;  // record kind bit of the header word
constexpr uint64_t kLengthBits = kDeferred - 1;

// A thread that writes kLaneAfter lines within kLaneWindowNs goes on in a
// lane of its own (one producer, one drainer), so that busy threads do not
// take turns on the ring's reservation word. Threads that write now and then
// (thousands of connections' send threads) stay in the ring; a run log has
// at most kMaxLanes lanes, of half the ring each (4 MiB for the process's:
// a thread's burst finds about as much room as in the ring, whose 8 MiB all
// threads shared, before its lines are dropped).
constexpr uint32_t kLaneAfter = 1024;
constexpr uint64_t kLaneWindowNs = 100000000;
constexpr size_t kMaxLanes = 16;

// Copies between a power-of-two ring and flat memory, across its end.
void RingPut(char* ring, size_t cap, uint64_t at, const char* p, size_t n) {
  const size_t off = static_cast<size_t>(at & (cap - 1));
  const size_t first = cap - off < n ? cap - off : n;
  std::memcpy(ring + off, p, first);
  if (first < n) std::memcpy(ring, p + first, n - first);
}
void RingGet(const char* ring, size_t cap, uint64_t at, char* p, size_t n) {
  const size_t off = static_cast<size_t>(at & (cap - 1));
  const size_t first = cap - off < n ? cap - off : n;
  std::memcpy(p, ring + off, first);
  if (first < n) std::memcpy(p + first, ring, n - first);
}

// One thread's lane. Its owner writes records and then advances head; the
// drainer reads them and advances tail. Two references: the owner's (given
// up when the thread ends) and its core's (given up once the lane of an
// ended thread is drained, or with the core).
struct Lane {
  char* buf = nullptr;
  size_t cap = 0;
  pthread_t owner{};
  alignas(64) std::atomic<uint64_t> head{0};  // owner
  uint64_t seen_tail = 0;                     // owner: tail as last read
  alignas(64) std::atomic<uint64_t> tail{0};  // drainer
  std::atomic<bool> retired{false};           // the owner thread has ended
  std::atomic<bool> core_gone{false};         // the core was destroyed
  std::atomic<int> refs{2};
};

void ReleaseLane(Lane* lane) {
  if (lane->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  std::free(lane->buf);
  delete lane;
}

// The calling thread's place in the run log it last wrote to.
struct LaneSlot {
  uint64_t core = 0;    // that core's id
  uint32_t lines = 0;   // lines written there while without a lane, since window
  uint64_t window = 0;  // when that count began (a stamp)
  bool ended = false;   // the thread is ending: no more lanes
  Lane* lane = nullptr;
  ~LaneSlot() {
    ended = true;
    if (lane != nullptr) {
      lane->retired.store(true, std::memory_order_release);
      ReleaseLane(lane);
      lane = nullptr;
    }
  }
};
thread_local LaneSlot t_lane ZEPH_RUNLOG_TLS;

// Set by CDebugKit::SetThreadNeverWaits: this thread's lines take no part in
// the back-pressure (no yield at three-quarters, no wait when full).
thread_local bool t_never_waits ZEPH_RUNLOG_TLS = false;

std::atomic<uint64_t> g_core_ids{0};

bool WriteAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t done = ::write(fd, p, n);
    if (done < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += done;
    n -= static_cast<size_t>(done);
  }
  return true;
}

struct Piece {
  const char* data;
  size_t len;
};

}  // namespace

class RunLogCore;

namespace {
void Register(RunLogCore* core);
void Unregister(RunLogCore* core);

// Writer handles inherited through fork (their threads are gone).
std::vector<std::thread*>& Orphans() {
  static std::vector<std::thread*>* orphans = new std::vector<std::thread*>;
  return *orphans;
}
}  // namespace

// The ring, the lanes and their writer. Producers (any thread) reserve space
// in the shared ring with one compare-and-swap on head_, copy their line in
// and publish it by storing its length into the record's header word. A
// thread that has written kLaneAfter lines gets a lane of its own and writes
// there from then on, with no atomic read-modify-write at all. The writer
// (one thread; Flush and the destructor also drain, all under drain_mu_)
// takes published records from the ring and the lanes, oldest time first
// (each source in its own order, and a lane's lines only after its thread's
// lines in the ring), copies them to its output chunk, zeroes the ring's and
// advances the tails, which frees the space.
// Lock order: start_mu_, drain_mu_, wake_mu_, lanes_mu_ (never two but
// around fork, and drain_mu_ before lanes_mu_).
class RunLogCore {
 public:
  explicit RunLogCore(const CDebugKit::Options& options) : options_(options) {
    size_t cap = 64 * 1024;
    while (cap < options_.ring_bytes && cap < (size_t(1) << 40)) cap <<= 1;
    cap_ = cap;
    mask_ = cap - 1;
    threshold_ = cap / 8;
    max_line_ = cap / 4 - kHeader < kMaxLine ? cap / 4 - kHeader : kMaxLine;
    // Half the ring, and at least four of the longest records.
    size_t lane = 64 * 1024;
    while (lane < cap / 2 || lane < 4 * (kRecordHead + max_line_ + 8)) lane <<= 1;
    lane_cap_ = lane;
    lane_threshold_ = lane / 8;
    id_ = g_core_ids.fetch_add(1) + 1;
    if (options_.drain_ms <= 0) options_.drain_ms = 200;
    if (options_.full_wait_ms < 0) options_.full_wait_ms = 0;
    Register(this);
  }

  // Only owned cores are destroyed: stop the writer, write what is left.
  ~RunLogCore() {
    Unregister(this);
    if (writer_ != nullptr) {
      stop_.store(true);
      WakeWriter();
      writer_->join();
      delete writer_;
      writer_ = nullptr;
    }
    {
      std::lock_guard<std::mutex> hold(drain_mu_);
      bool stuck = false;
      DrainLocked(&stuck, true);
      if (fd_ > 2) ::close(fd_);
      fd_ = -1;
      std::lock_guard<std::mutex> lanes(lanes_mu_);
      for (Lane* lane : lanes_) {
        lane->core_gone.store(true, std::memory_order_release);
        ReleaseLane(lane);
      }
      lanes_.clear();
    }
    std::free(ring_);
  }

  void Append(char level, const std::string& tag, const char* text, size_t len) {
    Start();
    if (len > 0 && text[len - 1] == '\n') --len;  // the line feed is added below
    char prefix[96];
    Piece pieces[5];
    int count = 0;
    uint64_t when = 0;
    if (!options_.raw) {
      pieces[count++] = {prefix, FormatPrefix(level, prefix, &when)};
    } else {
      when = ClockNs();
    }
    if (!tag.empty()) {
      pieces[count++] = {tag.data(), tag.size()};
      pieces[count++] = {": ", 2};
    }
    size_t fixed = 1;
    for (int i = 0; i < count; ++i) fixed += pieces[i].len;
    if (fixed > max_line_) return;
    if (fixed + len > max_line_) len = max_line_ - fixed;
    pieces[count++] = {text, len};
    pieces[count++] = {"\n", 1};
    const size_t total = fixed + len;

    if (ring_ == nullptr) {  // no memory for a ring: write directly
      std::lock_guard<std::mutex> hold(drain_mu_);
      EnsureTarget();
      for (int i = 0; i < count; ++i) AddOut(pieces[i].data, pieces[i].len);
      WriteOut();
      return;
    }

    Record r;
    if (!Open(when, total, &r)) return;
    uint64_t at = r.body;
    for (int i = 0; i < count; ++i) {
      Put(r.lane, at, pieces[i].data, pieces[i].len);
      at += pieces[i].len;
    }
    Commit(r.lane, r.pos, r.need, static_cast<uint64_t>(total), level);
  }

  // A line whose text the drainer makes: the caller copies its time, thread
  // and arguments into the ring and formats nothing.
  void AppendDeferred(char level, CDebugKit::DeferredFormat format, const void* args, size_t len) {
    Start();
    if (__builtin_expect(ring_ == nullptr || len > CDebugKit::kDeferredArgs, 0)) {
      AppendNow(level, format, args);  // no ring, or too big: a text line now
      return;
    }
    ThreadStamp& stamp = Stamp();
    const uint64_t when = ClockNs();
    DeferredHead head{};
    head.tid = stamp.tid_value;
    head.format = format;
    head.level = level;
    head.args_len = static_cast<uint8_t>(len);
    const size_t body = sizeof head + len;
    Record r;
    if (!Open(when, body, &r)) return;
    Put(r.lane, r.body, reinterpret_cast<const char*>(&head), sizeof head);
    Put(r.lane, r.body + sizeof head, static_cast<const char*>(args), len);
    Commit(r.lane, r.pos, r.need, kDeferred | static_cast<uint64_t>(body), level);
  }

  __attribute__((noinline)) void AppendNow(char level, CDebugKit::DeferredFormat format, const void* args) {
    char text[CDebugKit::kDeferredText];
    Append(level, std::string(), text, format(args, text));
  }

  // Publishes the record of need bytes at pos (in lane, or in the ring when
  // null) whose header word is word; then the writer's wake-up and the
  // callers' share of back-pressure.
  void Commit(Lane* lane, uint64_t pos, size_t need, uint64_t word, char level) {
    if (lane != nullptr) {
      *reinterpret_cast<uint64_t*>(lane->buf + (pos & (lane->cap - 1))) = word;
      lane->head.store(pos + need, std::memory_order_release);
    } else {
      __atomic_store_n(Header(pos), word, __ATOMIC_RELEASE);
    }
    if (__builtin_expect(sync_.load(std::memory_order_relaxed), 0)) {
      Flush();
      return;
    }
    if (__builtin_expect(level == CDebugKit::kError || level == CDebugKit::kFatal, 0)) {
      urgent_.store(true);
      if (sleeping_.load()) WakeWriter();
      return;
    }
    size_t cap = cap_;
    uint64_t used = 0;
    if (lane != nullptr) {
      cap = lane->cap;
      used = pos + need - lane->seen_tail;
      if (used >= lane_threshold_) {
        lane->seen_tail = lane->tail.load(std::memory_order_acquire);
        used = pos + need - lane->seen_tail;
        if (used >= lane_threshold_) Kick();
      }
    } else {
      used = pos + need - tail_.load(std::memory_order_relaxed);
      if (used >= threshold_) Kick();
    }
    // Nearly full: the callers outrun the writer, typically because they
    // leave it too little CPU; give it some before the ring overflows.
    if (used >= cap - cap / 4 && !t_never_waits) ::sched_yield();
  }

  // Drains until every line handed over before the call is written (bounded).
  __attribute__((noinline)) void Flush() {
    if (!ready_.load(std::memory_order_acquire)) return;
    std::vector<std::pair<Lane*, uint64_t>> lanes;
    {
      std::lock_guard<std::mutex> hold(lanes_mu_);
      for (Lane* lane : lanes_) {
        lane->refs.fetch_add(1, std::memory_order_relaxed);
        lanes.emplace_back(lane, lane->head.load(std::memory_order_acquire));
      }
    }
    const uint64_t target = head_.load(std::memory_order_acquire);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    for (;;) {
      bool done = false;
      {
        std::lock_guard<std::mutex> hold(drain_mu_);
        bool stuck = false;
        DrainLocked(&stuck);
        done = tail_.load(std::memory_order_relaxed) >= target;
        for (const auto& lane : lanes) {
          if (lane.first->tail.load(std::memory_order_relaxed) < lane.second) done = false;
        }
      }
      if (done || std::chrono::steady_clock::now() > until) break;
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    for (const auto& lane : lanes) ReleaseLane(lane.first);
  }

  void SetName(const std::string& stem) {
    std::string root;
    const bool have_root = KestGetRootPath(root) != 0;
    std::lock_guard<std::mutex> hold(drain_mu_);
    stem_ = stem;
    root_ = have_root ? root : std::string();
    if (options_.name.empty()) retarget_ = true;
  }

  // From now on every line is written before RunLog returns (process exit).
  void SetSync() {
    Flush();
    sync_.store(true);
    Flush();
  }

  uint64_t Dropped() const { return dropped_.load(std::memory_order_relaxed); }

  std::string CurrentPath() {
    std::lock_guard<std::mutex> hold(drain_mu_);
    return fd_ > 2 ? path_ : std::string();
  }

  void Retain() { refs_.fetch_add(1); }
  // Makes this run log the one that measures the time stamp counter's rate.
  bool Release() { return refs_.fetch_sub(1) == 1; }

 private:
  // First line: the ring, the target's inputs (read on the caller's thread,
  // so the writer never reads the environment) and the writer thread.
  void Start() {
    if (!running_.load(std::memory_order_acquire)) StartOnce();
  }

  __attribute__((noinline)) void StartOnce() {
    std::lock_guard<std::mutex> starting(start_mu_);
    if (running_.load(std::memory_order_relaxed)) return;
    if (!configured_) {
      configured_ = true;
      std::string root;
      const bool have_root = KestGetRootPath(root) != 0;
      {
        std::lock_guard<std::mutex> hold(drain_mu_);
        if (root_.empty() && have_root) root_ = root;
        file_bytes_ = options_.file_bytes != 0
                          ? options_.file_bytes
                          : static_cast<uint64_t>(EnvLong("ZEPHCOM_RUNLOG_FILE_MB", 32, 1, 1 << 20)) << 20;
        files_kept_ = options_.files_kept > 0 ? options_.files_kept
                                              : static_cast<int>(EnvLong("ZEPHCOM_RUNLOG_FILES", 5, 1, 1000));
        program_ = program_invocation_short_name != nullptr ? program_invocation_short_name : "process";
        pid_ = static_cast<long>(::getpid());
      }
      MeasureWallOffset();
      // The C library reads the time zone from the environment at its first
      // local time: here, on a caller's thread, and not later in the writer
      // that stamps deferred lines.
      const time_t epoch = 0;
      tm local;
      ::localtime_r(&epoch, &local);
    }
    if (ring_ == nullptr) ring_ = static_cast<char*>(std::calloc(cap_, 1));
    if (ring_ != nullptr) {
      ready_.store(true, std::memory_order_release);
      try {
        writer_ = new std::thread(&RunLogCore::WriterLoop, this);
        // Until the new thread runs, it may be inside the C library's (or a
        // sanitizer's) allocator setting itself up, where a fork would leave
        // a lock taken in the child; once it runs, a fork finds it at a lock
        // of its own. So the first line waits for it (at most a second).
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        while (!writer_up_.load(std::memory_order_acquire) && std::chrono::steady_clock::now() < until)
          std::this_thread::yield();
      } catch (...) {
        sync_.store(true);  // no writer: callers write their own lines
      }
    }
    running_.store(true, std::memory_order_release);
  }

 public:
  // fork(): the child has no writer thread and must not write the parent's
  // pending lines again. Every core's locks are taken around the fork; the
  // child starts from an empty ring and starts a writer of its own at its
  // first line (it keeps writing to the same file).
  void LockForFork() {
    start_mu_.lock();
    drain_mu_.lock();
    wake_mu_.lock();
    lanes_mu_.lock();
  }
  void UnlockAfterFork() {
    lanes_mu_.unlock();
    wake_mu_.unlock();
    drain_mu_.unlock();
    start_mu_.unlock();
  }
  void ResetInChild() {
    // The parent's writer does not exist here: its handle is kept (never
    // joined, never destroyed) where it stays reachable.
    if (writer_ != nullptr) Orphans().push_back(writer_);
    writer_ = nullptr;
    if (ring_ != nullptr) {
      std::free(ring_);
      ring_ = static_cast<char*>(std::calloc(cap_, 1));
    }
    head_.store(0);
    tail_.store(0);
    // The lanes of the parent's other threads: those threads do not exist
    // here, nor do their lines belong to the child. The forking thread keeps
    // its own lane, emptied.
    size_t kept = 0;
    for (Lane* lane : lanes_) {
      if (!lane->retired.load() && pthread_equal(lane->owner, pthread_self())) {
        lane->head.store(0);
        lane->tail.store(0);
        lane->seen_tail = 0;
        lanes_[kept++] = lane;
      } else {
        std::free(lane->buf);
        delete lane;
      }
    }
    lanes_.resize(kept);
    sleeping_.store(false);
    urgent_.store(false);
    stalled_.store(false);
    reported_ = dropped_.load();
    out_len_ = 0;
    ready_.store(ring_ != nullptr);
    running_.store(false);
    writer_up_.store(false);
    UnlockAfterFork();
  }

 private:

  uint64_t* Header(uint64_t pos) { return reinterpret_cast<uint64_t*>(ring_ + (pos & mask_)); }

  void Put(Lane* lane, uint64_t at, const char* p, size_t n) {
    if (lane != nullptr) {
      RingPut(lane->buf, lane->cap, at, p, n);
    } else {
      RingPut(ring_, cap_, at, p, n);
    }
  }

  static size_t HeadOf(const Lane* lane) { return lane != nullptr ? kLaneRecordHead : kRecordHead; }

  // A record being written: its lane (null: the shared ring), its place and
  // size, and where its body goes.
  struct Record {
    Lane* lane = nullptr;
    uint64_t pos = 0;
    size_t need = 0;
    uint64_t body = 0;
  };

  // Reserves the record of a line of body bytes stamped when, in the
  // calling thread's lane or the ring, and writes its head; false (the line
  // dropped and counted) when there is no room.
  bool Open(uint64_t when, size_t body, Record* r) {
    r->lane = LaneOf(when);
    r->need = HeadOf(r->lane) + Align8(body);
    if (!ReserveIn(r->lane, r->need, &r->pos)) {
      dropped_.fetch_add(1, std::memory_order_relaxed);
      return false;
    }
    r->body = PutHead(r->lane, r->pos, when);
    return true;
  }

  // Writes the stamp of the record reserved at pos (and in a lane the ring's
  // head now: every ring line that happened before this one was reserved
  // below it); returns where the body goes. A ring record is held here by
  // the test hook, if set, as a caller preempted before publishing would be.
  uint64_t PutHead(Lane* lane, uint64_t pos, uint64_t when) {
    Put(lane, pos + kHeader, reinterpret_cast<const char*>(&when), sizeof when);
    if (lane == nullptr) {
      if (__builtin_expect(g_reserved_hook.load(std::memory_order_relaxed) != nullptr, 0)) {
        g_reserved_hook.load()();
      }
      return pos + kRecordHead;
    }
    const uint64_t ring = head_.load(std::memory_order_relaxed);
    Put(lane, pos + kRecordHead, reinterpret_cast<const char*>(&ring), sizeof ring);
    return pos + kLaneRecordHead;
  }

  // The calling thread's lane in this core, or null for the shared ring;
  // gives the thread a lane after its first kLaneAfter lines.
  Lane* LaneOf(uint64_t when) {
    LaneSlot& s = t_lane;
    if (__builtin_expect(s.core == id_ && s.lane != nullptr, 1)) return s.lane;
    return LaneOfSlow(s, when);
  }

  // The thread's first lines here, or lines of a thread whose lane is elsewhere.
  __attribute__((noinline)) Lane* LaneOfSlow(LaneSlot& s, uint64_t when) {
    if (s.ended) return nullptr;
    if (s.core != id_) {
      if (s.lane != nullptr) {
        // The thread's lane is in another kit's run log: here it writes to the ring.
        if (!s.lane->core_gone.load(std::memory_order_acquire)) return nullptr;
        ReleaseLane(s.lane);
        s.lane = nullptr;
      }
      s.core = id_;
      s.lines = 0;
      s.window = when;
    }
    if (s.lane == nullptr && options_.thread_lanes) {
      if (when - s.window > kLaneWindowNs) {
        s.window = when;
        s.lines = 0;
      }
      if (++s.lines > kLaneAfter) {
        s.lane = NewLane();
        s.lines = 0;  // no lane (no memory, or enough lanes): counted anew
      }
    }
    return s.lane;
  }

  __attribute__((noinline)) Lane* NewLane() {
    Lane* lane = new (std::nothrow) Lane;
    if (lane == nullptr) return nullptr;
    lane->buf = static_cast<char*>(std::malloc(lane_cap_));
    if (lane->buf == nullptr) {
      delete lane;
      return nullptr;
    }
    lane->cap = lane_cap_;
    lane->owner = ::pthread_self();
    try {
      std::lock_guard<std::mutex> hold(lanes_mu_);
      if (lanes_.size() >= kMaxLanes) throw std::length_error("lanes");
      lanes_.push_back(lane);
    } catch (...) {
      std::free(lane->buf);
      delete lane;
      return nullptr;
    }
    return lane;
  }

  // A caller's wait for room in a full ring or lane.
  struct FullWait {
    bool waiting = false;
    uint64_t seen = 0;
    int spins = 0;
    std::chrono::steady_clock::time_point give_up;
  };

  // One step of the wait; false: give up (the line is dropped). progress is
  // the tail of the ring or lane. Full: let the writer run (on few cores it
  // competes with the callers for CPU), wait a little, then give up. A caller
  // that saw the writer make no progress at all while it waited marks the
  // run log stalled: the others then drop at once until the writer moves
  // again, so a stuck disk costs each caller nothing.
  __attribute__((noinline)) bool WaitStep(FullWait& w, uint64_t progress) {
    if (stalled_.load(std::memory_order_relaxed)) return false;
    // A thread that never waits drops its line at once (at exit, when every
    // line is written before the call returns, it waits as the others do).
    if (t_never_waits && !sync_.load(std::memory_order_relaxed)) {
      Kick();
      return false;
    }
    const auto now = std::chrono::steady_clock::now();
    if (!w.waiting) {
      w.waiting = true;
      w.seen = progress;
      w.give_up = now + std::chrono::milliseconds(options_.full_wait_ms);
      WakeWriter();
    } else if (now >= w.give_up) {
      if (progress == w.seen) stalled_.store(true, std::memory_order_relaxed);
      return false;
    }
    if (sync_.load(std::memory_order_relaxed)) {
      Flush();
    } else if (++w.spins < 4) {
      ::sched_yield();
    } else {
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    return true;
  }

  // Reserves need bytes in lane (the shared ring when null); false when full.
  bool ReserveIn(Lane* lane, size_t need, uint64_t* pos) {
    if (lane == nullptr) return Reserve(need, pos);
    const uint64_t h = lane->head.load(std::memory_order_relaxed);
    *pos = h;
    if (__builtin_expect(h + need - lane->seen_tail <= lane->cap, 1)) return true;
    return WaitForLane(lane, need);
  }

  // The lane looked full: the drainer's tail, then waiting as for the ring.
  __attribute__((noinline)) bool WaitForLane(Lane* lane, size_t need) {
    const uint64_t h = lane->head.load(std::memory_order_relaxed);
    FullWait wait;
    for (;;) {
      lane->seen_tail = lane->tail.load(std::memory_order_acquire);
      if (h + need - lane->seen_tail <= lane->cap) return true;
      if (!WaitStep(wait, lane->seen_tail)) return false;
    }
  }

  bool Reserve(size_t need, uint64_t* pos) {
    uint64_t h = head_.load(std::memory_order_relaxed);
    FullWait wait;
    for (;;) {
      const uint64_t t = tail_.load(std::memory_order_acquire);
      if (h + need - t > cap_) {
        if (!WaitStep(wait, t)) return false;
        h = head_.load(std::memory_order_relaxed);
        continue;
      }
      if (head_.compare_exchange_weak(h, h + need, std::memory_order_seq_cst,
                                      std::memory_order_relaxed)) {
        *pos = h;
        return true;
      }
    }
  }

  // Wakes the sleeping writer to drain now, once until it has woken: the
  // callers that fill the run log while the wake-up is on its way do not
  // take the writer's lock again.
  void Kick() {
    if (!sleeping_.load(std::memory_order_relaxed) || urgent_.load(std::memory_order_relaxed)) return;
    urgent_.store(true);
    WakeWriter();
  }

  __attribute__((noinline)) void WakeWriter() {
    { std::lock_guard<std::mutex> hold(wake_mu_); }
    wake_cv_.notify_one();
  }

  uint64_t Used() const { return head_.load() - tail_.load(std::memory_order_relaxed); }

  void WriterLoop() {
    writer_up_.store(true, std::memory_order_release);
    const auto interval = std::chrono::milliseconds(options_.drain_ms);
    bool stuck = false;
    for (;;) {
      if (stuck) {  // a caller is between reserving and publishing its line
        std::this_thread::sleep_for(std::chrono::microseconds(100));
      } else {
        std::unique_lock<std::mutex> hold(wake_mu_);
        sleeping_.store(true);
        wake_cv_.wait_for(hold, interval,
                          [this] { return stop_.load() || urgent_.load() || Used() >= threshold_; });
        sleeping_.store(false);
        urgent_.store(false);
      }
      {
        std::lock_guard<std::mutex> hold(drain_mu_);
        DrainLocked(&stuck);
      }
      if (stop_.load()) return;
    }
  }

  // Everything below runs under drain_mu_.

  // The record at position at of a ring or lane, for the merge.
  // (Records start at multiples of 8, so the word never straddles the end.)
  static uint64_t WhenAt(const char* buf, size_t cap, uint64_t at) {
    return *reinterpret_cast<const uint64_t*>(buf + ((at + kHeader) & (cap - 1)));
  }
  // The ring's head when the lane record at position at was written.
  static uint64_t RingAt(const Lane* lane, uint64_t at) {
    return *reinterpret_cast<const uint64_t*>(lane->buf + ((at + kRecordHead) & (lane->cap - 1)));
  }

  // Adds the line of the record at position at (header word word) of a ring
  // or lane to the output.
  void Emit(const char* buf, size_t cap, uint64_t at, size_t head, uint64_t word, uint64_t when) {
    const size_t len = static_cast<size_t>(word & kLengthBits);
    if ((word & kDeferred) != 0) {
      AddDeferred(buf, cap, at + head, len, when);
      return;
    }
    PrepareFor(len);
    const size_t off = static_cast<size_t>((at + head) & (cap - 1));
    const size_t first = cap - off < len ? cap - off : len;
    AddOut(buf + off, first);
    if (first < len) AddOut(buf, len - first);
  }

  // Writes out what the ring and the lanes hold: at each step the oldest of
  // the records at their heads, so that each source keeps its order and the
  // file goes by time. A lane's record waits until every ring record
  // reserved before it was written is out (a ring record not yet published
  // holds back those behind it, and so the lane records after them). Only
  // lines stamped before the drain began are taken (all with everything): a
  // line another thread wrote before such a line, say the event loop's line
  // of a frame before the worker's line of it, was published by then and is
  // seen, so lines that follow each other across threads are written in
  // that order.
  void DrainLocked(bool* stuck, bool everything = false) {
    *stuck = false;
    if (ring_ == nullptr) return;
    const uint64_t began = ClockNs();
    MeasureWallOffset();
    const uint64_t horizon = everything ? ~uint64_t(0) : began;
    cursors_.clear();
    {
      // The lanes' heads before the ring's: a lane's lines in the ring were
      // reserved before its first record was published.
      std::lock_guard<std::mutex> hold(lanes_mu_);
      for (Lane* lane : lanes_) {
        const uint64_t lt = lane->tail.load(std::memory_order_relaxed);
        const uint64_t lh = lane->head.load(std::memory_order_acquire);
        if (lt != lh) cursors_.push_back({lane, lt, lh, lt});
      }
    }
    uint64_t t = tail_.load(std::memory_order_relaxed);
    const uint64_t h = head_.load(std::memory_order_acquire);
    if (t == h && cursors_.empty() && dropped_.load(std::memory_order_relaxed) == reported_) {
      RetireLanes();
      return;
    }
    EnsureTarget();
    uint64_t released = t;
    bool moved = false;
    bool ring_open = true;
    for (;;) {
      int best = -1;  // -1 nothing left, -2 the ring, else a lane's cursor
      uint64_t best_when = ~uint64_t(0);
      uint64_t next_when = ~uint64_t(0);  // the oldest head after the best
      uint64_t ring_word = 0;
      if (ring_open && t < h) {
        ring_word = __atomic_load_n(Header(t), __ATOMIC_ACQUIRE);
        const uint64_t len = ring_word & kLengthBits;
        if (len == 0 || len > max_line_) {  // not published yet
          *stuck = true;
          ring_open = false;
        } else {
          const uint64_t when = WhenAt(ring_, cap_, t);
          if (when < horizon) {
            best = -2;
            best_when = when;
          } else {
            ring_open = false;  // stamped after the drain began: the next one
          }
        }
      }
      for (size_t i = 0; i < cursors_.size(); ++i) {
        const Cursor& c = cursors_[i];
        if (c.t >= c.h) continue;
        if (RingAt(c.lane, c.t) > t) continue;  // ring lines before it first
        const uint64_t when = WhenAt(c.lane->buf, c.lane->cap, c.t);
        if (when >= horizon) continue;
        if (when < best_when) {
          next_when = best_when;
          best_when = when;
          best = static_cast<int>(i);
        } else if (when < next_when) {
          next_when = when;
        }
      }
      if (best == -1) break;
      moved = true;
      if (best == -2) {
        Emit(ring_, cap_, t, kRecordHead, ring_word, best_when);
        // Zero the whole record, not only its header: a later record's header
        // may fall anywhere in these bytes and must read 0 until published.
        const size_t record = kRecordHead + Align8(static_cast<size_t>(ring_word & kLengthBits));
        const size_t at = static_cast<size_t>(t & mask_);
        const size_t head_part = cap_ - at < record ? cap_ - at : record;
        std::memset(ring_ + at, 0, head_part);
        if (head_part < record) std::memset(ring_, 0, record - head_part);
        t += record;
        if (t - released >= threshold_) {  // give space back early on long drains
          tail_.store(t, std::memory_order_release);
          released = t;
        }
      } else {
        // The lane's records up to the next source's oldest, in one run.
        Cursor& c = cursors_[static_cast<size_t>(best)];
        uint64_t when = best_when;
        for (;;) {
          const uint64_t word = *reinterpret_cast<const uint64_t*>(c.lane->buf + (c.t & (c.lane->cap - 1)));
          Emit(c.lane->buf, c.lane->cap, c.t, kLaneRecordHead, word, when);
          c.t += kLaneRecordHead + Align8(static_cast<size_t>(word & kLengthBits));
          if (c.t - c.released >= lane_cap_ / 16) {  // give space back early on long drains
            c.lane->tail.store(c.t, std::memory_order_release);
            c.released = c.t;
          }
          if (c.t >= c.h) break;
          when = WhenAt(c.lane->buf, c.lane->cap, c.t);
          if (when >= horizon || when >= next_when || RingAt(c.lane, c.t) > t) break;
        }
      }
    }
    tail_.store(t, std::memory_order_release);
    for (const Cursor& c : cursors_) c.lane->tail.store(c.t, std::memory_order_release);
    if (moved && stalled_.load(std::memory_order_relaxed)) stalled_.store(false, std::memory_order_relaxed);
    ReportDropped();
    WriteOut();
    RetireLanes();
  }

  // Frees the lanes of ended threads once written out.
  void RetireLanes() {
    std::lock_guard<std::mutex> hold(lanes_mu_);
    size_t kept = 0;
    for (Lane* lane : lanes_) {
      if (lane->retired.load(std::memory_order_acquire) &&
          lane->tail.load(std::memory_order_relaxed) == lane->head.load(std::memory_order_acquire)) {
        ReleaseLane(lane);
      } else {
        lanes_[kept++] = lane;
      }
    }
    lanes_.resize(kept);
  }

  // Formats the deferred line whose body (len bytes) is at position at of a
  // ring or lane and adds it to the output: the line its caller would have
  // written at time when.
  void AddDeferred(const char* buf, size_t cap, uint64_t at, size_t len, uint64_t when) {
    union {
      DeferredHead head;
      char bytes[sizeof(DeferredHead) + CDebugKit::kDeferredArgs];
    } record;
    if (len < sizeof record.head || len > sizeof record.bytes) return;
    RingGet(buf, cap, at, record.bytes, len);
    const DeferredHead& head = record.head;
    if (head.args_len != len - sizeof head || head.format == nullptr) return;
    char line[96 + CDebugKit::kDeferredText + 1];
    size_t n = 0;
    if (!options_.raw) {
      // Runs of lines of one thread are the rule: its id is formatted once.
      if (head.tid != last_tid_ || last_tid_len_ == 0) {
        last_tid_ = head.tid;
        last_tid_len_ = PutTid(static_cast<unsigned long>(head.tid), last_tid_text_);
      }
      const char* tid = last_tid_text_;
      const size_t tid_len = last_tid_len_;
      const timespec stamp = WallTime(when);
      n = FormatPrefixAt(head.level, stamp, tid, tid_len, dates_, line);
    }
    size_t text = head.format(record.bytes + sizeof head, line + n);
    if (text > CDebugKit::kDeferredText) text = CDebugKit::kDeferredText;
    if (text > 0 && line[n + text - 1] == '\n') --text;  // the line feed is added below
    n += text;
    line[n++] = '\n';
    PrepareFor(n);
    AddOut(line, n);
  }

  void ReportDropped() {
    const uint64_t dropped = dropped_.load(std::memory_order_relaxed);
    if (dropped == reported_) return;
    char line[160];
    size_t n = 0;
    uint64_t now = 0;
    if (!options_.raw) n = FormatPrefix(CDebugKit::kWarning, line, &now);
    n += static_cast<size_t>(std::snprintf(line + n, sizeof line - n,
                                           "run log: %llu lines dropped, buffer full\n",
                                           static_cast<unsigned long long>(dropped - reported_)));
    if (n > sizeof line - 1) n = sizeof line - 1;
    reported_ = dropped;
    PrepareFor(n);
    AddOut(line, n);
  }

  // Makes room in the output chunk for a line of len bytes and rotates the
  // file first when the line would take it past its size.
  void PrepareFor(uint64_t len) {
    if (out_len_ + len > kOutBytes) WriteOut();
    if (fd_ > 2 && file_size_ + out_len_ > 0 && file_size_ + out_len_ + len > file_bytes_) {
      WriteOut();
      Rotate();
    }
  }

  void AddOut(const char* p, size_t n) {
    if (!out_) out_.reset(new char[kOutBytes]);
    std::memcpy(out_.get() + out_len_, p, n);
    out_len_ += n;
  }

  void WriteOut() {
    if (out_len_ == 0) return;
    const int fd = fd_ >= 0 ? fd_ : 2;
    if (WriteAll(fd, out_.get(), out_len_)) {
      if (fd_ > 2) file_size_ += out_len_;
    }
    out_len_ = 0;
  }

  std::string FilePath(int index) const {
    if (index == 0) return base_ + ".log";
    return base_ + "." + std::to_string(index) + ".log";
  }

  void Rotate() {
    if (fd_ > 2) ::close(fd_);
    fd_ = -1;
    for (int i = files_kept_ - 1; i >= 1; --i) {
      const std::string from = FilePath(i - 1);
      if (i == files_kept_ - 1) ::unlink(FilePath(i).c_str());
      ::rename(from.c_str(), FilePath(i).c_str());
    }
    if (files_kept_ <= 1) ::unlink(FilePath(0).c_str());
    OpenFile();
  }

  void OpenFile() {
    path_ = FilePath(0);
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    file_size_ = 0;
    if (fd_ < 0) {
      char note[600];
      int n = std::snprintf(note, sizeof note, "run log: cannot open %s (%s); writing to standard error\n",
                            path_.c_str(), std::strerror(errno));
      if (n > 0) WriteAll(2, note, static_cast<size_t>(n) < sizeof note ? n : sizeof note - 1);
      fd_ = 2;
      return;
    }
    struct stat st;
    if (::fstat(fd_, &st) == 0) file_size_ = static_cast<uint64_t>(st.st_size);
  }

  // Chooses the file (or stderr) at the first drain and after SetName.
  void EnsureTarget() {
    if (fd_ >= 0 && !retarget_) return;
    retarget_ = false;
    std::string dir = options_.dir;
    if (options_.to_stderr || (dir.empty() && root_.empty())) {
      WriteOut();
      if (fd_ > 2) ::close(fd_);
      fd_ = 2;
      path_.clear();
      return;
    }
    if (dir.empty()) dir = root_ + "/var/logs/runlog";
    std::string name = options_.name;
    if (name.empty()) name = !stem_.empty() ? stem_ + "runlog" : program_ + "_" + std::to_string(pid_) + "_runlog";
    const std::string base = dir + "/" + name;
    if (fd_ > 2 && base == base_) return;
    WriteOut();
    if (fd_ > 2) ::close(fd_);
    base_ = base;
    ORVO_OS::mkdir(dir.c_str(), 0755, "UTF-8");  // a failure shows as the open's error
    OpenFile();
  }

  CDebugKit::Options options_;
  size_t cap_ = 0, mask_ = 0;
  size_t threshold_ = 0;  // fill level at which a caller wakes the sleeping writer
  size_t max_line_ = 0;
  char* ring_ = nullptr;  // set once by Start(); never moves
  std::atomic<bool> ready_{false};  // ring_ is set (for Flush from threads that never logged)

  alignas(64) std::atomic<uint64_t> head_{0};  // any thread: next position to reserve
  alignas(64) std::atomic<uint64_t> tail_{0};  // drainers: first position not yet freed
  // Read by every line, written seldom.
  alignas(64) std::atomic<bool> sync_{false};  // no writer (process exit): callers drain themselves
  std::atomic<bool> stalled_{false};  // a caller gave up on a full ring; cleared by progress
  std::atomic<bool> stop_{false};
  std::atomic<int> refs_{0};
  // Written by the writer at every wake-up, and by callers that wake it.
  alignas(64) std::atomic<bool> sleeping_{false};  // the writer waits on wake_cv_
  std::atomic<bool> urgent_{false};                // a line waits to be written now
  std::atomic<uint64_t> dropped_{0};

  std::mutex start_mu_;              // taken by the first line (and around fork)
  std::atomic<bool> running_{false};  // Start() has run in this process
  bool configured_ = false;           // guarded by start_mu_
  std::thread* writer_ = nullptr;     // guarded by start_mu_
  std::atomic<bool> writer_up_{false};  // the writer thread has begun its loop
  std::mutex wake_mu_;
  std::condition_variable wake_cv_;

  uint64_t id_ = 0;  // tells the cores apart for the threads' lane slots
  size_t lane_cap_ = 0, lane_threshold_ = 0;
  std::mutex lanes_mu_;
  std::vector<Lane*> lanes_;  // guarded by lanes_mu_

  // Guarded by drain_mu_.
  std::mutex drain_mu_;
  std::unique_ptr<char[]> out_;
  size_t out_len_ = 0;
  int fd_ = -1;  // -1 before the first drain, 2 for standard error
  std::string base_, path_;
  uint64_t file_size_ = 0;
  uint64_t file_bytes_ = 32u << 20;
  int files_kept_ = 5;
  uint64_t reported_ = 0;  // dropped lines already reported
  DateCache dates_;        // the dates of deferred lines
  uint64_t last_tid_ = 0;    // the thread of the last deferred line, formatted:
  char last_tid_text_[32];
  size_t last_tid_len_ = 0;
  struct Cursor {
    Lane* lane;
    uint64_t t, h, released;
  };
  std::vector<Cursor> cursors_;  // the lanes being drained
  bool retarget_ = false;
  std::string root_, stem_, program_;
  long pid_ = 0;
};

namespace {

// Every live core, for the fork handlers. Never freed (cores may outlive
// static destruction).
std::mutex& RegistryLock() {
  static std::mutex* lock = new std::mutex;
  return *lock;
}
std::vector<RunLogCore*>& Registry() {
  static std::vector<RunLogCore*>* cores = new std::vector<RunLogCore*>;
  return *cores;
}

void BeforeFork() {
  RegistryLock().lock();
  for (RunLogCore* core : Registry()) core->LockForFork();
}
void AfterForkInParent() {
  for (RunLogCore* core : Registry()) core->UnlockAfterFork();
  RegistryLock().unlock();
}
void AfterForkInChild() {
  for (RunLogCore* core : Registry()) core->ResetInChild();
  RegistryLock().unlock();
}

void Register(RunLogCore* core) {
  static const int installed = ::pthread_atfork(BeforeFork, AfterForkInParent, AfterForkInChild);
  (void)installed;
  std::lock_guard<std::mutex> hold(RegistryLock());
  Registry().push_back(core);
}

void Unregister(RunLogCore* core) {
  std::lock_guard<std::mutex> hold(RegistryLock());
  auto& cores = Registry();
  cores.erase(std::remove(cores.begin(), cores.end(), core), cores.end());
}

// The process's run log: created on first use, never freed, so that threads
// still logging during exit find it intact.
RunLogCore* ProcessCore() {
  static RunLogCore* core = [] {
    RunLogCore* made = new RunLogCore(CDebugKit::Options());
    return made;
  }();
  return core;
}
}  // namespace

CDebugKit::CDebugKit(const std::string&, const std::string&, const std::string&)
    : core_(ProcessCore()), owned_(false) {
  core_->Retain();
}

CDebugKit::CDebugKit(const Options& options) : core_(new RunLogCore(options)), owned_(true) {}

CDebugKit::~CDebugKit() {
  if (owned_) {
    delete core_;
  } else if (core_->Release()) {
    core_->SetSync();  // the last process kit ends with the process
  } else {
    core_->Flush();
  }
}

void CDebugKit::RunLog(const std::string& tag, char level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  VRunLog(tag, level, format, args);
  va_end(args);
}

// core_ is null only when a static initialiser of another unit logs before
// g_comDebugKit is constructed; the process's core serves it all the same.
RunLogCore* CDebugKit::Core() const { return core_ != nullptr ? core_ : ProcessCore(); }

void CDebugKit::VRunLog(const std::string& tag, char level, const char* format, va_list args) {
  if (format == nullptr) return;
  if (format[0] == '%' && format[1] == 's' && format[2] == '\0') {
    const char* text = va_arg(args, const char*);
    if (text == nullptr) text = "(null)";
    Core()->Append(level, tag, text, std::strlen(text));
    return;
  }
  char small[2048];
  va_list again;
  va_copy(again, args);
  const int n = std::vsnprintf(small, sizeof small, format, args);
  if (n >= 0 && static_cast<size_t>(n) < sizeof small) {
    Core()->Append(level, tag, small, static_cast<size_t>(n));
  } else if (n >= 0) {
    const size_t size = static_cast<size_t>(n) < kMaxLine ? static_cast<size_t>(n) + 1 : kMaxLine + 1;
    std::unique_ptr<char[]> big(new (std::nothrow) char[size]);
    if (big) {
      std::vsnprintf(big.get(), size, format, again);
      Core()->Append(level, tag, big.get(), size - 1);
    }
  }
  va_end(again);
}

void CDebugKit::Write(char level, const char* text, size_t len) {
  if (text == nullptr) return;
  Core()->Append(level, std::string(), text, len);
}

void CDebugKit::WriteDeferred(char level, DeferredFormat format, const void* args, size_t len) {
  if (format == nullptr || (args == nullptr && len != 0)) return;
  Core()->AppendDeferred(level, format, args, len);
}

void CDebugKit::Flush() { Core()->Flush(); }

void CDebugKit::SetName(const std::string& stem) { Core()->SetName(stem); }

uint64_t CDebugKit::Dropped() const { return Core()->Dropped(); }

std::string CDebugKit::CurrentPath() const { return Core()->CurrentPath(); }

void CDebugKit::SetReservedHook(void (*hook)()) { g_reserved_hook.store(hook); }


void CDebugKit::SetThreadNeverWaits(bool never) { t_never_waits = never; }

}  // namespace exam
