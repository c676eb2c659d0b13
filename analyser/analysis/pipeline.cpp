/*
 * Concludes an analysis once its events are fed, and recomputes its end state when more is learnt
 * about a live process. finish stores the end it was given, and the later calls update the model
 * or that end before they recompute.
 */
#include "analysis/pipeline.hpp"

#include "model/condition_waits.hpp"

namespace derodu {

void Analysis::finish(const std::string& file, const ReadStats& read, const EndOfRun& end) {
  end_ = end;
  info.file = file;
  info.pid = pid_from_path(file);
  info.read = read;
  info.events = model.events();
  info.threads = model.thread_count();
  info.locks = model.lock_count();
  info.span = model.span();
  // Computed first because the statistics below read it; marking the condition waits then needs
  // the finished stats and writes back into it.
  findings.end = compute_end_state(model, end.ts, end.cause);
  if (needs_ & kContention) {
    stats.finish(findings.end);
    mark_condition_waits(findings.end, stats);
  }
  if (needs_ & kSites) site_stats.finish(model, findings.end, stats);
  if (needs_ & kDeadlocks) findings.order = find_lock_order_cycles(order, model);
}

void Analysis::learn_kind(std::uint64_t address, LockKind kind) {
  model.learn_kind(address, kind);
  recompute_end_state();
}

void Analysis::learn_owner(std::uint64_t address, MemoryOwner owner) {
  model.learn_owner(address, owner);
  recompute_end_state();
}

void Analysis::measure_to_now(std::int64_t now_ts) {
  // Kept in end_, so a later learn_kind or learn_owner still measures to this time.
  end_ = EndOfRun{now_ts, EndCause::still_running};
  recompute_end_state();
}

// The figures stay the first end state's; the mutexes they found used with a
// condition variable still tell the sleepers.
void Analysis::recompute_end_state() {
  findings.end = compute_end_state(model, end_.ts, end_.cause);
  if (needs_ & kContention) mark_condition_waits(findings.end, stats);
}

}  // namespace derodu
