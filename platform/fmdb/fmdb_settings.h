// The database settings: <root>/etc/fmdb.conf, or the default SQLite file
// <root>/var/db/fm.sqlite3 when that file does not exist.
//
//   [database]
//   backend         = sqlite3 | postgresql       (default sqlite3)
//   connection      = SOCI connection string      (default db=<root>/var/db/fm.sqlite3 timeout=5;
//                                                  required for postgresql, in libpq's keyword
//                                                  form; connect_timeout=10 is added when absent)
//   password        = secret, added to the postgresql connection; never logged
//   table_prefix    = text put in front of every table name (letters, digits, _ and .)
//   pool_size       = 1..64; 0 or absent: the size the caller of Init asks for
//   pool_timeout_ms = wait for a free pooled connection, 0..600000 (default 5000)
//
// A line may hold at most 199 characters; a longer one makes the file wrong.
#ifndef FMDB_SETTINGS_H
#define FMDB_SETTINGS_H

#include <string>

#pragma GCC visibility push(default)  // the platform library's interface

namespace ORVOfmdb {

struct FmdbSettings {
  std::string file;        // the settings file read, or the one that was absent
  bool from_file = false;  // false: defaults, no settings file
  std::string backend = "sqlite3";
  std::string connection;  // without the password
  std::string password;    // never logged; see Masked()
  std::string table_prefix;
  unsigned pool_size = 0;  // 0: what Init asks for
  unsigned pool_timeout_ms = 5000;
  std::string default_db_file;  // the SQLite file used when no connection is set

  // The connection string handed to SOCI, the password included.
  std::string ConnectString() const;
  // The connection string as messages show it (password masked).
  std::string ShownConnection() const;
  // text with the password and every "password=..." value replaced by "***".
  std::string Masked(const std::string& text) const;
};

// Reads the settings under root. false with error set (naming the file and
// the problem) when the file is malformed or holds a bad value; a missing file
// gives the defaults.
bool LoadFmdbSettings(const std::string& root, FmdbSettings& out, std::string& error);

// The root directory and its settings; false with error when no root is set.
bool LoadFmdbSettingsFromRoot(FmdbSettings& out, std::string& error);

}  // namespace ORVOfmdb

#pragma GCC visibility pop

#endif
