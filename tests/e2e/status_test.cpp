// What a running server tells about itself: the status socket (JSON over a
// Unix-domain socket, also against hostile clients) and the opt-in metrics
// endpoint (Prometheus text over HTTP). A real manager with its own event
// loop, raw peers on loopback. Every test runs in a process of its own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "gated_processor.h"
#include "test_support.h"
#include "zeph_com_mgr.h"
#include "zeph_com_status.h"
#include "zeph_com_version.h"

namespace {

using std::chrono::milliseconds;

const int kServerProc = 10000;
const int kTrapId = 1;
const int kAppCode = 100;

// A Unix-domain client socket connected to path, or -1.
int unix_connect(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Reads until the peer closes or the time-out passes.
std::string read_to_end(int fd, milliseconds timeout) {
  std::string all;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[65536];
    const ssize_t got = ::recv(fd, buf, sizeof buf, 0);
    if (got <= 0) break;
    all.append(buf, static_cast<size_t>(got));
  }
  return all;
}

// One request over the status socket; the answer ("" on failure).
std::string ask(const std::string& path, const std::string& request,
                milliseconds timeout = milliseconds(3000)) {
  const int fd = unix_connect(path);
  if (fd < 0) return "";
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(request.size())) {
    ::close(fd);
    return "";
  }
  std::string answer = read_to_end(fd, timeout);
  ::close(fd);
  return answer;
}

nlohmann::json ask_json(const std::string& path, const std::string& request) {
  const std::string text = ask(path, request);
  return nlohmann::json::parse(text, nullptr, false);
}

// HTTP GET of path from 127.0.0.1:port; the body ("" on failure).
std::string http_get(int port, const std::string& path) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return "";
  }
  const std::string request = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  const std::string reply = read_to_end(fd, milliseconds(5000));
  ::close(fd);
  const size_t body = reply.find("\r\n\r\n");
  return body == std::string::npos ? "" : reply.substr(body + 4);
}

// The value of the sample "name{labels}" in Prometheus text, or -1.
double sample(const std::string& text, const std::string& series) {
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.empty() || line[0] == '#') continue;
    const size_t space = line.rfind(' ');
    if (space == std::string::npos) continue;
    if (line.compare(0, space, series) == 0) return std::strtod(line.c_str() + space + 1, nullptr);
  }
  return -1;
}

zt::RawFrame app_frame(int from, int id) {
  zt::RawFrame f;
  f.send = from;
  f.recv = kServerProc;
  f.cmd = kAppCode;
  f.type = MSG_TYPE_NORMAL;
  f.id = id;
  f.trap = kTrapId;
  f.body = "hello";
  return f;
}

const nlohmann::json* find_connection(const nlohmann::json& doc, const std::string& key) {
  if (!doc.contains("connections")) return nullptr;
  for (const auto& c : doc["connections"])
    if (c.value("key", "") == key) return &c;
  return nullptr;
}

class Status : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("ZEPHCOM_TIME_SCALE") == nullptr) ::setenv("ZEPHCOM_TIME_SCALE", "100", 1);
  }

  void start() {
    root_.reset(new zt::TempRoot);
    log_.reset(new zt::RunLogCapture);
    mgr_ = Orvo_Com_Mgr::Instance();
    mgr_->InitEnv(kServerProc);
    notices_.reset(new zt::RecordingProcessor(mgr_->get_thread_mgr()));
    app_.reset(new zt::RecordingProcessor(mgr_->get_thread_mgr()));
    notices_->open(1);
    app_->open(1);
    ASSERT_EQ(mgr_->register_msg_processor(CMD_CONN_SUCCESS, notices_.get()), 0);
    ASSERT_EQ(mgr_->register_msg_processor(kAppCode, app_.get()), 0);
    port_ = zt::free_port();
    ASSERT_EQ(mgr_->startServer(kTrapId, "127.0.0.1", port_), 0);
    ASSERT_TRUE(log_->wait_contains("init_acceptor,accepting succeed!"));
    socket_ = root_->path() + "/var/run/zephcom_p10000_r1.sock";
  }

  void TearDown() override {
    if (mgr_ == nullptr) return;
    for (auto* p : {notices_.get(), app_.get()})
      if (p != nullptr) p->msg_queue()->deactivate();
    mgr_->close();
  }

  // Connects, registers as procId and sends n application frames, waiting
  // until the processor has them all.
  void join_and_send(zt::RawPeer& peer, int procId, int n) {
    ASSERT_TRUE(peer.connect("127.0.0.1", port_));
    ASSERT_TRUE(peer.register_as(procId));
    ASSERT_TRUE(notices_->wait_count(1));
    const size_t before = app_->count();
    for (int i = 0; i < n; ++i) ASSERT_TRUE(peer.send_frame(app_frame(procId, i + 1)));
    ASSERT_TRUE(app_->wait_count(before + static_cast<size_t>(n)));
  }

  std::unique_ptr<zt::TempRoot> root_;
  std::unique_ptr<zt::RunLogCapture> log_;
  Orvo_Com_Mgr* mgr_ = nullptr;
  std::unique_ptr<zt::RecordingProcessor> notices_, app_;
  int port_ = 0;
  std::string socket_;
};

