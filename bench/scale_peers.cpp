// Scale of one server: many registered peers in other processes (each
// process has its own descriptor limit), and the memory the server holds.
//
//   scale_peers [--peers N] [--procs P] [--round-trips R]
//               [--burst F] [--burst-body B]
//               [--queue-peers C] [--queue-frames Q] [--queue-body B]
//
// The server runs in this process (startServer on loopback, frame log off
// unless ZEPHCOM_FRAME_LOG is set); P forked processes hold N raw peers in
// all, which build their frames by hand, read and discard what the server
// writes. Phases, each printed with what it measured:
//   register    every peer connects and registers at once: the time from
//               the go signal until the server has raised CMD_CONN_SUCCESS
//               for each; the server's resident and virtual memory growth
//               per connection, and its thread count.
//   round trip  one more peer, in a process of its own, sends R requests of
//               64 bytes one at a time, answered by a processor with
//               send_ack_msg while the others idle: p50, p99, max.
//   burst       (F > 0) the server sends F frames of B-byte bodies to every
//               peer; once every send queue has drained (wait_sent), the
//               resident memory per connection, idle after the burst: at
//               once, and after 1.2 s and one more frame.
//   queue       (C > 0) the peers stop reading; the server queues Q frames of
//               B-byte bodies to each of the first C peers: the resident
//               growth per frame still queued against the frame's bytes;
//               then the peers read again, and the resident memory after the
//               drain (at once, and after 1.2 s and one more frame).
// The open-file limit is raised to its hard limit (the server needs one
// descriptor per peer).
// Run: build/bench/scale_peers --peers 15000 [--burst 64 --burst-body 8000]
//      build/bench/scale_peers --peers 500 --queue-peers 20 --queue-body 4096
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_processors.h"
#include "raw_peer.h"
#include "zeph_com_message_processor.h"
#include "zeph_com_mgr.h"
#include "zeph_com_msg.h"
#include "zeph_com_status.h"

