/*
 * Wraps a session it does not own; session and settings are held by reference and must outlive it.
 * A failed reopening surfaces as SAException with masked text.
 */
#include "fmdb/sa_connection.h"

#include "fmdb/fmdb_settings.h"
#include "fmdb/soci_wrap.h"

SAConnection::SAConnection(soci::session& session, size_t slot,
                           const ORVOfmdb::FmdbSettings& settings)
    : session_(session), slot_(slot), settings_(settings) {}

bool SAConnection::isConnected() const { return session_.is_connected(); }

void SAConnection::Reconnect() {
  try {
    session_.reconnect();
  } catch (const std::exception& e) {
    throw SAException(settings_.Masked(e.what()));
  }
}
