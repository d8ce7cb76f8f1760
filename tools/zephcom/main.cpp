// zephcom: the operator's tool for processes of this library. main parses the
// command line (CLI11) over the subcommands that registered themselves and
// runs the selected one. Exit codes: 0 success, 1 failure, 2 usage.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "host.h"
#include "subcommand.h"
#include "zeph_com_version.h"

namespace zephcom {

void Runner::bind(CLI::App* leaf, Action action, RootUse use) {
  leaf->callback([this, action, use] {
    selected_ = action;
    use_ = use;
  });
}

std::vector<Subcommand>& Subcommands() {
  static std::vector<Subcommand> all;
  return all;
}

int Complain(int code, const std::string& text) {
  std::fprintf(stderr, "zephcom: %s\n", text.c_str());
  return code;
}

namespace {
const char kSettingsHeading[] = "Settings read:";
}  // namespace

const char kReadsRunLog[] =
    "<root>/var/logs/runlog/ (run log, written) and <root>/var/logs/qcdlog/ (ACE log); "
    "ZEPHCOM_FRAME_LOG, ZEPHCOM_ACE_DEBUG, ZEPHCOM_TRACE_LEVEL, ZEPHCOM_RUNLOG_FILE_MB, "
    "ZEPHCOM_RUNLOG_FILES (see the README, installed in share/doc/zephcom/, and zephcom(1))";
const char kReadsDatabase[] =
    "<root>/etc/fmdb.conf: the database (absent: the SQLite file <root>/var/db/fm.sqlite3)";
const char kReadsHosts[] =
    "<root>/etc/hosts.conf: the address (floatServerName) of each host id that a DefaultFlag 1 "
    "receiver names";
const char kReadsAllowPeers[] =
    "ZEPHCOM_ALLOW_PEERS, else <root>/etc/allow_peers.conf: the peers a server admits "
    "(default: loopback only)";

void Reads(CLI::App& cmd, const std::vector<std::string>& reads) {
  std::string text = cmd.get_footer();
  if (!text.empty()) text += "\n\n";
  text += kSettingsHeading;
  text +=
      "\n  --root DIR (before or after the subcommand), else ORVO, else ~/.zephcom: the root "
      "directory";
  for (const std::string& item : reads) text += "\n  " + item;
  cmd.footer(text);
}


}  // namespace zephcom

namespace {

// The deepest subcommand the command line selected, and the words that lead
// to it ("zephcom receivers").
const CLI::App* Selected(const CLI::App& app, std::string& path) {
  const CLI::App* at = &app;
  for (;;) {
    auto chosen = at->get_subcommands();
    if (chosen.empty()) break;
    path += path.empty() ? at->get_name() : " " + at->get_name();
    at = chosen.front();
  }
  return at;
}

// A short usage for a usage error: the usage line of the selected subcommand
// and where its options are listed, each on a line of its own.
std::string ShortUsage(const CLI::App& app) {
  std::string path;
  const CLI::App* at = Selected(app, path);
  const std::string help = at->help(path);
  std::string usage;
  const size_t line = help.find("Usage:");
  if (line != std::string::npos) usage = help.substr(line, help.find('\n', line) - line);
  while (!usage.empty() && usage.back() == ' ') usage.pop_back();
  const std::string name = path.empty() ? at->get_name() : path + " " + at->get_name();
  return usage + "\nRun '" + name + " --help' for the options.\n";
}

// The help of app and, under a heading of its own, the help of every visible
// subcommand (nested ones too), each line indented: the text of the manual page.
void PrintAllHelp(const CLI::App& app, const std::string& path, std::string& out) {
  for (const CLI::App* sub : app.get_subcommands([](const CLI::App* s) { return !s->get_group().empty(); })) {
    const std::string name = path + " " + sub->get_name();
    out += "\n" + name + ":\n";
    std::string text = sub->help(path);
    size_t at = 0;
    while (at < text.size()) {
      size_t end = text.find('\n', at);
      if (end == std::string::npos) end = text.size();
      const std::string line = text.substr(at, end - at);
      out += line.empty() ? "\n" : "  " + line + "\n";
      at = end + 1;
    }
    PrintAllHelp(*sub, name, out);
  }
}

// Every subcommand that did not say what it reads shows at least the root.
void AddDefaultReads(CLI::App& app) {
  for (CLI::App* sub : app.get_subcommands([](CLI::App*) { return true; })) {
    if (sub->get_footer().find(zephcom::kSettingsHeading) == std::string::npos)
      zephcom::Reads(*sub, {});
    AddDefaultReads(*sub);
  }
}

// The arguments that no option or subcommand took. CLI11 checks required
// options before it complains about extras, so "serve --bogus" would
// otherwise be told that --listen is missing rather than that --bogus is unknown.
std::string Unknown(const CLI::App& app) {
  std::string out;
  for (const std::string& arg : app.remaining(true)) out += (out.empty() ? "" : ", ") + arg;
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Runs, probes and inspects processes of the zephcom messaging library.", "zephcom"};
  app.require_subcommand(1);
  app.footer(
      "Standard output carries the tool's own lines only. The library's start lines "
      "(\"Orvo_Com_Mgr::StartEventLoop: begin thread(...)\", \"init_acceptor,accepting at "
      "PORT\") go to standard error, with the tool's errors and notes (\"zephcom: ...\"). "
      "Exit codes: 0 success, 1 failure, 2 usage error.");
  app.set_version_flag("--version", "zephcom " ZEPHCOM_VERSION_STRING, "print the version and exit");
  bool helpAll = false;
  app.add_flag("--help-all", helpAll, "print the help of every subcommand and exit (the manual page is made of it)");
  // --root may also come after the subcommand ("zephcom serve --root DIR ...").
  app.fallthrough();
  std::string root;
  app.add_option(
         "--root", root,
         "installation root directory (default: the ORVO environment variable, else ~/.zephcom)")
      ->type_name("DIR");

  zephcom::Runner runner;
  std::vector<zephcom::Subcommand> subs = zephcom::Subcommands();
  std::sort(subs.begin(), subs.end(),
            [](const zephcom::Subcommand& a, const zephcom::Subcommand& b) {
              return std::string(a.name) < b.name;
            });
  for (const zephcom::Subcommand& sub : subs) {
    CLI::App* cmd = app.add_subcommand(sub.name, sub.summary);
    sub.setup(*cmd, runner);
  }
  AddDefaultReads(app);

  // --help-all alone: no subcommand is required.
  if (argc == 2 && std::string(argv[1]) == "--help-all") {
    std::string out = app.help();
    PrintAllHelp(app, "zephcom", out);
    std::fputs(out.c_str(), stdout);
    return zephcom::kExitOk;
  }
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    const std::string unknown = Unknown(app);
    if (!unknown.empty()) {
      std::cerr << "zephcom: unknown option or argument: " << unknown << "\n";
    } else {
      std::cerr << "zephcom: " << e.what() << "\n";
    }
    std::cerr << ShortUsage(app);
    return zephcom::kExitUsage;
  }
  if (!runner.bound()) {
    std::cerr << "zephcom: a subcommand is needed\n" << ShortUsage(app);
    return zephcom::kExitUsage;
  }
  if (!root.empty()) ::setenv("ORVO", root.c_str(), 1);
  std::string error;
  if (!zephcom::PrepareRoot(runner.root_use(), error))
    return zephcom::Complain(zephcom::kExitFailure, error);
  const int rc = runner.run();
  // A usage error found after parsing gets the same short usage as a parse error.
  if (rc == zephcom::kExitUsage) std::cerr << ShortUsage(app);
  return rc;
}
