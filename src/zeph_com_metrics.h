// The opt-in metrics endpoint: ZEPHCOM_METRICS_LISTEN=ADDR:PORT serves
// http://ADDR:PORT/metrics in the Prometheus text format (prometheus-cpp's
// text serializer behind civetweb's HTTP server, on a thread of its own; the
// library's series first, the endpoint's own scrape count last). Every scrape takes one status snapshot;
// series are labelled by connection key and command code. Off by default. A
// non-loopback address is refused unless the allow list (ZEPHCOM_ALLOW_PEERS
// or <root>/etc/allow_peers.conf) admits it. Port 0 takes a port from the
// kernel; the status document's process.metrics_listen names the one served.
#ifndef ZEPH_COM_METRICS_H
#define ZEPH_COM_METRICS_H

#include <functional>
#include <memory>
#include <string>

#include "zeph_com_status.h"

class CivetServer;
class ZephComMetricsPage;

class ZephComMetrics {
 public:
  typedef std::function<void(ZephComStatus&)> Snapshot;

  // Starts serving setting ("ADDR:PORT"); null with a run-log line naming
  // the cause when the address is refused or cannot be bound.
  static ZephComMetrics* Start(const std::string& setting, Snapshot snapshot);
  ~ZephComMetrics();
  // "ADDR:PORT" actually served.
  const std::string& listen() const { return listen_; }

 private:
  ZephComMetrics() = default;
  std::unique_ptr<CivetServer> server_;
  std::unique_ptr<ZephComMetricsPage> page_;
  std::shared_ptr<class ZephComMetricsCollector> collector_;
  std::string listen_;
};

#endif
