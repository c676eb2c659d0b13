/*
 * Streams the lock model's events as one JSON object of trace events. The constructor opens the
 * event array, the listener callbacks append slices, flow arrows and track names to a buffer that
 * is written out whenever it grows large, and finish draws what is still open and closes the
 * array. The output is therefore valid JSON only after finish, which must come once and after the
 * last callback. Each event goes through begin_event first, which keeps the commas right across
 * flushes.
 */
#include "report/chrome_export.hpp"

#include <iterator>

#include "base/json_text.hpp"
#include "base/text_style.hpp"

namespace derodu {
namespace {
// One mebibyte, 1,048,576 bytes: the buffer size from which maybe_flush writes, so that most
// events cost no file call.
constexpr std::size_t kFlushAt = 1 << 20;
}

ChromeExport::ChromeExport(std::FILE* out, const LockModel& model, int pid, std::int64_t origin,
                           std::string_view process, std::vector<bool> condvar, ProcessNames names)
    : out_(out), model_(model), pid_(pid), origin_(origin), condvar_(std::move(condvar)), names_(std::move(names)) {
  // Doubled braces print as single ones in fmt. The array opened here stays open until finish
  // appends its closing bracket.
  fmt::format_to(std::back_inserter(buffer_), "{{\"displayTimeUnit\":\"ns\",\"traceEvents\":[\n");
  begin_event();
  fmt::format_to(std::back_inserter(buffer_),
                 "{{\"name\":\"process_name\",\"ph\":\"M\",\"pid\":{},\"args\":{{\"name\":\"{}\"}}}}",
                 pid_, json_escaped(process));
}

void ChromeExport::begin_event() {
  // JSON allows no trailing comma, so the separator goes before every event but the first. Call
  // this exactly once per event, just before its text.
  if (!first_event_) buffer_.append(std::string_view(",\n"));
  first_event_ = false;
}

void ChromeExport::maybe_flush() {
  // The callbacks call this after whole events. What stays below the threshold waits in the buffer
  // for a later call or for finish.
  if (buffer_.size() < kFlushAt) return;
  std::fwrite(buffer_.data(), 1, buffer_.size(), out_);
  buffer_.clear();
}

std::string ChromeExport::micros(std::int64_t ts) const {
  std::uint64_t ns = clamped_duration(origin_, ts);
  // Integer arithmetic keeps full nanosecond precision, which a double could lose on a long trace.
  // The remainder is padded to three digits: 1,234,005 ns becomes "1234.005", not "1234.5".
  return fmt::format("{}.{:03}", ns / 1000, ns % 1000);
}

// Labels are made once per lock and thread, escaped, never per event.
const std::string& ChromeExport::lock_label(LockId l) {
  // An empty string marks a label not yet made. Growing the vector can move its strings, so a
  // reference returned earlier must be used or copied before another lock's label is asked for.
  if (l >= lock_labels_.size()) lock_labels_.resize(l + 1);
  if (lock_labels_[l].empty()) lock_labels_[l] = json_escaped(names_.lock_label(model_.address(l)));
  return lock_labels_[l];
}

const std::string& ChromeExport::thread_label(ThreadId t) {
  if (t >= thread_labels_.size()) thread_labels_.resize(t + 1);
  if (thread_labels_[t].empty()) thread_labels_[t] = json_escaped(names_.thread_label(model_.tid(t)));
  return thread_labels_[t];
}

// Writes the name and sort events of a thread's track and a lock's track the first time each is
// seen; the flags make later calls cheap. Threads sort by model id and locks by their track
// number, so locks come below: lock 3 has track and sort index 1000000003.
void ChromeExport::name_tracks(ThreadId t, LockId l) {
  if (t >= thread_named_.size()) thread_named_.resize(t + 1, false);
  if (l >= lock_named_.size()) lock_named_.resize(l + 1, false);
  // A back inserter refers to the buffer itself and not to a position in it, so it stays usable
  // after begin_event has appended a comma in between.
  auto out = std::back_inserter(buffer_);
  if (!thread_named_[t]) {
    thread_named_[t] = true;
    std::int32_t tid = model_.tid(t);
    // "tid 4311" without a name; "philosopher-1 (4311)" with one.
    bool named = names_.thread_named(tid);
    begin_event();
    fmt::format_to(out, "{{\"name\":\"thread_name\",\"ph\":\"M\",\"pid\":{},\"tid\":{},\"args\":{{\"name\":\"{}{}\"}}}}",
                   pid_, tid, named ? "" : "tid ", thread_label(t));
    begin_event();
    fmt::format_to(out, "{{\"name\":\"thread_sort_index\",\"ph\":\"M\",\"pid\":{},\"tid\":{},\"args\":{{\"sort_index\":{}}}}}",
                   pid_, tid, t);
  }
  if (!lock_named_[l]) {
    lock_named_[l] = true;
    std::int64_t track = kLockTrackBase + l;
    begin_event();
    // "lock 0x..." without a name; "forks[1] (0x...)" with one.
    bool named = names_.lock_name(model_.address(l)) != nullptr;
    fmt::format_to(out, "{{\"name\":\"thread_name\",\"ph\":\"M\",\"pid\":{},\"tid\":{},\"args\":{{\"name\":\"{}{}\"}}}}",
                   pid_, track, named ? "" : "lock ", lock_label(l));
    begin_event();
    fmt::format_to(out, "{{\"name\":\"thread_sort_index\",\"ph\":\"M\",\"pid\":{},\"tid\":{},\"args\":{{\"sort_index\":{}}}}}",
                   pid_, track, track);
  }
}

// Writes a complete event, one with both a start and a duration. The name goes into the JSON as it
// is, so callers must pass text that is already escaped, as the cached labels are.
void ChromeExport::slice(std::string_view name, std::int64_t track, std::int64_t from, std::int64_t to) {
  begin_event();
  std::uint64_t dur = clamped_duration(from, to);
  fmt::format_to(std::back_inserter(buffer_),
                 "{{\"name\":\"{}\",\"ph\":\"X\",\"pid\":{},\"tid\":{},\"ts\":{},\"dur\":{}.{:03}}}", name, pid_,
                 track, micros(from), dur / 1000, dur % 1000);
}

// A start 's' and a finish 'f' with the same id make one arrow. The "bp":"e" on the finish binds
// it to the slice that encloses its timestamp; without it the viewer would take the next slice to
// begin.
void ChromeExport::flow(std::uint64_t id, char phase, std::int64_t track, std::int64_t at) {
  begin_event();
  fmt::format_to(std::back_inserter(buffer_),
                 "{{\"name\":\"hand-off\",\"cat\":\"hand-off\",\"ph\":\"{}\",{}\"id\":{},\"pid\":{},\"tid\":{},\"ts\":{}}}",
                 phase, phase == 'f' ? "\"bp\":\"e\"," : "", id, pid_, track, micros(at));
}

void ChromeExport::on_request(const RequestSeen& r) { name_tracks(r.thread, r.lock); }

void ChromeExport::on_acquire(const AcquisitionSeen& a) {
  if (a.wait() == 0) return;
  std::int32_t tid = model_.tid(a.thread);
  // A condition sleep is a request overtaken while the lock was idle, on a mutex known to serve a
  // condition variable. The bounds test lets condvar_ be empty or shorter than the lock list; such
  // locks count as ordinary waits.
  bool sleep = a.overtaken_idle && a.lock < condvar_.size() && condvar_[a.lock];
  slice((sleep ? "condition sleep " : "wait ") + lock_label(a.lock), tid, a.request_ts, a.acquire_ts);
  // A condition sleep waited for a signal, not for this release: no hand-off,
  // as the report counts it as no contended acquisition.
  if (a.contended && a.handoff.tracked && !sleep) {
    // Just inside both slices, so that each end binds to its slice.
    std::uint64_t id = next_flow_++;
    // A hold from 100 to 250 starts its arrow at 249. A hold of zero length has no inside, so its
    // arrow stays at the release itself. The wait's end needs no such test, since zero waits
    // returned above.
    std::int64_t release_at = a.handoff.ts > a.handoff.hold_start_ts ? a.handoff.ts - 1 : a.handoff.ts;
    flow(id, 's', kLockTrackBase + a.lock, release_at);
    flow(id, 'f', tid, a.acquire_ts - 1);
  }
  maybe_flush();
}

void ChromeExport::on_release(const ReleaseSeen& r) {
  // Tracks are named here as well as on a request, because a try-lock leaves no request on record
  // and its release may be the first sign of the thread or lock.
  name_tracks(r.thread, r.lock);
  std::int64_t track = kLockTrackBase + r.lock;
  // A hold that a condition wait retook has no known start: nothing to draw.
  if (r.kind == ReleaseKind::final || r.kind == ReleaseKind::refused_relock)
    slice(fmt::format("held by {}", thread_label(r.thread)), track, r.acquire_ts, r.ts);
  else if (r.kind == ReleaseKind::silent)
    slice(fmt::format("held by {} (released by a condition wait, by this time)", thread_label(r.thread)), track,
          r.acquire_ts, r.ts);
  maybe_flush();
}

void ChromeExport::finish(const EndState& end) {
  for (const ThreadEnd& te : end.threads) {
    const ThreadState& th = model_.thread(te.thread);
    std::int32_t tid = model_.tid(te.thread);
    // The slices come from the model's held locks, which carry the acquisition time; the text
    // below uses the lock ids of the end state.
    for (const HeldLock& h : th.held)
      slice(fmt::format("held by {} (still at the end)", thread_label(te.thread)), kLockTrackBase + h.lock,
            h.acquire_ts, end.end_ts);
    std::string state;
    // Names may contain spaces, so with names the held locks are set apart by commas.
    const char* separator = names_.empty() ? " " : ", ";
    for (LockId l : te.held) state += (state.empty() ? "holds " : separator) + lock_label(l);
    // The most certain state wins: a known wait, then a condition sleep, then a request that may
    // or may not have been granted. The condition branch dereferences open_request, so an end
    // state must set it together with condition_wait. Two held locks and a wait read "holds A, B,
    // waits for C".
    if (te.waiting_for) {
      std::string lock = lock_label(*te.waiting_for);
      slice("wait " + lock + " (still at the end)", tid, te.request_ts, end.end_ts);
      state += (state.empty() ? "" : ", ") + std::string("waits for ") + lock;
    } else if (te.condition_wait) {
      std::string lock = lock_label(*te.open_request);
      slice("condition sleep " + lock + " (still at the end)", tid, te.request_ts, end.end_ts);
      state += (state.empty() ? "" : ", ") + std::string("asleep in a condition wait on ") + lock + "'s condition";
    } else if (te.open_request) {
      std::string lock = lock_label(*te.open_request);
      slice("request " + lock + " (acquired or waiting at the end)", tid, te.request_ts, end.end_ts);
      state += (state.empty() ? "" : ", ") + std::string("last request ") + lock;
    }
    // A thread that holds nothing and asks for nothing gets no end marker.
    if (state.empty()) continue;
    begin_event();
    fmt::format_to(std::back_inserter(buffer_),
                   "{{\"name\":\"end: {}\",\"ph\":\"i\",\"s\":\"t\",\"pid\":{},\"tid\":{},\"ts\":{}}}", state,
                   pid_, tid, micros(end.end_ts));
    maybe_flush();
  }
  // Writes the rest whatever its size. The stream is flushed but not closed, so closing it stays
  // with the caller.
  buffer_.append(std::string_view("\n]}\n"));
  std::fwrite(buffer_.data(), 1, buffer_.size(), out_);
  buffer_.clear();
  std::fflush(out_);
}

}  // namespace derodu
