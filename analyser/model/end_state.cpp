#include "model/end_state.hpp"

#include <algorithm>
#include <cassert>

#include "model/cycles.hpp"

namespace derodu {
namespace {

std::vector<std::vector<ThreadId>> holders_by_lock(const LockModel& model) {
  std::vector<std::vector<ThreadId>> holders(model.lock_count());
  for (ThreadId t = 0; t < model.thread_count(); ++t)
    for (const HeldLock& h : model.thread(t).held) holders[h.lock].push_back(t);
  return holders;
}

// The memory's owner of lock `l`, when it can speak for the end: no thread
// holds the lock on record, no release of it is on record since the look,
// and the owner has not asked for it again since (it holds it still, and a
// thread asking for it, however late, waits for it).
std::optional<ThreadId> owner_per_memory(const LockModel& model, LockId l) {
  const MemoryOwner* m = model.memory_owner(l);
  if (m == nullptr || m->tid == 0) return std::nullopt;
  const LockState& lk = model.lock(l);
  if (lk.holders > 0 || (lk.last_release.line != 0 && lk.last_release.ts > m->seen_ts)) return std::nullopt;
  const std::optional<ThreadId> owner = model.find_thread(m->tid);
  if (!owner) return std::nullopt;
  const std::optional<OpenRequest>& own = model.thread(*owner).open;
  const bool asks = own && own->lock == l;
  if (asks && own->ts > m->seen_ts) return std::nullopt;
  // Its last word on the lock is a release, whose line comes before the
  // unlock itself: the look came in between.
  if (!asks && lk.last_release.line != 0 && lk.last_release.thread == *owner) return std::nullopt;
  return owner;
}

// When `holder` took `lock`: on record, or, for a holder that the memory
// named, as the model would have inferred it from a next line.
std::optional<std::int64_t> taken_at(const LockModel& model, ThreadId holder, LockId lock) {
  const ThreadState& th = model.thread(holder);
  for (const HeldLock& h : th.held)
    if (h.lock == lock) return h.acquire_ts;
  if (!th.open || th.open->lock != lock) return std::nullopt;  // taken without a line (a try-lock)
  const LastRelease& rel = model.lock(lock).last_release;
  return rel.line != 0 ? std::max(th.open->ts, rel.ts) : th.open->ts;
}

// An open request that no line settles: the lock's memory may.
void settle_by_memory(const LockModel& model, ThreadId t, const OpenRequest& r, std::int64_t end_ts, ThreadEnd& out) {
  const std::optional<ThreadId> owner = owner_per_memory(model, r.lock);
  if (!owner) return;
  if (*owner == t) {
    // Held since the model would have had it taken, like any hold to the end.
    const std::uint64_t held_for = clamped_duration(taken_at(model, t, r.lock).value_or(r.ts), end_ts);
    auto at = std::lower_bound(out.held.begin(), out.held.end(), r.lock,
                               [&](LockId a, LockId b) { return model.address(a) < model.address(b); });
    out.held_for.insert(out.held_for.begin() + (at - out.held.begin()), held_for);
    out.held.insert(at, r.lock);
    assert(out.held.size() == out.held_for.size());
    out.acquired_per_memory = r.lock;
    out.waited = 0;
    return;
  }
  out.waiting_for = r.lock;
  out.blocked_by = {*owner};
  out.holder_per_memory = true;
  out.holder_since = taken_at(model, *owner, r.lock);
}

ThreadEnd thread_end(const LockModel& model, ThreadId t,
                     const std::vector<std::vector<ThreadId>>& holders, std::int64_t end_ts) {
  const ThreadState& th = model.thread(t);
  ThreadEnd out;
  out.thread = t;
  std::vector<std::pair<LockId, std::uint64_t>> held;
  for (const HeldLock& h : th.held) {
    std::optional<std::int64_t> nested = th.nested_release_of(h.lock);
    held.emplace_back(h.lock, clamped_duration(h.acquire_ts, nested.value_or(end_ts)));
    if (nested) out.held_or_refused.push_back(h.lock);
  }
  auto by_address = [&](LockId a, LockId b) { return model.address(a) < model.address(b); };
  std::sort(held.begin(), held.end(), [&](const auto& a, const auto& b) { return by_address(a.first, b.first); });
  for (const auto& [lock, held_for] : held) {
    out.held.push_back(lock);
    out.held_for.push_back(held_for);
  }
  std::sort(out.held_or_refused.begin(), out.held_or_refused.end(), by_address);
  if (!th.open) return out;
  const OpenRequest& r = *th.open;
  out.request_ts = r.ts;
  out.request_line = r.line;
  out.request_site = r.site;
  out.waited = clamped_duration(r.ts, end_ts);
  if (r.recursive) {
    // Locking again a lock it holds: a self-deadlock unless the lock is
    // recursive or error-checking, which it proved if some thread locked it
    // again and went on, or its memory said.
    if (!model.lock(r.lock).relock_returns()) out.waiting_for = r.lock;
    return out;
  }
  for (ThreadId u : holders[r.lock])
    if (u != t) out.blocked_by.push_back(u);
  std::sort(out.blocked_by.begin(), out.blocked_by.end(),
            [&](ThreadId a, ThreadId b) { return model.tid(a) < model.tid(b); });
  if (!out.blocked_by.empty()) {
    out.waiting_for = r.lock;
    out.holder_since = taken_at(model, out.blocked_by.front(), r.lock);
    return out;
  }
  settle_by_memory(model, t, r, end_ts, out);
  if (!out.waiting_for && !out.acquired_per_memory) out.open_request = r.lock;
  return out;
}

}  // namespace

EndState compute_end_state(const LockModel& model, std::optional<std::int64_t> end_ts, EndCause cause) {
  EndState state;
  // Never before the last line: the process was surely alive then.
  state.end_ts = end_ts ? std::max(*end_ts, model.last_ts()) : model.last_ts();
  state.cause = end_ts ? cause : EndCause::last_line;
  auto holders = holders_by_lock(model);

  // Threads in tid order; the wait-for graph uses these positions as vertices
  // so that each deadlock cycle starts at its smallest tid.
  std::vector<ThreadId> order(model.thread_count());
  for (ThreadId t = 0; t < order.size(); ++t) order[t] = t;
  std::sort(order.begin(), order.end(),
            [&](ThreadId a, ThreadId b) { return model.tid(a) < model.tid(b); });
  std::vector<std::uint32_t> position(order.size());
  for (std::uint32_t i = 0; i < order.size(); ++i) position[order[i]] = i;

  Adjacency waits_for(order.size());
  for (ThreadId t : order) {
    ThreadEnd te = thread_end(model, t, holders, state.end_ts);
    if (te.waiting_for && te.blocked_by.empty())
      state.self_deadlocks.push_back(SelfDeadlock{t, *te.waiting_for, te.waited});
    for (ThreadId u : te.blocked_by) waits_for[position[t]].push_back(position[u]);
    state.threads.push_back(std::move(te));
  }

  CycleSearchResult r = enumerate_cycles(waits_for, {}, [&](std::span<const std::uint32_t> path) {
    EndDeadlock d;
    for (std::uint32_t v : path) {
      const ThreadEnd& te = state.threads[v];
      d.threads.push_back(te.thread);
      d.locks.push_back(*te.waiting_for);
      d.waited.push_back(te.waited);
    }
    state.deadlocks.push_back(std::move(d));
    return true;
  });
  state.cycle_cap_reached = r.capped;
  auto smallest = [&](const EndDeadlock& d) {
    std::uint64_t m = UINT64_MAX;
    for (LockId l : d.locks) m = std::min(m, model.address(l));
    return m;
  };
  std::stable_sort(state.deadlocks.begin(), state.deadlocks.end(),
                   [&](const EndDeadlock& a, const EndDeadlock& b) { return smallest(a) < smallest(b); });
  return state;
}

}  // namespace derodu
