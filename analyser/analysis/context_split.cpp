/*
 * Splits one trace's events among separate analyses, one per process, and turns the results into
 * names and notes. ThreadRouter builds a tid table from the context and maps a tid and timestamp
 * to a process index and thread key; a tid it cannot place may get a process of its own when first
 * routed. TraceSplit::feed copies routed events into per-process batches, and made() translates
 * router indexes into positions in processes_. Feeding comes first, then finish, which reorders
 * and prunes the analyses; analyse_trace runs that sequence over a file while locks are named in
 * the background.
 */
#include "analysis/context_split.hpp"

#include <algorithm>
#include <cassert>
#include <unordered_map>

#include <fmt/format.h>

#include "base/text_style.hpp"
#include "names/background_naming.hpp"
#include "names/context_names.hpp"
#include "trace/trace_line.hpp"

namespace derodu {

ThreadRouter::ThreadRouter(const RunContext& context)
    : unplaced_are_threads_(context.end && context.end->unplaced_are_threads) {
  // Registered before anything else so that the file's process gets index 0, which the routes and
  // TraceSplit take for granted.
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
  // A process's first thread has its pid for tid: placed even without a fact.
  const auto unknown = [&](std::int32_t tid) { return index_.find(static_cast<std::uint32_t>(tid)) == IdMap::kNone; };
  if (unknown(context.pid)) add_route(context.pid, Route{0, context.pid});
  for (const ForkedChild& child : context.children)
    if (unknown(child.pid)) add_route(child.pid, Route{process_index(child.pid), child.pid});
  // While trivial_ holds, a raw tid already is the right key in process 0 and feed may skip
  // routing; a second process ends that even if no tid is reused.
  if (pids_.size() > 1) trivial_ = false;
}

// Gives a tid that index_ lacks a single, unnamed route. Its id is the size of threads_ before the
// append, thus the new element's position. The reference returned is good only until threads_
// grows again.
ThreadRouter::TidThreads& ThreadRouter::add_route(std::int32_t tid, Route route) {
  bool inserted = false;
  index_.find_or_insert(static_cast<std::uint32_t>(tid), static_cast<std::uint32_t>(threads_.size()), inserted);
  assert(inserted);
  TidThreads& threads = threads_.emplace_back();
  threads.instances.push_back(Instance{0, route, ThreadName{tid, {}, 1}, false});
  return threads;
}

// Reached once per unknown tid, since both branches record it in index_. Below the limit the tid
// becomes a new last process with pid 0, which is not entered in pid_index_ because its real
// process is unknown.
ThreadRouter::TidThreads& ThreadRouter::place_apart(std::int32_t tid) {
  trivial_ = false;
  // With 4096 tids already apart, the next one gets the shared kLeftOutSlot: it is counted once
  // here, and later look-ups lead to left_out_, whose route carries kLeftOut.
  if (unplaced_.size() >= kMaxUnplacedTids) {
    bool inserted = false;
    index_.find_or_insert(static_cast<std::uint32_t>(tid), kLeftOutSlot, inserted);
    assert(inserted);
    ++left_out_tids_;
    return left_out_;
  }
  const auto process = static_cast<std::uint32_t>(pids_.size());
  pids_.push_back(0);
  unplaced_[process] = tid;
  return add_route(tid, Route{process, tid});
}

std::optional<std::int32_t> ThreadRouter::unplaced_tid(std::size_t index) const {
  const auto found = unplaced_.find(static_cast<std::uint32_t>(index));
  if (found == unplaced_.end()) return std::nullopt;
  return found->second;
}

// Only asks, and leaves an unknown tid for route() to place. Remembering the last tid found is
// sound because entries are not removed from index_, so a placed tid stays placed.
bool ThreadRouter::places_all(std::span<const TraceEvent> events) {
  if (unplaced_are_threads_) return true;
  for (const TraceEvent& event : events) {
    if (has_checked_ && event.tid == checked_tid_) continue;
    if (index_.find(static_cast<std::uint32_t>(event.tid)) == IdMap::kNone) return false;
    checked_tid_ = event.tid;
    has_checked_ = true;
  }
  return true;
}

// Sorts by start because TidThreads::at only steps forward through the instances; equal starts
// keep the context's order. Instances are counted per process and tid: tid 7 used twice in process
// 0 gets the keys 7 and 7 + kReusedTidStride, while one use there and one in a child gives key 7
// in both.
void ThreadRouter::add_threads(std::int32_t tid, std::vector<const ThreadFact*>& facts, std::int32_t file_pid,
                               InstanceCounts& instances) {
  std::stable_sort(facts.begin(), facts.end(),
                   [](const ThreadFact* a, const ThreadFact* b) { return a->start_ns < b->start_ns; });
  bool inserted = false;
  index_.find_or_insert(static_cast<std::uint32_t>(tid), static_cast<std::uint32_t>(threads_.size()), inserted);
  TidThreads& threads = threads_.emplace_back();
  for (const ThreadFact* fact : facts) {
    // A fact with pid 0 counts as a thread of the file's process.
    const auto process = process_index(fact->pid == 0 ? file_pid : fact->pid);
    const auto instance = ++instances[{process, tid}];
    if (instance > 1) trivial_ = false;
    threads.instances.push_back(
        Instance{fact->start_ns, Route{process, thread_key(tid, instance)}, ThreadName{tid, fact->name, instance}});
  }
}

// A repeated pid gets its first index back. The index offered is the size of pids_ before the
// append, so the map and the vector have to be extended together.
std::uint32_t ThreadRouter::process_index(std::int32_t pid) {
  const auto [found, added] = pid_index_.try_emplace(pid, static_cast<std::uint32_t>(pids_.size()));
  if (added) pids_.push_back(pid);
  return found->second;
}

// Skips the unnamed instances that add_route makes. Where threads past kMaxThreadsPerTid share a
// key, the one that started last leaves its name there.
std::vector<std::map<std::int32_t, ThreadName>> ThreadRouter::thread_names() const {
  std::vector<std::map<std::int32_t, ThreadName>> names(pids_.size());
  for (const TidThreads& threads : threads_)
    for (const Instance& instance : threads.instances)
      if (instance.named) names[instance.route.process][instance.route.key] = instance.name;
  return names;
}

TraceSplit::TraceSplit(const RunContext* context, unsigned needs, std::span<const std::int32_t> unplaced)
    : needs_(needs) {
  // One analysis and no router; its pid stays 0 until finish takes it from the path.
  if (context == nullptr) {
    processes_.push_back(ProcessAnalysis{0, std::nullopt, std::nullopt, std::make_unique<Analysis>(needs), {}, {}});
    batches_.emplace_back();
    return;
  }
  router_.emplace(*context);
  file_pid_ = context->pid;
  lock_kinds_ = context->lock_kinds;
  thread_names_ = router_->thread_names();
  // Made before any event, because feed and finish take processes_.front() for the file's process.
  made(0);
  for (const std::int32_t tid : unplaced) {
    router_->place(tid);
    // A tid newly read apart is the last entry of pids(), so this makes its analysis in the
    // caller's order.
    made(static_cast<std::uint32_t>(router_->pids().size() - 1));
  }
}

std::uint32_t TraceSplit::made(std::uint32_t process) {
  assert(router_ && process < router_->pids().size());
  // The router can gain processes while it routes, so made_ catches up here.
  if (made_.size() <= process) made_.resize(router_->pids().size(), kNotMade);
  if (made_[process] != kNotMade) return made_[process];
  made_[process] = static_cast<std::uint32_t>(processes_.size());
  // thread_names_ was filled before any tid was read apart and has no entry for one, so only the
  // other branch may index it.
  if (auto tid = router_->unplaced_tid(process)) {
    processes_.push_back(ProcessAnalysis{0, std::nullopt, tid, std::make_unique<Analysis>(needs_), {}, {}});
  } else {
    std::optional<std::int32_t> forked_from;
    if (process > 0) forked_from = file_pid_;
    processes_.push_back(ProcessAnalysis{router_->pids()[process], forked_from, std::nullopt,
                                         std::make_unique<Analysis>(needs_), std::move(thread_names_[process]), {}});
  }
  // A forked child's memory is a copy of its parent's: the kinds hold in both.
  for (const auto& [address, kind] : lock_kinds_) processes_.back().analysis->model.learn_kind(address, kind);
  // batches_ runs parallel to processes_: feed uses one index for both, so they must grow
  // together.
  batches_.emplace_back();
  return made_[process];
}

// Without a context the one analysis answers for whatever pid is asked. The pointer holds only
// until another analysis is made or finish rebuilds processes_; the Analysis itself stays put
// behind its unique_ptr.
ProcessAnalysis* TraceSplit::process(std::int32_t pid) {
  if (!router_) return &processes_.front();
  const auto index = router_->index_of(pid);
  return index ? &processes_[made(*index)] : nullptr;
}

std::vector<std::int32_t> TraceSplit::context_pids() const {
  if (!router_) return {};
  std::vector<std::int32_t> pids;
  for (std::size_t i = 0; i < router_->pids().size(); ++i)
    if (!router_->unplaced_tid(i)) pids.push_back(router_->pids()[i]);
  return pids;
}

void TraceSplit::feed(std::span<const TraceEvent> events) {
  // A trace may switch from this direct path to routing at a later batch: until then routing would
  // have given process 0 and an unchanged tid, so the keys already fed stay valid. places_all is
  // needed as well, since trivial_ turns false only once an unknown tid is routed.
  if (!router_ || (router_->trivial() && router_->places_all(events))) {
    processes_.front().analysis->feed(events);
    return;
  }
  // Routed in one pass, then each process's share through its model in
  // another: the model's loop stays as tight as without context.
  for (auto& batch : batches_) batch.clear();
  for (const TraceEvent& event : events) {
    const auto route = router_->route(event.tid, event.timestamp);
    if (route.process == ThreadRouter::kLeftOut) {
      ++left_out_events_;
      continue;
    }
    // made() may append to batches_, so the reference is taken anew for each event.
    auto& batch = batches_[made(route.process)];
    batch.push_back(event);
    batch.back().tid = route.key;
  }
  // Each process keeps its own lines in file order; the order between processes is lost, which
  // their separate models do not need.
  for (std::size_t i = 0; i < processes_.size(); ++i)
    if (!batches_[i].empty()) processes_[i].analysis->feed(batches_[i]);
}

void TraceSplit::finish(const std::string& file, const ReadStats& read, const EndOfProcess& end) {
  // An empty `end` means that no end is known, so the default EndOfRun without a timestamp is
  // used.
  const auto end_of = [&](std::int32_t pid) { return end ? end(pid) : EndOfRun{}; };
  auto& file_process = processes_.front();
  file_process.analysis->finish(file, read, end_of(file_process.pid));
  if (!router_) {
    file_process.pid = file_process.analysis->info.pid.value_or(0);
    return;
  }
  file_process.left_out_tids = router_->left_out_tids();
  file_process.left_out_events = left_out_events_;
  // A forked child owns none of the file's malformed lines, nor does a tid read apart.
  for (std::size_t i = 1; i < processes_.size(); ++i) {
    auto& child = processes_[i];
    child.analysis->finish(file, ReadStats{}, child.unplaced_tid ? EndOfRun{} : end_of(child.pid));
    // Analysis::finish took the pid from the path, which names the file's process, so it is
    // replaced here.
    child.analysis->info.pid = child.unplaced_tid ? std::nullopt : std::optional<int>(child.pid);
  }
  // In the router's order (the file's process, the children as the context
  // lists them, then the tids read apart as first seen), whatever order their
  // first lines came in; forked children that wrote no line dropped.
  std::vector<ProcessAnalysis> ordered;
  std::vector<std::uint32_t> router_index;
  // With made_ = {0, 2, kNotMade, 1}, the analyses at 0, 2 and 1 are moved out in that order and
  // router_index becomes {0, 1, 3}; if none is dropped, made_ ends as {0, 1, kNotMade, 2}.
  for (std::uint32_t r = 0; r < made_.size(); ++r) {
    if (made_[r] == kNotMade) continue;
    ProcessAnalysis& p = processes_[made_[r]];
    // The file's process has no forked_from, so it stays first even without events, as callers
    // using front() expect.
    if (p.forked_from && p.analysis->model.events() == 0) continue;
    ordered.push_back(std::move(p));
    router_index.push_back(r);
  }
  processes_ = std::move(ordered);
  // process() still finds each by pid.
  made_.assign(made_.size(), kNotMade);
  for (std::size_t i = 0; i < processes_.size(); ++i) made_[router_index[i]] = static_cast<std::uint32_t>(i);
  batches_.assign(processes_.size(), {});
  // Only the threads that wrote a line are worth a name in the outputs.
  for (auto& process : processes_)
    std::erase_if(process.threads, [&](const auto& entry) { return !process.analysis->model.find_thread(entry.first); });
}

std::string left_out_line(const ProcessAnalysis& file) {
  if (file.left_out_tids == 0) return {};
  return fmt::format("{} more {} in no known process ({}) left out: past {} such tids, each would cost an "
                     "analysis of its own",
                     file.left_out_tids, file.left_out_tids == 1 ? "tid" : "tids",
                     count_of(file.left_out_events, "event"), kMaxUnplacedTids);
}

bool has_own_section(const ProcessAnalysis& p) {
  if (!p.unplaced_tid) return true;
  // Needs a finished analysis. The lock-order findings are filled only with kDeadlocks; without
  // it, one_thread_inversions is empty.
  const CheckFindings& f = p.analysis->findings;
  const auto ended_with_a_lock = [](const ThreadEnd& t) { return !t.held.empty() || t.open_request; };
  return f.found_deadlock() || !f.order.one_thread_inversions.empty() ||
         std::any_of(f.end.threads.begin(), f.end.threads.end(), ended_with_a_lock);
}

std::string unplaced_note(const std::vector<ProcessAnalysis>& processes) {
  constexpr std::size_t kTidsShown = 20;
  std::vector<std::int32_t> tids;
  std::uint64_t events = 0;
  for (const ProcessAnalysis& p : processes) {
    if (!p.unplaced_tid || has_own_section(p)) continue;
    tids.push_back(*p.unplaced_tid);
    events += p.analysis->model.events();
  }
  // The list must not be empty: the file's process comes first and carries the left-out counts.
  const ProcessAnalysis& file = processes.front();
  const std::string left_out = left_out_line(file);
  if (tids.empty()) return left_out.empty() ? "" : "note: " + left_out + "\n";
  std::sort(tids.begin(), tids.end());
  std::string list;
  // Shows the lowest tids, as they are sorted by now: of 23, twenty are listed, followed by "and 3
  // more".
  for (std::size_t i = 0; i < std::min(tids.size(), kTidsShown); ++i) list += fmt::format(" {}", tids[i]);
  if (tids.size() > kTidsShown) list += fmt::format(" and {} more", tids.size() - kTidsShown);
  if (!left_out.empty()) list += "; " + left_out;
  return fmt::format(
      "note: {} of {} ({}) {} in no process that the context knows: each ended before the run could look it up "
      "(a thread of pid {} or a child it forked), so each is read alone, with no contention, lock order or wait "
      "between it and any other; none ended holding a lock:{}\n",
      count_of(tids.size(), "thread"), file.analysis->info.file, count_of(events, "event"), tids.size() == 1 ? "is" : "are",
      file.pid, list);
}

std::optional<std::string> trace_stop_note(const std::optional<ProcessEndFact>& fact, const std::string& trace) {
  if (!fact || !fact->trace_bytes) return std::nullopt;
  const ProcessEndFact& end = *fact;
  // The library writes no line that would pass the limit: it stopped within a line of it.
  constexpr std::uint64_t kLine = kMaxLineLength + 1;
  // The first test keeps the unsigned subtraction from wrapping when the limit is no larger than
  // one line. Were kLine 100, a limit of 1000 would match from 901 bytes on. This cause is
  // reported ahead of a full file system.
  if (auto limit = end.file_size_limit; limit && (*limit <= kLine || *end.trace_bytes > *limit - kLine))
    return fmt::format("{}: the trace stops early: it reached the file-size limit of {} bytes (ulimit -f) that the "
                       "program ran under, so its later lock calls are not in it", trace, *limit);
  constexpr std::uint64_t kNearlyFull = 64 << 10;
  // The bound is 65536 bytes, exclusive: 65535 free gives the note, 65536 does not.
  if (end.free_bytes && *end.free_bytes < kNearlyFull)
    return fmt::format("{}: the trace may stop early: its file system had {} bytes free when the program ended, "
                       "and the library writes no line after one that failed", trace, *end.free_bytes);
  return std::nullopt;
}

EndOfProcess end_from_context(const RunContext* context) {
  if (context == nullptr || !context->end) return [](std::int32_t) { return EndOfRun{}; };
  const std::int32_t pid = context->pid;
  const ProcessEndFact fact = *context->end;
  // Captures copies, so the function does not depend on the context's lifetime. Another pid, or a
  // fact whose ns is 0, gets an end without a timestamp.
  return [pid, fact](std::int32_t of) {
    EndOfRun end;
    if (of != pid || fact.ns == 0) return end;
    end.ts = fact.ns;
    end.cause = fact.exit_code && !fact.signal ? EndCause::exited : EndCause::killed;
    return end;
  };
}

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
  // The names were looked up under the file's pid, so this parent belongs to the file's process
  // and may not be the tid's.
  names.parent_pid.reset();
}

}  // namespace

