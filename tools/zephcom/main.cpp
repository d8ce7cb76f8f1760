// zephcom: the operator's tool for processes of this library. main parses the
// command line (CLI11) over the subcommands that registered themselves and
// runs the selected one. Exit codes: 0 success, 1 failure, 2 usage.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "host.h"
#include "subcommand.h"

namespace zephcom {

void Runner::bind(CLI::App* leaf, Action action) {
  leaf->callback([this, action] { selected_ = action; });
}

std::vector<Subcommand>& Subcommands() {
  static std::vector<Subcommand> all;
  return all;
}

int Complain(int code, const std::string& text) {
  std::fprintf(stderr, "zephcom: %s\n", text.c_str());
  return code;
}

}  // namespace zephcom

namespace {

// The help of the deepest subcommand the command line selected, its usage
// line naming the whole command ("zephcom receivers add").
std::string SelectedHelp(const CLI::App& app) {
  const CLI::App* at = &app;
  std::string path;
  for (;;) {
    auto chosen = at->get_subcommands();
    if (chosen.empty()) break;
    path += path.empty() ? at->get_name() : " " + at->get_name();
    at = chosen.front();
  }
  return at->help(path);
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Runs, probes and inspects processes of the zephcom messaging library.", "zephcom"};
  app.require_subcommand(1);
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

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    std::cerr << "zephcom: " << e.what() << "\n" << SelectedHelp(app);
    return zephcom::kExitUsage;
  }
  if (!root.empty()) ::setenv("ORVO", root.c_str(), 1);
  zephcom::EnsureRoot();
  if (!runner.bound()) {
    std::cerr << SelectedHelp(app);
    return zephcom::kExitUsage;
  }
  const int rc = runner.run();
  // A usage error found after parsing gets the same help as a parse error.
  if (rc == zephcom::kExitUsage) std::cerr << SelectedHelp(app);
  return rc;
}
