// `derodu run`: its options, running the program, and the report of every
// trace that the run wrote.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

namespace derodu {

struct RunArgs {
  std::vector<std::string> command;
  std::string timeout;  // seconds as given; checked by seconds_option
  std::optional<std::string> kill_after;
  bool no_report = false;
  bool all_traces = false;
  std::string output_dir;  // empty: a new private folder of the run
  std::string lib;
  bool no_watch = false;
  std::string deadlock_after = "1";  // seconds as given
  std::string on_deadlock = "kill";
  std::string stacks = "deadlocked";
  bool no_stacks = false;
  std::string json_file;  // empty: none
  std::string writer = "mapped";
  std::string wait_stacks_after = "0.1";  // seconds as given
  bool no_wait_stacks = false;
  bool holder_stacks = false;
};

CLI::App* add_run(CLI::App& app, RunArgs& args);
// For `derodu run`: removes from `args` and returns the program's command
// line: what follows "--", or else everything from the first word that is
// not one of run's options.
std::vector<std::string> split_program(std::vector<char*>& args);
int cmd_run(const RunArgs& args);

}  // namespace derodu
