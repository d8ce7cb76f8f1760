// How the subcommands of the zephcom tool plug into main: each lives in its own
// file and registers itself with ZEPHCOM_SUBCOMMAND(name, summary, setup).
// setup adds the subcommand's options (and nested subcommands) to cmd and
// binds the function to run for each leaf with runner.bind(leaf, action).
#ifndef ZEPHCOM_TOOL_SUBCOMMAND_H
#define ZEPHCOM_TOOL_SUBCOMMAND_H

#include <CLI/CLI.hpp>
#include <functional>
#include <string>
#include <vector>

namespace zephcom {

// Exit codes of every subcommand.
enum ExitCode { kExitOk = 0, kExitFailure = 1, kExitUsage = 2 };

using Action = std::function<int()>;

// What a subcommand does with the root directory: a reader needs it to exist
// and creates nothing; a writer has it made (with var/run/ and var/logs/).
enum RootUse { kRootReads, kRootWrites };

// Holds the action of the leaf subcommand that the command line selected.
class Runner {
 public:
  // Runs action (after parsing) when leaf is the selected subcommand.
  void bind(CLI::App* leaf, Action action, RootUse use = kRootWrites);
  bool bound() const { return static_cast<bool>(selected_); }
  int run() const { return selected_(); }
  RootUse root_use() const { return use_; }

 private:
  Action selected_;
  RootUse use_ = kRootWrites;
};

using Setup = void (*)(CLI::App& cmd, Runner& runner);

struct Subcommand {
  const char* name;
  const char* summary;
  Setup setup;
};

// Every registered subcommand, in registration order.
std::vector<Subcommand>& Subcommands();

struct Registrar {
  Registrar(const char* name, const char* summary, Setup setup) {
    Subcommands().push_back(Subcommand{name, summary, setup});
  }
};

// Prints "zephcom: text" to standard error and returns code.
int Complain(int code, const std::string& text);

// The settings a subcommand reads, shown at the end of its --help after the
// root directory (which every subcommand uses): one line per item of reads.
void Reads(CLI::App& cmd, const std::vector<std::string>& reads);

// Texts for Reads shared by several subcommands.
extern const char kReadsRunLog[];       // the run log and ACE log folders, their settings
extern const char kReadsDatabase[];     // fmdb.conf and the default SQLite file
extern const char kReadsHosts[];        // hosts.conf
extern const char kReadsAllowPeers[];   // ZEPHCOM_ALLOW_PEERS / allow_peers.conf

}  // namespace zephcom

#define ZEPHCOM_SUBCOMMAND(ident, summary, setup) \
  static const ::zephcom::Registrar zephcom_registrar_##ident(#ident, summary, setup)

#endif
