/*
 * Replays lock trace lines into each thread's held locks and each lock's holder count, and tells a
 * listener what it infers. A request line says nothing of its outcome, so the request stays open
 * on its thread until that thread's next line settles it as acquired. apply() therefore settles
 * first and handles the new line second. Releases stored on the lock in between date the
 * acquisition.
 */
#include "lock_model.hpp"

#include <algorithm>
#include <limits>

namespace derodu {
namespace {

// Scatters a small id over 64 bits, so that XORing the mixes gives a held set a hash that ignores
// order; XORing a lock again removes it.
std::uint64_t mix(LockId lock) {
  std::uint64_t x = lock + 0x9e3779b97f4a7c15ull;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
  return x ^ (x >> 31);
}

}  // namespace

// A clock that runs backwards gives 0. The unsigned subtraction stays exact where a signed one
// would overflow.
std::uint64_t clamped_duration(std::int64_t from, std::int64_t to) {
  if (to <= from) return 0;
  return static_cast<std::uint64_t>(to) - static_cast<std::uint64_t>(from);
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t sum = a + b;
  // An overflowing sum wraps below its operands: 2^64 - 1 plus 2 gives 1, so the maximum is
  // returned.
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
  // The offered id is the vector's size, which keeps ids equal to positions as long as each
  // insertion is followed by the push.
  auto id = thread_ids_.find_or_insert(static_cast<std::uint32_t>(tid),
                                       static_cast<std::uint32_t>(threads_.size()), inserted);
  if (inserted) threads_.push_back(ThreadState{tid, {}, std::nullopt, 0});
  last_thread_ = id;
  return id;
}

LockId LockModel::lock_for(std::uint64_t address) {
  bool inserted = false;
  auto id = lock_ids_.find_or_insert(address, static_cast<std::uint32_t>(locks_.size()), inserted);
  if (inserted) locks_.push_back(LockState{address, 0, 0, false, {}});
  return id;
}

HeldLock* LockModel::find_held(ThreadState& th, LockId l) {
  for (HeldLock& h : th.held)
    if (h.lock == l) return &h;
  return nullptr;
}

void LockModel::apply(const TraceEvent& e) {
  ThreadId t = thread_for(e.tid);
  // Both entries exist before a handler takes references, since growing either vector may move its
  // elements.
  LockId l = lock_for(e.address);
  // Writing this line proves the thread returned from its previous lock call.
  if (threads_[t].open) resolve_open_request(t);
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

void LockModel::resolve_open_request(ThreadId t) {
  ThreadState& th = threads_[t];
  OpenRequest r = *th.open;
  th.open.reset();
  LockState& lk = locks_[r.lock];
  if (r.recursive) {
    if (HeldLock* h = find_held(th, r.lock)) ++h->depth;
    lk.proven_recursive = true;
    return;
  }
  // Undoes the count made by on_request_line, which skips recursive requests; hence the early
  // return above.
  --lk.open_requests;
  AcquisitionSeen a{t, r.lock, r.ts, r.ts, r.line, false, false, {}};
  const LastRelease& rel = lk.last_release;
  if (rel.line > r.line) {  // another thread released it since the request: we waited
    a.contended = true;
    // A request at 100 with a release at 130 was acquired at 130; the maximum keeps the
    // acquisition from preceding its request.
    a.acquire_ts = std::max(r.ts, rel.ts);
    a.overtaken = r.lock_was_free && rel.tracked && rel.hold_request_line > r.line;
    a.handoff = rel;
  }
  th.held.push_back(HeldLock{r.lock, 1, a.acquire_ts, r.line});
  th.held_hash ^= mix(r.lock);
  ++lk.holders;
  if (listener_) listener_->on_acquire(a);
}

void LockModel::on_request_line(ThreadId t, LockId l, const TraceEvent& e) {
  ThreadState& th = threads_[t];
  LockState& lk = locks_[l];
  bool recursive = find_held(th, l) != nullptr;
  // Looks at open_requests before this request is counted, or the lock would never appear free.
  th.open = OpenRequest{l, e.timestamp, e.line, recursive, lk.holders == 0 && lk.open_requests == 0};
  if (!recursive) ++lk.open_requests;
  if (listener_)
    listener_->on_request(RequestSeen{t, l, e.timestamp, e.line, recursive, th.held, th.held_hash});
}

void LockModel::on_release_line(ThreadId t, LockId l, const TraceEvent& e) {
  ThreadState& th = threads_[t];
  LockState& lk = locks_[l];
  HeldLock* h = find_held(th, l);
  if (h == nullptr) {
    // From a try-lock or timed lock (they leave no line), or misuse.
    lk.last_release = LastRelease{e.line, e.timestamp, t, false, 0, 0};
    if (listener_) listener_->on_release(ReleaseSeen{t, l, e.timestamp, e.line, ReleaseKind::untracked, 0});
    return;
  }
  if (--h->depth > 0) {
    if (listener_) listener_->on_release(ReleaseSeen{t, l, e.timestamp, e.line, ReleaseKind::nested, h->acquire_ts});
    return;
  }
  // Copied because the last entry now overwrites this one; the order of held locks is not kept.
  HeldLock ended = *h;
  *h = th.held.back();
  th.held.pop_back();
  th.held_hash ^= mix(l);
  --lk.holders;
  lk.last_release = LastRelease{e.line, e.timestamp, t, true, ended.request_line, ended.acquire_ts};
  if (listener_)
    listener_->on_release(ReleaseSeen{t, l, e.timestamp, e.line, ReleaseKind::final, ended.acquire_ts});
}

}  // namespace derodu
