// Small traces written in the tests, run through the model and every check.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "contention_report.hpp"
#include "deadlock_report.hpp"
#include "end_state.hpp"
#include "lock_model.hpp"
#include "lock_order.hpp"
#include "trace_analysis.hpp"
#include "trace_reader.hpp"

namespace derodu::testing {

struct Analysed {
  LockModel model;
  ContentionStats stats;
  LockOrderGraph order;
  ListenerList listeners;
  ReadStats read;
  TraceInfo info;
  CheckFindings findings;
  Analysed() : model(&listeners) {
    listeners.add(&stats);
    listeners.add(&order);
  }
  LockStats lock(std::uint64_t address) const { return stats.lock(*model.find_lock(address)); }
};

// Lines in the trace format, one per element; the last one gets a line feed too.
inline std::unique_ptr<Analysed> analyse_lines(const std::vector<std::string>& lines,
                                               std::optional<std::int64_t> kill_ts = {}) {
  auto a = std::make_unique<Analysed>();
  std::string text;
  for (const std::string& l : lines) text += l + "\n";
  LineSplitter splitter([&](std::span<const TraceEvent> batch) { a->model.apply(batch); });
  splitter.feed(text.data(), text.size());
  splitter.finish();
  a->read = splitter.stats();
  a->info.file = "/tmp/lock.info.77";
  a->info.pid = 77;
  a->info.read = a->read;
  a->info.events = a->model.events();
  a->info.threads = a->model.thread_count();
  a->info.locks = a->model.lock_count();
  a->info.span = a->model.span();
  a->findings.order = find_lock_order_cycles(a->order, a->model);
  a->findings.end = compute_end_state(a->model, kill_ts);
  return a;
}

}  // namespace derodu::testing
