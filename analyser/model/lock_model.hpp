// The lock model: infers acquisitions, waits and holds from a stream of lock
// requests and releases. It does no I/O, so tests drive it with events.
//
// The trace records requests, not acquisitions. A thread that writes any later
// line has returned from its earlier lock call, so each request is resolved as
// acquired when its thread writes its next line; its acquisition time is the
// later of the request and the latest release of that lock by another thread
// before that next line.
//
// Two threads cannot hold one mutex at once. When the record shows it (a
// thread acquires a lock that another still holds on record), the holder
// released it without a line: a condition wait, which drops and retakes its
// mutex inside the C library. Its hold ends there, at an unknown time.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include <unordered_map>

#include "base/id_map.hpp"
#include "base/lock_kind.hpp"
#include "trace/trace_event.hpp"

namespace derodu {

using LockId = std::uint32_t;
using ThreadId = std::uint32_t;

// How long a lock must have been free on record, while a request waited, for
// a later request that takes it first to count as overtaking it idle.
// Shorter gaps are the race of a plain mutex: a thread that wrote its request
// line right after another's can lock first, and often does on a hot mutex.
constexpr std::uint64_t kIdleStall = 1'000'000;  // 1 ms

// to - from, 0 when the clock went backwards, never overflowing.
std::uint64_t clamped_duration(std::int64_t from, std::int64_t to);
// a + b, saturating at the largest value.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b);

struct HeldLock {
  LockId lock = 0;
  std::uint32_t depth = 0;  // > 1 for a recursive mutex locked again
  std::int64_t acquire_ts = 0;
  std::uint64_t request_line = 0;
  std::uint64_t site = 0;  // of the request that took it (0: unknown)
};

// A thread's last request, not yet known to be acquired.
struct OpenRequest {
  LockId lock = 0;
  std::int64_t ts = 0;
  std::uint64_t line = 0;
  bool recursive = false;  // the thread already held the lock
  // No thread held the lock on record, nor had an open request on it, at the
  // request: a later requester that got it first then overtook this one.
  bool lock_was_free = false;
  bool others_waiting = false;  // another thread's request on it was open
  // A thread that requested the lock later acquired it first without waiting
  // for a release, at least kIdleStall after both this request and the last
  // release: the lock was free on record all that time, so a plain mutex
  // would have had this thread stall that long between writing its line and
  // locking. A condition wait explains it: this thread took the lock and
  // slept on the condition, which released it.
  bool overtaken_idle = false;
  // ... and nobody had released the lock since this request: a plain mutex
  // explains that only by a thread descheduled in the moment between its
  // line and its lock call while the whole process stood still. Otherwise a
  // waiter woken late by that release while another thread barged in, which
  // a busy machine does often, explains it as well as a condition wait.
  bool idle_since_request = false;
  std::uint64_t site = 0;  // where the thread called (0: unknown)
};

struct ThreadState {
  std::int32_t tid = 0;
  std::vector<HeldLock> held;  // unordered, small
  std::optional<OpenRequest> open;
  std::uint64_t held_hash = 0;  // order-free hash of `held`, to compare held sets fast
  // Locks whose hold a condition wait ended without a line: the wait retakes
  // the lock silently, so the thread's next release of it ends a hold that
  // is not on record. Small: a thread sleeps on one condition at a time.
  std::vector<LockId> silently_released;
  // Held locks released while their depth was > 1, with the time of the
  // first such release. An error-checking mutex refuses a relock (EDEADLK)
  // and the trace cannot tell that from a recursive lock: if it did, that
  // release really ended the hold. Empty unless the thread relocks.
  std::vector<std::pair<LockId, std::int64_t>> nested_releases;
  // The time of l's entry in nested_releases, if it has one.
  std::optional<std::int64_t> nested_release_of(LockId l) const {
    for (const auto& [lock, ts] : nested_releases)
      if (lock == l) return ts;
    return std::nullopt;
  }
};

// The release that the next waiter for a lock waited for.
struct LastRelease {
  std::uint64_t line = 0;  // 0: none yet
  std::int64_t ts = 0;
  ThreadId thread = 0;
  bool tracked = false;  // ended a hold on record (else: an untracked release)
  std::uint64_t hold_request_line = 0;
  std::int64_t hold_start_ts = 0;
};

struct LockState {
  std::uint64_t address = 0;
  // Threads holding it on record: 0 or 1, as the model ends every other
  // hold when a second one appears.
  std::uint32_t holders = 0;
  std::uint32_t open_requests = 0;  // threads whose last line requests it (not a relock)
  // Of those, the ones not yet found overtaken idle: the only ones the scan
  // for idle requests can change, so with none it is skipped.
  std::uint32_t open_not_idle = 0;
  // A thread locked it again and went on: recursive or error-checking, never
  // a mutex that blocks its owner.
  bool proven_recursive = false;
  LockKind kind = LockKind::unknown;  // as its memory said, when it was read
  LastRelease last_release;
  // Its owner locking it again is not stuck.
  bool relock_returns() const { return proven_recursive || derodu::relock_returns(kind); }
};

// What a mutex's own memory named as its owner, read in the live process
// (by the watch of `derodu run`, or a live `check`) at `seen_ts`, on the
// trace's clock. It settles, at the end, who holds a lock that no line can
// say is held: a thread that locked it and wrote nothing since holds it, and
// the others asking for it wait. Learnt apart from the lines: the end state
// alone reads it.
struct MemoryOwner {
  std::int32_t tid = 0;  // 0: nobody held it
  std::int64_t seen_ts = 0;
};

// --- what the model tells its listener --------------------------------------

struct RequestSeen {
  ThreadId thread;
  LockId lock;
  std::int64_t ts;
  std::uint64_t line;
  bool recursive;  // on a lock the thread holds: adds depth and nothing else
  // What the thread holds at the request: a view of the model's own state,
  // valid only during on_request (the model's next event changes it, and a
  // new thread may move it). A listener that keeps it copies it.
  std::span<const HeldLock> held;
  std::uint64_t held_hash;
  std::uint64_t site;  // of the request (0: unknown)
};

struct AcquisitionSeen {
  ThreadId thread;
  LockId lock;
  std::int64_t request_ts;
  std::int64_t acquire_ts;
  std::uint64_t request_line;
  bool contended;  // waited for another thread's release
  bool overtaken;  // that release came from a thread that requested after this one
  // Overtaken while the lock was idle on record (see OpenRequest): the wait
  // is probably a condition sleep, not contention.
  bool overtaken_idle;
  bool idle_since_request;  // see OpenRequest
  LastRelease handoff;  // the release waited for, when contended
  std::uint64_t site;   // of the request
  std::uint64_t wait() const { return clamped_duration(request_ts, acquire_ts); }
};

enum class ReleaseKind : std::uint8_t {
  nested,     // depth still > 0
  final,      // ends a hold on record
  untracked,  // no hold on record (try-lock, timed lock, misuse)
  // Written as a line, but ends a hold that a condition wait retook without
  // a line: its start is unknown.
  retaken,
  // No line: another thread acquired the lock while this one held it on
  // record, so a condition wait released it, at a time no later than `ts`.
  silent,
  // No line: as `silent`, but the hold had been relocked and released once;
  // the relock was refused (an error-checking mutex), so that release at
  // `ts` ended the hold.
  refused_relock,
};

struct ReleaseSeen {
  ThreadId thread;
  LockId lock;
  std::int64_t ts;
  std::uint64_t line;
  ReleaseKind kind;
  std::int64_t acquire_ts;  // for final, silent and refused_relock: when the hold began
  std::uint64_t site = 0;       // of the release line (0: none, or unknown)
  std::uint64_t hold_site = 0;  // of the request that began the hold, when it has one
  std::uint64_t hold() const { return clamped_duration(acquire_ts, ts); }
  bool has_line() const { return kind != ReleaseKind::silent && kind != ReleaseKind::refused_relock; }
};

// Told each event from inside LockModel::apply, on the thread that applies
// it, before apply returns; a listener must not apply events to the same
// model from a call. What it is handed lives only for the call.
class ModelListener {
 public:
  virtual ~ModelListener() = default;
  virtual void on_request(const RequestSeen&) {}
  virtual void on_acquire(const AcquisitionSeen&) {}
  virtual void on_release(const ReleaseSeen&) {}
};

class LockModel {
 public:
  // The listener (not owned) must outlive the model, or be replaced first.
  explicit LockModel(ModelListener* listener = nullptr) : listener_(listener) {}
  // For a listener that needs the model itself to exist first.
  void set_listener(ModelListener* listener) { listener_ = listener; }

