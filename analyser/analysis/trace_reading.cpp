#include "analysis/trace_reading.hpp"

#include <algorithm>
#include <cassert>

#include "names/background_naming.hpp"
#include "names/context_names.hpp"
#include "names/lock_sites.hpp"
#include "trace/trace_reader.hpp"

namespace derodu {
namespace {

// Whose facts and mappings name a process: a tid read apart was a thread of
// the file's process or a child forked from it without exec, so it ran the
// same program with the same static locks.
std::int32_t naming_pid(const ProcessAnalysis& p, const RunContext& context) {
  return p.unplaced_tid ? context.pid : p.pid;
}

// What of those facts holds for a tid read apart: not its parent.
void mark_unplaced(ProcessNames& names, const ProcessAnalysis& p) {
  if (!p.unplaced_tid) return;
  names.unplaced_tid = p.unplaced_tid;
  names.parent_pid.reset();
  names.run_end.reset();
  names.confirmed_deadlocks.clear();
}

// Names are per lock: each batch hands the locks first seen in it to the
// naming thread, whose indexing then overlaps the rest of the read.
class NamingWhileReading {
 public:
  NamingWhileReading(const RunContext& context, const TraceSplit& split)
      : context_(context), naming_(context, split.context_pids()) {}

  void notice(const std::vector<ProcessAnalysis>& processes) {
    known_.resize(processes.size(), 0);
    for (std::size_t i = 0; i < processes.size(); ++i) {
      const LockModel& model = processes[i].analysis->model;
      if (model.lock_count() == known_[i]) continue;
      naming_.notice(naming_pid(processes[i], context_), lock_addresses(model, known_[i]));
      known_[i] = static_cast<LockId>(model.lock_count());
    }
  }

  void name(std::vector<ProcessAnalysis>& processes) {
    for (auto& p : processes) {
      p.names = process_facts(context_, naming_pid(p, context_), p.threads);
      mark_unplaced(p.names, p);
      LockNames found = naming_.name(naming_pid(p, context_), lock_addresses(p.analysis->model));
      p.names.locks = std::move(found.names);
      p.names.warnings = std::move(found.warnings);
    }
  }

 private:
  const RunContext& context_;
  BackgroundNaming naming_;
  std::vector<LockId> known_;  // per analysis made, the locks handed over
};

// A trace with sites: each lock's sites, named through the context's
// mappings when there is one, each distinct site once.
void name_sites_of(ProcessAnalysis& p, const RunContext* context) {
  const Analysis& a = *p.analysis;
  if (!a.has_sites()) return;
  p.names.with_sites = true;
  p.names.lock_sites = sites_by_lock(a.model, a.site_stats);
  if (context == nullptr) return;
  SiteNames named = sites_from_context(*context, naming_pid(p, *context), sites_used(a.site_stats, a.findings));
  p.names.sites = std::move(named.sites);
  // A file already refused for the lock names (rebuilt, unreadable) is said once.
  for (std::string& warning : named.warnings) {
    const std::string file = warning.substr(0, warning.find(": ") + 2);
    const bool said = std::any_of(p.names.warnings.begin(), p.names.warnings.end(),
                                  [&](const std::string& w) { return w.starts_with(file); });
    if (!said) p.names.warnings.push_back(std::move(warning));
  }
}

// The original trace of a copy that `derodu run` gathered from another file
// system: its sites file still names that one.
std::optional<TraceIdentity> original_trace(const RunContext* context) {
  if (context == nullptr || !context->trace_file) return std::nullopt;
  return TraceIdentity{context->trace_file->device, context->trace_file->inode};
}

std::vector<std::string> warnings_of(const TraceRequest& request, const std::vector<ProcessAnalysis>& processes) {
  std::vector<std::string> warnings;
  if (auto note = trace_stop_note(request.process_end, request.path)) warnings.push_back(std::move(*note));
  if (std::string left_out = left_out_line(processes.front()); !left_out.empty())
    warnings.push_back(request.path + ": " + left_out);
  for (const ProcessAnalysis& p : processes)
    warnings.insert(warnings.end(), p.names.warnings.begin(), p.names.warnings.end());
  return warnings;
}

}  // namespace

TraceReading read_trace(const TraceRequest& request) {
  assert(request.unplaced.empty() || request.second_reading);
  TraceSplit split(request.context, request.needs, request.unplaced);
  if (request.before_first_line) request.before_first_line(split);
  std::optional<NamingWhileReading> naming;
  if (request.context != nullptr && !request.second_reading) naming.emplace(*request.context, split);
  SitesWanted sites{original_trace(request.context), [&] { split.with_sites(); }, !request.without_sites};
  const ReadStats read = read_trace_file(
      request.path,
      [&](std::span<const TraceEvent> batch) {
        split.feed(batch);
        if (naming) naming->notice(split.processes());
      },
      ReadOptions{.descriptor = request.descriptor}, sites);
  split.finish(request.path, read, request.end);
  TraceReading reading{std::move(split.processes()), {}};
  if (naming) naming->name(reading.processes);
  for (ProcessAnalysis& p : reading.processes) name_sites_of(p, request.second_reading ? nullptr : request.context);
  reading.warnings = warnings_of(request, reading.processes);
  return reading;
}

void name_processes(std::vector<ProcessAnalysis>& processes, const RunContext* context) {
  if (context == nullptr) return;
  for (auto& process : processes) {
    process.names = names_from_context(*context, naming_pid(process, *context), process.analysis->model, process.threads);
    mark_unplaced(process.names, process);
    name_sites_of(process, context);
  }
}

}  // namespace derodu
