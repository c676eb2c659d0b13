// One command of `derodu`: its subcommand on the command line, set up with
// its options, and what runs once the arguments parsed. cli.cpp holds the
// table of them; each command's file makes its own.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

namespace derodu {

struct Command {
  CLI::App* app = nullptr;  // owned by the application it was added to
  // Runs the command and returns the process exit status. `program`: the
  // words that `derodu run` cut off before parsing (empty for the others).
  std::function<int(std::vector<std::string> program)> entry;
};

// Adds the command's subcommand to `app`; its options are kept by the entry.
using CommandSetup = Command (*)(CLI::App& app);

Command run_command(CLI::App& app);
Command report_command(CLI::App& app);
Command check_command(CLI::App& app);
Command export_command(CLI::App& app);

}  // namespace derodu
