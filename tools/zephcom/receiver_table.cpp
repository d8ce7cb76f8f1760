/*
 * Keeps the receiver table in the database that the settings under the root select: creates it
 * when absent, and lists, adds and removes its rows. Open must succeed first, because the other
 * operations use the session it makes without testing for one. SOCI reports errors as exceptions;
 * the operations catch them and hand them to Fail, which turns them into a false result and a text
 * that names the database.
 */
#include "receiver_table.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "fmdb/fmdb_session.h"
#include "fmdb/soci_wrap.h"

namespace zephcom {
namespace {

// mkdir -p of the folder that holds file.
bool MakeParentDirs(const std::string& file, std::string& error) {
  // Starts at 1 to skip the leading slash of an absolute path. "/a/b/f.db" creates "/a" and then
  // "/a/b"; the last part is taken as the file and is not created.
  for (size_t pos = file.find('/', 1); pos != std::string::npos; pos = file.find('/', pos + 1)) {
    const std::string dir = file.substr(0, pos);
    // A folder that already exists is the normal case on later runs, not an error.
    if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
      error = "cannot create " + dir + ": " + std::strerror(errno);
      return false;
    }
  }
  return true;
}

}  // namespace

ReceiverTable::ReceiverTable() = default;
ReceiverTable::~ReceiverTable() = default;

std::string ReceiverTable::where() const {
  return settings_.backend + " database (" + settings_.ShownConnection() + ")";
}

// Always returns false, so that a catch block can report and leave in one statement. The
// exception's text passes through settings_.Masked before it is shown, and trailing line ends and
// spaces are cut.
bool ReceiverTable::Fail(const std::exception& e, std::string& error) const {
  std::string text = settings_.Masked(e.what());
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  error = "database error on " + where() + ": " + text;
  return false;
}

bool ReceiverTable::Open(std::string& error) {
  if (!ORVOfmdb::LoadFmdbSettingsFromRoot(settings_, error)) return false;
  // The default SQLite file lives under the root; its folder is made on first use.
  if (settings_.backend == "sqlite3" &&
      settings_.connection.compare(0, 3 + settings_.default_db_file.size(),
                                   "db=" + settings_.default_db_file) == 0 &&
      !MakeParentDirs(settings_.default_db_file, error)) {
    return false;
  }
  session_ = std::make_unique<soci::session>();
  if (!ORVOfmdb::FmdbOpenSession(*session_, settings_, error)) return false;
  try {
    if (settings_.backend == "postgresql") {
      *session_ << "set client_min_messages = warning";  // no NOTICE for an existing table
    }
    *session_ << "create table if not exists " + table() +
                     " (ServerID integer not null, ServerName text not null,"
                     " ServerIP text not null, ServerLstPort integer not null,"
                     " ServerUdpPort integer not null, ServerNotes text not null default '',"
                     " DefaultFlag integer not null default 1, RunFlag integer not null default 0)";
  } catch (const std::exception& e) {
    return Fail(e, error);
  }
  return true;
}

// Appends to rows without clearing it; when reading fails midway, the rows read so far remain.
bool ReceiverTable::List(std::vector<ReceiverRow>& rows, std::string& error) {
  try {
    soci::rowset<soci::row> result =
        (session_->prepare
         << "select ServerID, ServerName, ServerIP, ServerLstPort, ServerUdpPort, ServerNotes,"
            " DefaultFlag, RunFlag from " +
                table() + " order by ServerID");
    for (const soci::row& r : result) {
      // The column type SOCI reports depends on the backend, and get throws when asked for a type
      // that does not fit, so the reported type picks the call. NULL becomes 0, and text is read
      // as a decimal number.
      auto number = [&r](size_t i) -> int {
        if (r.get_indicator(i) == soci::i_null) return 0;
        switch (r.get_properties(i).get_data_type()) {
          case soci::dt_long_long:
            return static_cast<int>(r.get<long long>(i));
          case soci::dt_integer:
            return r.get<int>(i);
          case soci::dt_double:
            return static_cast<int>(r.get<double>(i));
          default:
            return static_cast<int>(std::strtol(r.get<std::string>(i).c_str(), nullptr, 10));
        }
      };
      // get throws on NULL, so NULL is turned into an empty string first.
      auto text = [&r](size_t i) -> std::string {
        if (r.get_indicator(i) == soci::i_null) return std::string();
        return r.get<std::string>(i);
      };
      ReceiverRow row;
      row.id = number(0);
      row.name = text(1);
      row.addr = text(2);
      row.lst_port = number(3);
      row.udp_port = number(4);
      row.notes = text(5);
      row.default_flag = number(6);
      row.run_flag = number(7);
      rows.push_back(row);
    }
  } catch (const std::exception& e) {
    return Fail(e, error);
  }
  return true;
}

// The lookup and the insert share one transaction. Leaving early, by the duplicate return or by an
// exception, destroys tx uncommitted, which rolls it back.
bool ReceiverTable::Add(const ReceiverRow& row, std::string& error) {
  try {
    soci::transaction tx(*session_);
    int id = row.id;
    int existing = 0;
    soci::indicator ind = soci::i_null;
    *session_ << "select ServerID from " + table() + " where ServerID = :id",
        soci::into(existing, ind), soci::use(id);
    // True only when the select found a row, which means the id is taken.
    if (session_->got_data()) {
      error = "a receiver with id " + std::to_string(row.id) + " already exists in " + table();
      return false;
    }
    int lst = row.lst_port, udp = row.udp_port, def = row.default_flag, run = row.run_flag;
    *session_ << "insert into " + table() +
                     " (ServerID, ServerName, ServerIP, ServerLstPort, ServerUdpPort,"
                     " ServerNotes, DefaultFlag, RunFlag)"
                     " values (:id, :name, :addr, :lst, :udp, :notes, :def, :run)",
        soci::use(id), soci::use(row.name), soci::use(row.addr), soci::use(lst), soci::use(udp),
        soci::use(row.notes), soci::use(def), soci::use(run);
    tx.commit();
  } catch (const std::exception& e) {
    return Fail(e, error);
  }
  return true;
}

// An unknown id is no error: the result is true with removed at 0, so the caller has to look at
// removed. On failure removed is not set.
bool ReceiverTable::Remove(int id, long long& removed, std::string& error) {
  try {
    // soci::use binds this variable by reference, so it must live until execute has run.
    int key = id;
    // A statement object is kept, rather than a one-shot query, so that the affected row count can
    // be read afterwards.
    soci::statement st =
        (session_->prepare << "delete from " + table() + " where ServerID = :id", soci::use(key));
    st.execute(true);
    removed = st.get_affected_rows();
  } catch (const std::exception& e) {
    return Fail(e, error);
  }
  return true;
}

}  // namespace zephcom
