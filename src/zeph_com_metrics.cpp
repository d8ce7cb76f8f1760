// The metrics endpoint: a collector that turns one status snapshot into the
// metric families of a scrape.
#include "zeph_com_metrics.h"

#include <ace/INET_Addr.h>
#include <CivetServer.h>
#include <prometheus/collectable.h>
#include <prometheus/metric_family.h>
#include <prometheus/text_serializer.h>
#include <sys/socket.h>
#include <unistd.h>

#include <dirent.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <sstream>
#include <thread>
#include <vector>

#include "zeph_com_log.h"
#include "zeph_com_peer_filter.h"
#include "zeph_com_version.h"

namespace {

// The process_* series as Prometheus clients name them, read from /proc.
struct ProcessFigures {
  // User plus system time. Like the two sizes below, it stays 0 when /proc/self/stat cannot be
  // opened or does not parse.
  double cpu_seconds = 0;
  double resident_bytes = 0;
  double virtual_bytes = 0;
  // Seconds since 1970, put together from two files: the process's start counted from boot, and
  // the time of the boot.
  double start_time_seconds = 0;
  double open_fds = 0;
  double max_fds = 0;
};

// Reads the figures afresh on each call. The sources are independent: one that cannot be opened is
// skipped and the others are still read.
ProcessFigures read_process_figures() {
  ProcessFigures f;
  // The kernel gives CPU and start times in clock ticks and resident memory in pages. At 100 ticks
  // a second, utime 250 and stime 50 make 3 seconds.
  const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  const double page = static_cast<double>(::sysconf(_SC_PAGESIZE));
  if (FILE* stat = std::fopen("/proc/self/stat", "r")) {
    char line[1024];
    if (std::fgets(line, sizeof line, stat) != nullptr) {
      // The fields after the command's closing parenthesis, from field 3 on.
      const char* at = std::strrchr(line, ')');
      // The search runs from the end of the line because the command's name may itself hold spaces
      // and parentheses. at + 2 steps over the parenthesis and the space after it, to field 3. The
      // starred conversions skip fields without storing them, so the five values kept are fields
      // 14, 15, 22, 23 and 24, and the result must be exactly 5.
      unsigned long utime = 0, stime = 0, vsize = 0;
      unsigned long long start = 0;
      long rss = 0;
      if (at != nullptr &&
          std::sscanf(at + 2,
                      "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu %*d %*d %*d %*d %*d %*d "
                      "%llu %lu %ld",
                      &utime, &stime, &start, &vsize, &rss) == 5) {
        f.cpu_seconds = static_cast<double>(utime + stime) / tick;
        f.virtual_bytes = static_cast<double>(vsize);
        f.resident_bytes = static_cast<double>(rss) * page;
        f.start_time_seconds = static_cast<double>(start) / tick;  // since boot, until below
      }
    }
    std::fclose(stat);
  }
  if (FILE* stat = std::fopen("/proc/stat", "r")) {
    // A line longer than the buffer arrives in several pieces; only a piece that begins with
    // "btime" matches, so the rest are passed over.
    char line[256];
    while (std::fgets(line, sizeof line, stat) != nullptr) {
      unsigned long long boot = 0;
      if (std::sscanf(line, "btime %llu", &boot) == 1) {
        // Added to the start since boot: 12345 ticks at 100 a second are 123.45 s, and with a boot
        // time of 1700000000 the process started at 1700000123.45.
        f.start_time_seconds += static_cast<double>(boot);
        break;
      }
    }
    std::fclose(stat);
  }
  // Both stat files are closed by now and so are not counted. The names "." and ".." are skipped
  // by their first character. The directory stream has a descriptor of its own in the listing:
  // entries 0, 1, 2 and 3 count as 4 and come out as 3.
  if (DIR* fds = ::opendir("/proc/self/fd")) {
    while (dirent* e = ::readdir(fds))
      if (e->d_name[0] != '.') f.open_fds += 1;
    ::closedir(fds);
    f.open_fds -= 1;  // the listing's own descriptor
  }
  rlimit limit{};
  // The soft limit, which is the one a new descriptor runs into.
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) f.max_fds = static_cast<double>(limit.rlim_cur);
  return f;
}

}  // namespace

