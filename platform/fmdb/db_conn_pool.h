// The pool of open database sessions (SOCI's connection_pool), each wrapped
// as an SAConnection. Opened once by CDBMaintain::Init and kept for the life
// of the process.
#ifndef FMDB_DB_CONN_POOL_H
#define FMDB_DB_CONN_POOL_H

#include <memory>
#include <string>
#include <vector>

#include "fmdb/fmdb_settings.h"

#pragma GCC visibility push(default)  // the platform library's interface

class SAConnection;
namespace soci {
class connection_pool;
}

class ORVODBConnPool {
 public:
  ORVODBConnPool(size_t size, const ORVOfmdb::FmdbSettings& settings);
  ~ORVODBConnPool();
  ORVODBConnPool(const ORVODBConnPool&) = delete;
  ORVODBConnPool& operator=(const ORVODBConnPool&) = delete;

  // Opens every session; false with a masked error text on the first failure.
  bool Open(std::string& error);
  // A free connection within timeoutMs, or null when none became free.
  SAConnection* Lease(unsigned timeoutMs);
  void GiveBack(SAConnection* conn);

  size_t size() const { return conns_.size(); }
  const ORVOfmdb::FmdbSettings& settings() const { return settings_; }

 private:
  ORVOfmdb::FmdbSettings settings_;
  size_t size_;
  std::unique_ptr<soci::connection_pool> pool_;
  std::vector<std::unique_ptr<SAConnection>> conns_;  // conns_[i] wraps pool slot i
};

#pragma GCC visibility pop

#endif
