// `derodu check`: the deadlock report of each trace, a process still running
// asked at once.
#include <fmt/format.h>
#include <unistd.h>

#include <cstdio>
#include <memory>

#include "base/text_style.hpp"
#include "cli/cli_common.hpp"
#include "cli/command.hpp"
#include "report/deadlock_report.hpp"
#include "watch/live_check.hpp"

namespace derodu {
namespace {

// Reads the named traces in turn and reports the deadlocks of their processes, as text section by
// section or as one JSON document at the end. The entry made by check_command swaps companion
// files for their traces, then calls cmd_check. One Warnings and one found flag span all traces,
// so a single finding decides the exit status.
struct CheckArgs {
  std::vector<std::string> traces;
  bool json = false;
  bool no_context = false;
};

// Called for JSON only. Standard error keeps the JSON on standard output parseable; each search
// has its own cap, so both lines can appear.
void warn_about_caps(const Analysis& a) {
  if (a.findings.order.cycle_cap_reached)
    fmt::print(stderr, "derodu: {}: stopped looking for lock-order cycles after {}; more may exist\n",
               printable(a.info.file), count_of(a.findings.order.cycles_examined, "cycle"));
  if (a.findings.end.cycle_cap_reached)
    fmt::print(stderr, "derodu: {}: stopped looking for deadlocks at the end after {}; more may exist\n",
               printable(a.info.file), count_of(a.findings.end.deadlocks.size(), "deadlock"));
}

int cmd_check(const CheckArgs& args) {
  Style style{!args.json && colour_wanted(STDOUT_FILENO)};
  Warnings warn;
  nlohmann::ordered_json processes = nlohmann::ordered_json::array();
  bool found = false;
  bool first = true;
  for (const std::string& trace : args.traces) {
    const std::optional<RunContext> context = context_for(trace, args.no_context, warn);
    // The contention figures find the condition-variable mutexes, whose
    // sleepers the end state tells from waiters.
    std::vector<ProcessAnalysis> read =
        read_trace_and_warn(command_request(trace, context ? &*context : nullptr, kDeadlocks | kContention, args.no_context), warn);
    for (ProcessAnalysis& p : read) {
      // A process still running is asked at once, and left running.
      LiveCheck live = check_live_process(trace, p);
      const Analysis& a = *p.analysis;
      // Counted before has_own_section can skip the process, so a finding without a printed
      // section still sets the exit status.
      found |= a.findings.found_deadlock();
      if (args.json) {
        warn_about_caps(a);
        nlohmann::ordered_json entry = deadlock_json(a.info, a.model, a.findings, p.names);
        add_confirmations(entry, a.model, a.findings.end,
                          [&](const std::vector<std::uint64_t>& locks) { return live.of(locks); });
        if (live.running) entry["open_waits"] = live_waits_json(live, p);
        processes.push_back(std::move(entry));
        continue;
      }
      if (!has_own_section(p)) continue;
      fmt::print("{}{}{}", first ? "" : "\n", deadlock_text(a.info, a.model, a.findings, style, p.names),
                 live_check_text(live, p));
      first = false;
      // Without the flush, warnings about the next trace could overtake this section when standard
      // output is a pipe.
      std::fflush(stdout);
    }
    if (!args.json) fmt::print("{}", unplaced_note(read));
  }
  // A TraceError on the second of two traces leaves no JSON at all, while text already flushed
  // stays.
  if (args.json) print_json(processes);
  return found ? kExitFound : 0;
}

}  // namespace

Command check_command(CLI::App& app) {
  // CLI11 fills these fields by reference after this function returns; the entry's copy of the
  // pointer keeps them alive until then.
  auto a = std::make_shared<CheckArgs>();
  auto* check = app.add_subcommand("check", "deadlock report: lock-order inversions and the state at the end");
  check->add_flag("--json", a->json, "print JSON");
  add_no_context(check, a->no_context);
  add_traces(check, a->traces);
  check->footer("Exit status: 0 nothing found, 1 a deadlock or potential deadlock found, 2 bad input or usage.");
  return {check, [a](std::vector<std::string>) {
            a->traces = traces_named_by(a->traces);
            return cmd_check(*a);
          }};
}

}  // namespace derodu
