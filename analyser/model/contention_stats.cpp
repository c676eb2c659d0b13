/*
 * Adds up waits, holds and condition sleeps per lock and per thread as the model reports them, in
 * totals that stop at the maximum instead of wrapping. Acquisitions overtaken while idle are set
 * aside, because only the whole run shows whether they were sleeps or waits. finish() passes that
 * verdict on each lock, then moves the set-aside figures where they belong and adds what is still
 * open.
 */
#include "model/contention_stats.hpp"

#include <algorithm>
#include <cassert>

namespace derodu {
namespace {

void add_wait(std::uint64_t& total, std::uint64_t& max, std::uint64_t wait) {
  total = saturating_add(total, wait);
  max = std::max(max, wait);
}

bool is_condvar_mutex(const LockStats& s) {
  if (s.silent_releases > 0) return true;
  // The sleeps were kept out of s.contended, so both parts are needed for the lock's whole
  // contention.
  std::uint64_t contended = s.contended + s.cond_sleeps_contended;
  std::uint64_t strong = s.cond_sleeps_idle_since_request;
  // Multiplying avoids the rounding of a division: 3 strong sleeps pass with 3,000 requests (3 *
  // 1000 >= 3000) but not with 3,001.
  return strong >= kCondSleepSamples && strong * kStrongCondSleepShareOfRequests >= s.requests &&
         s.cond_sleeps * kCondSleepShareOfContended >= contended;
}

}  // namespace

void ContentionStats::note_user(LockEntry& e, ThreadId thread) {
  // Repeated use by one thread stops here without touching the set. For users A, B, A the last one
  // gets past this test, but the set already has A, so the count stays 2.
  if (e.last_user == thread) return;
  e.last_user = thread;
  if (e.users.insert(thread)) ++e.stats.threads;
}

void ContentionStats::on_request(const RequestSeen& r) {
  LockEntry& e = lock_entry(r.lock);
  ++e.stats.requests;
  note_user(e, r.thread);
  ++thread_entry(r.thread).stats.requests;
}

void ContentionStats::on_acquire(const AcquisitionSeen& a) {
  LockStats& s = lock_entry(a.lock).stats;
  s.overtaken += a.overtaken;
  // Leaves before the acquisition and wait figures change; settle_cond_sleeps() adds the sleep to
  // them later if the lock proves to be a plain mutex.
  if (a.overtaken_idle) [[unlikely]]
    return note_cond_sleep(a, s);
  std::uint64_t wait = a.wait();
  ++s.acquisitions;
  s.contended += a.contended;
  add_wait(s.wait_total, s.wait_max, wait);
  ThreadStats& t = thread_entry(a.thread).stats;
  t.wait_total = saturating_add(t.wait_total, wait);
}

void ContentionStats::note_cond_sleep(const AcquisitionSeen& a, LockStats& s) {
  std::uint64_t wait = a.wait();
  ++s.cond_sleeps;
  s.cond_sleeps_contended += a.contended;
  s.cond_sleeps_idle_since_request += a.idle_since_request;
  add_wait(s.cond_sleep_total, s.cond_sleep_max, wait);
  // Kept per lock, since the verdict that sorts these totals is per lock. Growing threads_ here
  // leaves `s` valid, as it refers into locks_.
  auto& by_lock = thread_entry(a.thread).cond_sleeps;
  auto it = std::find_if(by_lock.begin(), by_lock.end(), [&](const auto& p) { return p.first == a.lock; });
  if (it == by_lock.end()) it = by_lock.insert(by_lock.end(), {a.lock, 0});
  it->second = saturating_add(it->second, wait);
}

void ContentionStats::on_release(const ReleaseSeen& r) {
  LockEntry& e = lock_entry(r.lock);
  if (r.kind == ReleaseKind::final || r.kind == ReleaseKind::nested) [[likely]] {
    ++e.stats.releases;
    note_user(e, r.thread);
    if (r.kind == ReleaseKind::final) note_hold_end(r, e.stats);
    return;
  }
  note_rare_release(e, r);
}

void ContentionStats::note_rare_release(LockEntry& e, const ReleaseSeen& r) {
  LockStats& s = e.stats;
  // An end that was only inferred counts neither as a release line nor as a use by the thread.
  if (r.has_line()) {
    ++s.releases;
    note_user(e, r.thread);
  }
  switch (r.kind) {
    case ReleaseKind::untracked: ++s.untracked_releases; return;
    case ReleaseKind::retaken: ++s.unmeasured_holds; return;
    case ReleaseKind::silent:
      ++s.silent_releases;
      ++s.unmeasured_holds;
      return;
    case ReleaseKind::refused_relock: return note_hold_end(r, s);
    case ReleaseKind::final:
    case ReleaseKind::nested: return;
  }
}

void ContentionStats::note_hold_end(const ReleaseSeen& r, LockStats& s) {
  std::uint64_t hold = r.hold();
  ++s.holds;
  add_wait(s.hold_total, s.hold_max, hold);
  ThreadStats& t = thread_entry(r.thread).stats;
  t.hold_total = saturating_add(t.hold_total, hold);
}

// The order matters: add_open_holds() reads the condvar_mutex that settle_cond_sleeps() decides.
// Call it once, as a second call would add the open waits and holds again.
void ContentionStats::finish(const EndState& end) {
  settle_cond_sleeps();
  add_open_waits(end);
  add_open_holds(end);
}

void ContentionStats::settle_cond_sleeps() {
  for (LockEntry& e : locks_) {
    LockStats& s = e.stats;
    s.condvar_mutex = is_condvar_mutex(s);
    if (s.condvar_mutex || s.cond_sleeps == 0) continue;
    // Too few to tell a condition variable: they were waits after all.
    s.acquisitions += s.cond_sleeps;
    s.contended += s.cond_sleeps_contended;
    s.wait_total = saturating_add(s.wait_total, s.cond_sleep_total);
    s.wait_max = std::max(s.wait_max, s.cond_sleep_max);
    // Cleared once moved, so that no sleep is counted both here and as a wait.
    s.cond_sleeps = s.cond_sleeps_contended = s.cond_sleeps_idle_since_request = 0;
    s.cond_sleep_total = s.cond_sleep_max = 0;
  }
  // Needs the verdict on every lock, hence a second loop. A thread that slept 5 on a
  // condition-variable mutex and 7 on a plain one gets 5 in cond_sleep_total and 7 in wait_total.
  for (ThreadEntry& t : threads_) {
    for (const auto& [lock, total] : t.cond_sleeps) {
      std::uint64_t& into = locks_[lock].stats.condvar_mutex ? t.stats.cond_sleep_total : t.stats.wait_total;
      into = saturating_add(into, total);
    }
    t.cond_sleeps.clear();
  }
}

void ContentionStats::add_open_waits(const EndState& end) {
  for (const ThreadEnd& te : end.threads) {
    if (te.acquired_per_memory) thread_entry(te.thread).stats.held_per_memory = te.acquired_per_memory;
    if (!te.waiting_for) continue;
    LockStats& s = lock_entry(*te.waiting_for).stats;
    ++s.open_waits;
    // Adds to the total without an acquisition; wait_mean() makes up for it by dividing by
    // acquisitions plus open_waits.
    add_wait(s.wait_total, s.wait_max, te.waited);
    ThreadStats& t = thread_entry(te.thread).stats;
    t.wait_total = saturating_add(t.wait_total, te.waited);
    t.wait_at_least = true;
  }
}

void ContentionStats::add_open_holds(const EndState& end) {
  for (const ThreadEnd& te : end.threads) {
    assert(te.held.size() == te.held_for.size());
    for (std::size_t i = 0; i < te.held.size(); ++i) {
      LockStats& s = lock_entry(te.held[i]).stats;
      if (s.condvar_mutex) continue;
      ++s.open_holds;
      add_wait(s.hold_total, s.hold_max, te.held_for[i]);
      ThreadStats& t = thread_entry(te.thread).stats;
      t.hold_total = saturating_add(t.hold_total, te.held_for[i]);
      t.hold_at_least = true;
    }
  }
}

}  // namespace derodu
