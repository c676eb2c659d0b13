// The contention report: per lock and per thread, who waited how long, as
// text and JSON. The figures themselves are contention_stats.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/text_style.hpp"
#include "model/contention_stats.hpp"
#include "model/lock_model.hpp"
#include "model/site_stats.hpp"
#include "names/process_names.hpp"
#include "trace/trace_analysis.hpp"

namespace derodu {

enum class LockSort { wait, hold, requests, address };

struct ReportOptions {
  LockSort sort = LockSort::wait;
  std::size_t top = 20;  // 0: all
};

// `sites`: the per-site figures of a trace with sites; null without.
nlohmann::ordered_json contention_json(const TraceInfo& info, const LockModel& model,
                                       const ContentionStats& stats, const ReportOptions& options,
                                       const ProcessNames& names = {}, const SiteStats* sites = nullptr);

// The one-line finding, e.g. "most contended lock 0x...: ..." or "no lock contention ...".
std::string contention_summary(const LockModel& model, const ContentionStats& stats,
                               const ProcessNames& names = {});
// Tables and notes; the summary and info lines are the caller's.
void render_contention_tables(std::string& out, const LockModel& model, const ContentionStats& stats,
                              const ReportOptions& options, const Style& style, const ProcessNames& names = {},
                              const SiteStats* sites = nullptr);
// The whole text report of one trace.
std::string contention_text(const TraceInfo& info, const LockModel& model, const ContentionStats& stats,
                            const ReportOptions& options, const Style& style, const ProcessNames& names = {},
                            const SiteStats* sites = nullptr);

}  // namespace derodu