using prometheus::ClientMetric;
using prometheus::MetricFamily;
using prometheus::MetricType;

// Makes the metric families of a scrape. Apart from its scrape count it keeps no figures between
// scrapes: each Collect asks the snapshot callback again. The endpoint object and its page share
// one instance.
class ZephComMetricsCollector : public prometheus::Collectable {
 public:
  explicit ZephComMetricsCollector(ZephComMetrics::Snapshot snapshot)
      : snapshot_(std::move(snapshot)) {}

  // Builds the families in a fixed order: build and process figures, library totals, live
  // connections, ended connections, processors, and last the endpoint's own count. It runs on the
  // HTTP server's thread when called through the page.
  std::vector<MetricFamily> Collect() const override {
    ZephComStatus status;
    // Called once per scrape, so that the library's series below all come from the same status and
    // agree with each other.
    snapshot_(status);
    std::vector<MetricFamily> out;
    const ZephComProcessStatus& p = status.process;
    // Appends a family with one unlabelled metric. The type decides which member is filled,
    // because the serializer reads only the member that belongs to the family's type; a value put
    // in the other one would not be shown.
    auto scalar = [&out](const char* name, const char* help, MetricType type, double value) {
      MetricFamily family{name, help, type, {}};
      ClientMetric metric;
      if (type == MetricType::Counter)
        metric.counter.value = value;
      else
        metric.gauge.value = value;
      family.metric.push_back(metric);
      out.push_back(std::move(family));
    };
    {
      // The value is a constant 1 and the facts are in the labels, so that a query can join
      // version, role and process id to other series.
      MetricFamily info{"zephcom_build_info", "The library's version; always 1", MetricType::Gauge, {}};
      ClientMetric metric;
      metric.label.push_back({"version", ZEPHCOM_VERSION_STRING});
      metric.label.push_back({"role", p.server ? "server" : "client"});
      metric.label.push_back({"proc_id", std::to_string(p.proc_id)});
      metric.gauge.value = 1;
      info.metric.push_back(metric);
      out.push_back(std::move(info));
    }
    const ProcessFigures figures = read_process_figures();
    scalar("process_cpu_seconds_total", "User and system CPU time spent in seconds",
           MetricType::Counter, figures.cpu_seconds);
    scalar("process_resident_memory_bytes", "Resident memory size in bytes", MetricType::Gauge,
           figures.resident_bytes);
    scalar("process_virtual_memory_bytes", "Virtual memory size in bytes", MetricType::Gauge,
           figures.virtual_bytes);
    scalar("process_start_time_seconds", "Start time of the process since the epoch in seconds",
           MetricType::Gauge, figures.start_time_seconds);
    scalar("process_open_fds", "Open file descriptors", MetricType::Gauge, figures.open_fds);
    scalar("process_max_fds", "Limit of open file descriptors", MetricType::Gauge, figures.max_fds);
    // Metric values are doubles, hence the casts here and below; whole numbers stay exact up to 2
    // to the 53rd.
    scalar("zephcom_connections_lost_total", "Connections that went down since the start",
           MetricType::Counter, static_cast<double>(p.connections_lost));
    scalar("zephcom_duplicate_registrations_total",
           "Registrations refused because the key was taken", MetricType::Counter,
           static_cast<double>(p.duplicate_registrations));
    scalar("zephcom_refused_peers_total", "Peers refused by the allow list", MetricType::Counter,
           static_cast<double>(p.refused_peers));
    scalar("zephcom_no_processor_frames_total", "Frames whose command code has no processor",
           MetricType::Counter, static_cast<double>(p.no_processor));
    scalar("zephcom_decode_failures_total", "Malformed headers and bodies that did not decode",
           MetricType::Counter, static_cast<double>(p.decode_failures));
    scalar("zephcom_late_answers_total", "Answers that found no waiting request",
           MetricType::Counter, static_cast<double>(p.late_answers));
    scalar("zephcom_runlog_dropped_lines_total",
           "Run-log lines dropped because the writer fell behind", MetricType::Counter,
           static_cast<double>(p.runlog_dropped));
    // Taken from the list that the per-connection families walk, so it equals the number of
    // metrics in each family of the conn_series table.
    scalar("zephcom_connections", "Connections in the table", MetricType::Gauge,
           static_cast<double>(status.connections.size()));

    // Per connection, labelled by key.
    struct ConnSeries {
      const char* name;
      const char* help;
      // Must agree with what value returns over time: Counter for a figure that only grows, Gauge
      // for one that may fall. The loop below picks the metric's member by it.
      MetricType type;
      // A plain function pointer: the lambdas of the table capture nothing and convert to it. They
      // read only the connection they are given.
      double (*value)(const ZephComConnStatus&);
    };
    // Built once and shared by later scrapes, which works because a row holds nothing of a
    // particular scrape. A new per-connection series with one value per key needs only a new row
    // here.
    static const ConnSeries conn_series[] = {
        {"zephcom_connection_up", "1 while the connection takes frames", MetricType::Gauge,
         [](const ZephComConnStatus& c) { return c.up ? 1.0 : 0.0; }},
        {"zephcom_connection_frames_in_total", "Frames received", MetricType::Counter,
         [](const ZephComConnStatus& c) { return static_cast<double>(c.frames_in); }},
        {"zephcom_connection_bytes_in_total", "Bytes received", MetricType::Counter,
         [](const ZephComConnStatus& c) { return static_cast<double>(c.bytes_in); }},
        {"zephcom_connection_frames_out_total", "Frames written", MetricType::Counter,
         [](const ZephComConnStatus& c) { return static_cast<double>(c.frames_out); }},
        {"zephcom_connection_bytes_out_total", "Bytes written", MetricType::Counter,
         [](const ZephComConnStatus& c) { return static_cast<double>(c.bytes_out); }},
        {"zephcom_connection_queue_frames", "Frames waiting in the send queue", MetricType::Gauge,
         [](const ZephComConnStatus& c) { return static_cast<double>(c.queue_frames); }},
        {"zephcom_connection_queue_bytes", "Bytes waiting in the send queue", MetricType::Gauge,
         [](const ZephComConnStatus& c) { return static_cast<double>(c.queue_bytes); }},
        {"zephcom_connection_queue_full", "1 while the send queue is full (frames or bytes), or since a sender found it full",
         MetricType::Gauge,
         [](const ZephComConnStatus& c) { return c.queue_full_flag != 0 ? 1.0 : 0.0; }},
        {"zephcom_connection_outages_total", "Up-to-down transitions", MetricType::Counter,
         [](const ZephComConnStatus& c) { return static_cast<double>(c.outages); }},
        {"zephcom_connection_acked", "1 while the connection runs acknowledged delivery",
         MetricType::Gauge, [](const ZephComConnStatus& c) { return c.acked ? 1.0 : 0.0; }},
        {"zephcom_connection_duplicates_dropped_total",
         "Frames dropped by acknowledged delivery: taken before", MetricType::Counter,
         [](const ZephComConnStatus& c) { return static_cast<double>(c.duplicates_dropped); }},
        {"zephcom_connection_awaiting_ack_frames",
         "Frames written and kept until the receiver acknowledges them", MetricType::Gauge,
         [](const ZephComConnStatus& c) { return static_cast<double>(c.awaiting_ack_frames); }},
        {"zephcom_connection_awaiting_ack_bytes", "Bytes of the frames awaiting acknowledgement",
         MetricType::Gauge,
         [](const ZephComConnStatus& c) { return static_cast<double>(c.awaiting_ack_bytes); }},
        {"zephcom_connection_resent_total", "Frames sent again after a loss", MetricType::Counter,
         [](const ZephComConnStatus& c) { return static_cast<double>(c.resent); }},
        {"zephcom_connection_redelivered_total",
         "Frames sent again to a receiver that was started again", MetricType::Counter,
         [](const ZephComConnStatus& c) { return static_cast<double>(c.redelivered); }},
        {"zephcom_connection_acks_sent_total", "Acknowledgements of acknowledged delivery sent",
         MetricType::Counter,
         [](const ZephComConnStatus& c) { return static_cast<double>(c.acks_sent); }},
        {"zephcom_connection_acks_received_total",
         "Acknowledgements of acknowledged delivery received", MetricType::Counter,
         [](const ZephComConnStatus& c) { return static_cast<double>(c.acks_received); }},
    };
    // Series outside, connections inside: the text format wants all metrics of one name together
    // under one help and type heading. Two connections give each family two metrics; with none,
    // the family is added without metrics.
    for (const ConnSeries& series : conn_series) {
      MetricFamily family{series.name, series.help, series.type, {}};
      for (const ZephComConnStatus& c : status.connections) {
        ClientMetric metric;
        metric.label.push_back({"key", c.key});
        if (series.type == MetricType::Counter)
          metric.counter.value = series.value(c);
        else
          metric.gauge.value = series.value(c);
        family.metric.push_back(std::move(metric));
      }
      out.push_back(std::move(family));
    }
    // Kept out of the table above because a connection has several metrics here, one per cause.
    // One name with a cause label lets a query sum over the causes or split them.
    MetricFamily drops{"zephcom_connection_frames_dropped_total",
                       "Frames dropped, by cause",
                       MetricType::Counter,
                       {}};
    for (const ZephComConnStatus& c : status.connections) {
      const std::pair<const char*, uint64_t> causes[] = {{"queue_full", c.drop_queue_full},
                                                         {"deadline", c.drop_deadline},
                                                         {"write_failed", c.drop_write_failed},
                                                         {"connection_lost", c.drop_conn_lost},
                                                         {"processor_full", c.drop_processor_full}};
      // A cause is written even while its count is 0, so its series is there before the first
      // drop. Two connections give ten metrics.
      for (const auto& cause : causes) {
        ClientMetric metric;
        metric.label.push_back({"cause", cause.first});
        metric.label.push_back({"key", c.key});
        metric.counter.value = static_cast<double>(cause.second);
        drops.metric.push_back(std::move(metric));
      }
    }
    out.push_back(std::move(drops));

    // The connections that ended last, labelled by key, side, peer, why and
    // the time it ended (milliseconds since 1970), which tells two ends of one key apart.
    struct EndedSeries {
      // Like ConnSeries but without a type: these are all exported as gauges, since each describes
      // one finished connection and is not a running total.
      const char* name;
      const char* help;
      double (*value)(const ZephComConnStatus&);
    };
    static const EndedSeries ended_series[] = {
        {"zephcom_ended_connection_frames_in", "Frames received by a connection that ended",
         [](const ZephComConnStatus& c) { return static_cast<double>(c.frames_in); }},
        {"zephcom_ended_connection_frames_out", "Frames written by a connection that ended",
         [](const ZephComConnStatus& c) { return static_cast<double>(c.frames_out); }},
        {"zephcom_ended_connection_frames_dropped", "Frames a connection that ended dropped, every cause",
         [](const ZephComConnStatus& c) { return static_cast<double>(c.drops()); }},
        {"zephcom_ended_connection_unacked_bytes", "Bytes sent and not acknowledged when it ended",
         [](const ZephComConnStatus& c) { return static_cast<double>(c.unacked_at_loss); }},
        {"zephcom_ended_connection_up_seconds", "How long the connection that ended was up",
         [](const ZephComConnStatus& c) {
           // Both times must be known and in order, otherwise 0 is shown instead of a negative or
           // meaningless span. Up at 10000 ms and down at 12500 ms gives 2.5 seconds.
           return c.connected_since_ms > 0 && c.down_since_ms >= c.connected_since_ms
                      ? static_cast<double>(c.down_since_ms - c.connected_since_ms) / 1000.0
                      : 0.0;
         }},
    };
    for (const EndedSeries& series : ended_series) {
      MetricFamily family{series.name, series.help, MetricType::Gauge, {}};
      for (const ZephComConnStatus& c : status.ended) {
        ClientMetric metric;
        // A key may come up and end again, so the key alone would give several metrics of one
        // family the same labels.
        metric.label.push_back({"ended_ms", std::to_string(c.down_since_ms)});
        metric.label.push_back({"key", c.key});
        metric.label.push_back({"peer", c.peer_addr + ":" + std::to_string(c.peer_port)});
        metric.label.push_back({"side", c.accepted ? "accepted" : "local"});
        metric.label.push_back({"why", c.last_end});
        metric.gauge.value = series.value(c);
        family.metric.push_back(std::move(metric));
      }
      out.push_back(std::move(family));
    }

    // Per processor, labelled by its lowest command code and all of them.
    MetricFamily processed{
        "zephcom_processor_frames_processed_total", "Frames processed", MetricType::Counter, {}};
    // This family, the one before and the one after are filled side by side in one pass over the
    // processors, and handed to out only when the pass is done.
    MetricFamily dropped{"zephcom_processor_frames_dropped_total",
                         "Frames dropped because the processor queue was full",
                         MetricType::Counter,
                         {}};
    MetricFamily depth{
        "zephcom_processor_queue_frames", "Frames waiting for a worker", MetricType::Gauge, {}};
    for (const ZephComProcessorStatus& q : status.processors) {
      const ClientMetric::Label code{"cmd_code", std::to_string(q.cmd_code)};
      std::string all;
      // Joined with commas and no spaces: codes 3, 7 and 9 become "3,7,9". The separator goes in
      // front of a code once the text is no longer empty, so none trails.
      for (int served : q.cmd_codes) all += (all.empty() ? "" : ",") + std::to_string(served);
      const ClientMetric::Label codes{"cmd_codes", all};
      ClientMetric a, b, c;
      // The three metrics carry identical labels, so that a processor's processed, dropped and
      // waiting frames can be matched in a query.
      for (ClientMetric* m : {&a, &b, &c}) {
        m->label.push_back(code);
        m->label.push_back(codes);
      }
      // The member filled must match the type of the family the metric goes into: counter for the
      // first two, gauge for the queue depth.
      a.counter.value = static_cast<double>(q.processed);
      b.counter.value = static_cast<double>(q.dropped_full);
      c.gauge.value = static_cast<double>(q.queue_frames);
      processed.metric.push_back(a);
      dropped.metric.push_back(b);
      depth.metric.push_back(c);
    }
    out.push_back(std::move(processed));
    out.push_back(std::move(dropped));
    out.push_back(std::move(depth));
    // The endpoint's own series, after the library's.
    scalar("zephcom_metrics_scrapes_total", "Scrapes of this endpoint, this one included",
           MetricType::Counter, static_cast<double>(scrapes_.fetch_add(1) + 1));
    return out;
  }

