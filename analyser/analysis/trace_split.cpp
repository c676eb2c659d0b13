/*
 * Divides one trace's events among per-process analyses and gathers their results, with helpers
 * that word the notes about what was left out or cut short. Three index spaces meet here: the
 * router's process indexes, positions in processes_, and batches_, which runs parallel to
 * processes_; made_ maps the first to the second. The constructor makes the file's process, feed
 * routes events and makes other analyses on demand, and finish closes them and puts them in the
 * router's order. with_sites belongs before the first feed, and finish after the last.
 */
#include "analysis/trace_split.hpp"

#include <algorithm>
#include <cassert>

#include <fmt/format.h>

#include "base/text_style.hpp"
#include "trace/trace_line.hpp"

namespace derodu {

TraceSplit::TraceSplit(const RunContext* context, unsigned needs, std::span<const std::int32_t> unplaced)
    : needs_(needs) {
  // Without a router there is one analysis. Its pid stays 0 until finish takes the one found in
  // the trace, if any.
  if (context == nullptr) {
    processes_.push_back(ProcessAnalysis{0, std::nullopt, std::nullopt, std::make_unique<Analysis>(needs), {}, {}});
    batches_.emplace_back();
    return;
  }
  router_.emplace(*context);
  file_pid_ = context->pid;
  lock_kinds_ = context->lock_kinds;
  lock_owners_ = context->lock_owners;
  // Taken before any tid is placed apart, so it has one entry for each process the context names
  // and none for the tids read apart.
  thread_names_ = router_->thread_names();
  // The file's process must be made first: feed, finish and process() reach it as
  // processes_.front().
  made(0);
  for (const std::int32_t tid : unplaced) {
    router_->place(tid);
    made(static_cast<std::uint32_t>(router_->pids().size() - 1));
  }
}

// Returns the position in processes_, creating the analysis on first use. Creation can reallocate
// processes_ and batches_, so take references into them only after this call.
std::uint32_t TraceSplit::made(std::uint32_t process) {
  assert(router_ && process < router_->pids().size());
  // Placing a tid apart lengthens pids() during the read, so made_ is brought up to the router's
  // size here.
  if (made_.size() <= process) made_.resize(router_->pids().size(), kNotMade);
  if (made_[process] != kNotMade) return made_[process];
  made_[process] = static_cast<std::uint32_t>(processes_.size());
  if (auto tid = router_->unplaced_tid(process)) {
    processes_.push_back(ProcessAnalysis{0, std::nullopt, tid, std::make_unique<Analysis>(needs_), {}, {}});
  } else {
    std::optional<std::int32_t> forked_from;
    if (process > 0) forked_from = file_pid_;
    // The names can be moved out because made_ lets each process get here once. Tids read apart,
    // whose indexes lie past the end of thread_names_, took the other branch.
    processes_.push_back(ProcessAnalysis{router_->pids()[process], forked_from, std::nullopt,
                                         std::make_unique<Analysis>(needs_), std::move(thread_names_[process]), {}});
  }
  // A forked child's memory is a copy of its parent's: the kinds hold in both.
  for (const auto& [address, kind] : lock_kinds_) processes_.back().analysis->model.learn_kind(address, kind);
  for (const auto& [address, owner] : lock_owners_)
    processes_.back().analysis->model.learn_owner(address, MemoryOwner{owner.tid, owner.seen_ns});
  batches_.emplace_back();
  return made_[process];
}

void TraceSplit::with_sites() {
  // Analyses made later are constructed from needs_; those already made have to be told one by
  // one.
  needs_ |= kSites;
  for (ProcessAnalysis& p : processes_) p.analysis->with_sites();
}

// Without context every pid gets the single analysis. The pointer holds only until another
// analysis is made or finish reorders them.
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
  // While the router is trivial each key equals its tid, so the batch can go in unchanged. The
  // first batch with an unplaced tid is routed whole; placing that tid ends the trivial state, and
  // later batches are routed too.
  if (!router_ || (router_->trivial() && router_->places_all(events))) {
    processes_.front().analysis->feed(events);
    return;
  }
  // Routed in one pass, then each process's share through its model in
  // another: the model's loop stays as tight as without context.
  for (auto& batch : batches_) batch.clear();
  for (const TraceEvent& event : events) {
    // Events must be routed in file order, since the router never moves a tid back to an earlier
    // thread.
    const auto route = router_->route(event.tid, event.timestamp);
    if (route.process == ThreadRouter::kLeftOut) {
      ++left_out_events_;
      continue;
    }
    auto& batch = batches_[made(route.process)];
    batch.push_back(event);
    // The key replaces the tid in the copy only; the caller's events stay as read.
    batch.back().tid = route.key;
  }
  for (std::size_t i = 0; i < processes_.size(); ++i)
    if (!batches_[i].empty()) processes_[i].analysis->feed(batches_[i]);
}

