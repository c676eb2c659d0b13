#include "model/lock_model.hpp"

#include <algorithm>
#include <cassert>
#include <cstdio>
#include <cstdlib>
#include <limits>

// The model's invariants hold whatever the input, so a failure is a bug in
// the model. Checked in every build: the release build defines NDEBUG,
// which would drop assert(); each check is one well-predicted branch.
#define DERODU_INVARIANT(cond) \
  do {                         \
    if (!(cond)) [[unlikely]]  \
      derodu::invariant_failed(#cond, __FILE__, __LINE__); \
  } while (0)

namespace derodu {

[[noreturn]] void invariant_failed(const char* what, const char* file, int line) {
  std::fprintf(stderr, "derodu: internal error: %s:%d: %s does not hold\n", file, line, what);
  std::abort();
}

namespace {

std::uint64_t mix(LockId lock) {
  std::uint64_t x = lock + 0x9e3779b97f4a7c15ull;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
  return x ^ (x >> 31);
}

}  // namespace

std::uint64_t clamped_duration(std::int64_t from, std::int64_t to) {
  if (to <= from) return 0;
  return static_cast<std::uint64_t>(to) - static_cast<std::uint64_t>(from);
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t sum = a + b;
  return sum < a ? std::numeric_limits<std::uint64_t>::max() : sum;
}

std::optional<ThreadId> LockModel::find_thread(std::int32_t tid) const {
  std::uint32_t id = thread_ids_.find(static_cast<std::uint32_t>(tid));
  if (id == IdMap::kNone) return std::nullopt;
  return id;
}

std::optional<LockId> LockModel::find_lock(std::uint64_t address) const {
  std::uint32_t id = lock_ids_.find(address);
  if (id == IdMap::kNone) return std::nullopt;
  return id;
}

ThreadId LockModel::thread_for(std::int32_t tid) {
  if (!threads_.empty() && threads_[last_thread_].tid == tid) return last_thread_;
  bool inserted = false;
  auto id = thread_ids_.find_or_insert(static_cast<std::uint32_t>(tid),
                                       static_cast<std::uint32_t>(threads_.size()), inserted);
  if (inserted) threads_.push_back(ThreadState{tid, {}, std::nullopt, 0, {}, {}});
  last_thread_ = id;
  return id;
}

LockId LockModel::lock_for(std::uint64_t address) {
  bool inserted = false;
  auto id = lock_ids_.find_or_insert(address, static_cast<std::uint32_t>(locks_.size()), inserted);
  if (inserted) {
    LockState state;
    state.address = address;
    if (!kinds_ahead_.empty()) [[unlikely]]
      if (auto known = kinds_ahead_.find(address); known != kinds_ahead_.end()) state.kind = known->second;
    locks_.push_back(state);
  }
  return id;
}

void LockModel::learn_kind(std::uint64_t address, LockKind kind) {
  if (auto id = find_lock(address)) locks_[*id].kind = kind;
  else kinds_ahead_[address] = kind;
}

HeldLock* LockModel::find_held(ThreadState& th, LockId l) {
  for (HeldLock& h : th.held)
    if (h.lock == l) return &h;
  return nullptr;
}

void LockModel::apply(const TraceEvent& e) {
  ThreadId t = thread_for(e.tid);
  LockId l = lock_for(e.address);
  // Writing this line proves the thread returned from its previous lock call.
  if (threads_[t].open) resolve_open_request(t, e.line);
  if (e.kind == EventKind::request)
    on_request_line(t, l, e);
  else
    on_release_line(t, l, e);

  if (events_ == 0) first_ts_ = min_ts_ = max_ts_ = e.timestamp;
  min_ts_ = std::min(min_ts_, e.timestamp);
  max_ts_ = std::max(max_ts_, e.timestamp);
  last_ts_ = e.timestamp;
  last_line_ = e.line;
  ++events_;
}

void LockModel::resolve_open_request(ThreadId t, std::uint64_t line) {
  ThreadState& th = threads_[t];
  OpenRequest r = *th.open;
  th.open.reset();
  if (r.recursive) return resolve_relock(th, r);
  LockState& lk = locks_[r.lock];
  // Counted up at the request, and every resolution comes after its request.
  DERODU_INVARIANT(lk.open_requests > 0);
  --lk.open_requests;
  if (!r.overtaken_idle) {
    // Counted with open_requests, and uncounted once when found idle.
    DERODU_INVARIANT(lk.open_not_idle > 0);
    --lk.open_not_idle;
  }
  AcquisitionSeen a{t, r.lock, r.ts, r.ts, r.line, false, false, r.overtaken_idle, r.idle_since_request, {}, r.site};
  const LastRelease& rel = lk.last_release;
  // Never before the latest release that precedes this line, whatever the
  // timestamps say: holds of one lock follow each other.
  if (rel.line != 0) a.acquire_ts = std::max(a.acquire_ts, rel.ts);
  if (rel.line > r.line) {  // another thread released it since the request: we waited
    a.contended = true;
    a.overtaken = r.lock_was_free && rel.tracked && rel.hold_request_line > r.line;
    a.handoff = rel;
  }
  // Only an acquisition that waited for no release overtakes idle requests,
  // and only requests open since before its own: rare on a plain mutex, so
  // the scan is too.
  if (!a.contended && r.others_waiting && lk.open_not_idle > 0)
    mark_overtaken_idle(t, r, rel);
  if (lk.holders > 0) [[unlikely]]
    a.acquire_ts = end_overlapped_holds(t, r.lock, a.acquire_ts, line);
  th.held.push_back(HeldLock{r.lock, 1, a.acquire_ts, r.line, r.site});
  th.held_hash ^= mix(r.lock);
  ++lk.holders;
  if (listener_) listener_->on_acquire(a);
}

void LockModel::resolve_relock(ThreadState& th, const OpenRequest& r) {
  if (HeldLock* h = find_held(th, r.lock)) ++h->depth;
  locks_[r.lock].proven_recursive = true;
}

void LockModel::mark_overtaken_idle(ThreadId t, const OpenRequest& r, const LastRelease& rel) {
  LockState& lk = locks_[r.lock];
  std::uint32_t left = lk.open_not_idle;  // the scan can stop once it has seen them all
  for (ThreadId u = 0; u < threads_.size() && left > 0; ++u) {
    if (u == t || !threads_[u].open) continue;
    OpenRequest& o = *threads_[u].open;
    if (o.lock != r.lock || o.recursive || o.overtaken_idle) continue;
    --left;
    if (o.line > r.line) continue;
    std::int64_t idle_from = rel.line != 0 ? std::max(o.ts, rel.ts) : o.ts;
    if (clamped_duration(idle_from, r.ts) < kIdleStall) continue;
    o.overtaken_idle = true;
    o.idle_since_request = rel.line < o.line;
    --lk.open_not_idle;
  }
}

// Thread t acquires l while other threads hold it on record: each of them
// released it without a line (or, after a refused relock, at its nested
// release). Returns t's acquisition time, no earlier than any of those holds.
std::int64_t LockModel::end_overlapped_holds(ThreadId t, LockId l, std::int64_t acquire_ts, std::uint64_t line) {
  overlapped_.clear();
  // t holds no hold of l, so every hold on record is another thread's.
  for (ThreadId u = 0; u < threads_.size() && locks_[l].holders > 0; ++u) {
    if (u == t) continue;
    ThreadState& th = threads_[u];
    HeldLock* h = find_held(th, l);
    if (h == nullptr) continue;
    Overlapped o{u, *h, th.nested_release_of(l)};
    end_hold(th, h);
    if (o.nested_release_ts) {
      forget_nested_release(th, l);
      acquire_ts = std::max(acquire_ts, *o.nested_release_ts);
    } else {
      th.silently_released.push_back(l);
      acquire_ts = std::max(acquire_ts, o.hold.acquire_ts);
    }
    overlapped_.push_back(o);
  }
  if (listener_) {
    for (const Overlapped& o : overlapped_) {
      if (o.nested_release_ts)
        listener_->on_release(
            ReleaseSeen{o.thread, l, *o.nested_release_ts, line, ReleaseKind::refused_relock, o.hold.acquire_ts,
                        0, o.hold.site});
      else
        listener_->on_release(
            ReleaseSeen{o.thread, l, acquire_ts, line, ReleaseKind::silent, o.hold.acquire_ts, 0, o.hold.site});
    }
  }
  return acquire_ts;
}

void LockModel::forget_nested_release(ThreadState& th, LockId l) {
  std::erase_if(th.nested_releases, [&](const auto& p) { return p.first == l; });
}

void LockModel::end_hold(ThreadState& th, HeldLock* h) {
  assert(h >= th.held.data() && h < th.held.data() + th.held.size());  // off the release build: every release comes here
  LockState& lk = locks_[h->lock];
  th.held_hash ^= mix(h->lock);
  *h = th.held.back();
  th.held.pop_back();
  // A hold on record was counted up when it began, and ends once.
  DERODU_INVARIANT(lk.holders > 0);
  --lk.holders;
}

void LockModel::on_request_line(ThreadId t, LockId l, const TraceEvent& e) {
  ThreadState& th = threads_[t];
  LockState& lk = locks_[l];
  if (!th.silently_released.empty()) [[unlikely]]
    std::erase(th.silently_released, l);  // it asks for the lock again: whatever it held is over
  bool recursive = find_held(th, l) != nullptr;
  th.open = OpenRequest{l,         e.timestamp, e.line, recursive, lk.holders == 0 && lk.open_requests == 0,
                        lk.open_requests > 0, false, false, e.site};
  if (!recursive) {
    ++lk.open_requests;
    ++lk.open_not_idle;
  }
  if (listener_)
    listener_->on_request(RequestSeen{t, l, e.timestamp, e.line, recursive, th.held, th.held_hash, e.site});
}

void LockModel::on_release_line(ThreadId t, LockId l, const TraceEvent& e) {
  ThreadState& th = threads_[t];
  LockState& lk = locks_[l];
  HeldLock* h = find_held(th, l);
  if (h == nullptr) {
    // From a try-lock or timed lock (they leave no line), misuse, or the end
    // of a hold that a condition wait retook.
    ReleaseKind kind = ReleaseKind::untracked;
    if (!th.silently_released.empty() && std::erase(th.silently_released, l) > 0) kind = ReleaseKind::retaken;
    lk.last_release = LastRelease{e.line, e.timestamp, t, false, 0, 0};
    if (listener_) listener_->on_release(ReleaseSeen{t, l, e.timestamp, e.line, kind, 0, e.site});
    return;
  }
  if (--h->depth > 0) {
    if (!th.nested_release_of(l)) th.nested_releases.emplace_back(l, e.timestamp);
    if (listener_)
      listener_->on_release(
          ReleaseSeen{t, l, e.timestamp, e.line, ReleaseKind::nested, h->acquire_ts, e.site, h->site});
    return;
  }
  HeldLock ended = *h;
  end_hold(th, h);
  if (!th.nested_releases.empty()) [[unlikely]]
    forget_nested_release(th, l);
  lk.last_release = LastRelease{e.line, e.timestamp, t, true, ended.request_line, ended.acquire_ts};
  if (listener_)
    listener_->on_release(
        ReleaseSeen{t, l, e.timestamp, e.line, ReleaseKind::final, ended.acquire_ts, e.site, ended.site});
}

}  // namespace derodu
