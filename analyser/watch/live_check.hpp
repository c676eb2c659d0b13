// `derodu check` on the trace of a process that still runs, has the trace
// open and may be examined for it (see trace_author.hpp): each deadlock of the end state is put to
// the kernel and its stacks taken at once, and the process is left running,
// so that a hung service can be diagnosed where it stands.
#pragma once

#include <string>
#include <vector>

#include "analysis/trace_split.hpp"
#include "watch/deadlock_alert.hpp"
#include "watch/open_waits.hpp"

namespace derodu {

struct LiveCheck {
  bool live = false;  // the process was running and the trace's: a deadlock at least was sampled
  struct Sampled {
    std::vector<std::uint64_t> locks;
    ConfirmedDeadlock deadlock;  // verdict always; stacks when confirmed
    bool examined = true;        // false: neither read nor attached (the verdict's reason says why)
  };
  std::vector<Sampled> deadlocks;  // in the end state's order, deadlocks then self-deadlocks
  // The process runs and writes the trace: its end state is measured to now.
  bool running = false;
  // Its waits outside any deadlock (their holders read from the locks'
  // memory where no line shows them), with the stacks of both sides.
  std::vector<OpenWait> waits;
  ProcessStacks wait_stacks;
  bool wait_stacks_taken = false;

  Confirmation of(const std::vector<std::uint64_t>& locks) const;
};

// Nothing is sampled when the process has ended or the trace is not open in
// it; when it runs and writes the trace, the waits of `p`'s end state go on
// to now. When it may not be examined for the trace, or a deadlock's lock
// lies outside its memory, that deadlock is unknown, with the reason. A
// self-deadlock's lock is read first: a recursive or error-checking mutex
// that its owner relocked is no deadlock, and leaves `p`'s end state; so is
// the owner of each lock that no line shows held.
LiveCheck check_live_process(const std::string& trace, ProcessAnalysis& p);

// The waits outside a deadlock, for the JSON output (open_wait_json's).
nlohmann::ordered_json live_waits_json(const LiveCheck& check, const ProcessAnalysis& p);

// The alert of each confirmed deadlock and one line for each other, for the text output.
std::string live_check_text(const LiveCheck& check, const ProcessAnalysis& p);

}  // namespace derodu
