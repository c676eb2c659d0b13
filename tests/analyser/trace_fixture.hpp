// Small traces written in the tests, run through the analysis pipeline with
// every listener, as the command line runs a file.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "analysis/pipeline.hpp"
#include "report/contention_report.hpp"
#include "report/deadlock_report.hpp"
#include "trace/trace_reader.hpp"

namespace derodu::testing {

struct Analysed {
  Analysis analysis{kContention | kDeadlocks};
  LockModel& model = analysis.model;
  ContentionStats& stats = analysis.stats;
  LockOrderGraph& order = analysis.order;
  TraceInfo& info = analysis.info;
  CheckFindings& findings = analysis.findings;
  ReadStats read;
  LockStats lock(std::uint64_t address) const { return stats.lock(*model.find_lock(address)); }
  ThreadStats thread(std::int32_t tid) const { return stats.thread(*model.find_thread(tid)); }
};

inline std::string trace_text(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& l : lines) text += l + "\n";
  return text;
}

// Lines in the trace format, one per element; the last one gets a line feed too.
inline std::unique_ptr<Analysed> analyse_lines(const std::vector<std::string>& lines,
                                               std::optional<std::int64_t> kill_ts = {}) {
  auto a = std::make_unique<Analysed>();
  std::string text = trace_text(lines);
  LineSplitter splitter([&](std::span<const TraceEvent> batch) { a->analysis.feed(batch); });
  splitter.feed(text.data(), text.size());
  splitter.finish();
  a->read = splitter.stats();
  a->analysis.finish("/tmp/lock.info.77", a->read, EndOfRun{kill_ts, EndCause::killed});
  return a;
}

}  // namespace derodu::testing
