// A lossy, slow link for the fault scenarios, on a kernel without netem:
// takes the packets that an NFQUEUE rule hands it (inside a namespace the
// scenario made), drops each with a given probability and lets the others
// through after a fixed delay, in their order.
//
//   fault_link --queue N [--delay-ms D] [--loss-pct P] [--seed S]
//
// Runs until SIGINT/SIGTERM, then lets every held packet through and writes
// one JSON line of counters.
#include <arpa/inet.h>
#include <linux/netfilter.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <random>
#include <string>

extern "C" {
#include <libnetfilter_queue/libnetfilter_queue.h>
}

namespace {

volatile sig_atomic_t g_stop = 0;
void OnSignal(int) { g_stop = 1; }

double Now() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

struct Link {
  nfq_q_handle* queue = nullptr;
  double delay = 0;
  double loss = 0;
  std::mt19937_64 random{1};
  std::deque<std::pair<double, uint32_t>> held;  // release time, packet id
  unsigned long packets = 0, dropped = 0, maxHeld = 0;
};

int OnPacket(nfq_q_handle* q, nfgenmsg*, nfq_data* data, void* self) {
  Link& link = *static_cast<Link*>(self);
  nfqnl_msg_packet_hdr* header = nfq_get_msg_packet_hdr(data);
  if (header == nullptr) return 0;
  const uint32_t id = ntohl(header->packet_id);
  ++link.packets;
  if (std::uniform_real_distribution<double>(0, 100)(link.random) < link.loss) {
    ++link.dropped;
    return nfq_set_verdict(q, id, NF_DROP, 0, nullptr);
  }
  if (link.delay <= 0) return nfq_set_verdict(q, id, NF_ACCEPT, 0, nullptr);
  link.held.emplace_back(Now() + link.delay, id);
  if (link.held.size() > link.maxHeld) link.maxHeld = link.held.size();
  return 0;
}

int Usage() {
  std::fprintf(stderr, "usage: fault_link --queue N [--delay-ms D] [--loss-pct P] [--seed S]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  Link link;
  int queueNum = -1;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string o = argv[i];
    if (o == "--queue") queueNum = std::atoi(argv[i + 1]);
    else if (o == "--delay-ms") link.delay = std::atof(argv[i + 1]) / 1000;
    else if (o == "--loss-pct") link.loss = std::atof(argv[i + 1]);
    else if (o == "--seed") link.random.seed(std::strtoull(argv[i + 1], nullptr, 10));
    else return Usage();
  }
  if (queueNum < 0 || queueNum > 65535 || argc % 2 == 0) return Usage();
  signal(SIGINT, OnSignal);
  signal(SIGTERM, OnSignal);

  nfq_handle* handle = nfq_open();
  if (handle == nullptr) {
    std::fprintf(stderr, "fault_link: nfq_open: %s\n", std::strerror(errno));
    return 1;
  }
  link.queue = nfq_create_queue(handle, static_cast<uint16_t>(queueNum), &OnPacket, &link);
  if (link.queue == nullptr || nfq_set_mode(link.queue, NFQNL_COPY_META, 0) < 0) {
    std::fprintf(stderr, "fault_link: queue %d: %s\n", queueNum, std::strerror(errno));
    return 1;
  }
  nfq_set_queue_maxlen(link.queue, 65536);
  nfnl_rcvbufsiz(nfq_nfnlh(handle), 16 << 20);
  const int fd = nfq_fd(handle);
  std::printf("{\"role\":\"link\",\"ready\":true,\"queue\":%d}\n", queueNum);
  std::fflush(stdout);

  char buffer[65536] __attribute__((aligned));
  while (!g_stop) {
    int wait = 100;
    if (!link.held.empty())
      wait = std::max(0, static_cast<int>((link.held.front().first - Now()) * 1000) + 1);
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, wait) > 0) {
      for (;;) {
        const ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n <= 0) break;  // EAGAIN, or ENOBUFS when the kernel dropped some (they count as lost)
        nfq_handle_packet(handle, buffer, static_cast<int>(n));
      }
    }
    const double now = Now();
    while (!link.held.empty() && link.held.front().first <= now) {
      nfq_set_verdict(link.queue, link.held.front().second, NF_ACCEPT, 0, nullptr);
      link.held.pop_front();
    }
  }
  for (const auto& h : link.held) nfq_set_verdict(link.queue, h.second, NF_ACCEPT, 0, nullptr);
  std::printf("{\"role\":\"link\",\"n\":1,\"final\":true,\"packets\":%lu,\"dropped\":%lu,\"max_held\":%lu}\n",
              link.packets, link.dropped, link.maxHeld);
  nfq_destroy_queue(link.queue);
  nfq_close(handle);
  return 0;
}
