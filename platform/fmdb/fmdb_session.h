// Opening one SOCI session with the database settings: the pool's sessions
// and the operator tool's own session are opened here, so the settings are
// turned into a connection in one place.
#ifndef FMDB_FMDB_SESSION_H
#define FMDB_FMDB_SESSION_H

#include <string>

#include "fmdb/fmdb_settings.h"

#pragma GCC visibility push(default)  // the platform library's interface

namespace soci {
class session;
}

namespace ORVOfmdb {

// Opens session on the configured backend. false with error set (the backend,
// the connection string with its password masked and the backend's text).
bool FmdbOpenSession(soci::session& session, const FmdbSettings& settings, std::string& error);

}  // namespace ORVOfmdb

#pragma GCC visibility pop

#endif
