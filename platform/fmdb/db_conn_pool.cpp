/*
 * Lends out database connections from a fixed-size SOCI pool. Open must run first: it pairs each
 * pool slot with a wrapper at the same index, which Lease and GiveBack depend on.
 */
#include "fmdb/db_conn_pool.h"

#include <climits>

#include "fmdb/fmdb_session.h"
#include "fmdb/sa_connection.h"
#include "fmdb/soci_wrap.h"

ORVODBConnPool::ORVODBConnPool(size_t size, const ORVOfmdb::FmdbSettings& settings)
    : settings_(settings), size_(size), pool_(std::make_unique<soci::connection_pool>(size)) {}

ORVODBConnPool::~ORVODBConnPool() = default;

bool ORVODBConnPool::Open(std::string& error) {
  for (size_t i = 0; i < size_; ++i) {
    soci::session& session = pool_->at(i);
    if (!ORVOfmdb::FmdbOpenSession(session, settings_, error)) return false;
    conns_.push_back(std::make_unique<SAConnection>(session, i, settings_));
  }
  return true;
}

SAConnection* ORVODBConnPool::Lease(unsigned timeoutMs) {
  size_t pos = 0;
  // A plain cast could turn a huge timeout negative (UINT_MAX into -1), which SOCI takes as
  // waiting without limit.
  const int wait = timeoutMs > INT_MAX ? INT_MAX : static_cast<int>(timeoutMs);
  try {
    if (!pool_->try_lease(pos, wait)) return nullptr;
  } catch (const std::exception&) {
    // A pool error looks the same to the caller as a timeout.
    return nullptr;
  }
  return pos < conns_.size() ? conns_[pos].get() : nullptr;
}

void ORVODBConnPool::GiveBack(SAConnection* conn) {
  if (conn != nullptr) pool_->give_back(conn->slot());
}