 private:
  // Invoked on the server's thread, so what it reads has to stay alive until the server has
  // stopped.
  ZephComMetrics::Snapshot snapshot_;
  // Mutable because Collect is const by its interface, and atomic so that concurrent calls would
  // each get a number of their own. fetch_add returns the old value, so the first scrape reports
  // 1.
  mutable std::atomic<uint64_t> scrapes_{0};
};

// GET /metrics: one snapshot in the Prometheus text format.
class ZephComMetricsPage : public CivetHandler {
 public:
  explicit ZephComMetricsPage(std::shared_ptr<ZephComMetricsCollector> collector)
      : collector_(std::move(collector)) {}
  // The whole text is made before anything is sent, because the response header states the body's
  // length. Returning true tells the server that the request has been answered.
  bool handleGet(CivetServer*, mg_connection* conn) override {
    std::ostringstream text;
    prometheus::TextSerializer().Serialize(text, collector_->Collect());
    const std::string body = text.str();
    mg_send_http_ok(conn, "text/plain; version=0.0.4; charset=utf-8",
                    static_cast<long long>(body.size()));
    // Has to send exactly the number of bytes announced in the header just written.
    mg_write(conn, body.data(), body.size());
    return true;
  }

 private:
  // Shared ownership: the collector lives at least as long as the page that serves it.
  std::shared_ptr<ZephComMetricsCollector> collector_;
};

