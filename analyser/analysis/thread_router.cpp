/*
 * Builds and extends the table that turns a line's tid and timestamp into a process index and a
 * thread key. The constructor fills it from the context: the processes, then the thread facts
 * grouped by tid, then bare entries for pids without a fact. Tids that the context does not place
 * are added later, through place_apart. An id in index_ is normally a position in threads_, so the
 * two must grow together.
 */
#include "analysis/thread_router.hpp"

#include <algorithm>
#include <cassert>
#include <unordered_map>

namespace derodu {

ThreadRouter::ThreadRouter(const RunContext& context)
    : unplaced_are_threads_(context.end && context.end->unplaced_are_threads) {
  // The file's pid goes in first because index 0 stands for the file's process in every Route.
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
  // Must follow add_threads: add_route asserts that the tid is not in index_ yet.
  if (unknown(context.pid)) add_route(context.pid, Route{0, context.pid});
  for (const ForkedChild& child : context.children)
    if (unknown(child.pid)) add_route(child.pid, Route{process_index(child.pid), child.pid});
  if (pids_.size() > 1) trivial_ = false;
}

ThreadRouter::TidThreads& ThreadRouter::add_route(std::int32_t tid, Route route) {
  bool inserted = false;
  index_.find_or_insert(static_cast<std::uint32_t>(tid), static_cast<std::uint32_t>(threads_.size()), inserted);
  assert(inserted);
  TidThreads& threads = threads_.emplace_back();
  // The single instance answers for every timestamp, and named = false keeps it out of
  // thread_names().
  threads.instances.push_back(Instance{0, route, ThreadName{tid, {}, 1}, false});
  return threads;
}

ThreadRouter::TidThreads& ThreadRouter::place_apart(std::int32_t tid) {
  trivial_ = false;
  // Past the limit the tid is still indexed, under the shared left-out slot, so its later lines
  // find it there and it is counted once.
  if (unplaced_.size() >= kMaxUnplacedTids) {
    bool inserted = false;
    index_.find_or_insert(static_cast<std::uint32_t>(tid), kLeftOutSlot, inserted);
    assert(inserted);
    ++left_out_tids_;
    return left_out_;
  }
  // The new process has 0 in pids_ and no entry in pid_index_, so only unplaced_ tells whose it
  // is.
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

void ThreadRouter::add_threads(std::int32_t tid, std::vector<const ThreadFact*>& facts, std::int32_t file_pid,
                               InstanceCounts& instances) {
  // Instances are numbered in start order and at() only walks forward, so an unsorted list would
  // give lines to the wrong thread.
  std::stable_sort(facts.begin(), facts.end(),
                   [](const ThreadFact* a, const ThreadFact* b) { return a->start_ns < b->start_ns; });
  bool inserted = false;
  index_.find_or_insert(static_cast<std::uint32_t>(tid), static_cast<std::uint32_t>(threads_.size()), inserted);
  TidThreads& threads = threads_.emplace_back();
  for (const ThreadFact* fact : facts) {
    const auto process = process_index(fact->pid == 0 ? file_pid : fact->pid);
    // Counted per process: the same tid in two processes stays instance 1 in both. A second thread
    // with tid 5000 in one process gets key 5000 + 4194304 = 4199304.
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

std::vector<std::map<std::int32_t, ThreadName>> ThreadRouter::thread_names() const {
  std::vector<std::map<std::int32_t, ThreadName>> names(pids_.size());
  for (const TidThreads& threads : threads_)
    for (const Instance& instance : threads.instances)
      if (instance.named) names[instance.route.process][instance.route.key] = instance.name;
  return names;
}

}  // namespace derodu
