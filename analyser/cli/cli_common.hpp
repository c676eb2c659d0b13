// What every command of `derodu` shares: its errors, reading a trace with
// warnings about its input, and printing JSON.
#pragma once

#include <memory>
#include <set>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "analysis/pipeline.hpp"
#include "base/errors.hpp"

namespace derodu {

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
