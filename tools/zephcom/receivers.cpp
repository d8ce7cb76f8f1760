// zephcom receivers list | add | remove: the trap receivers that clients read
// from the configured database (SQLite under the root by default).
#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <cstdlib>
#include <map>

#include "receiver_table.h"
#include "subcommand.h"
#include "sysconfig/sys_configure.h"
#include "trapfault/zeph_tools.h"

namespace {

// Prints the reason when Open fails and hands back an exit code. The callers' "if (int rc =
// OpenTable(table)) return rc;" relies on kExitOk being 0, so any other code ends the command.
int OpenTable(zephcom::ReceiverTable& table) {
  std::string error;
  if (!table.Open(error)) return zephcom::Complain(zephcom::kExitFailure, error);
  return zephcom::kExitOk;
}

// Fetches all rows before it prints the first, because the column widths depend on the longest
// name and address in the whole table.
int RunList() {
  zephcom::ReceiverTable table;
  if (int rc = OpenTable(table)) return rc;
  std::vector<zephcom::ReceiverRow> rows;
  std::string error;
  if (!table.List(rows, error)) return zephcom::Complain(zephcom::kExitFailure, error);
  // Both widths start at 4, the length of the headings NAME and ADDR, so a short or empty table
  // still lines up. Names of 3 and 9 bytes give a nameWidth of 9.
  size_t nameWidth = 4, addrWidth = 4;
  for (const auto& r : rows) {
    nameWidth = std::max(nameWidth, r.name.size());
    addrWidth = std::max(addrWidth, r.addr.size());
  }
  // The * width in a printf format takes an int. A size_t passed there would be undefined
  // behaviour, hence the conversion.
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
  // CLI11 takes a non-empty result as the error text and an empty one as acceptance. The limit is
  // inclusive and counts bytes: with max 127, a text of 127 bytes passes and one of 128 is
  // refused.
  return CLI::Validator(
      [max](std::string& text) {
        return text.size() > max ? "longer than " + std::to_string(max) + " characters"
                                 : std::string();
      },
      "");
}

// Clients read a row with RunFlag 1 and, with DefaultFlag 1, connect to the
// floatServerName of the host id ADDR in hosts.conf; a row that hosts.conf does
// not resolve is skipped by every client, its cause only in the client's run
// log. Such a row is refused here: "" when the row resolves, else why and the fixes.
std::string UnresolvedHost(const zephcom::ReceiverRow& row) {
  // Rows whose ADDR clients do not look up need no check. DefaultFlag 1 with RunFlag 0 therefore
  // yields "" here, and RunAdd stores the row with a note of its own. Any DefaultFlag other than
  // 0, such as 2, is checked like 1.
  if (row.default_flag == 0 || row.run_flag != 1) return std::string();
  // This path serves the messages only; the lookup itself goes through SysConfigure. The null test
  // is needed because a std::string must not be built from a null pointer.
  const char* root = std::getenv("ORVO");
  const std::string hosts = std::string(root != nullptr ? root : "") + "/etc/hosts.conf";
  const std::string fixes =
      "Either add the host to " + hosts + ":\n  [" + row.addr + "]\n  floatServerName = ADDRESS\n" +
      "or add the receiver with --default-flag 0 (clients then connect to 127.0.0.1), "
      "or with --force as it is.";
  // Comes before the lookup, so an address is refused even if hosts.conf has a section of that
  // name. The separate message tells the operator that ADDR was mistaken for the address itself,
  // where the general one would only say that the section is absent.
  if (ZephTools::IsIPV4(row.addr) || ZephTools::IsIPV6(row.addr)) {
    return "receiver " + std::to_string(row.id) + ": with DefaultFlag " +
           std::to_string(row.default_flag) + " ADDR is a host id of " + hosts + ", and '" +
           row.addr +
           "' is an address: clients would skip this receiver. Name a host id whose "
           "floatServerName is that address, or add the receiver with --default-flag 0 "
           "(clients then connect to 127.0.0.1), or with --force as it is.";
  }
  std::map<std::string, std::string> info;
  ORVOcommon::SysConfigure config;
  // A section that is found is not enough, since clients connect to its floatServerName. count
  // tests that the key is there without inserting it, as operator[] would.
  if (config.getHostInfo(row.addr, info) == 0 && info.count("floatServerName") != 0)
    return std::string();
  return "receiver " + std::to_string(row.id) + ": with DefaultFlag " +
         std::to_string(row.default_flag) + " ADDR is a host id of " + hosts + ", and '" +
         row.addr + "' is none there (no section [" + row.addr +
         "] with a floatServerName): clients would skip this receiver. " + fixes;
}

// The host check runs before the table is opened, so a refused row leaves the database untouched;
// not even the table is created. The refusal is a usage error, so main prints the short usage
// after it. With force the problem text is kept for the note that follows the insert.
int RunAdd(const zephcom::ReceiverRow& row, bool force) {
  const std::string problem = UnresolvedHost(row);
  if (!problem.empty() && !force) return zephcom::Complain(zephcom::kExitUsage, problem);
  zephcom::ReceiverTable table;
  if (int rc = OpenTable(table)) return rc;
  std::string error;
  if (!table.Add(row, error)) return zephcom::Complain(zephcom::kExitFailure, error);
  std::printf("added receiver %d (%s) to %s\n", row.id, row.name.c_str(), table.table().c_str());
  // Only --force gets here with a problem, as RunAdd has otherwise returned already. The note
  // waits until Add has succeeded, so it does not speak of a row that was not stored.
  if (!problem.empty()) {
    std::fprintf(stderr,
                 "zephcom: note: added as it is (--force); clients will skip this receiver "
                 "until <root>/etc/hosts.conf resolves '%s'\n",
                 row.addr.c_str());
  }
  // Cannot appear together with the note above, because UnresolvedHost returns "" whenever RunFlag
  // is not 1.
  if (row.default_flag != 0) {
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
  // Remove succeeds even when no row matched, so the count decides. An unknown id becomes exit
  // code 1, which lets a script tell it from a real removal.
  if (removed == 0) {
    return zephcom::Complain(zephcom::kExitFailure,
                             "no receiver with id " + std::to_string(id) + " in " + table.table());
  }
  std::printf("removed %lld row(s) with id %d from %s\n", removed, id, table.table().c_str());
  return zephcom::kExitOk;
}

// main calls this on every start, whichever subcommand was chosen, and before the root is
// prepared. It may only declare options and bind actions; opening the database belongs in the Run
// functions.
void SetupReceivers(CLI::App& cmd, zephcom::Runner& runner) {
  cmd.require_subcommand(1);
  cmd.footer(
      "The table <prefix>tbl_TrapServerInfo is created on first use in the database of "
      "<root>/etc/fmdb.conf (default: the SQLite file <root>/var/db/fm.sqlite3).");

  // Must follow the footer call above: Reads appends to the footer already set, while footer
  // replaces it.
  zephcom::Reads(cmd, {zephcom::kReadsDatabase});

  CLI::App* list = cmd.add_subcommand("list", "list every receiver row");
  zephcom::Reads(*list, {zephcom::kReadsDatabase});
  // kRootReads makes PrepareRoot insist on an existing root and create nothing. The other two
  // actions take bind's default instead.
  runner.bind(list, [] { return RunList(); }, zephcom::kRootReads);

  // Parsing starts after this function has returned, so the option targets live on the heap, kept
  // alive by the bound action. Flags that are not given keep the defaults of ReceiverRow.
  auto args = std::make_shared<zephcom::ReceiverRow>();
  auto force = std::make_shared<bool>(false);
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
  add->add_flag("--force", *force,
                "add a DefaultFlag 1 row even when hosts.conf does not resolve its ADDR");
  add->footer(
      "With DefaultFlag 1 and RunFlag 1, ADDR must be a host id of <root>/etc/hosts.conf "
      "with a floatServerName, which clients connect to; other rows are refused (exit 2) "
      "unless --force.");
  zephcom::Reads(*add, {zephcom::kReadsDatabase, zephcom::kReadsHosts});
  // The lambda copies the pointers, not the row. The values are read when the action runs, after
  // parsing; a row copied here would still hold its defaults.
  runner.bind(add, [args, force] { return RunAdd(*args, *force); });

  auto removeId = std::make_shared<int>(0);
  CLI::App* remove = cmd.add_subcommand("remove", "remove every row with this id");
  remove->add_option("ID", *removeId, "ServerID")->required();
  zephcom::Reads(*remove, {zephcom::kReadsDatabase});
  runner.bind(remove, [removeId] { return RunRemove(*removeId); });
}

}  // namespace

ZEPHCOM_SUBCOMMAND(receivers, "list, add and remove the trap receivers in the database",
                   SetupReceivers);
