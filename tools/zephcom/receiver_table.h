// The trap receiver table (<prefix>tbl_TrapServerInfo) in the configured
// database, as the operator edits it: created on first use, rows listed,
// added and removed. Every value goes to the database as a bound parameter.
#ifndef ZEPHCOM_TOOL_RECEIVER_TABLE_H
#define ZEPHCOM_TOOL_RECEIVER_TABLE_H

#include <memory>
#include <string>
#include <vector>

#include "fmdb/fmdb_settings.h"

namespace soci {
class session;
}

namespace zephcom {

struct ReceiverRow {
  int id = 0;
  std::string name;
  std::string addr;  // a host id, or any text for a DefaultFlag 0 row
  int lst_port = 0;
  int udp_port = 0;
  std::string notes;
  int default_flag = 1;
  int run_flag = 1;
};

class ReceiverTable {
 public:
  ReceiverTable();
  ~ReceiverTable();

  // Reads the settings, opens the database and creates the table if missing.
  bool Open(std::string& error);
  bool List(std::vector<ReceiverRow>& rows, std::string& error);
  // false with error when a row with the same id exists.
  bool Add(const ReceiverRow& row, std::string& error);
  // Removes every row with this id; removed says how many.
  bool Remove(int id, long long& removed, std::string& error);

  // The table's full name and where it lives (password masked).
  std::string table() const { return settings_.table_prefix + "tbl_TrapServerInfo"; }
  std::string where() const;

 private:
  bool Fail(const std::exception& e, std::string& error) const;

  ORVOfmdb::FmdbSettings settings_;
  std::unique_ptr<soci::session> session_;
};

}  // namespace zephcom

#endif
