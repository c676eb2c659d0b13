/*
 * Turns a confirmed deadlock into text for a terminal and into JSON fields for the report. The
 * text side appends to one string: deadlock_alert_text walks the wait cycle and, for each thread
 * in it, adds the names, the request site, the evidence_text line and the stack. The JSON side
 * builds the fields in confirmation_json, and add_confirmations merges them into report entries
 * that already exist. Nothing is kept between calls, but much rests on position: threads, locks,
 * request sites and evidence share one index, and report entries are paired with the end state by
 * their order.
 */
#include "watch/deadlock_alert.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cassert>

#include "base/text_style.hpp"

namespace derodu {
namespace {

// A stack is long in a deep program; the first frames say where it waits.
constexpr std::size_t kFramesShown = 16;

// The program frame is looked up in the whole stack, not just in the part shown. If it is frame
// 20, the heading still names it, but none of the 16 listed frames gets the arrow.
void render_stack(std::string& out, const ThreadStack& stack) {
  auto first = first_program_frame(stack.frames);
  if (first) out += fmt::format("      in the program: {}\n", frame_label(stack.frames[*first]));
  std::size_t shown = std::min(stack.frames.size(), kFramesShown);
  for (std::size_t i = 0; i < shown; ++i)
    out += fmt::format("      {} #{:<2} {}\n", first && *first == i ? "=>" : "  ", i, frame_label(stack.frames[i]));
  // With 20 frames, 16 are listed and this line reports 4 more.
  if (shown < stack.frames.size()) out += fmt::format("         ... {} more frames\n", stack.frames.size() - shown);
  if (!stack.note.empty()) out += fmt::format("         ({})\n", printable(stack.note));
}

void render_stack_of(std::string& out, const ConfirmedDeadlock& d, pid_t tid) {
  // Without this check, a run that took no stacks could still print a "no stack" line under each
  // thread.
  if (d.stacks_taken) render_thread_stack(out, d.stacks, tid);
}

}  // namespace

// A stack wins over a reason, and the thread's own reason over the failure of the whole process.
// If there is none of these, nothing is appended.
void render_thread_stack(std::string& out, const ProcessStacks& stacks, pid_t tid) {
  auto it = std::find_if(stacks.threads.begin(), stacks.threads.end(), [&](const ThreadStack& s) { return s.tid == tid; });
  if (it != stacks.threads.end()) return render_stack(out, *it);
  if (auto why = stacks.not_done.find(tid); why != stacks.not_done.end())
    out += fmt::format("      no stack: {}\n", printable(why->second));
  else if (!stacks.failure.empty())
    out += fmt::format("      no stack: {}\n", printable(stacks.failure));
}

std::string evidence_text(const ThreadEvidence& e) {
  std::string text;
  switch (e.state) {
    case WaiterState::futex_wait:
      // A parked thread's futex is a word on its own stack, so its address is left out: a reader
      // would take it for the lock.
      text = e.parked_after_pi_deadlock
                 ? "parked for ever by the C library after the kernel refused its priority-inheritance lock (EDEADLK)"
                 : fmt::format("asleep in a futex wait on {}", format_address(e.futex.value_or(0)));
      break;
    case WaiterState::running: text = "spinning without writing a line on a spin lock whose word says taken"; break;
    case WaiterState::asleep_elsewhere: text = "asleep elsewhere"; break;
    case WaiterState::gone: text = "ended"; break;
    case WaiterState::unknown: text = "state unknown"; break;
  }
  // This is the owner read from memory, set even when it differs from the one on record, so in a
  // refuted verdict it may name another thread.
  if (e.owner) text += fmt::format("; the lock's memory names {} as its owner", *e.owner);
  return text;
}

std::string deadlock_alert_text(const ConfirmedDeadlock& d, const ProcessNames& names) {
  assert(!d.threads.empty() && d.threads.size() == d.locks.size());  // threads[i] waits for locks[i]
  std::string who =
      d.command.empty() ? fmt::format("pid {}", d.pid) : fmt::format("pid {}, {}", d.pid, printable(d.command));
  std::string out = fmt::format("\nderodu: DEADLOCK in {} ({}) of {}, confirmed by the kernel in {}:\n", who,
                                printable(d.trace), count_of(d.threads.size(), "thread", "threads"),
                                count_of(static_cast<std::uint64_t>(d.verdict.samples), "sample", "samples"));
  for (std::size_t i = 0; i < d.threads.size(); ++i) {
    // The modulo closes the cycle: with two threads, thread 1 waits for (1 + 1) % 2 = thread 0.
    // With one thread, the holder is the waiter itself, hence the wording below.
    pid_t holder = d.threads[(i + 1) % d.threads.size()];
    std::string held_by = holder == d.threads[i] ? "which it holds itself"
                                                 : fmt::format("held by {}", names.thread_label(holder));
    out += fmt::format("  {} waits for {}, {}\n", names.thread_label(d.threads[i]), names.lock_label(d.locks[i]),
                       held_by);
    // Unlike locks, request_sites and the evidence may be shorter than threads, so both are
    // checked against their size.
    if (i < d.request_sites.size() && d.request_sites[i] != 0) {
      const bool named = names.sites.contains(d.request_sites[i]);
      out += fmt::format("    requested {} {}\n", named ? "in" : "at", names.site_text(d.request_sites[i]));
    }
    if (i < d.verdict.evidence.size()) out += fmt::format("    kernel: {}\n", evidence_text(d.verdict.evidence[i]));
    render_stack_of(out, d, d.threads[i]);
  }
  // Stacks may cover more threads than the cycle; those in the cycle were printed above and are
  // skipped here.
  for (const ThreadStack& s : d.stacks.threads) {
    if (std::find(d.threads.begin(), d.threads.end(), s.tid) != d.threads.end()) continue;
    out += fmt::format("  {} (not in the deadlock)\n", names.thread_label(s.tid));
    render_stack(out, s);
  }
  return out;
}

nlohmann::ordered_json confirmation_json(const ConfirmedDeadlock& d) {
  nlohmann::ordered_json evidence = nlohmann::ordered_json::array();
  for (const ThreadEvidence& e : d.verdict.evidence) evidence.push_back(e);
  // Created as an object, so that without stacks the field reads {} and not null.
  nlohmann::ordered_json stacks = nlohmann::ordered_json::object();
  for (const ThreadStack& s : d.stacks.threads) {
    nlohmann::ordered_json frames = nlohmann::ordered_json::array();
    for (const StackFrame& f : s.frames) frames.push_back(f);
    // JSON keys are strings, so the thread id is converted. All frames go in, without the limit
    // that the text has.
    stacks[std::to_string(s.tid)] = std::move(frames);
  }
  return {{"confirmed", true}, {"evidence", std::move(evidence)}, {"stacks", std::move(stacks)}};
}

// The entries must stand in the same order as the lists in `end`, and be no more than those: the
// index is not checked.
void add_confirmations(nlohmann::ordered_json& entry, const LockModel& model, const EndState& end,
                       const ConfirmationOf& of) {
  auto mark = [&](nlohmann::ordered_json& d, const std::vector<std::uint64_t>& locks) {
    Confirmation c = of(locks);
    // The confirmed deadlock brings all three fields itself, so `confirmed` and `verdict` are not
    // looked at.
    if (c.deadlock) {
      nlohmann::ordered_json confirmation = confirmation_json(*c.deadlock);
      for (auto& [key, value] : confirmation.items()) d[key] = value;
      return;
    }
    // An unset optional becomes null, which keeps "could not be checked" apart from false.
    d["confirmed"] = c.confirmed ? nlohmann::ordered_json(*c.confirmed) : nlohmann::ordered_json();
    nlohmann::ordered_json evidence = nlohmann::ordered_json::array();
    if (c.verdict)
      for (const ThreadEvidence& e : c.verdict->evidence) evidence.push_back(e);
    d["evidence"] = std::move(evidence);
    d["stacks"] = nlohmann::ordered_json::object();
  };
  std::size_t i = 0;
  for (auto& d : entry["deadlocks"]) {
    std::vector<std::uint64_t> locks;
    // The range expression is evaluated once per loop, so i moves on by one per entry, however
    // many locks the cycle has.
    for (LockId l : end.deadlocks[i++].locks) locks.push_back(model.address(l));
    mark(d, locks);
  }
  i = 0;
  for (auto& d : entry["self_deadlocks"]) mark(d, {model.address(end.self_deadlocks[i++].lock)});
}

}  // namespace derodu
