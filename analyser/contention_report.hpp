// The contention report: per lock and per thread, who waited how long.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "id_map.hpp"
#include "lock_model.hpp"
#include "text_style.hpp"
#include "trace_analysis.hpp"

namespace derodu {

struct LockStats {
  std::uint64_t requests = 0;
  std::uint64_t releases = 0;  // every release line, untracked ones included
  std::uint64_t untracked_releases = 0;
  std::uint64_t threads = 0;
  std::uint64_t acquisitions = 0;  // first-level only: a recursive request acquires nothing
  std::uint64_t contended = 0;
  std::uint64_t overtaken = 0;
  std::uint64_t wait_total = 0, wait_max = 0;
  std::uint64_t holds = 0;
  std::uint64_t hold_total = 0, hold_max = 0;

  std::uint64_t wait_mean() const { return acquisitions ? wait_total / acquisitions : 0; }
  std::uint64_t hold_mean() const { return holds ? hold_total / holds : 0; }
  // Most contended acquisitions overtaken: the mark of a mutex used with a condition variable.
  bool probable_condvar() const { return contended > 0 && overtaken * 2 > contended; }
};

struct ThreadStats {
  std::uint64_t requests = 0;
  std::uint64_t wait_total = 0;
  std::uint64_t hold_total = 0;
};

// The distinct threads that used one lock, as a bitset over the model's dense
// thread ids: the first 128 inline (no pointer to chase on the hot path), the
// rest on the heap (at most threads/8 bytes per lock).
class ThreadSet {
 public:
  // True when `t` was not in the set yet.
  bool insert(ThreadId t) {
    std::uint64_t* word;
    if (t < kInlineBits) {
      word = &inline_[t / 64];
    } else {
      std::size_t i = (t - kInlineBits) / 64;
      if (i >= more_.size()) more_.resize(i + 1, 0);
      word = &more_[i];
    }
    std::uint64_t mask = std::uint64_t{1} << (t % 64);
    bool fresh = (*word & mask) == 0;
    *word |= mask;
    return fresh;
  }

 private:
  static constexpr ThreadId kInlineBits = 128;
  std::uint64_t inline_[kInlineBits / 64] = {};
  std::vector<std::uint64_t> more_;
};

class ContentionStats final : public ModelListener {
 public:
  void on_request(const RequestSeen& r) override;
  void on_acquire(const AcquisitionSeen& a) override;
  void on_release(const ReleaseSeen& r) override;

  // Indexed by the model's ids; a lock or thread never seen has zero stats.
  LockStats lock(LockId id) const { return id < locks_.size() ? locks_[id].stats : LockStats{}; }
  ThreadStats thread(ThreadId id) const { return id < threads_.size() ? threads_[id] : ThreadStats{}; }

 private:
  struct LockEntry {
    LockStats stats;
    ThreadId last_user = IdMap::kNone;
    ThreadSet users;
  };
  LockEntry& lock_entry(LockId id) {
    if (id >= locks_.size()) [[unlikely]]
      locks_.resize(id + 1);
    return locks_[id];
  }
  ThreadStats& thread_slot(ThreadId id) {
    if (id >= threads_.size()) [[unlikely]]
      threads_.resize(id + 1);
    return threads_[id];
  }
  static void note_user(LockEntry& e, ThreadId thread);
  std::vector<LockEntry> locks_;
  std::vector<ThreadStats> threads_;
};

enum class LockSort { wait, hold, requests, address };

struct ReportOptions {
  LockSort sort = LockSort::wait;
  std::size_t top = 20;  // 0: all
};

nlohmann::ordered_json trace_info_json(const TraceInfo& info);
nlohmann::ordered_json contention_json(const TraceInfo& info, const LockModel& model,
                                       const ContentionStats& stats, const ReportOptions& options);

// The one-line finding, e.g. "most contended lock 0x...: ..." or "no lock contention ...".
std::string contention_summary(const LockModel& model, const ContentionStats& stats);
// "trace FILE (pid N): span ..., N events, ..." (indented, no line feed).
std::string trace_info_line(const TraceInfo& info);
// Tables and notes; the summary and info lines are the caller's.
void render_contention_tables(std::string& out, const LockModel& model, const ContentionStats& stats,
                              const ReportOptions& options, const Style& style);
// The whole text report of one trace.
std::string contention_text(const TraceInfo& info, const LockModel& model, const ContentionStats& stats,
                            const ReportOptions& options, const Style& style);

}  // namespace derodu
