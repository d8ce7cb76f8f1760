// zephcom receivers list | add | remove: the trap receivers that clients read
// from the configured database (SQLite under the root by default).
#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "receiver_table.h"
#include "subcommand.h"
#include "trapfault/zeph_tools.h"

namespace {

int OpenTable(zephcom::ReceiverTable& table) {
  std::string error;
  if (!table.Open(error)) return zephcom::Complain(zephcom::kExitFailure, error);
  return zephcom::kExitOk;
}

int RunList() {
  zephcom::ReceiverTable table;
  if (int rc = OpenTable(table)) return rc;
  std::vector<zephcom::ReceiverRow> rows;
  std::string error;
  if (!table.List(rows, error)) return zephcom::Complain(zephcom::kExitFailure, error);
  size_t nameWidth = 4, addrWidth = 4;
  for (const auto& r : rows) {
    nameWidth = std::max(nameWidth, r.name.size());
    addrWidth = std::max(addrWidth, r.addr.size());
  }
  const int nw = static_cast<int>(nameWidth), aw = static_cast<int>(addrWidth);
  std::printf("%-6s %-*s %-*s %-7s %-7s %-7s %-3s %s\n", "ID", nw, "NAME", aw, "ADDR", "LSTPORT",
              "UDPPORT", "DEFAULT", "RUN", "NOTES");
  for (const auto& r : rows) {
    std::printf("%-6d %-*s %-*s %-7d %-7d %-7d %-3d %s\n", r.id, nw, r.name.c_str(), aw,
                r.addr.c_str(), r.lst_port, r.udp_port, r.default_flag, r.run_flag,
                r.notes.c_str());
  }
  std::printf("%zu receiver(s) in %s of the %s\n", rows.size(), table.table().c_str(),
              table.where().c_str());
  return zephcom::kExitOk;
}

// Clients drop rows with longer texts, so the tool refuses them up front.
CLI::Validator AtMost(size_t max) {
  return CLI::Validator(
      [max](std::string& text) {
        return text.size() > max ? "longer than " + std::to_string(max) + " characters"
                                 : std::string();
      },
      "");
}

int RunAdd(const zephcom::ReceiverRow& row) {
  zephcom::ReceiverTable table;
  if (int rc = OpenTable(table)) return rc;
  std::string error;
  if (!table.Add(row, error)) return zephcom::Complain(zephcom::kExitFailure, error);
  std::printf("added receiver %d (%s) to %s\n", row.id, row.name.c_str(), table.table().c_str());
  if (row.default_flag != 0) {
    if (ZephTools::IsIPV4(row.addr) || ZephTools::IsIPV6(row.addr)) {
      std::fprintf(stderr,
                   "zephcom: note: with DefaultFlag %d, ADDR must be a host id of "
                   "<root>/etc/hosts.conf, not an address; clients will skip this receiver\n",
                   row.default_flag);
    }
    if (row.run_flag != 1) {
      std::fprintf(stderr,
                   "zephcom: note: RunFlag %d and DefaultFlag %d: clients will not read this "
                   "receiver\n",
                   row.run_flag, row.default_flag);
    }
  }
  return zephcom::kExitOk;
}

int RunRemove(int id) {
  zephcom::ReceiverTable table;
  if (int rc = OpenTable(table)) return rc;
  long long removed = 0;
  std::string error;
  if (!table.Remove(id, removed, error)) return zephcom::Complain(zephcom::kExitFailure, error);
  if (removed == 0) {
    return zephcom::Complain(zephcom::kExitFailure,
                             "no receiver with id " + std::to_string(id) + " in " + table.table());
  }
  std::printf("removed %lld row(s) with id %d from %s\n", removed, id, table.table().c_str());
  return zephcom::kExitOk;
}

void SetupReceivers(CLI::App& cmd, zephcom::Runner& runner) {
  cmd.require_subcommand(1);
  cmd.footer(
      "The table <prefix>tbl_TrapServerInfo is created on first use in the database of "
      "<root>/etc/fmdb.conf (default: the SQLite file <root>/var/db/fm.sqlite3).");

  CLI::App* list = cmd.add_subcommand("list", "list every receiver row");
  runner.bind(list, [] { return RunList(); });

  auto args = std::make_shared<zephcom::ReceiverRow>();
  CLI::App* add = cmd.add_subcommand("add", "add a receiver");
  add->add_option("ID", args->id, "ServerID (clients use it modulo 65536)")->required();
  add->add_option("NAME", args->name, "ServerName, at most 127 characters")
      ->required()
      ->check(AtMost(127));
  add->add_option("ADDR", args->addr,
                  "ServerIP: a host id of <root>/etc/hosts.conf (DefaultFlag 0: ignored, "
                  "clients use 127.0.0.1)")
      ->required()
      ->check(AtMost(127));
  add->add_option("LSTPORT", args->lst_port, "ServerLstPort, the TCP port it listens on")
      ->required()
      ->check(CLI::Range(0, 65535));
  add->add_option("UDPPORT", args->udp_port, "ServerUdpPort")
      ->required()
      ->check(CLI::Range(0, 65535));
  add->add_option("--notes", args->notes, "ServerNotes, at most 255 characters")
      ->check(AtMost(255));
  add->add_option("--default-flag", args->default_flag,
                  "DefaultFlag (default 1; 0: clients connect to 127.0.0.1)");
  add->add_option("--run-flag", args->run_flag, "RunFlag (default 1; clients read rows with 1)");
  runner.bind(add, [args] { return RunAdd(*args); });

  auto removeId = std::make_shared<int>(0);
  CLI::App* remove = cmd.add_subcommand("remove", "remove every row with this id");
  remove->add_option("ID", *removeId, "ServerID")->required();
  runner.bind(remove, [removeId] { return RunRemove(*removeId); });
}

}  // namespace

ZEPHCOM_SUBCOMMAND(receivers, "list, add and remove the trap receivers in the database",
                   SetupReceivers);
