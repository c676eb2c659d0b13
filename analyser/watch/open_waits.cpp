/*
 * Picks the threads that wait for a held lock outside any deadlock from a trace's end state, and
 * renders each wait as a sentence, as stacks or as JSON. open_waits builds the records and the
 * other functions only read them. Records carry the model's thread ids, while stacks are keyed by
 * real tids, so each use of a stack first maps the id through the model and then through
 * ProcessNames.
 */
#include "watch/open_waits.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "base/text_style.hpp"
#include "watch/deadlock_alert.hpp"

namespace derodu {
namespace {

bool in_a_deadlock(const EndState& end, ThreadId t) {
  for (const EndDeadlock& d : end.deadlocks)
    if (std::find(d.threads.begin(), d.threads.end(), t) != d.threads.end()) return true;
  // A thread blocked on itself is listed apart from the deadlock cycles, so both lists must be
  // searched.
  return std::any_of(end.self_deadlocks.begin(), end.self_deadlocks.end(),
                     [&](const SelfDeadlock& s) { return s.thread == t; });
}

}  // namespace

std::vector<OpenWait> open_waits(const EndState& end, std::int64_t now_ts, std::uint64_t at_least) {
  std::vector<OpenWait> waits;
  for (const ThreadEnd& e : end.threads) {
    // A wait with no known holder is dropped too; the check of waiting_for also guards the
    // dereference below.
    if (!e.waiting_for || e.blocked_by.empty() || in_a_deadlock(end, e.thread)) continue;
    OpenWait w;
    w.waiter = e.thread;
    w.lock = *e.waiting_for;
    w.holders = e.blocked_by;
    w.waited = clamped_duration(e.request_ts, now_ts);
    // The bound is inclusive: with at_least at 10 s, a wait of 9.9 s is dropped and one of exactly
    // 10 s is kept.
    if (w.waited < at_least) continue;
    // Left empty when the hold's start is unknown: the sentence then omits the duration and the
    // JSON has null.
    if (e.holder_since) w.held = clamped_duration(*e.holder_since, now_ts);
    w.holder_per_memory = e.holder_per_memory;
    w.request_line = e.request_line;
    waits.push_back(std::move(w));
  }
  return waits;
}

std::string open_wait_words(const LockModel& model, const OpenWait& w, const ProcessNames& names) {
  std::vector<std::string> holders;
  for (ThreadId h : w.holders) holders.push_back(names.thread_label(model.tid(h)));
  std::string held = w.held ? " for " + format_duration(*w.held) : "";
  std::string how = w.holder_per_memory ? " (the lock's memory names it the owner)" : "";
  return fmt::format("{} has waited {} for {}, held by {}{}{}", names.thread_label(model.tid(w.waiter)),
                     format_duration(w.waited), names.lock_label(model.address(w.lock)), join_words(holders), held,
                     how);
}

std::vector<pid_t> open_wait_tids(const LockModel& model, const std::vector<OpenWait>& waits,
                                  const ProcessNames& names) {
  std::vector<pid_t> tids;
  auto add = [&](ThreadId t) { tids.push_back(static_cast<pid_t>(names.real_tid(model.tid(t)))); };
  for (const OpenWait& w : waits) {
    add(w.waiter);
    for (ThreadId h : w.holders) add(h);
  }
  // Sorted first because unique drops only adjacent repeats: waiters 12 and 13 both held up by 11
  // give 12, 11, 13, 11, and end as 11, 12, 13.
  std::sort(tids.begin(), tids.end());
  tids.erase(std::unique(tids.begin(), tids.end()), tids.end());
  return tids;
}

std::string open_wait_stacks(const LockModel& model, const OpenWait& w, const ProcessStacks& stacks,
                             const ProcessNames& names) {
  std::string out;
  auto one = [&](ThreadId t, std::string_view role) {
    out += fmt::format("    {}, {}:\n", names.thread_label(model.tid(t)), role);
    render_thread_stack(out, stacks, static_cast<pid_t>(names.real_tid(model.tid(t))));
  };
  one(w.waiter, "waiting");
  for (ThreadId h : w.holders) one(h, "holding");
  return out;
}

nlohmann::ordered_json open_wait_json(const LockModel& model, const OpenWait& w, const ProcessStacks* stacks,
                                      const ProcessNames& names) {
  using nlohmann::ordered_json;
  auto real = [&](ThreadId t) { return static_cast<pid_t>(names.real_tid(model.tid(t))); };
  ordered_json holders = ordered_json::array();
  for (ThreadId h : w.holders) holders.push_back(real(h));
  // Made an object up front, so that with no stacks it is written as {} and not null.
  ordered_json taken = ordered_json::object();
  if (stacks)
    for (const ThreadStack& s : stacks->threads) {
      // The stacks may cover the threads of several waits, so those foreign to this one are
      // skipped. This searches holders, which must not be moved from until the loop is done.
      if (s.tid != real(w.waiter) && std::find(holders.begin(), holders.end(), s.tid) == holders.end()) continue;
      ordered_json frames = ordered_json::array();
      for (const StackFrame& f : s.frames) frames.push_back(f);
      taken[std::to_string(s.tid)] = std::move(frames);
    }
  return {{"tid", real(w.waiter)},
          {"lock", format_address(model.address(w.lock))},
          {"held_by", std::move(holders)},
          {"waited_ns", w.waited},
          {"held_ns", w.held ? ordered_json(*w.held) : ordered_json()},
          {"holder_per_memory", w.holder_per_memory},
          {"stacks", std::move(taken)}};
}

}  // namespace derodu