namespace {

// "ADDR:PORT" or "[ADDR]:PORT" into address and port texts.
bool split_listen(const std::string& setting, std::string& host, std::string& port) {
  // The bracketed form, for IPv6: "[::1]:9100" has its closing bracket at index 4, so the host is
  // the 3 characters from index 1 and the port starts at index 6.
  if (!setting.empty() && setting[0] == '[') {
    const size_t close = setting.find(']');
    // The length is tested before the character after the bracket is read, so "[::1]" with nothing
    // behind it is refused without reading past the end.
    if (close == std::string::npos || close + 1 >= setting.size() || setting[close + 1] != ':')
      return false;
    host = setting.substr(1, close - 1);
    port = setting.substr(close + 2);
  } else {
    // Split at the last colon, so that an IPv6 address without brackets also works: "::1:9100"
    // gives "::1" and "9100".
    const size_t colon = setting.rfind(':');
    // An empty host is refused: ":9100" does not stand for all addresses.
    if (colon == std::string::npos || colon == 0) return false;
    host = setting.substr(0, colon);
    port = setting.substr(colon + 1);
  }
  // Digits only and at most five of them, so std::stoi below can neither throw nor overflow; 99999
  // passes here and is refused by the range test. Port 0 is accepted, and the system then picks a
  // port.
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos)
    return false;
  return std::stoi(port) <= 65535 && !host.empty();
}

}  // namespace

