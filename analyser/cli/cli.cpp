#include "cli/cli.hpp"

#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <string>
#include <vector>

#include "base/text_style.hpp"
#include "cli/cli_common.hpp"
#include "cli/command.hpp"
#include "cli/run_command.hpp"
#include "run/launcher.hpp"

#ifndef DERODU_VERSION
#define DERODU_VERSION "0"
#endif

namespace derodu {
namespace {

// Every command, in the order that `derodu --help` lists them.
constexpr CommandSetup kCommands[] = {run_command, report_command, check_command, export_command};

// Runs `command`, turning every error into its one line on standard error.
template <typename Entry>
int guarded(Entry entry) {
  try {
    return entry();
  } catch (const LaunchError& e) {
    fmt::print(stderr, "derodu: {}\n", printable(e.what()));
    return e.exit_status();
  } catch (const TraceError& e) {
    fmt::print(stderr, "derodu: {}\n", printable(e.what()));
  } catch (const CommandError& e) {
    fmt::print(stderr, "derodu: {}\n", printable(e.what()));
  } catch (const std::exception& e) {
    fmt::print(stderr, "derodu: error: {}\n", printable(e.what()));
  }
  return kExitBadInput;
}

}  // namespace

int run_cli(int argc, char** argv) {
  CLI::App app{"derodu: lock tracer for Linux programs. Runs a program with the tracing library preloaded "
               "and turns its traces (/tmp/lock.info.PID) into contention and deadlock reports."};
  app.name("derodu");
  app.set_version_flag("--version", "derodu " DERODU_VERSION);
  app.require_subcommand(1);
  std::vector<Command> commands;
  for (CommandSetup setup : kCommands) commands.push_back(setup(app));

  // The program's command line is cut off before parsing, so that its own
  // options never reach ours.
  std::vector<char*> ours(argv, argv + argc);
  std::vector<std::string> program = split_program(ours);
  try {
    app.parse(static_cast<int>(ours.size()), ours.data());
  } catch (const CLI::ParseError& e) {
    if (e.get_exit_code() == 0) return app.exit(e);  // --help, --version
    std::string hint = app.get_subcommands().empty() ? "derodu --help"
                                                     : "derodu " + app.get_subcommands().front()->get_name() + " --help";
    fmt::print(stderr, "derodu: {} (see {})\n", e.what(), hint);
    return kExitBadInput;
  }

  return guarded([&] {
    for (Command& command : commands)
      if (command.app->parsed()) return command.entry(std::move(program));
    return kExitBadInput;
  });
}

}  // namespace derodu
