// `derodu check` on the trace of a process that still runs (alive, this
// user's, and has the trace open): each deadlock of the end state is put to
// the kernel and its stacks taken at once, and the process is left running,
// so that a hung service can be diagnosed where it stands.
#pragma once

#include <string>
#include <vector>

#include "context_split.hpp"
#include "deadlock_alert.hpp"

namespace derodu {

struct LiveCheck {
  bool live = false;  // the process was running: each deadlock was sampled
  struct Sampled {
    std::vector<std::uint64_t> locks;
    ConfirmedDeadlock deadlock;  // verdict always; stacks when confirmed
  };
  std::vector<Sampled> deadlocks;  // in the end state's order, deadlocks then self-deadlocks

  Confirmation of(const std::vector<std::uint64_t>& locks) const;
};

// Nothing is sampled when the process has ended or the trace is not its own.
// A self-deadlock's lock is read first: a recursive or error-checking mutex
// that its owner relocked is no deadlock, and leaves `p`'s end state.
LiveCheck check_live_process(const std::string& trace, ProcessAnalysis& p);

// The alert of each confirmed deadlock and one line for each other, for the text output.
std::string live_check_text(const LiveCheck& check, const ProcessAnalysis& p);

}  // namespace derodu