void name_processes(std::vector<ProcessAnalysis>& processes, const RunContext* context) {
  if (context == nullptr) return;
  for (auto& process : processes) {
    if (process.names.context) continue;  // named while read (analyse_trace)
    process.names = names_from_context(*context, naming_pid(process, *context), process.analysis->model, process.threads);
    mark_unplaced(process.names, process);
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
    const auto& processes = split.processes();
    // While reading, processes_ only grows at its end, so the indexes in known stay valid and a
    // new analysis starts at 0.
    known.resize(processes.size(), 0);
    for (std::size_t i = 0; i < processes.size(); ++i) {
      const LockModel& model = processes[i].analysis->model;
      // known[i] is the lock count at the last hand-over: with 3 handed over and 5 now, only the
      // two new ones go to the naming thread.
      if (model.lock_count() == known[i]) continue;
      naming.notice(naming_pid(processes[i], *context), lock_addresses(model, known[i]));
      known[i] = static_cast<LockId>(model.lock_count());
    }
  });
  split.finish(path, read, end);
  auto processes = std::move(split.processes());
  for (auto& p : processes) {
    // Runs after finish, which has cut p.threads down to those that wrote a line. It assigns all
    // of p.names, so the unplaced mark and the lock names have to follow it.
    p.names = process_facts(*context, naming_pid(p, *context), p.threads);
    mark_unplaced(p.names, p);
    LockNames found = naming.name(naming_pid(p, *context), lock_addresses(p.analysis->model));
    p.names.locks = std::move(found.names);
    p.names.warnings = std::move(found.warnings);
  }
  return processes;
}

}  // namespace derodu