  void apply(const TraceEvent& event);
  void apply(std::span<const TraceEvent> events) {
    for (const TraceEvent& e : events) apply(e);
  }

  // What the lock at `address` is, as its memory said (the live process's,
  // or the run's context): kept for its first line when it has none yet.
  void learn_kind(std::uint64_t address, LockKind kind);
  // What the memory of the lock at `address` said of its owner; the latest
  // look wins. nullptr for a lock never looked at.
  void learn_owner(std::uint64_t address, MemoryOwner owner) { memory_owners_[address] = owner; }
  const MemoryOwner* memory_owner(LockId id) const {
    if (memory_owners_.empty()) return nullptr;
    auto it = memory_owners_.find(locks_[id].address);
    return it == memory_owners_.end() ? nullptr : &it->second;
  }

  std::size_t thread_count() const { return threads_.size(); }
  std::size_t lock_count() const { return locks_.size(); }
  // Valid until the next apply: a new thread or lock may move them all.
  const ThreadState& thread(ThreadId id) const { return threads_[id]; }
  const LockState& lock(LockId id) const { return locks_[id]; }
  std::uint64_t address(LockId id) const { return locks_[id].address; }
  std::int32_t tid(ThreadId id) const { return threads_[id].tid; }
  std::optional<ThreadId> find_thread(std::int32_t tid) const;
  std::optional<LockId> find_lock(std::uint64_t address) const;