TEST_F(Status, SocketAnswersEveryCounterAsJsonAndGoesAtClose) {
  start();
  struct stat st {};
  ASSERT_EQ(::stat(socket_.c_str(), &st), 0) << socket_;
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  zt::RawPeer peer;
  join_and_send(peer, 7, 3);

  const nlohmann::json doc = ask_json(socket_, "status\n");
  ASSERT_FALSE(doc.is_discarded());
  EXPECT_EQ(doc["process"]["proc_id"], kServerProc);
  EXPECT_EQ(doc["process"]["trap_id"], kTrapId);
  EXPECT_EQ(doc["process"]["role"], "server");
  EXPECT_EQ(doc["process"]["status_socket"], socket_);
  const nlohmann::json* conn = find_connection(doc, "#10000_7_1");
  ASSERT_NE(conn, nullptr) << doc.dump();
  EXPECT_EQ((*conn)["side"], "accepted");
  EXPECT_EQ((*conn)["peer_addr"], "127.0.0.1");
  EXPECT_EQ((*conn)["state"], "connected");
  EXPECT_TRUE((*conn)["up"].get<bool>());
  EXPECT_TRUE((*conn)["dropped"].contains("queue_full"));
  // The registration and three frames of 5 bytes came in.
  EXPECT_EQ((*conn)["frames_in"], 4);
  EXPECT_EQ((*conn)["bytes_in"], 37 + 3 * 41);
  EXPECT_EQ((*conn)["generation"], 1);
  EXPECT_EQ((*conn)["outages"], 0);
  EXPECT_GT((*conn)["connected_since_ms"].get<int64_t>(), 0);
  EXPECT_GE((*conn)["last_frame_in_ms"].get<int64_t>(),
            (*conn)["connected_since_ms"].get<int64_t>());
  bool app_seen = false;
  for (const auto& p : doc["processors"]) {
    if (p["cmd_code"] == kAppCode) {
      app_seen = true;
      EXPECT_EQ(p["workers"], 1);
      EXPECT_GE(p["processed"].get<int>(), 3);
      EXPECT_EQ(p["dropped_full"], 0);
    }
  }
  EXPECT_TRUE(app_seen) << doc.dump();

  // The parts: only what was asked for.
  const nlohmann::json connections = ask_json(socket_, "connections\n");
  EXPECT_TRUE(connections.contains("connections"));
  EXPECT_FALSE(connections.contains("processors"));
  const nlohmann::json processors = ask_json(socket_, "processors\n");
  EXPECT_TRUE(processors.contains("processors"));
  EXPECT_FALSE(processors.contains("connections"));
  const nlohmann::json unknown = ask_json(socket_, "rm -rf /\n");
  EXPECT_TRUE(unknown.contains("error"));

  for (auto* p : {notices_.get(), app_.get()}) p->msg_queue()->deactivate();
  mgr_->close();
  mgr_ = nullptr;
  EXPECT_NE(::access(socket_.c_str(), F_OK), 0) << "the socket file outlived close";
}

