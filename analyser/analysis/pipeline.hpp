// The analysis pipeline: one process's events fed into the lock model, whose
// events go to the listeners that a command needs, then the findings at the
// end. read_trace (trace_reading.hpp) feeds it from a file; the tests and the
// fuzz harness feed it from memory.
#pragma once

#include <optional>
#include <span>
#include <string>

#include "model/contention_stats.hpp"
#include "model/end_state.hpp"
#include "model/findings.hpp"
#include "model/lock_model.hpp"
#include "model/lock_order.hpp"
#include "model/site_stats.hpp"
#include "trace/trace_analysis.hpp"
#include "trace/trace_event.hpp"
#include "trace/trace_reader.hpp"

namespace derodu {

// What a command prints decides which listeners run.
// kSites: the trace has call sites, and their figures are counted (reading
// a trace adds it when the trace has them).
enum Needs : unsigned { kContention = 1, kDeadlocks = 2, kSites = 4 };

// When the process ended, when `derodu run` knows it better than the last line.
struct EndOfRun {
  std::optional<std::int64_t> ts;
  EndCause cause = EndCause::killed;
};

// Everything the reports and exports need about one trace. The listener
// calls go straight to the final classes: this is the per-line hot path, and
// each command pays only for what it prints.
class Analysis final : public ModelListener {
 public:
  explicit Analysis(unsigned needs) : model(this), needs_(needs) {}
  Analysis(const Analysis&) = delete;
  Analysis& operator=(const Analysis&) = delete;

  // The timeline export, fed as the model infers; it needs the model first.
  // A virtual call, paid only by the export: the figures' listeners stay
  // direct calls on the per-line path.
  void set_timeline(ModelListener* timeline) { timeline_ = timeline; }

  // Before the first event: the trace has sites (see Needs).
  void with_sites() { needs_ |= kSites; }
  bool has_sites() const { return (needs_ & kSites) != 0; }
  // For the reports: the per-site figures, null without sites.
  const SiteStats* sites() const { return has_sites() ? &site_stats : nullptr; }

  void feed(std::span<const TraceEvent> events) { model.apply(events); }
  // After the last event: the trace's figures, the end state, and what each
  // listener concludes from the whole stream.
  void finish(const std::string& file, const ReadStats& read, const EndOfRun& end = {});
  // A lock's type learnt after the finish, from a live process's memory: the
  // end state is computed anew, for the deadlock check (a live check), which
  // prints no contention figures: they stay those of the first end state.
  void learn_kind(std::uint64_t address, LockKind kind);
  // Likewise a mutex's owner, read from the memory of the live process.
  void learn_owner(std::uint64_t address, MemoryOwner owner);
  // The process still runs (a live check): its open waits go on to `now_ts`.
  void measure_to_now(std::int64_t now_ts);

  void on_request(const RequestSeen& r) override {
    if (needs_ & kContention) stats.on_request(r);
    if (needs_ & kSites) site_stats.on_request(r);
    if (needs_ & kDeadlocks) order.on_request(r);
    if (timeline_) timeline_->on_request(r);
  }
  void on_acquire(const AcquisitionSeen& a) override {
    if (needs_ & kContention) stats.on_acquire(a);
    if (needs_ & kSites) site_stats.on_acquire(a);
    if (timeline_) timeline_->on_acquire(a);
  }
  void on_release(const ReleaseSeen& r) override {
    if (needs_ & kContention) stats.on_release(r);
    if (needs_ & kSites) site_stats.on_release(r);
    if (timeline_) timeline_->on_release(r);
  }

  LockModel model;
  ContentionStats stats;
  SiteStats site_stats;  // with kSites
  LockOrderGraph order{model};
  TraceInfo info;
  CheckFindings findings;  // the end state always; the lock order with kDeadlocks

 private:
  void recompute_end_state();
  unsigned needs_;
  ModelListener* timeline_ = nullptr;  // not owned; outlives the reading
  EndOfRun end_;  // as finish was given it
};

}  // namespace derodu