void TraceSplit::finish(const std::string& file, const ReadStats& read, const EndOfProcess& end) {
  const auto end_of = [&](std::int32_t pid) { return end ? end(pid) : EndOfRun{}; };
  auto& file_process = processes_.front();
  // Only this analysis gets the reader's statistics, as they describe the file as a whole.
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
    // A tid read apart has pid 0, which names no process to ask the end of, so it gets the default
    // end.
    child.analysis->finish(file, ReadStats{}, child.unplaced_tid ? EndOfRun{} : end_of(child.pid));
    child.analysis->info.pid = child.unplaced_tid ? std::nullopt : std::optional<int>(child.pid);
  }
  // In the router's order (the file's process, the children as the context
  // lists them, then the tids read apart as first seen), whatever order their
  // first lines came in; forked children that wrote no line dropped.
  std::vector<ProcessAnalysis> ordered;
  // Remembers which router process each kept analysis belongs to, so that made_ can be rebuilt
  // after the move.
  std::vector<std::uint32_t> router_index;
  for (std::uint32_t r = 0; r < made_.size(); ++r) {
    if (made_[r] == kNotMade) continue;
    ProcessAnalysis& p = processes_[made_[r]];
    // An analysis can exist without events when process() made it early. The file's process has no
    // forked_from, so it is kept even when empty and stays at the front.
    if (p.forked_from && p.analysis->model.events() == 0) continue;
    ordered.push_back(std::move(p));
    router_index.push_back(r);
  }
  processes_ = std::move(ordered);
  // process() still finds each by pid.
  made_.assign(made_.size(), kNotMade);
  // For example, if made_ was {0, 2, 1} and router process 1 wrote nothing, router_index is {0, 2}
  // and made_ becomes {0, kNotMade, 1}.
  for (std::size_t i = 0; i < processes_.size(); ++i) made_[router_index[i]] = static_cast<std::uint32_t>(i);
  batches_.assign(processes_.size(), {});
  // Only the threads that wrote a line are worth a name in the outputs.
  for (auto& process : processes_)
    std::erase_if(process.threads, [&](const auto& entry) { return !process.analysis->model.find_thread(entry.first); });
}

// Expects the file's process after finish, which is where the two counts are set.
std::string left_out_line(const ProcessAnalysis& file) {
  if (file.left_out_tids == 0) return {};
  return fmt::format("{} more {} in no known process ({}) left out: past {} such tids, each would cost an "
                     "analysis of its own",
                     file.left_out_tids, plural(file.left_out_tids, "tid"),
                     count_of(file.left_out_events, "event"), kMaxUnplacedTids);
}

bool has_own_section(const ProcessAnalysis& p) {
  if (!p.unplaced_tid) return true;
  const CheckFindings& f = p.analysis->findings;
  // An open request counts as well as a held lock, so a thread that ended while waiting gets its
  // section.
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
  const ProcessAnalysis& file = processes.front();
  const std::string left_out = left_out_line(file);
  // Even with no tid to list, those past the limit still have to be reported.
  if (tids.empty()) return left_out.empty() ? "" : "note: " + left_out + "\n";
  std::sort(tids.begin(), tids.end());
  std::string list;
  // With 25 tids, the 20 lowest are listed, followed by "and 5 more".
  for (std::size_t i = 0; i < std::min(tids.size(), kTidsShown); ++i) list += fmt::format(" {}", tids[i]);
  if (tids.size() > kTidsShown) list += fmt::format(" and {} more", tids.size() - kTidsShown);
  if (!left_out.empty()) list += "; " + left_out;
  return fmt::format(
      "note: {} of {} ({}) {} in no process that the context knows: each ended before the run could look it up "
      "(a thread of pid {} or a child it forked), so each is read alone, with no contention, lock order or wait "
      "between it and any other; none ended holding a lock:{}\n",
      count_of(tids.size(), "thread"), file.analysis->info.file, count_of(events, "event"), plural(tids.size(), "is", "are"),
      file.pid, list);
}

std::optional<std::string> trace_stop_note(const std::optional<ProcessEndFact>& fact, const std::string& trace) {
  if (!fact || !fact->trace_bytes) return std::nullopt;
  const ProcessEndFact& end = *fact;
  // The library writes no line that would pass the limit: it stopped within a line of it.
  constexpr std::uint64_t kLine = kMaxLineLength + 1;
  // The first test guards the unsigned subtraction: with a limit of 1000 and a kLine of 1001,
  // *limit - kLine would wrap to a huge number and the note would be missed.
  if (auto limit = end.file_size_limit; limit && (*limit <= kLine || *end.trace_bytes > *limit - kLine))
    return fmt::format("{}: the trace stops early: it reached the file-size limit of {} bytes (ulimit -f) that the "
                       "program ran under, so its later lock calls are not in it", trace, *limit);
  // 65536 bytes. Little free space only suggests a failed write, hence "may" in the text, and it
  // is looked at only when the size limit does not explain the stop.
  constexpr std::uint64_t kNearlyFull = 64 << 10;
  if (end.free_bytes && *end.free_bytes < kNearlyFull)
    return fmt::format("{}: the trace may stop early: its file system had {} bytes free when the program ended, "
                       "and the library writes no line after one that failed", trace, *end.free_bytes);
  return std::nullopt;
}

EndOfProcess end_from_context(const RunContext* context) {
  if (context == nullptr || !context->end) return [](std::int32_t) { return EndOfRun{}; };
  const std::int32_t pid = context->pid;
  const ProcessEndFact fact = *context->end;
  // Captures copies of the pid and the fact, so the function can outlive the context.
  return [pid, fact](std::int32_t of) {
    EndOfRun end;
    // An end time of 0 is treated as none recorded, and leaves the default end just as another
    // process's pid does.
    if (of != pid || fact.ns == 0) return end;
    end.ts = fact.ns;
    // Stopped by the run (its timeout, a deadlock) is killed, whatever the program's status then.
    end.cause = fact.exit_code && !fact.signal && !fact.killed_by ? EndCause::exited : EndCause::killed;
    return end;
  };
}

}  // namespace derodu
