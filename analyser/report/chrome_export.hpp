// The timeline export in the Trace Event Format (Perfetto UI, chrome://tracing).
// One track per thread with its waits, one per lock with its holds (holds of
// one lock never overlap, a thread's holds often do not nest), flow arrows for
// hand-offs. It streams: events are written as the model infers them.
#pragma once

#include <fmt/format.h>

#include <cstdio>
#include <vector>

#include "model/end_state.hpp"
#include "model/lock_model.hpp"
#include "names/process_names.hpp"

namespace derodu {

class ChromeExport final : public ModelListener {
 public:
  // `origin`: the trace's smallest timestamp; `ts` is written in µs relative to it.
  // `process`: the name of the process track (the trace file's name).
  // `condvar`: by lock id, the condition-variable mutexes (from a first
  // pass): their condition sleeps are drawn as sleeps, not waits.
  // `names`: the tracks' names (kept: the export outlives its caller's copy).
  ChromeExport(std::FILE* out, const LockModel& model, int pid, std::int64_t origin,
               std::string_view process = "trace", std::vector<bool> condvar = {}, ProcessNames names = {});

  void on_request(const RequestSeen& r) override;
  void on_acquire(const AcquisitionSeen& a) override;
  void on_release(const ReleaseSeen& r) override;
  // Writes what was still open when the trace ended and closes the JSON.
  void finish(const EndState& end);

  // Track ids for locks sit far above any kernel tid (at most 2^22).
  static constexpr std::int64_t kLockTrackBase = 1'000'000'000;

 private:
  void name_tracks(ThreadId t, LockId l);
  const std::string& lock_label(LockId l);
  const std::string& thread_label(ThreadId t);
  void slice(std::string_view name, std::int64_t track, std::int64_t from, std::int64_t to);
  void flow(std::uint64_t id, char phase, std::int64_t track, std::int64_t at);
  std::string micros(std::int64_t ts) const;
  void begin_event();
  void maybe_flush();

  std::FILE* out_;
  const LockModel& model_;
  int pid_;
  std::int64_t origin_;
  fmt::memory_buffer buffer_;
  std::vector<bool> thread_named_, lock_named_;
  std::vector<bool> condvar_;
  ProcessNames names_;
  std::vector<std::string> lock_labels_, thread_labels_;  // JSON-escaped, made on first use
  std::uint64_t next_flow_ = 1;
  bool first_event_ = true;
};

}  // namespace derodu
