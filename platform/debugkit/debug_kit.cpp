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
thread_local ThreadStamp t_stamp;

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

// The prefix of a line of the calling thread stamped now.
size_t FormatPrefix(char level, char* out) {
  ThreadStamp& s = Stamp();
  timespec now;
  ::clock_gettime(CLOCK_REALTIME, &now);
  return FormatPrefixAt(level, now, s.tid, s.tid_len, s.dates, out);
}

// A deferred line in the ring: this, then the argument bytes. The record's
// header word carries kDeferred besides the payload's length.
struct DeferredHead {
  int64_t sec;
  uint32_t nsec;
  char level;
  uint8_t args_len;
  uint16_t unused;
  uint64_t tid;
  CDebugKit::DeferredFormat format;
};
static_assert(sizeof(DeferredHead) == 32, "a deferred line's head is 32 bytes");
constexpr uint64_t kDeferred = uint64_t(1) << 56;  // record kind bit of the header word
constexpr uint64_t kLengthBits = kDeferred - 1;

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

// The ring and its writer. Producers (any thread) reserve space with one
// compare-and-swap on head_, copy their line in and publish it by storing its
// length into the record's header word. The writer (one thread; Flush and the
// destructor also drain, all under drain_mu_) copies published records to its
// output chunk in order, zeroes them and advances tail_, which frees the space.
// Lock order: start_mu_, drain_mu_, wake_mu_ (never two but around fork).
class RunLogCore {
 public:
  explicit RunLogCore(const CDebugKit::Options& options) : options_(options) {
    size_t cap = 64 * 1024;
    while (cap < options_.ring_bytes && cap < (size_t(1) << 40)) cap <<= 1;
    cap_ = cap;
    mask_ = cap - 1;
    threshold_ = cap / 8;
    max_line_ = cap / 4 - kHeader < kMaxLine ? cap / 4 - kHeader : kMaxLine;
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
      DrainLocked(&stuck);
      if (fd_ > 2) ::close(fd_);
      fd_ = -1;
    }
    std::free(ring_);
  }

  void Append(char level, const std::string& tag, const char* text, size_t len) {
    Start();
    if (len > 0 && text[len - 1] == '\n') --len;  // the line feed is added below
    char prefix[96];
    Piece pieces[5];
    int count = 0;
    if (!options_.raw) pieces[count++] = {prefix, FormatPrefix(level, prefix)};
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

    const size_t need = kHeader + Align8(total);
    uint64_t pos = 0;
    if (!Reserve(need, &pos)) {
      dropped_.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    uint64_t at = pos + kHeader;
    for (int i = 0; i < count; ++i) {
      CopyIn(at, pieces[i].data, pieces[i].len);
      at += pieces[i].len;
    }
    __atomic_store_n(Header(pos), static_cast<uint64_t>(total), __ATOMIC_RELEASE);
    Published(level, pos, need);
  }

  // A line whose text the drainer makes: the caller copies its time, thread
  // and arguments into the ring and formats nothing.
  void AppendDeferred(char level, CDebugKit::DeferredFormat format, const void* args, size_t len) {
    Start();
    if (ring_ == nullptr || len > CDebugKit::kDeferredArgs) {  // no ring, or too big: a text line now
      char text[CDebugKit::kDeferredText];
      Append(level, std::string(), text, format(args, text));
      return;
    }
    DeferredHead head;
    timespec now;
    ::clock_gettime(CLOCK_REALTIME, &now);
    head.sec = static_cast<int64_t>(now.tv_sec);
    head.nsec = static_cast<uint32_t>(now.tv_nsec);
    head.level = level;
    head.args_len = static_cast<uint8_t>(len);
    head.unused = 0;
    head.tid = Stamp().tid_value;
    head.format = format;
    const size_t payload = sizeof head + len;
    const size_t need = kHeader + Align8(payload);
    uint64_t pos = 0;
    if (!Reserve(need, &pos)) {
      dropped_.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    CopyIn(pos + kHeader, reinterpret_cast<const char*>(&head), sizeof head);
    CopyIn(pos + kHeader + sizeof head, static_cast<const char*>(args), len);
    __atomic_store_n(Header(pos), kDeferred | static_cast<uint64_t>(payload), __ATOMIC_RELEASE);
    Published(level, pos, need);
  }

  // After a record of need bytes at pos was published: the writer's wake-up
  // and the callers' share of back-pressure.
  void Published(char level, uint64_t pos, size_t need) {
    if (sync_.load(std::memory_order_relaxed)) {
      Flush();
      return;
    }
    if (level == CDebugKit::kError || level == CDebugKit::kFatal) {
      urgent_.store(true);
      if (sleeping_.load()) WakeWriter();
    } else {
      const uint64_t used = pos + need - tail_.load(std::memory_order_relaxed);
      if (used >= threshold_ && sleeping_.load()) WakeWriter();
      // Nearly full: the callers outrun the writer, typically because they
      // leave it too little CPU; give it some before the ring overflows.
      if (used >= cap_ - cap_ / 4) ::sched_yield();
    }
  }

  // Drains until every line reserved before the call is written (bounded).
  void Flush() {
    if (!ready_.load(std::memory_order_acquire)) return;
    const uint64_t target = head_.load(std::memory_order_acquire);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    for (;;) {
      {
        std::lock_guard<std::mutex> hold(drain_mu_);
        bool stuck = false;
        DrainLocked(&stuck);
        if (tail_.load(std::memory_order_relaxed) >= target) return;
      }
      if (std::chrono::steady_clock::now() > until) return;
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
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
  bool Release() { return refs_.fetch_sub(1) == 1; }

 private:
  // First line: the ring, the target's inputs (read on the caller's thread,
  // so the writer never reads the environment) and the writer thread.
  void Start() {
    if (running_.load(std::memory_order_acquire)) return;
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
  }
  void UnlockAfterFork() {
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
    sleeping_.store(false);
    urgent_.store(false);
    stalled_.store(false);
    reported_ = dropped_.load();
    out_len_ = 0;
    ready_.store(ring_ != nullptr);
    running_.store(false);
    UnlockAfterFork();
  }

 private:

  void CopyOut(uint64_t at, char* p, size_t n) const {
    size_t off = static_cast<size_t>(at & mask_);
    size_t first = cap_ - off < n ? cap_ - off : n;
    std::memcpy(p, ring_ + off, first);
    if (first < n) std::memcpy(p + first, ring_, n - first);
  }

  uint64_t* Header(uint64_t pos) { return reinterpret_cast<uint64_t*>(ring_ + (pos & mask_)); }

  void CopyIn(uint64_t at, const char* p, size_t n) {
    size_t off = static_cast<size_t>(at & mask_);
    size_t first = cap_ - off < n ? cap_ - off : n;
    std::memcpy(ring_ + off, p, first);
    if (first < n) std::memcpy(ring_, p + first, n - first);
  }

  bool Reserve(size_t need, uint64_t* pos) {
    uint64_t h = head_.load(std::memory_order_relaxed);
    bool waiting = false;
    uint64_t seen_tail = 0;
    int spins = 0;
    std::chrono::steady_clock::time_point give_up;
    for (;;) {
      const uint64_t t = tail_.load(std::memory_order_acquire);
      if (h + need - t > cap_) {
        // Full: let the writer run (on few cores it competes with the
        // callers for CPU), wait a little, then give up. A caller that saw
        // the writer make no progress at all while it waited marks the ring
        // stalled: the others then drop at once until the writer moves again,
        // so a stuck disk costs each caller nothing.
        if (stalled_.load(std::memory_order_relaxed)) return false;
        const auto now = std::chrono::steady_clock::now();
        if (!waiting) {
          waiting = true;
          seen_tail = t;
          give_up = now + std::chrono::milliseconds(options_.full_wait_ms);
          WakeWriter();
        } else if (now >= give_up) {
          if (t == seen_tail) stalled_.store(true, std::memory_order_relaxed);
          return false;
        }
        if (sync_.load(std::memory_order_relaxed)) {
          Flush();
        } else if (++spins < 4) {
          ::sched_yield();
        } else {
          std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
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

  void WakeWriter() {
    { std::lock_guard<std::mutex> hold(wake_mu_); }
    wake_cv_.notify_one();
  }

  uint64_t Used() const { return head_.load() - tail_.load(std::memory_order_relaxed); }

  void WriterLoop() {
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

  void DrainLocked(bool* stuck) {
    *stuck = false;
    if (ring_ == nullptr) return;
    uint64_t t = tail_.load(std::memory_order_relaxed);
    const uint64_t h = head_.load(std::memory_order_acquire);
    if (t == h && dropped_.load(std::memory_order_relaxed) == reported_) return;
    EnsureTarget();
    const uint64_t start = t;
    uint64_t released = t;
    while (t < h) {
      uint64_t* header = Header(t);
      const uint64_t word = __atomic_load_n(header, __ATOMIC_ACQUIRE);
      const uint64_t len = word & kLengthBits;
      if (len == 0 || len > max_line_) {  // not published yet
        *stuck = true;
        break;
      }
      if ((word & kDeferred) != 0) {
        AddDeferred(t + kHeader, static_cast<size_t>(len));
      } else {
        PrepareFor(len);
        const size_t off = static_cast<size_t>((t + kHeader) & mask_);
        const size_t first = cap_ - off < len ? cap_ - off : static_cast<size_t>(len);
        AddOut(ring_ + off, first);
        if (first < len) AddOut(ring_, static_cast<size_t>(len) - first);
      }
      // Zero the whole record, not only its header: a later record's header
      // may fall anywhere in these bytes and must read 0 until published.
      const size_t record = kHeader + Align8(static_cast<size_t>(len));
      const size_t at = static_cast<size_t>(t & mask_);
      const size_t head_part = cap_ - at < record ? cap_ - at : record;
      std::memset(ring_ + at, 0, head_part);
      if (head_part < record) std::memset(ring_, 0, record - head_part);
      t += record;
      if (t - released >= threshold_) {  // give space back early on long drains
        tail_.store(t, std::memory_order_release);
        released = t;
      }
    }
    tail_.store(t, std::memory_order_release);
    if (t != start && stalled_.load(std::memory_order_relaxed)) stalled_.store(false, std::memory_order_relaxed);
    ReportDropped();
    WriteOut();
  }

  // Formats the deferred line whose payload (len bytes) is at ring position
  // at and adds it to the output: the line its caller would have written.
  void AddDeferred(uint64_t at, size_t len) {
    union {
      DeferredHead head;
      char bytes[sizeof(DeferredHead) + CDebugKit::kDeferredArgs];
    } record;
    if (len < sizeof record.head || len > sizeof record.bytes) return;
    CopyOut(at, record.bytes, len);
    const DeferredHead& head = record.head;
    if (head.args_len != len - sizeof head || head.format == nullptr) return;
    char line[96 + CDebugKit::kDeferredText + 1];
    size_t n = 0;
    if (!options_.raw) {
      char tid[32];
      const size_t tid_len = PutTid(static_cast<unsigned long>(head.tid), tid);
      timespec when;
      when.tv_sec = static_cast<time_t>(head.sec);
      when.tv_nsec = static_cast<long>(head.nsec);
      n = FormatPrefixAt(head.level, when, tid, tid_len, dates_, line);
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
    if (!options_.raw) n = FormatPrefix(CDebugKit::kWarning, line);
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
  alignas(64) std::atomic<bool> sleeping_{false};  // the writer waits on wake_cv_
  std::atomic<bool> urgent_{false};                // an error line waits to be written
  std::atomic<bool> stop_{false};
  std::atomic<bool> sync_{false};  // no writer (process exit): callers drain themselves
  std::atomic<bool> stalled_{false};  // a caller gave up on a full ring; cleared by progress
  std::atomic<uint64_t> dropped_{0};
  std::atomic<int> refs_{0};

  std::mutex start_mu_;              // taken by the first line (and around fork)
  std::atomic<bool> running_{false};  // Start() has run in this process
  bool configured_ = false;           // guarded by start_mu_
  std::thread* writer_ = nullptr;     // guarded by start_mu_
  std::mutex wake_mu_;
  std::condition_variable wake_cv_;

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
  static RunLogCore* core = new RunLogCore(CDebugKit::Options());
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

}  // namespace exam
