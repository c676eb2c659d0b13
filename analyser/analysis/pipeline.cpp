#include "analysis/pipeline.hpp"

#include <cassert>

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
  findings.end = compute_end_state(model, end.ts, end.cause);
  if (needs_ & kContention) stats.finish(findings.end);
  if (needs_ & kSites) site_stats.finish(findings.end, stats);
  if (needs_ & kDeadlocks) findings.order = find_lock_order_cycles(order, model);
}

void Analysis::learn_kind(std::uint64_t address, LockKind kind) {
  assert(!(needs_ & kContention));
  model.learn_kind(address, kind);
  findings.end = compute_end_state(model, end_.ts, end_.cause);
}

}  // namespace derodu