// Checks the setting, then the address, then whether it may be listened on, and only then starts
// the server. Each failure writes one run-log line and returns null, so the process runs on
// without the endpoint. The caller owns the result, and whatever snapshot reads must outlive it.
ZephComMetrics* ZephComMetrics::Start(const std::string& setting, Snapshot snapshot) {
  std::string host, port;
  if (!split_listen(setting, host, port)) {
    ZephComRunLogf(512,
                   "!!!Metrics endpoint not served: ZEPHCOM_METRICS_LISTEN=%s is not ADDR:PORT.",
                   setting.c_str());
    return nullptr;
  }
  ACE_INET_Addr addr;
  // A colon in the host selects IPv6, the same test that decides about the brackets in bind and
  // listen_ below.
  if (addr.set(static_cast<u_short>(std::stoi(port)), host.c_str(), 1,
               host.find(':') != std::string::npos ? AF_INET6 : AF_INET) != 0) {
    ZephComRunLogf(512, "!!!Metrics endpoint not served: %s is not a numeric address.",
                   host.c_str());
    return nullptr;
  }
  if (!addr.is_loopback() && !ZephComPeerSettingAdmits(addr)) {
    ZephComRunLogf(512,
                   "!!!Metrics endpoint not served: %s is not a loopback address and the allow "
                   "list (ZEPHCOM_ALLOW_PEERS or <root>/etc/allow_peers.conf) does not admit it.",
                   host.c_str());
    return nullptr;
  }
  // Owned here until the end, so that a failed start frees what was made. The destructor copes
  // with a server that was never set: it then finds no ports and starts no thread.
  std::unique_ptr<ZephComMetrics> metrics(new ZephComMetrics);
  const std::string bind =
      host.find(':') != std::string::npos ? "[" + host + "]:" + port : host + ":" + port;
  metrics->collector_ = std::make_shared<ZephComMetricsCollector>(std::move(snapshot));
  metrics->page_.reset(new ZephComMetricsPage(metrics->collector_));
  // CivetServer's constructor reports a failed start, such as a port already in use, by throwing.
  // It is caught here so that it ends in a log line and not in the caller.
  try {
    // One worker thread, so scrapes are answered one after another. Keep-alive is off because an
    // idle client connection would otherwise hold that single worker.
    metrics->server_.reset(
        new CivetServer({"listening_ports", bind, "num_threads", "1", "enable_keep_alive", "no"}));
  } catch (const std::exception& e) {
    ZephComRunLogf(512, "!!!Metrics endpoint not served: cannot listen on %s: %s.", bind.c_str(),
                   e.what());
    return nullptr;
  }
  // The server gets a bare pointer and does not own the page, so page_ may be freed only after the
  // server has stopped.
  metrics->server_->addHandler("/metrics", metrics->page_.get());
  // Asks for the port really in use, which differs from the setting when that says 0.
  const std::vector<int> ports = metrics->server_->getListeningPorts();
  const std::string served_port = ports.empty() ? port : std::to_string(ports.front());
  // The destructor parses this text to find the host again and takes a leading bracket as the sign
  // of IPv6, so the form must stay as it is.
  metrics->listen_ = host.find(':') != std::string::npos ? "[" + host + "]:" + served_port
                                                         : host + ":" + served_port;
  ZephComRunLogf(512, "Metrics endpoint: http://%s/metrics.", metrics->listen_.c_str());
  return metrics.release();
}

