// A deadlock that the kernel confirmed in a live process (what the watch
// found: confirmed_deadlock.hpp), in words for a person at once (threads and
// locks by name, each thread's evidence and stack), and as the JSON fields
// that the deadlock entries of the final report gain.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "model/end_state.hpp"
#include "names/process_names.hpp"
#include "watch/confirmed_deadlock.hpp"

namespace derodu {

// The text printed at confirmation, ending in a line feed.
std::string deadlock_alert_text(const ConfirmedDeadlock& d, const ProcessNames& names);

// Thread `tid`'s stack of `stacks`, as the alert shows it, or why it was not taken.
void render_thread_stack(std::string& out, const ProcessStacks& stacks, pid_t tid);

// {"confirmed": true, "evidence": [...], "stacks": {"<tid>": [frame, ...]}}.
nlohmann::ordered_json confirmation_json(const ConfirmedDeadlock& d);

// What the kernel said of one deadlock of the end state, for its JSON entry.
struct Confirmation {
  std::optional<bool> confirmed;  // null: it could not be checked
  const ConfirmedDeadlock* deadlock = nullptr;  // when confirmed: evidence and stacks
  const KernelVerdict* verdict = nullptr;       // else the last verdict, if any
};
// Its locks' addresses, as the cycle lists them -> what the kernel said.
using ConfirmationOf = std::function<Confirmation(const std::vector<std::uint64_t>& locks)>;

// Adds "confirmed", "evidence" and "stacks" to each entry of "deadlocks" and
// "self_deadlocks" in `entry` (deadlock_json's, for this model and end state).
void add_confirmations(nlohmann::ordered_json& entry, const LockModel& model, const EndState& end,
                       const ConfirmationOf& of);

// One line for a thread's evidence: "asleep in a futex wait on 0x...; the
// lock names 4312 as its owner".
std::string evidence_text(const ThreadEvidence& e);

}  // namespace derodu