  std::uint64_t events() const { return events_; }
  std::int64_t first_ts() const { return first_ts_; }
  std::int64_t last_ts() const { return last_ts_; }  // of the last line in file order
  std::int64_t min_ts() const { return min_ts_; }
  std::int64_t max_ts() const { return max_ts_; }
  std::uint64_t last_line() const { return last_line_; }
  std::uint64_t span() const { return events_ ? clamped_duration(min_ts_, max_ts_) : 0; }

 private:
  ThreadId thread_for(std::int32_t tid);
  LockId lock_for(std::uint64_t address);
  void resolve_open_request(ThreadId t, std::uint64_t line);  // at t's line `line`
  void resolve_relock(ThreadState& th, const OpenRequest& r);
  std::int64_t end_overlapped_holds(ThreadId t, LockId l, std::int64_t acquire_ts, std::uint64_t line);
  static void forget_nested_release(ThreadState& th, LockId l);
  void mark_overtaken_idle(ThreadId t, const OpenRequest& r, const LastRelease& rel);
  void end_hold(ThreadState& th, HeldLock* h);  // h: into th.held, which it leaves
  void on_request_line(ThreadId t, LockId l, const TraceEvent& e);
  void on_release_line(ThreadId t, LockId l, const TraceEvent& e);
  static HeldLock* find_held(ThreadState& th, LockId l);

  ModelListener* listener_;
  std::vector<ThreadState> threads_;
  std::vector<LockState> locks_;
  IdMap thread_ids_;
  IdMap lock_ids_;
  struct Overlapped {
    ThreadId thread;
    HeldLock hold;
    std::optional<std::int64_t> nested_release_ts;  // a refused relock
  };
  std::vector<Overlapped> overlapped_;  // scratch for end_overlapped_holds
  std::unordered_map<std::uint64_t, LockKind> kinds_ahead_;  // learnt before the lock's first line
  std::unordered_map<std::uint64_t, MemoryOwner> memory_owners_;  // by address
  ThreadId last_thread_ = 0;  // a thread often writes several lines in a row
  std::uint64_t events_ = 0;
  std::int64_t first_ts_ = 0, last_ts_ = 0, min_ts_ = 0, max_ts_ = 0;
  std::uint64_t last_line_ = 0;
};

}  // namespace derodu