// A connection that ends stays in the status with its counters and why it
// ended; the frames its processor's full queue refused count as its drops.
TEST_F(Status, AnEndedConnectionIsKeptWithItsCountersAndEveryDropOfIt) {
  start();
  const int kGatedCode = 101;
  zt::GatedProcessor gated(mgr_->get_thread_mgr());
  gated.open(1);
  ASSERT_EQ(mgr_->register_msg_processor(kGatedCode, &gated), 0);
  zt::RawPeer peer;
  ASSERT_TRUE(peer.connect("127.0.0.1", port_));
  ASSERT_TRUE(peer.register_as(7));
  ASSERT_TRUE(notices_->wait_count(1));
  // The worker holds the first frame; past 15,000 queued the rest are dropped.
  const int sent = 17000;
  std::string burst;
  for (int i = 0; i < sent; ++i) {
    zt::RawFrame f = app_frame(7, i + 1);
    f.cmd = kGatedCode;
    burst += zt::wire_frame(f);
  }
  ASSERT_TRUE(peer.send_bytes(burst));
  ASSERT_TRUE(gated.wait_started());
  ZephComStatus status;
  ASSERT_TRUE(zt::wait_for([&] {
    mgr_->get_status(status);
    return !status.connections.empty() && status.connections[0].frames_in == 1 + sent;
  }));
  uint64_t refused = 0;
  for (const ZephComProcessorStatus& p : status.processors)
    if (p.cmd_code == kGatedCode) refused = p.dropped_full;
  ASSERT_GT(refused, 0u);
  const nlohmann::json live = ask_json(socket_, "connections\n");
  const nlohmann::json* conn = find_connection(live, "#10000_7_1");
  ASSERT_NE(conn, nullptr) << live.dump();
  EXPECT_EQ((*conn)["dropped"]["processor_full"], refused);
  EXPECT_EQ((*conn)["dropped"]["total"], refused);
  EXPECT_EQ(live["schema"], ZEPH_STATUS_SCHEMA);
  EXPECT_EQ(live["ended"].size(), 0u);

  peer.close();
  nlohmann::json doc;
  ASSERT_TRUE(zt::wait_for([&] {
    doc = ask_json(socket_, "status\n");
    return !doc.is_discarded() && doc["ended"].size() == 1;
  })) << doc.dump();
  EXPECT_TRUE(doc["connections"].empty());
  EXPECT_EQ(doc["process"]["connections_lost"], 1);
  const nlohmann::json& ended = doc["ended"][0];
  EXPECT_EQ(ended["key"], "#10000_7_1");
  EXPECT_EQ(ended["side"], "accepted");
  EXPECT_EQ(ended["peer_addr"], "127.0.0.1");
  EXPECT_EQ(ended["frames_in"], 1 + sent);
  EXPECT_EQ(ended["dropped"]["processor_full"], refused);
  EXPECT_EQ(ended["last_end"], "peer closed the connection");
  EXPECT_FALSE(ended["up"].get<bool>());
  EXPECT_GT(ended["connected_since_ms"].get<int64_t>(), 0);
  EXPECT_GE(ended["down_since_ms"].get<int64_t>(), ended["connected_since_ms"].get<int64_t>());
  EXPECT_GE(ended["unacked_at_loss"].get<int64_t>(), 0);
  // Each processor once, with the codes it serves.
  for (const auto& p : doc["processors"])
    EXPECT_EQ(p["cmd_codes"].size(), 1u) << p.dump();
  gated.open_gate();
  gated.msg_queue()->deactivate();
  for (auto* p : {notices_.get(), app_.get()}) p->msg_queue()->deactivate();
  mgr_->close();
  mgr_ = nullptr;
}

TEST_F(Status, HostileClientsStallNeitherStatusNorTheLibrary) {
  start();
  zt::RawPeer peer;
  join_and_send(peer, 7, 1);

  // One sends a line without its end, one connects and sleeps, one pours 1 MB.
  const int partial = unix_connect(socket_);
  ASSERT_GE(partial, 0);
  ASSERT_EQ(::send(partial, "stat", 4, MSG_NOSIGNAL), 4);
  const int sleeper = unix_connect(socket_);
  ASSERT_GE(sleeper, 0);
  const int pourer = unix_connect(socket_);
  ASSERT_GE(pourer, 0);
  ::fcntl(pourer, F_SETFL, ::fcntl(pourer, F_GETFL, 0) | O_NONBLOCK);
  const std::string megabyte(1 << 20, 'x');
  size_t poured = 0;
  for (int i = 0; i < 1000 && poured < megabyte.size(); ++i) {
    const ssize_t put =
        ::send(pourer, megabyte.data() + poured, megabyte.size() - poured, MSG_NOSIGNAL);
    if (put <= 0) break;  // refused or the server closed it
    poured += static_cast<size_t>(put);
  }

  // Meanwhile a good client is answered at once, and frames still flow.
  const auto asked = std::chrono::steady_clock::now();
  const nlohmann::json doc = ask_json(socket_, "status\n");
  const auto took = std::chrono::steady_clock::now() - asked;
  ASSERT_FALSE(doc.is_discarded());
  EXPECT_NE(find_connection(doc, "#10000_7_1"), nullptr);
  EXPECT_LT(took, milliseconds(1500)) << "the hostile clients held up the answer";
  ASSERT_TRUE(peer.send_frame(app_frame(7, 50)));
  EXPECT_TRUE(app_->wait_count(2));

  // The pourer got an error answer (or was cut off); the silent ones are
  // closed once their time is up.
  const std::string poured_answer = read_to_end(pourer, milliseconds(3000));
  EXPECT_TRUE(poured_answer.empty() || poured_answer.find("error") != std::string::npos)
      << poured_answer;
  EXPECT_EQ(read_to_end(sleeper, milliseconds(5000)), "");
  pollfd p{partial, POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 5000), 1) << "the half-line client was never closed";
  for (int fd : {partial, sleeper, pourer}) ::close(fd);
}

