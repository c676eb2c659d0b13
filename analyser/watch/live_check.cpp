/*
 * Puts the end state of a finished analysis to the process that still writes its trace, and words
 * the result as JSON or text. The work stops early when nothing is open or the process does not
 * write the trace; otherwise the end state is first measured to now and corrected by what the
 * locks' memory says, since that can remove a self-deadlock or name a holder. Only then are the
 * open waits listed and the remaining deadlocks sampled one after another. The resulting LiveCheck
 * is what the lookup by locks and both output functions read.
 */
#include "watch/live_check.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "base/clock.hpp"
#include "sys/trace_author.hpp"
#include "watch/lock_owners.hpp"

namespace derodu {
namespace {

// A short look: the process has stood still since its last line, or it
// would not be checked.
constexpr std::chrono::milliseconds kWindow{300};

LiveCheck::Sampled sample(const ProcessAnalysis& p, const std::string& trace, std::vector<pid_t> threads,
                          std::vector<std::uint64_t> locks, const std::set<std::uint64_t>& traced,
                          const std::string& refusal) {
  std::vector<Waiter> waiters;
  // Thread i waits for lock i, held by the next thread round the ring, so both lists must run in
  // the cycle's order. Of three threads the last gets (2 + 1) % 3 = 0, the first one; a lone
  // thread gets (0 + 1) % 1 = 0, itself, which is how a self-deadlock fits the same form.
  for (std::size_t i = 0; i < threads.size(); ++i)
    waiters.push_back(Waiter{threads[i], locks[i], threads[(i + 1) % threads.size()]});
  LiveCheck::Sampled s;
  // A copy, because the list itself is moved into the deadlock below; LiveCheck::of compares
  // against this one.
  s.locks = locks;
  ConfirmedDeadlock& d = s.deadlock;
  d.pid = p.pid;
  d.trace = trace;
  d.threads = std::move(threads);
  d.locks = std::move(locks);
  // A process that may not be the trace's author, or that does not map the
  // locks, is neither read nor attached.
  d.verdict.reason = refusal.empty() ? lock_outside_memory(p.pid, d.locks) : refusal;
  // Settled before the sampling, which replaces the whole verdict, its reason included.
  s.examined = d.verdict.reason.empty();
  if (!s.examined) return s;
  d.verdict = sample_deadlock(p.pid, waiters, traced, {}, SamplingPlan{kWindow, kWindow / 2});
  if (d.verdict.verdict == Verdict::confirmed) {
    d.stacks = take_stacks(p.pid, StackRequest{d.threads});
    d.stacks_taken = true;
  }
  return s;
}

// Each self-deadlock's lock read as the mutex its thread holds: the kinds
// whose relock returns make the end state anew.
template <typename TidOf>
void learn_relocked_kinds(Analysis& a, pid_t pid, const TidOf& tid, const std::set<std::uint64_t>& traced) {
  // Gathered first and taught afterwards: learning a kind can drop a self-deadlock from the very
  // list this loop walks.
  std::vector<std::pair<std::uint64_t, LockKind>> kinds;
  for (const SelfDeadlock& s : a.findings.end.self_deadlocks) {
    const std::uint64_t lock = a.model.address(s.lock);
    const pid_t holder = tid(s.thread);
    if (auto kind = held_mutex_kind(pid, lock, holder, traced); kind && relock_returns(*kind))
      kinds.emplace_back(lock, *kind);
  }
  for (const auto& [lock, kind] : kinds) a.learn_kind(lock, kind);
}

// The owner of each lock that only its memory can say is held.
void learn_owners(Analysis& a, pid_t pid, const std::set<std::uint64_t>& traced) {
  std::vector<std::pair<std::uint64_t, MemoryOwner>> owners;
  const std::int64_t now = clock_ns(CLOCK_REALTIME);
  for (const UnsettledLock& u : unsettled_locks(a.model)) {
    const std::uint64_t lock = a.model.address(u.lock);
    // A lock outside the process's memory is passed over silently here; a deadlock on it gets its
    // reason later, in sample.
    if (!lock_outside_memory(pid, {lock}).empty()) continue;
    if (auto owner = mutex_owner_in_memory(pid, lock, traced)) owners.emplace_back(lock, MemoryOwner{*owner, now});
  }
  for (const auto& [lock, owner] : owners) a.learn_owner(lock, owner);
}

bool anything_open(const EndState& end) {
  return std::any_of(end.threads.begin(), end.threads.end(),
                     [](const ThreadEnd& e) { return e.waiting_for || e.open_request; });
}

// The waits outside a deadlock, to now, and their threads' stacks.
void look_at_waits(LiveCheck& check, const ProcessAnalysis& p, std::int64_t now, bool may_examine) {
  // The least age is 0, so even the youngest wait is listed. The list is made even when the
  // process may not be examined; only the stacks are then left out.
  check.waits = open_waits(p.analysis->findings.end, now, 0);
  if (check.waits.empty() || !may_examine) return;
  check.wait_stacks = take_stacks(p.pid, StackRequest{open_wait_tids(p.analysis->model, check.waits, p.names)});
  check.wait_stacks_taken = true;
}

}  // namespace

// The locks must come in the order of the end state, as they are not sorted here. The result
// points into `deadlocks`, so it must not outlive this LiveCheck or a change to that list. An
// unknown verdict is handed on without setting `confirmed`.
Confirmation LiveCheck::of(const std::vector<std::uint64_t>& locks) const {
  Confirmation c;
  for (const Sampled& s : deadlocks) {
    if (s.locks != locks) continue;
    c.verdict = &s.deadlock.verdict;
    if (s.deadlock.verdict.verdict == Verdict::confirmed) c.deadlock = &s.deadlock;
    if (s.deadlock.verdict.verdict != Verdict::unknown) c.confirmed = s.deadlock.verdict.verdict == Verdict::confirmed;
  }
  return c;
}

LiveCheck check_live_process(const std::string& trace, ProcessAnalysis& p) {
  LiveCheck check;
  Analysis& a = *p.analysis;
  // A reference, so that stuck() sees the end state as it is at each call: it is asked again after
  // the locks' memory was read, when a relocked recursive mutex may have left nothing to sample.
  const EndState& end = a.findings.end;
  auto stuck = [&] { return !end.deadlocks.empty() || !end.self_deadlocks.empty(); };
  if (!stuck() && !anything_open(end)) return check;
  const TraceAuthor author = trace_author(p.pid, trace);
  if (!author.writes) return check;
  // It runs: what is open at the end of its trace is open now.
  check.running = true;
  const std::int64_t now = clock_ns(CLOCK_REALTIME);
  a.measure_to_now(now);
  auto tid = [&](ThreadId t) { return static_cast<pid_t>(p.names.real_tid(a.model.tid(t))); };
  const std::set<std::uint64_t> traced = traced_locks_of(a.model);
  // Only the trace's author's memory is read, for its kinds as for the rest.
  if (author.may_examine()) {
    learn_relocked_kinds(a, p.pid, tid, traced);
    learn_owners(a, p.pid, traced);
  }
  keep_debuginfo_local();
  // After learn_owners, so that a holder known only from the lock's memory is shown with its wait.
  look_at_waits(check, p, now, author.may_examine());
  if (!stuck()) return check;
  for (const EndDeadlock& d : end.deadlocks) {
    std::vector<pid_t> threads;
    std::vector<std::uint64_t> locks;
    for (ThreadId t : d.threads) threads.push_back(tid(t));
    for (LockId l : d.locks) locks.push_back(a.model.address(l));
    check.deadlocks.push_back(sample(p, trace, std::move(threads), std::move(locks), traced, author.refusal));
  }
  for (const SelfDeadlock& s : end.self_deadlocks)
    check.deadlocks.push_back(
        sample(p, trace, {tid(s.thread)}, {a.model.address(s.lock)}, traced, author.refusal));
  // Stays false when each deadlock was refused, though `running` is true.
  check.live = std::any_of(check.deadlocks.begin(), check.deadlocks.end(), [](const auto& s) { return s.examined; });
  return check;
}

nlohmann::ordered_json live_waits_json(const LiveCheck& check, const ProcessAnalysis& p) {
  // Made an array at once: with no waits the output is [], where a default value would be null.
  nlohmann::ordered_json waits = nlohmann::ordered_json::array();
  for (const OpenWait& w : check.waits)
    waits.push_back(open_wait_json(p.analysis->model, w, check.wait_stacks_taken ? &check.wait_stacks : nullptr, p.names));
  return waits;
}

std::string live_check_text(const LiveCheck& check, const ProcessAnalysis& p) {
  std::string out;
  for (const OpenWait& w : check.waits) {
    out += fmt::format("\npid {}, still running: {}\n", p.pid, open_wait_words(p.analysis->model, w, p.names));
    if (check.wait_stacks_taken) out += open_wait_stacks(p.analysis->model, w, check.wait_stacks, p.names);
  }
  for (const LiveCheck::Sampled& s : check.deadlocks) {
    if (s.deadlock.verdict.verdict == Verdict::confirmed) {
      out += deadlock_alert_text(s.deadlock, p.names);
      continue;
    }
    std::string names;
    for (std::uint64_t l : s.locks) names += (names.empty() ? "" : ", ") + p.names.lock_label(l);
    if (!s.examined)
      out += fmt::format("\nthe deadlock on {}: not put to the kernel ({})\n", names, s.deadlock.verdict.reason);
    else
      out += fmt::format("\nthe deadlock on {}: not confirmed by the kernel ({}: {})\n", names,
                         to_string(s.deadlock.verdict.verdict), s.deadlock.verdict.reason);
  }
  // Said only if a deadlock was sampled or stacks were taken; a bare list of waits ends without
  // it.
  if (check.live || check.wait_stacks_taken) out += fmt::format("the process (pid {}) is left running\n", p.pid);
  return out;
}

}  // namespace derodu
