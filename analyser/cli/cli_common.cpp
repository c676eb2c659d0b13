#include "cli/cli_common.hpp"

#include <fmt/format.h>

#include <cstdio>

#include "base/json_text.hpp"
#include "base/text_style.hpp"

namespace derodu {

void Warnings::operator()(const std::string& warning) {
  if (shown_.insert(warning).second) fmt::print(stderr, "derodu: {}\n", printable(warning));
}

void warn_about_input(const TraceInfo& info) {
  for (const MalformedLine& m : info.read.first_malformed)
    fmt::print(stderr, "derodu: {}:{}: malformed line skipped: {}\n", printable(info.file), m.line, describe(m.error));
  if (info.read.malformed > info.read.first_malformed.size())
    fmt::print(stderr, "derodu: {}: {} skipped in all\n", printable(info.file),
               count_of(info.read.malformed, "malformed line"));
  if (info.read.cut_short)
    fmt::print(stderr, "derodu: {}:{}: last line cut short (no line feed), not used\n", printable(info.file),
               info.read.cut_short_line);
}

std::unique_ptr<Analysis> analyse(const std::string& path, unsigned needs, const EndOfRun& end) {
  auto a = analyse_file(path, needs, end);
  warn_about_input(a->info);
  return a;
}

void print_json(const nlohmann::ordered_json& processes) {
  nlohmann::ordered_json root;
  root["processes"] = processes;
  fmt::print("{}\n", json_text(root, 2));
}

}  // namespace derodu