TEST_F(Status, AnswersToAPeerThatStopsReadingAreCountedAndTheirDropLinesSummedUp) {
  ::setenv("ZEPHCOM_FRAME_LOG", "0", 1);
  // The peer's window stays shut for longer than the user time-out (one
  // second at the tests' time scale) on a slow machine, which would cut it
  // as dead; this test is about the drops, so it goes without that bound.
  ::setenv("ZEPHCOM_USER_TIMEOUT", "0", 1);
  const auto began = std::chrono::steady_clock::now();
  start();
  // A peer with a small receive window that never reads sends 200000
  // heartbeats; their answers fill its send queue, and the rest are dropped.
  const int fd = zt::connect_with_small_window(port_);
  ASSERT_GE(fd, 0);
  zt::RawPeer peer;
  peer.adopt(fd);
  ASSERT_TRUE(peer.register_as(7));
  ASSERT_TRUE(notices_->wait_count(1));
  const int kRounds = 10, kBeats = 20000 * kRounds;
  const std::string burst = zt::heartbeat_burst(7, kServerProc, kTrapId, kBeats / kRounds);
  for (int round = 0; round < kRounds; ++round) ASSERT_TRUE(peer.send_bytes(burst)) << round;

  // Every heartbeat is read; each answer is written, queued or dropped, but
  // for one batch (at most 512 frames) the send thread holds in its write.
  // The counters are read one by one, so a snapshot taken while the send
  // thread still moves a batch may see it twice; the figures are compared
  // once two snapshots in a row agree (the shut window stops the thread).
  nlohmann::json conn;
  nlohmann::json previous;
  int accounted = 0;
  ASSERT_TRUE(zt::wait_for(
      [&] {
        const nlohmann::json doc = ask_json(socket_, "connections\n");
        const nlohmann::json* c = find_connection(doc, "#10000_7_1");
        if (c == nullptr) return false;
        nlohmann::json now = *c;
        const bool steady = now == previous;
        previous = now;
        conn = now;
        accounted = conn["frames_out"].get<int>() + conn["queue_frames"].get<int>() +
                    conn["dropped"]["queue_full"].get<int>();
        return steady && conn["frames_in"].get<int>() == kBeats + 1 && accounted >= kBeats - 512;
      },
      std::chrono::seconds(20)))
      << conn.dump();
  // The server's own heartbeats (one every 180 s, time-scaled) go the same
  // way; the batch held may be as small as one frame.
  const double scale = std::atof(std::getenv("ZEPHCOM_TIME_SCALE"));
  const double ran_s =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  const int server_beats = 1 + static_cast<int>(ran_s * scale / 180.0);
  EXPECT_LE(accounted, kBeats + server_beats) << conn.dump();
  const int dropped = conn["dropped"]["queue_full"].get<int>();
  EXPECT_GT(dropped, 0) << conn.dump();
  EXPECT_GE(conn["queue_frames"].get<int>(), 15000) << conn.dump();
  EXPECT_EQ(conn["bytes_in"].get<int>(), 37 * (kBeats + 1));

  // The run log keeps its history: a handful of drop lines, not one per frame
  // (at most the first drop's line and the sum of the rest per second in
  // which frames were dropped; on a loaded machine the drops go on for many
  // seconds).
  for (auto* p : {notices_.get(), app_.get()}) p->msg_queue()->deactivate();
  mgr_->close();
  mgr_ = nullptr;
  const int seconds =
      1 + static_cast<int>(
              std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count());
  const std::string text = log_->text();
  EXPECT_NE(text.find("Get a register message. Register connection success."), std::string::npos);
  size_t lines = 0;
  for (size_t at = text.find("!!!Queue Full: procid:7"); at != std::string::npos;
       at = text.find("!!!Queue Full: procid:7", at + 1))
    ++lines;
  EXPECT_GE(lines, 1u);
  EXPECT_LE(lines, static_cast<size_t>(2 * (seconds + 2)))
      << dropped << " drops in " << seconds << " s";
  EXPECT_LE(lines * 100, static_cast<size_t>(dropped)) << dropped << " drops";
}

