// `derodu report`: the contention report of each trace.
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>

#include "base/text_style.hpp"
#include "cli/cli_common.hpp"
#include "cli/command.hpp"
#include "report/contention_report.hpp"

namespace derodu {
namespace {

// Default values double as the behaviour without options, and --help shows those of sort and top.
// CLI11 writes into these fields while it parses, so the object must outlive the parse.
struct ReportArgs {
  std::vector<std::string> traces;
  std::string sort = "wait";
  std::size_t top = 20;
  bool json = false;
  bool no_context = false;
};

// Unknown words fall back to wait, but the IsMember check on --sort lets only four words through,
// so the last line stands for "wait". A new order needs an entry in both places.
LockSort parse_sort(const std::string& s) {
  if (s == "hold") return LockSort::hold;
  if (s == "requests") return LockSort::requests;
  if (s == "address") return LockSort::address;
  return LockSort::wait;
}

int cmd_report(const ReportArgs& args) {
  ReportOptions options{parse_sort(args.sort), args.top};
  // JSON never gets colour codes, even when standard output is a terminal.
  Style style{!args.json && colour_wanted(STDOUT_FILENO)};
  Warnings warn;
  nlohmann::ordered_json processes = nlohmann::ordered_json::array();
  bool first = true;
  for (const std::string& trace : args.traces) {
    const std::optional<RunContext> context = context_for(trace, args.no_context, warn);
    // The request may point into `context`, which therefore has to live until the trace has been
    // read.
    const std::vector<ProcessAnalysis> read =
        read_trace_and_warn(command_request(trace, context ? &*context : nullptr, kContention, args.no_context), warn);
    for (const ProcessAnalysis& p : read) {
      const Analysis& a = *p.analysis;
      if (args.json) {
        processes.push_back(contention_json(a.info, a.model, a.stats, options, p.names, a.sites()));
        continue;
      }
      // Tested after the JSON branch, so JSON lists every process while the text skips those
      // without a section of their own.
      if (!has_own_section(p)) continue;
      fmt::print("{}{}", first ? "" : "\n", contention_text(a.info, a.model, a.stats, options, style, p.names, a.sites()));
      first = false;
      std::fflush(stdout);
    }
    if (!args.json) fmt::print("{}", unplaced_note(read));
  }
  if (args.json) print_json(processes);
  return 0;
}

// --top takes a count, never a negative number (which would wrap around).
CLI::Validator count_validator() {
  return CLI::Validator(
      [](std::string& text) -> std::string {
        // The text itself is checked, before any conversion: "20" passes, while "", "-1" and "+5"
        // are refused.
        bool digits = !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
        return digits ? "" : fmt::format("must be a whole number, 0 or more (got {})", text);
      },
      "");
}

}  // namespace

Command report_command(CLI::App& app) {
  auto a = std::make_shared<ReportArgs>();
  auto* report = app.add_subcommand("report", "contention report: per lock and per thread, who waited how long");
  report->add_option("--sort", a->sort, "order of the lock and thread tables (worst first; address: by address and tid)")
      ->check(CLI::IsMember({"wait", "hold", "requests", "address"}))
      ->capture_default_str();
  report->add_option("--top", a->top, "show the N worst locks and threads (0: all)")
      ->check(count_validator())
      ->capture_default_str();
  report->add_flag("--json", a->json, "print JSON");
  add_no_context(report, a->no_context);
  add_traces(report, a->traces);
  // Copying the shared pointer into the handler keeps alive the fields that the options were bound
  // to above.
  return {report, [a](std::vector<std::string>) {
            a->traces = traces_named_by(a->traces);
            return cmd_report(*a);
          }};
}

}  // namespace derodu
