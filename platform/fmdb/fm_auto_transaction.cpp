/*
 * Leases and begins lazily: nothing is taken from the pool until the first getConn, and later
 * calls return the same connection in the same transaction. conn_ and begun_ record how far that
 * got, and the destructor undoes just that much.
 */
#include "fmdb/fm_auto_transaction.h"

#include "fmdb/db_conn_pool.h"
#include "fmdb/fmdb_settings.h"
#include "fmdb/soci_wrap.h"

FMAutoTransaction::FMAutoTransaction(ORVODBConnPool* pool, unsigned timeoutMs)
    : pool_(pool), timeout_ms_(timeoutMs) {}

FMAutoTransaction::~FMAutoTransaction() {
  if (conn_ == nullptr) return;
  if (begun_) {
    try {
      conn_->session().commit();
    } catch (const std::exception&) {
      // Both failures are swallowed, because an exception leaving a destructor would end the
      // process; the connection still goes back to the pool.
      try {
        conn_->session().rollback();
      } catch (const std::exception&) {
      }
    }
  }
  pool_->GiveBack(conn_);
}

SAPooledConnection FMAutoTransaction::getConn() {
  if (conn_ == nullptr) {
    if (pool_ == nullptr) return SAPooledConnection(nullptr);
    conn_ = pool_->Lease(timeout_ms_);
    if (conn_ == nullptr) return SAPooledConnection(nullptr);
  }
  if (!begun_) {
    if (!conn_->isConnected()) conn_->Reconnect();
    try {
      conn_->session().begin();
    } catch (const std::exception&) {
      // A link lost since the last use shows only now: reopen once and retry.
      try {
        conn_->Reconnect();
        conn_->session().begin();
      } catch (const SAException&) {
        // Reconnect has already masked its text, so its exception passes unchanged; this handler
        // must precede the std::exception one, which would catch it too.
        throw;
      } catch (const std::exception& e) {
        throw SAException(conn_->settings().Masked(e.what()));
      }
    }
    // Set only after begin succeeded. After a failure the lease is kept, so another getConn tries
    // again on the same connection.
    begun_ = true;
  }
  return SAPooledConnection(conn_);
}