TEST_F(Status, SettingTurnsTheSocketOff) {
  ::setenv("ZEPHCOM_STATUS_SOCKET", "0", 1);
  start();
  ASSERT_TRUE(log_->wait_contains("init_acceptor,accepting succeed!"));
  EXPECT_NE(::access(socket_.c_str(), F_OK), 0);
  ZephComStatus status;
  mgr_->get_status(status);
  EXPECT_EQ(status.process.status_socket, "");
}

TEST_F(Status, MetricsEndpointServesTheCountersByKeyAndCode) {
  ::setenv("ZEPHCOM_METRICS_LISTEN", "127.0.0.1:0", 1);  // the kernel picks the port
  start();
  zt::RawPeer peer;
  join_and_send(peer, 7, 4);

  const nlohmann::json doc = ask_json(socket_, "status\n");
  const std::string listen = doc["process"].value("metrics_listen", "");
  ASSERT_EQ(listen.rfind("127.0.0.1:", 0), 0u) << doc.dump();
  const int port = std::atoi(listen.c_str() + std::strlen("127.0.0.1:"));
  ASSERT_GT(port, 0);

  const std::string text = http_get(port, "/metrics");
  ASSERT_FALSE(text.empty());
  EXPECT_NE(text.find("# TYPE zephcom_connection_frames_in_total counter"), std::string::npos)
      << text;
  EXPECT_EQ(sample(text, "zephcom_connection_up{key=\"#10000_7_1\"}"), 1);
  // The build's identity first, the process's figures, the endpoint's own
  // scrape count last.
  EXPECT_EQ(text.find("# HELP zephcom_build_info "), 0u) << text.substr(0, 200);
  EXPECT_EQ(sample(text, "zephcom_build_info{version=\"" ZEPHCOM_VERSION_STRING
                         "\",role=\"server\",proc_id=\"10000\"}"),
            1);
  for (const char* series : {"process_cpu_seconds_total", "process_resident_memory_bytes",
                             "process_open_fds", "process_max_fds", "process_start_time_seconds",
                             "zephcom_connections_lost_total"})
    EXPECT_GE(sample(text, series), 0) << series;
  EXPECT_GT(sample(text, "process_start_time_seconds"), 1.6e9);
  EXPECT_GT(text.rfind("zephcom_metrics_scrapes_total 1\n"), text.rfind("zephcom_processor_"));
  EXPECT_EQ(text.find("exposer_"), std::string::npos);
  EXPECT_GE(sample(text, "zephcom_processor_frames_processed_total{cmd_code=\"100\",cmd_codes=\"100\"}"), 4);
  EXPECT_EQ(sample(text, "zephcom_processor_frames_dropped_total{cmd_code=\"100\",cmd_codes=\"100\"}"), 0);
  EXPECT_EQ(
      sample(text,
             "zephcom_connection_frames_dropped_total{cause=\"queue_full\",key=\"#10000_7_1\"}"),
      0);
  EXPECT_EQ(sample(text, "zephcom_refused_peers_total"), 0);
}

TEST_F(Status, MetricsEndpointRefusesAnAddressTheAllowListDoesNotAdmit) {
  ::setenv("ZEPHCOM_METRICS_LISTEN", "192.0.2.1:0", 1);
  ::unsetenv("ZEPHCOM_ALLOW_PEERS");
  start();
  EXPECT_TRUE(
      log_->wait_contains("!!!Metrics endpoint not served: 192.0.2.1 is not a loopback address"));
  ZephComStatus status;
  mgr_->get_status(status);
  EXPECT_EQ(status.process.metrics_listen, "");
}

}  // namespace