namespace {

using Clock = std::chrono::steady_clock;

using raw_peer::frame;
using raw_peer::free_port;
using raw_peer::kServerProc;
using raw_peer::read_type;
using raw_peer::send_all;
const int kAnswerCode = 101;
const int kDataCode = 102;
const int kFirstPeer = 100000;

struct Options {
  int peers = 15000;
  int procs = 8;
  int round_trips = 2000;
  int burst = 0;
  int burst_body = 8192;
  int queue_peers = 0;
  int queue_frames = 10000;
  int queue_body = 4096;
};

// ---------------------------------------------------------------- raw peers

// Source address of this process's peers (0: any). Peer processes take
// addresses of their own (127.0.0.2, .3, ...), so that the kernel's search
// for a free source port does not grow with the peers of all processes.
in_addr_t g_source = 0;

int connect_to(int port) { return raw_peer::connect_to(port, g_source); }

char read_command(int fd) {
  char c = 'q';
  while (::read(fd, &c, 1) < 0 && errno == EINTR) {
  }
  return c;
}

// Peers first..first+count-1: connect and register on 'g', then read and
// discard; 'h' stops reading, 'r' reads again, 'q' ends. Reports 'c' once
// connected (or 'e').
[[noreturn]] void peer_process(int first, int count, int port, int cmd, int report) {
  if (read_command(cmd) != 'g') ::_exit(0);
  std::vector<int> fds;
  fds.reserve(static_cast<size_t>(count));
  const std::string one(1, '\0');
  for (int i = 0; i < count; ++i) {
    const int fd = connect_to(port);
    if (fd < 0) break;
    fds.push_back(fd);
    const std::string reg = frame(first + i, CMD_REGISTER_CONN, MSG_TYPE_REGISTER, 1, one, 1);
    send_all(fd, reg.data(), reg.size());
  }
  const char done = static_cast<int>(fds.size()) == count ? 'c' : 'e';
  if (::write(report, &done, 1) != 1) ::_exit(1);

  const int ep = ::epoll_create1(0);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = cmd;
  ::epoll_ctl(ep, EPOLL_CTL_ADD, cmd, &ev);
  auto watch = [&](int op) {
    for (int fd : fds) {
      epoll_event e{};
      e.events = EPOLLIN;
      e.data.fd = fd;
      ::epoll_ctl(ep, op, fd, &e);
    }
  };
  watch(EPOLL_CTL_ADD);
  std::vector<char> sink(256 * 1024);
  epoll_event events[256];
  for (;;) {
    const int n = ::epoll_wait(ep, events, 256, -1);
    for (int i = 0; i < n; ++i) {
      const int fd = events[i].data.fd;
      if (fd == cmd) {
        const char c = read_command(cmd);
        if (c == 'h') watch(EPOLL_CTL_DEL);
        if (c == 'r') watch(EPOLL_CTL_ADD);
        if (c == 'q') ::_exit(0);
        continue;
      }
      if (::recv(fd, sink.data(), sink.size(), MSG_DONTWAIT) == 0) ::epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
    }
  }
}

// The good peer: registers on 'g', on 't' makes `rounds` round trips and
// reports the microseconds of each.
[[noreturn]] void round_trip_process(int me, int rounds, int port, int cmd, int report) {
  if (read_command(cmd) != 'g') ::_exit(0);
  const int fd = connect_to(port);
  const std::string reg = frame(me, CMD_REGISTER_CONN, MSG_TYPE_REGISTER, 1, std::string(1, '\0'), 1);
  const char done = fd >= 0 && send_all(fd, reg.data(), reg.size()) ? 'c' : 'e';
  if (::write(report, &done, 1) != 1) ::_exit(1);
  if (read_command(cmd) != 't') ::_exit(0);
  std::vector<double> samples;
  const std::string payload(64, 'r');
  std::string answer;
  for (int i = 0; i < rounds; ++i) {
    const std::string request = frame(me, kAnswerCode, MSG_TYPE_NORMAL, i + 1, payload);
    const auto start = Clock::now();
    if (!send_all(fd, request.data(), request.size()) || !read_type(fd, MSG_TYPE_ACK, answer)) break;
    samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  const size_t bytes = samples.size() * sizeof(double);
  const uint32_t n = static_cast<uint32_t>(samples.size());
  if (::write(report, &n, sizeof n) != sizeof n ||
      (bytes > 0 && ::write(report, samples.data(), bytes) != static_cast<ssize_t>(bytes)))
    ::_exit(1);
  read_command(cmd);
  ::_exit(0);
}

// ---------------------------------------------------------------- server

long status_kib(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const size_t n = std::strlen(key);
  while (std::getline(in, line))
    if (line.compare(0, n, key) == 0) return std::atol(line.c_str() + n);
  return -1;
}

struct Child {
  pid_t pid;
  int cmd;
  int report;
};

bool wait_count(const std::atomic<long>& count, long target, double seconds) {
  const auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
  while (count.load(std::memory_order_acquire) < target) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

void tell(const std::vector<Child>& children, char c) {
  for (const Child& k : children)
    if (::write(k.cmd, &c, 1) != 1) std::perror("scale_peers: write to a peer process");
}

// Sends `frames` frames of `body` bytes to each of the peers; retries while
// a queue is full. Returns the frames refused for good.
long send_to(int peers, int frames, int body) {
  Orvo_Com_Mgr* mgr = Orvo_Com_Mgr::Instance();
  const std::string payload(static_cast<size_t>(body), 'b');
  long failed = 0;
  for (int p = 0; p < peers; ++p) {
    for (int i = 0; i < frames; ++i) {
      int tries = 0;
      for (;;) {
        Msg_Header h;
        h.nBodyLen_ = body;
        h.nSendProcID_ = kServerProc;
        h.nRecvProcID_ = kFirstPeer + p;
        h.nTrapRecvID_ = 1;
        h.nCmdCode_ = kDataCode;
        if (mgr->send_msg(h, payload.data()) == 0) break;
        if (++tries == 2000) {
          ++failed;
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
  }
  return failed;
}

// Frames written to the sockets so far, over every connection.
uint64_t frames_written() {
  ZephComStatus status;
  Orvo_Com_Mgr::Instance()->get_status(status);
  uint64_t n = 0;
  for (const ZephComConnStatus& c : status.connections) n += c.frames_out;
  return n;
}

int wait_drained(int peers) {
  int late = 0;
  for (int p = 0; p < peers; ++p)
    if (Orvo_Com_Mgr::Instance()->wait_sent(kFirstPeer + p, 1, 60000) != 0) ++late;
  return late;
}

// The resident memory once the drained queues have settled: at once, then
// after 1.2 s and one more frame (memory the library gives back at a later
// frame shows there).
void settled(long& now, long& later) {
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  now = status_kib("VmRSS:");
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  send_to(1, 1, 64);
  wait_drained(1);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  later = status_kib("VmRSS:");
}

int usage() {
  std::fprintf(stderr,
               "usage: scale_peers [--peers N] [--procs P] [--round-trips R] [--burst F] [--burst-body B]\n"
               "                   [--queue-peers C] [--queue-frames Q] [--queue-body B]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (i + 1 >= argc) return usage();
    const int v = std::atoi(argv[++i]);
    if (a == "--peers") o.peers = v;
    else if (a == "--procs") o.procs = v;
    else if (a == "--round-trips") o.round_trips = v;
    else if (a == "--burst") o.burst = v;
    else if (a == "--burst-body") o.burst_body = v;
    else if (a == "--queue-peers") o.queue_peers = v;
    else if (a == "--queue-frames") o.queue_frames = v;
    else if (a == "--queue-body") o.queue_body = v;
    else return usage();
  }
  if (o.peers < 1 || o.procs < 1 || o.queue_peers > o.peers) return usage();
  o.procs = std::min(o.procs, o.peers);

  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
  ::getrlimit(RLIMIT_NOFILE, &limit);
  if (static_cast<rlim_t>(o.peers) + 200 > limit.rlim_cur) {
    std::fprintf(stderr, "scale_peers: %d peers need more descriptors than the limit of %lu\n", o.peers,
                 static_cast<unsigned long>(limit.rlim_cur));
    return 1;
  }

  // Peer processes first, while this process has no thread.
  const int port = free_port();
  std::vector<Child> peers;
  Child good{};
  int first = kFirstPeer;
  for (int k = 0; k <= o.procs; ++k) {
    int cmd[2], report[2];
    if (::pipe(cmd) != 0 || ::pipe(report) != 0) return 1;
    const int count = k < o.procs ? o.peers / o.procs + (k < o.peers % o.procs ? 1 : 0) : 1;
    const pid_t pid = ::fork();
    if (pid == 0) {
      for (const Child& c : peers) {
        ::close(c.cmd);
        ::close(c.report);
      }
      ::close(cmd[1]);
      ::close(report[0]);
      g_source = htonl(INADDR_LOOPBACK + 1 + static_cast<in_addr_t>(k));
      if (k < o.procs) peer_process(first, count, port, cmd[0], report[1]);
      round_trip_process(kFirstPeer - 1, o.round_trips, port, cmd[0], report[1]);
    }
    ::close(cmd[0]);
    ::close(report[1]);
    const Child child{pid, cmd[1], report[0]};
    if (k < o.procs) peers.push_back(child);
    else good = child;
    first += count;
  }

  char root[] = "/tmp/zephcom-scale-peers-XXXXXX";
  const bool own_root = std::getenv("ORVO") == nullptr && ::mkdtemp(root) != nullptr;
  if (own_root) ::setenv("ORVO", root, 1);
  ::setenv("ZEPHCOM_FRAME_LOG", "0", 0);

  Orvo_Com_Mgr* mgr = Orvo_Com_Mgr::Instance();
  mgr->InitEnv(kServerProc);
  auto* notices = new CountingProcessor(mgr->get_thread_mgr());
  auto* answerer = new AnsweringProcessor(mgr->get_thread_mgr());
  notices->open(1);
  answerer->open(1);
  mgr->register_msg_processor(CMD_CONN_SUCCESS, notices);
  mgr->register_msg_processor(kAnswerCode, answerer);
  if (mgr->startServer(1, "127.0.0.1", port) != 0) {
    std::fprintf(stderr, "scale_peers: startServer failed\n");
    return 1;
  }
  for (int i = 0; i < 500; ++i) {  // until the listener is up
    const int fd = connect_to(port);
    if (fd >= 0) {
      ::close(fd);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the probe's handler is gone

  const unsigned cores = std::thread::hardware_concurrency();
  double load[3] = {0, 0, 0};
  ::getloadavg(load, 3);
  std::printf("scale_peers: %d peers in %d processes (+1 round-trip peer), %u cores, load %.2f %.2f %.2f, "
              "frame log %s\n",
              o.peers, o.procs, cores, load[0], load[1], load[2],
              std::strcmp(std::getenv("ZEPHCOM_FRAME_LOG"), "0") == 0 ? "off" : "on");

  // ---- register
  const long rss0 = status_kib("VmRSS:");
  const long vm0 = status_kib("VmSize:");
  const long before = notices->count.load();
  const auto start = Clock::now();
  tell(peers, 'g');
  tell({good}, 'g');
  const long all = o.peers + 1;
  const bool registered = wait_count(notices->count, before + all, 120);
  const double reg_s = std::chrono::duration<double>(Clock::now() - start).count();
  int connected = 0;
  for (const Child& k : peers) {
    char c = 'e';
    if (::read(k.report, &c, 1) == 1 && c == 'c') ++connected;
  }
  char gc = 'e';
  if (::read(good.report, &gc, 1) != 1) gc = 'e';
  const long rss1 = status_kib("VmRSS:");
  const long vm1 = status_kib("VmSize:");
  std::printf("register:   %ld of %ld registered in %.3f s (%d of %d processes connected all); "
              "RSS +%.1f KiB and virtual +%.1f KiB per connection; %ld threads\n",
              notices->count.load() - before, all, reg_s, connected, o.procs,
              static_cast<double>(rss1 - rss0) / static_cast<double>(all),
              static_cast<double>(vm1 - vm0) / static_cast<double>(all), status_kib("Threads:"));
  if (!registered) std::printf("register:   NOT every peer registered within 120 s\n");

  // ---- round trip
  tell({good}, 't');
  uint32_t n = 0;
  std::vector<double> samples;
  if (::read(good.report, &n, sizeof n) == sizeof n && n > 0) {
    samples.resize(n);
    size_t got = 0;
    char* p = reinterpret_cast<char*>(samples.data());
    while (got < n * sizeof(double)) {
      const ssize_t r = ::read(good.report, p + got, n * sizeof(double) - got);
      if (r <= 0) break;
      got += static_cast<size_t>(r);
    }
    std::sort(samples.begin(), samples.end());
    std::printf("round trip: %u of %d, 64-byte body: p50 %.0f us, p99 %.0f us, max %.0f us\n", n, o.round_trips,
                samples[n / 2], samples[std::min<size_t>(n - 1, n * 99 / 100)], samples[n - 1]);
  } else {
    std::printf("round trip: failed\n");
  }

  // ---- burst
  if (o.burst > 0) {
    const long rss2 = status_kib("VmRSS:");
    const auto t = Clock::now();
    const long refused = send_to(o.peers, o.burst, o.burst_body);
    const int late = wait_drained(o.peers);
    const double s = std::chrono::duration<double>(Clock::now() - t).count();
    const long peak = status_kib("VmHWM:");
    long rss3 = 0, rss3b = 0;
    settled(rss3, rss3b);
    std::printf("burst:      %d frames of %d-byte bodies to each peer in %.2f s (%ld refused, %d not drained), "
                "peak RSS %.1f MiB; idle after it: RSS %+.1f KiB per connection (%+.1f MiB in all), "
                "%+.1f KiB after 1.2 s and one frame; %.1f KiB per connection since the start\n",
                o.burst, o.burst_body, s, refused, late, static_cast<double>(peak) / 1024,
                static_cast<double>(rss3 - rss2) / o.peers, static_cast<double>(rss3 - rss2) / 1024,
                static_cast<double>(rss3b - rss2) / o.peers, static_cast<double>(rss3b - rss0) / all);
  }

  // ---- queue
  if (o.queue_frames > 0 && o.queue_peers > 0) {
    tell(peers, 'h');
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const long rss4 = status_kib("VmRSS:");
    const uint64_t written = frames_written();
    const long refused = send_to(o.queue_peers, o.queue_frames, o.queue_body);
    // Until the kernel's buffers are full: the frames still queued are what
    // the server holds.
    uint64_t out = frames_written();
    for (int i = 0; i < 50; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      const uint64_t now = frames_written();
      if (now == out && i > 5) break;
      out = now;
    }
    const long rss5 = status_kib("VmRSS:");
    const double frames = static_cast<double>(o.queue_peers) * o.queue_frames - static_cast<double>(refused) -
                          static_cast<double>(out - written);
    // (0 when the kernel's buffers took every frame: queue more.)
    const double cost = frames > 0 ? static_cast<double>(rss5 - rss4) * 1024 / frames : 0;
    tell(peers, 'r');
    const int late = wait_drained(o.queue_peers);
    long rss6 = 0, rss6b = 0;
    settled(rss6, rss6b);
    std::printf("queue:      %d frames of %d-byte bodies sent to each of %d peers (%ld refused), %.0f still queued: "
                "RSS +%.1f MiB, %.0f bytes per queued frame of %d (%.2fx); after the drain (%d not drained): RSS %+.1f MiB "
                "against before the queueing, %+.1f MiB after 1.2 s and one frame\n",
                o.queue_frames, o.queue_body, o.queue_peers, refused, frames, static_cast<double>(rss5 - rss4) / 1024, cost,
                o.queue_body + MSG_HEADER_LENGTH, cost / (o.queue_body + MSG_HEADER_LENGTH), late,
                static_cast<double>(rss6 - rss4) / 1024, static_cast<double>(rss6b - rss4) / 1024);
  }

  std::fflush(stdout);
  tell(peers, 'q');
  tell({good}, 'q');
  for (const Child& k : peers) ::waitpid(k.pid, nullptr, 0);
  ::waitpid(good.pid, nullptr, 0);
  mgr->close();
  if (own_root) std::filesystem::remove_all(root);
  return 0;
}
