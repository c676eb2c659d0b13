// What every command of `derodu` shares: its errors, reading a trace with
// warnings about its input, and printing JSON.
#pragma once

#include <memory>
#include <set>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "pipeline.hpp"

namespace derodu {

inline constexpr int kExitFound = 1;
inline constexpr int kExitBadInput = 2;

// An error that ends the command with exit status 2; its text is one line.
struct CommandError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Shows each warning once per command, on standard error: a forked child
// and its parent share their files, and so their warnings.
class Warnings {
 public:
  void operator()(const std::string& warning);

 private:
  std::set<std::string> shown_;
};

// Malformed and cut-short lines, on standard error.
void warn_about_input(const TraceInfo& info);
// Reads the trace and warns about its input.
std::unique_ptr<Analysis> analyse(const std::string& path, unsigned needs, const EndOfRun& end = {});
// {"processes": [...]} on standard output.
void print_json(const nlohmann::ordered_json& processes);

}  // namespace derodu
