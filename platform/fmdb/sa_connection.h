// One pooled database connection (a SOCI session of the pool) and the handle
// through which callers use it. The pool owns the connections; a handle only
// points at one while its FMAutoTransaction holds the lease.
#ifndef FMDB_SA_CONNECTION_H
#define FMDB_SA_CONNECTION_H

#include <cstddef>

#include "fmdb/sa_exception.h"

#pragma GCC visibility push(default)  // the platform library's interface

namespace soci {
class session;
}
namespace ORVOfmdb {
struct FmdbSettings;
}

class SARefCount {
 public:
  virtual ~SARefCount() = default;
};

class SAConnection : public SARefCount {
 public:
  SAConnection(soci::session& session, size_t slot, const ORVOfmdb::FmdbSettings& settings);
  // True when the session is open and its backend reports the link as up.
  bool isConnected() const;
  // Opens the session again after a lost link; throws SAException.
  void Reconnect();

  soci::session& session() { return session_; }
  size_t slot() const { return slot_; }
  const ORVOfmdb::FmdbSettings& settings() const { return settings_; }

 private:
  soci::session& session_;
  size_t slot_;  // position in the SOCI pool, for give_back
  const ORVOfmdb::FmdbSettings& settings_;
};

class SAPooledConnection {
 public:
  explicit SAPooledConnection(SARefCount* conn = nullptr)
      : conn_(dynamic_cast<SAConnection*>(conn)) {}
  operator SAConnection*() const { return conn_; }
  SAConnection* operator->() const { return conn_; }
  SAConnection* ptr() const { return conn_; }

 private:
  SAConnection* conn_;
};

#pragma GCC visibility pop

#endif
