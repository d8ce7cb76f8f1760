// Send path benchmarks (Google Benchmark), over TCP loopback connections whose
// library end is a real connection handler entered in the manager's table.
//
//   BM_SendMsgCall/<body>/threads:<n>   cost of one send_msg call (64 B, 1 KiB
//       body; 1 and 8 concurrent senders) into a handler whose send thread
//       writes to the socket and whose far end a thread drains. items/s
//       counts calls, msg/s and bytes_per_second the frames accepted;
//       "refused%" is the share the flow-control check turned away (15000
//       frames queued), each with its "!!!Queue Full" run-log line.
//   BM_SendMsgCallNoConsumer/<body>/threads:<n>   the same call into a handler
//       without a send thread (its queue emptied outside the timing every
//       10000 sends): the sender's own cost, no consumer on the queue lock.
//   BM_SendThroughput/<body>            end to end: frames per second from
//       send_msg until the far end has read every byte, through one handler's
//       send thread (the batch of each iteration is 10000 frames).
//   BM_SyncRoundTrip/<body>             one sync_send_msg round trip against a
//       peer thread that reads each request and answers it at once (handed to
//       process_ack_msg as the receive path does).
//
// msg/s is messages per second; bytes_per_second counts header and body.
// Run: build-*/bench/send_bench [--benchmark_min_time=1]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include <ace/Message_Block.h>

#include "zeph_com_mgr.h"