// The order matters: read the port and address while the server exists, start the knocking thread,
// stop the server, stop and join the thread, and only then drop the page and the collector that
// requests use.
ZephComMetrics::~ZephComMetrics() {
  // The HTTP server's stop waits until its accepting thread next wakes, which
  // it does every 2 s or on a connection: knock until it has stopped.
  std::atomic<bool> stopped{false};
  std::thread knocker;
  const std::vector<int> ports =
      server_ != nullptr ? server_->getListeningPorts() : std::vector<int>();
  if (!ports.empty()) {
    const int port = ports.front();
    const bool v6 = listen_.find('[') == 0;
    const std::string host =
        v6 ? listen_.substr(1, listen_.find(']') - 1) : listen_.substr(0, listen_.rfind(':'));
    // stopped is captured by reference, which holds because the thread is joined before the
    // destructor returns; the port, family and host are copies.
    knocker = std::thread([&stopped, port, v6, host] {
      while (!stopped.load()) {
        // Sleeping first spaces the knocks 20 ms apart and also keeps the loop from spinning when
        // no socket can be made, since the continue below comes back here. The connection's result
        // does not matter: the attempt alone wakes the accepting thread.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ACE_INET_Addr to(static_cast<u_short>(port), host.c_str(), v6 ? AF_INET6 : AF_INET);
        const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) continue;
        (void)!::connect(fd, static_cast<const sockaddr*>(to.get_addr()),
                         static_cast<socklen_t>(to.get_size()));
        ::close(fd);
      }
    });
  }
  server_.reset();  // stops the server threads before the page and the collector go
  // Set only after the server's stop has returned; set earlier, the knocking could end too soon
  // and the stop would wait for the accepting thread's own wake-up.
  stopped.store(true);
  // A thread object still joinable when destroyed ends the process, so it is joined here; without
  // ports it was never started and there is nothing to join.
  if (knocker.joinable()) knocker.join();
  page_.reset();
  collector_.reset();
}
