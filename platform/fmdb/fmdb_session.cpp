/*
 * Picks the SOCI backend from the settings, opens the session and turns an exception into a
 * one-line error text.
 */
#include "fmdb/fmdb_session.h"

#include "fmdb/soci_wrap.h"

namespace ORVOfmdb {

bool FmdbOpenSession(soci::session& session, const FmdbSettings& settings, std::string& error) {
  try {
    // Any other value means SQLite; OnSetting lets only the two known names through.
    if (settings.backend == "postgresql") {
      session.open(*soci::factory_postgresql(), settings.ConnectString());
    } else {
      session.open(*soci::factory_sqlite3(), settings.ConnectString());
    }
    return true;
  } catch (const std::exception& e) {
    std::string text = e.what();
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    for (char& c : text) {
      if (c == '\n' || c == '\t') c = ' ';
    }
    // The backend's text may repeat connection parameters, so it is masked as well.
    error = "cannot open the " + settings.backend + " database (" + settings.ShownConnection() +
            "): " + settings.Masked(text);
    return false;
  }
}

}  // namespace ORVOfmdb
