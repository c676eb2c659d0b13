/*
 * Divides the events of one trace file among the processes that wrote into it, with an analysis
 * for each, and adds names and how the run ended. ThreadRouter maps a tid and a time to a process
 * index and a thread key; TraceSplit makes analyses on demand, feeds each its share, and on finish
 * puts them in the router's order. analyse_trace runs the whole course: a feed per batch read, one
 * finish, then the names. Without a context, everything goes to a single analysis.
 */
#include "context_split.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_map>

#include "background_naming.hpp"
#include "trace_line.hpp"

namespace derodu {

ThreadRouter::ThreadRouter(const RunContext& context) {
  // The trace's own process goes in first and so gets index 0; TraceSplit takes a later index for
  // a forked child.
  process_index(context.pid);
  for (const ForkedChild& child : context.children) process_index(child.pid);

  std::unordered_map<std::int32_t, std::vector<const ThreadFact*>> by_tid;
  std::vector<std::int32_t> tids;  // first-seen order, for deterministic keys
  for (const ThreadFact& fact : context.threads) {
    auto& facts = by_tid[fact.tid];
    if (facts.empty()) tids.push_back(fact.tid);
    facts.push_back(&fact);
  }
  InstanceCounts instances;
  for (std::int32_t tid : tids) add_threads(tid, by_tid[tid], context.pid, instances);
  if (pids_.size() > 1) trivial_ = false;
}

void ThreadRouter::add_threads(std::int32_t tid, std::vector<const ThreadFact*>& facts, std::int32_t file_pid,
                               InstanceCounts& instances) {
  std::stable_sort(facts.begin(), facts.end(),
                   [](const ThreadFact* a, const ThreadFact* b) { return a->start_ns < b->start_ns; });
  bool inserted = false;
  index_.find_or_insert(static_cast<std::uint32_t>(tid), static_cast<std::uint32_t>(threads_.size()), inserted);
  TidThreads& threads = threads_.emplace_back();
  for (const ThreadFact* fact : facts) {
    const auto process = process_index(fact->pid == 0 ? file_pid : fact->pid);
    // Counted per process and tid: tid 50 seen twice in one process gets instances 1 and 2, but
    // seen once in each of two processes gets 1 in both. A second instance means that the tid
    // alone no longer tells the thread, so events must be routed.
    const auto instance = ++instances[{process, tid}];
    if (instance > 1) trivial_ = false;
    threads.instances.push_back(
        Instance{fact->start_ns, Route{process, thread_key(tid, instance)}, ThreadName{tid, fact->name, instance}});
  }
}

std::uint32_t ThreadRouter::process_index(std::int32_t pid) {
  const auto [found, added] = pid_index_.try_emplace(pid, static_cast<std::uint32_t>(pids_.size()));
  if (added) pids_.push_back(pid);
  return found->second;
}

// Keyed by thread key, not tid, as the routed events are, so that each user of a reused tid keeps
// its own name.
std::vector<std::map<std::int32_t, ThreadName>> ThreadRouter::thread_names() const {
  std::vector<std::map<std::int32_t, ThreadName>> names(pids_.size());
  for (const TidThreads& threads : threads_)
    for (const Instance& instance : threads.instances) names[instance.route.process][instance.route.key] = instance.name;
  return names;
}

TraceSplit::TraceSplit(const RunContext* context, unsigned needs) : needs_(needs) {
  if (context == nullptr) {
    processes_.push_back(ProcessAnalysis{0, std::nullopt, std::make_unique<Analysis>(needs), {}, {}});
    return;
  }
  router_.emplace(*context);
  file_pid_ = context->pid;
  lock_kinds_ = context->lock_kinds;
  thread_names_ = router_->thread_names();
  // Maps the router's process index to a position in processes_. The file's process is made at
  // once, at position 0, since feed and finish use processes_.front() for it.
  made_.assign(router_->pids().size(), kNotMade);
  made(0);
}

// Analyses stand in processes_ in the order made, not the router's: with pids 10, 11 and 12, a
// first line from 12 puts it at position 1, and 11 later at 2. batches_ grows in step, so that a
// position means the same process in both. Adding an analysis may move the others' entries, so a
// pointer from process() must not be kept across this call.
std::uint32_t TraceSplit::made(std::uint32_t process) {
  assert(router_ && process < made_.size());
  if (made_[process] != kNotMade) return made_[process];
  const auto pid = router_->pids()[process];
  std::optional<std::int32_t> forked_from;
  if (process > 0) forked_from = file_pid_;
  made_[process] = static_cast<std::uint32_t>(processes_.size());
  processes_.push_back(ProcessAnalysis{pid, forked_from, std::make_unique<Analysis>(needs_),
                                       std::move(thread_names_[process]), {}});
  // A forked child's memory is a copy of its parent's: the kinds hold in both.
  for (const auto& [address, kind] : lock_kinds_) processes_.back().analysis->model.learn_kind(address, kind);
  batches_.emplace_back();
  return made_[process];
}

// May make the analysis of a listed process that has no line yet; null for a pid that the context
// does not list. Without a context, any pid gets the only analysis.
ProcessAnalysis* TraceSplit::process(std::int32_t pid) {
  if (!router_) return &processes_.front();
  const auto index = router_->index_of(pid);
  return index ? &processes_[made(*index)] : nullptr;
}

void TraceSplit::feed(std::span<const TraceEvent> events) {
  if (!router_ || router_->trivial()) {
    processes_.front().analysis->feed(events);
    return;
  }
  // Routed in one pass, then each process's share through its model in
  // another: the model's loop stays as tight as without context.
  for (auto& batch : batches_) batch.clear();
  for (const TraceEvent& event : events) {
    // The event's tid is replaced by its thread key, so that the model sees two threads that
    // shared a tid as two. made() may grow batches_, so the reference to the batch is taken only
    // after it returns.
    const auto route = router_->route(event.tid, event.timestamp);
    auto& batch = batches_[made(route.process)];
    batch.push_back(event);
    batch.back().tid = route.key;
  }
  for (std::size_t i = 0; i < processes_.size(); ++i)
    if (!batches_[i].empty()) processes_[i].analysis->feed(batches_[i]);
}

void TraceSplit::finish(const std::string& file, const ReadStats& read, const EndOfProcess& end) {
  const auto end_of = [&](std::int32_t pid) { return end ? end(pid) : EndOfRun{}; };
  auto& file_process = processes_.front();
  file_process.analysis->finish(file, read, end_of(file_process.pid));
  if (!router_) {
    file_process.pid = file_process.analysis->info.pid.value_or(0);
    return;
  }
  // A forked child owns none of the file's malformed lines.
  for (std::size_t i = 1; i < processes_.size(); ++i) {
    auto& child = processes_[i];
    child.analysis->finish(file, ReadStats{}, end_of(child.pid));
    child.analysis->info.pid = child.pid;
  }
  // In the router's order (the file's process, then the children as the
  // context lists them), whatever order their first lines came in.
  std::vector<ProcessAnalysis> ordered;
  for (const std::uint32_t index : made_)
    if (index != kNotMade) ordered.push_back(std::move(processes_[index]));
  processes_ = std::move(ordered);
  std::erase_if(processes_, [](const ProcessAnalysis& p) { return p.forked_from && p.analysis->model.events() == 0; });
  // process() still finds each by pid.
  made_.assign(made_.size(), kNotMade);
  // With pids 10, 11 and 12, of which 11 wrote nothing, made_ becomes 0, kNotMade, 1.
  for (std::size_t i = 0; i < processes_.size(); ++i)
    made_[*router_->index_of(processes_[i].pid)] = static_cast<std::uint32_t>(i);
  batches_.assign(processes_.size(), {});
  // Only the threads that wrote a line are worth a name in the outputs.
  for (auto& process : processes_)
    std::erase_if(process.threads, [&](const auto& entry) { return !process.analysis->model.find_thread(entry.first); });
}

EndOfProcess end_from_context(const RunContext* context) {
  if (context == nullptr || !context->end) return [](std::int32_t) { return EndOfRun{}; };
  const std::int32_t pid = context->pid;
  const ProcessEndFact fact = *context->end;
  // Holds copies, so that it may outlive the context. Only the trace's own process gets the
  // recorded end; a forked child, of which the fact says nothing, gets the default.
  return [pid, fact](std::int32_t of) {
    EndOfRun end;
    if (of != pid || fact.ns == 0) return end;
    end.ts = fact.ns;
    end.cause = fact.exit_code && !fact.signal ? EndCause::exited : EndCause::killed;
    return end;
  };
}

std::optional<std::string> trace_stop_note(const std::optional<ProcessEndFact>& fact, const std::string& trace) {
  if (!fact || !fact->trace_bytes) return std::nullopt;
  const ProcessEndFact& end = *fact;
  // The library writes no line that would pass the limit: it stopped within a line of it.
  constexpr std::uint64_t kLine = kMaxLineLength + 1;
  // A limit no larger than a line is tested first, since the unsigned subtraction would wrap
  // round; it counts as reached whatever the trace's size.
  if (auto limit = end.file_size_limit; limit && (*limit <= kLine || *end.trace_bytes > *limit - kLine))
    return fmt::format("{}: the trace stops early: it reached the file-size limit of {} bytes (ulimit -f) that the "
                       "program ran under, so its later lock calls are not in it", trace, *limit);
  constexpr std::uint64_t kNearlyFull = 64 << 10;
  // The bound is 65536 bytes: 65535 free gives the note, 65536 does not.
  if (end.free_bytes && *end.free_bytes < kNearlyFull)
    return fmt::format("{}: the trace may stop early: its file system had {} bytes free when the program ended, "
                       "and the library writes no line after one that failed", trace, *end.free_bytes);
  return std::nullopt;
}

void name_processes(std::vector<ProcessAnalysis>& processes, const RunContext* context) {
  if (context == nullptr) return;
  for (auto& process : processes) {
    if (process.names.context) continue;  // named while read (analyse_trace)
    process.names = names_from_context(*context, process.pid, process.analysis->model, process.threads);
  }
}

std::vector<ProcessAnalysis> analyse_trace(const std::string& path, const RunContext* context, unsigned needs,
                                           const EndOfProcess& end) {
  TraceSplit split(context, needs);
  if (context == nullptr) {
    const ReadStats read = read_trace_file(path, [&](std::span<const TraceEvent> batch) { split.feed(batch); });
    split.finish(path, read, end);
    return std::move(split.processes());
  }
  // Names are per lock: each batch hands the locks first seen in it to the
  // naming thread, whose indexing then overlaps the rest of the read.
  BackgroundNaming naming(*context, split.context_pids());
  std::vector<LockId> known;  // per analysis made, the locks handed over
  const ReadStats read = read_trace_file(path, [&](std::span<const TraceEvent> batch) {
    split.feed(batch);
    auto& processes = split.processes();
    // The feed may have made new analyses, which start with no lock handed over. Positions hold
    // during the read, as processes_ only grows until finish.
    known.resize(processes.size(), 0);
    for (std::size_t i = 0; i < processes.size(); ++i) {
      const LockModel& model = processes[i].analysis->model;
      if (model.lock_count() == known[i]) continue;
      // With 3 locks handed over and 5 now in the model, this passes on those from id 3 and then
      // records 5.
      naming.notice(processes[i].pid, lock_addresses(model, known[i]));
      known[i] = static_cast<LockId>(model.lock_count());
    }
  });
  split.finish(path, read, end);
  auto processes = std::move(split.processes());
  // finish has put the analyses in another order, so the names are asked for by pid, not by
  // position.
  for (auto& p : processes) {
    p.names = process_facts(*context, p.pid, p.threads);
    LockNames found = naming.name(p.pid, lock_addresses(p.analysis->model));
    p.names.locks = std::move(found.names);
    p.names.warnings = std::move(found.warnings);
  }
  return processes;
}

}  // namespace derodu