namespace {

const int kLocal = 1;
const int kDrainPeer = 2;   // connection #1_2_1: far end drained
const int kAnswerPeer = 3;  // connection #1_3_1: far end answers requests
const int kIdlePeer = 4;    // connection #1_4_1: no send thread

// A connected TCP pair on loopback: [0] for the handler, [1] for the far end.
bool tcp_pair(int fds[2]) {
  int lst = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(lst, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(lst, 1) != 0 ||
      ::getsockname(lst, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    return false;
  fds[1] = ::socket(AF_INET, SOCK_STREAM, 0);
  if (::connect(fds[1], reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
  fds[0] = ::accept(lst, nullptr, nullptr);
  ::close(lst);
  int one = 1;
  ::setsockopt(fds[0], IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  ::setsockopt(fds[1], IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fds[0] >= 0;
}

// A handler on an already connected socket, with its send thread; notes
// when that thread has ended.
class BenchHandler : public Orvo_Svc_Handler {
 public:
  BenchHandler(int fd, const ConnectionID& id) {
    conn_id_ = id;
    peer().set_handle(fd);
  }
  int handle_close(ACE_HANDLE handle, ACE_Reactor_Mask) override {
    if (handle == ACE_INVALID_HANDLE) ended.store(true);
    return 0;
  }
  std::atomic<bool> ended{false};
};

bool read_exact(int fd, char* p, size_t n) {
  while (n > 0) {
    ssize_t got = ::recv(fd, p, n, 0);
    if (got <= 0) {
      if (got < 0 && errno == EINTR) continue;
      return false;
    }
    p += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

int32_t be32(const char* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return static_cast<int32_t>(ntohl(v));
}

struct Connection {
  BenchHandler* handler = nullptr;
  int far = -1;
  std::thread peer;
  bool started = false;
  std::atomic<uint64_t> drained{0};

  // answering: the far end answers requests; otherwise a thread drains it.
  // sendThread false: frames stay in the handler's queue.
  bool open(int remote, bool answering, bool sendThread = true) {
    int fds[2];
    if (!tcp_pair(fds)) return false;
    ConnectionID id;
    std::memset(&id, 0, sizeof id);
    id.iLocalProcID = kLocal;
    id.iRemoteProcID = remote;
    id.iTrapReceiverID = 1;
    handler = new BenchHandler(fds[0], id);
    far = fds[1];
    if (sendThread && handler->activate(THR_NEW_LWP | THR_DETACHED, 1) != 0) return false;
    started = sendThread;
    handler->queue_flag(1);
    Orvo_Com_Mgr::Instance()->AddConnectionDirect(id, handler);
    if (!sendThread)
      return true;
    else if (answering)
      peer = std::thread([this] { answer_loop(); });
    else
      peer = std::thread([this] { drain_loop(); });
    return true;
  }

  void drain_loop() {
    std::vector<char> buf(1 << 20);
    for (;;) {
      ssize_t got = ::recv(far, buf.data(), buf.size(), 0);
      if (got <= 0) {
        if (got < 0 && errno == EINTR) continue;
        return;
      }
      drained.fetch_add(static_cast<uint64_t>(got), std::memory_order_relaxed);
    }
  }

  // Reads each request and answers it like send_ack_msg would, handing the
  // answer to the manager as the receive path does.
  void answer_loop() {
    std::vector<char> body;
    char head[36];
    for (;;) {
      if (!read_exact(far, head, sizeof head)) return;
      int32_t len = be32(head);
      body.resize(static_cast<size_t>(len));
      if (len > 0 && !read_exact(far, body.data(), body.size())) return;
      Msg_Header h;
      h.nBodyLen_ = len;
      h.nSendProcID_ = be32(head + 8);
      h.nRecvProcID_ = be32(head + 4);
      h.nPriority_ = be32(head + 12);
      h.nCmdCode_ = be32(head + 16);
      h.nMsgType_ = MSG_TYPE_ACK;
      h.nMsgID_ = be32(head + 24);
      h.nTrapRecvID_ = be32(head + 28);
      h.nSendIP_ = 0;
      ACE_Message_Block* block = new ACE_Message_Block(36 + body.size());
      block->copy(reinterpret_cast<const char*>(&h), 36);
      if (len > 0) block->copy(body.data(), body.size());
      Orvo_Com_Mgr::Instance()->process_ack_msg(h, block);
    }
  }

  void close() {
    if (handler == nullptr) return;
    handler->queue_flag(0);
    Orvo_Com_Mgr::Instance()->DelRecordInConnnctionMap(handler);
    handler->msg_queue()->close();
    while (started && !handler->ended.load()) std::this_thread::yield();
    ::shutdown(far, SHUT_RDWR);
    if (peer.joinable()) peer.join();
    delete handler;  // closes the library's end
    ::close(far);
    handler = nullptr;
  }
};

Connection g_drain;
Connection g_answer;
Connection g_idle;

Msg_Header header_to(int remote, int len) {
  Msg_Header h;
  h.nBodyLen_ = len;
  h.nSendProcID_ = kLocal;
  h.nRecvProcID_ = remote;
  h.nTrapRecvID_ = 1;
  h.nCmdCode_ = 100;
  return h;
}

void BM_SendMsgCall(benchmark::State& state) {
  const int len = static_cast<int>(state.range(0));
  std::vector<char> body(static_cast<size_t>(len), 'x');
  Orvo_Com_Mgr* mgr = Orvo_Com_Mgr::Instance();
  int64_t refused = 0;
  for (auto _ : state) {
    Msg_Header h = header_to(kDrainPeer, len);
    if (mgr->send_msg(h, body.data()) != 0) ++refused;
  }
  const int64_t calls = static_cast<int64_t>(state.iterations());
  const int64_t sent = calls - refused;
  state.SetItemsProcessed(calls);
  state.SetBytesProcessed(sent * (36 + len));
  // Accepted frames per second, and the share the throttle refused.
  state.counters["msg/s"] = benchmark::Counter(static_cast<double>(sent), benchmark::Counter::kIsRate);
  state.counters["refused%"] = benchmark::Counter(
      calls > 0 ? 100.0 * static_cast<double>(refused) / static_cast<double>(calls) : 0.0,
      benchmark::Counter::kAvgThreads);
}

// The sender's own cost: the same call into a handler whose send thread is
// not running (the queue is emptied outside the timing every 10000 sends),
// so no consumer competes for the queue.
void BM_SendMsgCallNoConsumer(benchmark::State& state) {
  const int len = static_cast<int>(state.range(0));
  std::vector<char> body(static_cast<size_t>(len), 'x');
  Orvo_Com_Mgr* mgr = Orvo_Com_Mgr::Instance();
  ACE_Message_Queue<ACE_MT_SYNCH>* queue = g_idle.handler->msg_queue();
  int64_t refused = 0;
  int pending = 0;
  for (auto _ : state) {
    Msg_Header h = header_to(kIdlePeer, len);
    if (mgr->send_msg(h, body.data()) != 0) ++refused;
    if (++pending == 10000) {
      state.PauseTiming();
      ACE_Message_Block* b = nullptr;
      ACE_Time_Value now = ACE_Time_Value::zero;
      while (queue->dequeue_head(b, &now) != -1) b->release();
      pending = 0;
      state.ResumeTiming();
    }
  }
  const int64_t calls = static_cast<int64_t>(state.iterations());
  state.SetItemsProcessed(calls - refused);
  state.SetBytesProcessed((calls - refused) * (36 + len));
  state.counters["msg/s"] =
      benchmark::Counter(static_cast<double>(calls - refused), benchmark::Counter::kIsRate);
}

void BM_SendThroughput(benchmark::State& state) {
  const int len = static_cast<int>(state.range(0));
  const int batch = 10000;
  std::vector<char> body(static_cast<size_t>(len), 'y');
  Orvo_Com_Mgr* mgr = Orvo_Com_Mgr::Instance();
  // Let anything still in flight from earlier benchmarks arrive first.
  uint64_t seen = g_drain.drained.load();
  for (int i = 0; i < 200; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    uint64_t now = g_drain.drained.load();
    if (now == seen && g_drain.handler->msg_queue()->is_empty()) break;
    seen = now;
  }
  uint64_t expect = g_drain.drained.load();
  for (auto _ : state) {
    for (int i = 0; i < batch; ++i) {
      Msg_Header h = header_to(kDrainPeer, len);
      while (mgr->send_msg(h, body.data()) != 0) {  // refused at 15000 queued: wait for room
        std::this_thread::yield();
        h = header_to(kDrainPeer, len);
      }
    }
    expect += static_cast<uint64_t>(batch) * static_cast<uint64_t>(36 + len);
    while (g_drain.drained.load(std::memory_order_relaxed) < expect) std::this_thread::yield();
  }
  const int64_t frames = static_cast<int64_t>(state.iterations()) * batch;
  state.SetItemsProcessed(frames);
  state.SetBytesProcessed(frames * (36 + len));
  state.counters["msg/s"] = benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
}

void BM_SyncRoundTrip(benchmark::State& state) {
  const int len = static_cast<int>(state.range(0));
  std::vector<char> body(static_cast<size_t>(len), 'z');
  Orvo_Com_Mgr* mgr = Orvo_Com_Mgr::Instance();
  int64_t failed = 0;
  for (auto _ : state) {
    Msg_Header h = header_to(kAnswerPeer, len);
    Msg_Frame* reply = nullptr;
    if (mgr->sync_send_msg(h, body.data(), 5, reply) != 0) ++failed;
    delete reply;
  }
  const int64_t trips = static_cast<int64_t>(state.iterations());
  state.SetItemsProcessed(trips);
  state.SetBytesProcessed(trips * 2 * (36 + len));
  state.counters["msg/s"] = benchmark::Counter(static_cast<double>(trips), benchmark::Counter::kIsRate);
  state.counters["failed"] = benchmark::Counter(static_cast<double>(failed));
}

BENCHMARK(BM_SendMsgCall)->Arg(64)->Arg(1024)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_SendMsgCallNoConsumer)->Arg(64)->Arg(1024)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_SendThroughput)->Arg(64)->Arg(1024)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SyncRoundTrip)->Arg(64)->Arg(1024)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  // The success path writes nothing to the run log; the threads' start and
  // exit lines go to standard error.
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  if (!g_drain.open(kDrainPeer, false) || !g_answer.open(kAnswerPeer, true) ||
      !g_idle.open(kIdlePeer, false, false)) {
    std::fprintf(stderr, "send_bench: could not set up the loopback connections\n");
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  g_drain.close();
  g_answer.close();
  g_idle.close();
  return 0;
}
