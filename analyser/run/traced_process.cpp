/*
 * Follows one trace while its process runs and writes what /proc tells of that process into the
 * trace's context file. The tail's callback counts the lines read, passes them to the observer and
 * collects unfamiliar tids. After each read those tids are looked up, which can bring in forked
 * children and their mappings. A refresh then compares what is remembered with /proc, so that
 * threads, names and mappings are written when new or changed. Without a context writer the trace
 * is still followed, and the facts are dropped.
 */
#include "run/traced_process.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <tuple>

#include "base/paths.hpp"
#include "run/run_watch.hpp"

namespace derodu {
namespace {

// The four-iterator std::equal compares lengths too, so one mapping more or less counts as a
// change.
bool same_mappings(const std::vector<Mapping>& a, const std::vector<Mapping>& b) {
  auto key = [](const Mapping& m) {
    return std::tie(m.start, m.end, m.file_offset, m.permissions, m.device, m.inode, m.path, m.build_id);
  };
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [&](const Mapping& x, const Mapping& y) { return key(x) == key(y); });
}

}  // namespace

TracedProcess::TracedProcess(std::string path, pid_t pid, const ProcFacts& proc, BuildIds& build_ids,
                             std::int64_t now_ns, TraceObserver* observer)
    : path_(std::move(path)), pid_(pid), proc_(proc), build_ids_(build_ids), observer_(observer) {
  // A context file that cannot be made is not fatal: the reason is kept and each later write
  // checks writer_.
  std::string why;
  writer_ = ContextWriter::create(path_, why);
  if (!writer_) no_context_ = why;
  open_tail();
  describe_process(now_ns, false);
}

std::optional<std::string> TracedProcess::context_path() const {
  if (!writer_) return std::nullopt;
  return writer_->path();
}

std::optional<std::string> TracedProcess::read_failure() const {
  if (!tail_ || tail_->read_error() == 0) return std::nullopt;
  return fmt::format("cannot read {} while the program ran: {}: the run followed it no further", path_,
                     std::strerror(tail_->read_error()));
}

std::vector<std::string> TracedProcess::troubles() const {
  std::vector<std::string> lines = read_failures_;
  if (auto failure = read_failure()) lines.push_back(std::move(*failure));
  if (writer_ && !writer_->failure().empty()) lines.push_back(writer_->failure());
  return lines;
}

void TracedProcess::open_tail() {
  // read_failure() sees the current tail only, so the old tail's error is saved before that tail
  // is replaced. On the first call there is no tail and nothing to save.
  if (auto failure = read_failure()) read_failures_.push_back(std::move(*failure));
  tail_ = std::make_unique<TraceTail>(path_, [this](std::span<const TraceEvent> events) {
    events_ += events.size();
    if (observer_) observer_->on_events(pid_, path_, events);
    for (const TraceEvent& e : events) {
      // Spares the set lookups for a run of lines from one thread: of tids 7, 7, 9, 7 only the
      // second is skipped here. Whoever forgets known tids must therefore reset last_tid_ as well.
      if (e.tid == last_tid_) continue;
      last_tid_ = e.tid;
      if (!threads_.contains(e.tid) && !unnamed_.contains(e.tid)) new_tids_.insert(e.tid);
    }
  });
}

void TracedProcess::describe_process(std::int64_t now_ns, bool after_exec) {
  auto program = proc_.program(pid_);
  auto command_line = proc_.command_line(pid_);
  // With no command line, or an empty first argument, the main thread's name serves, its tid being
  // the pid. If that is gone too, command_ stays as it was.
  if (command_line && !command_line->empty() && !command_line->front().empty())
    command_ = base_name(command_line->front());
  else if (auto main = proc_.task_of(pid_, pid_))
    command_ = main->name;
  if (writer_) {
    if (after_exec) {
      writer_->exec(program, command_line, proc_.trace_writer(pid_), now_ns);
    } else {
      std::optional<std::int32_t> parent;
      if (auto entry = proc_.entry(pid_)) parent = entry->parent;
      writer_->process(pid_, parent, program, command_line, proc_.trace_writer(pid_), now_ns);
    }
  }
  record_mappings(pid_, now_ns);
}

void TracedProcess::exec(std::int64_t now_ns) {
  // Lines of the old image are gone with its file; its facts no longer apply.
  threads_.clear();
  unnamed_.clear();
  new_tids_.clear();
  children_.clear();
  // With nothing remembered, the new image's mappings are written even if they equal the old ones.
  last_mappings_.clear();
  last_tid_ = 0;
  events_ = 0;
  // Told before the new tail exists, so no line of the new file can reach the observer ahead of
  // the restart.
  if (observer_) observer_->on_restart(pid_);
  open_tail();
  describe_process(now_ns, true);
}

std::size_t TracedProcess::follow(std::size_t max_bytes, std::int64_t now_ns) {
  std::size_t got = tail_->poll(max_bytes);
  for (std::int32_t tid : new_tids_) look_up(tid, now_ns);
  new_tids_.clear();
  return got;
}

void TracedProcess::drain(std::int64_t now_ns) {
  tail_->drain();
  for (std::int32_t tid : new_tids_) look_up(tid, now_ns);
  new_tids_.clear();
  refresh(now_ns);
}

void TracedProcess::look_up(std::int32_t tid, std::int64_t now_ns) {
  auto task = proc_.task(tid);
  // Another process's thread, unless that process descends from this one
  // (a forked child that did not exec writes into this file).
  if (task && task->tgid != pid_ && proc_.lineage(task->tgid, pid_) != ProcFacts::Lineage::descendant)
    task.reset();
  if (!task) {
    // Remembered so that further lines of this tid cost no lookup until refresh() clears the set.
    unnamed_.insert(tid);
    return;
  }
  if (task->tgid != pid_) note_child(task->tgid, now_ns);
  threads_[tid] = KnownThread{task->tgid, task->name, task->start_ns};
  // recorded_ outlives threads_: a thread met again with the same start time is not written twice,
  // while a reused tid with another start time is.
  if (writer_ && recorded_.emplace(tid, task->start_ns).second)
    writer_->thread(ThreadFact{tid, task->tgid, task->name, task->start_ns, now_ns});
}

void TracedProcess::note_child(pid_t child, std::int64_t now_ns) {
  if (!children_.insert(child).second) return;
  auto entry = proc_.entry(child);
  // The parent may be another descendant rather than pid_, as for a grandchild; pid_ stands in
  // when the entry is already gone.
  if (writer_) writer_->child(ForkedChild{child, entry ? entry->parent : pid_, now_ns});
  record_mappings(child, now_ns);
}

void TracedProcess::record_mappings(pid_t pid, std::int64_t now_ns) {
  std::vector<Mapping> now = proc_.file_mappings(pid, build_ids_);
  if (now.empty()) return;  // gone: what was seen last stands
  auto& last = last_mappings_[pid];
  if (same_mappings(now, last)) return;
  if (writer_) writer_->mappings(pid, now_ns, now);
  last = std::move(now);
}

void TracedProcess::recheck_threads(std::int64_t now_ns) {
  // look_up() writes into threads_, so reused tids wait here until the loop over that map is done.
  std::vector<std::int32_t> again;
  for (auto it = threads_.begin(); it != threads_.end();) {
    auto& [tid, known] = *it;
    auto task = proc_.task_of(known.tgid, tid);
    // The start time tells a thread from a later one with its tid: if tid 12 was known with start
    // 500 and now shows 900, the old entry goes and 12 is looked up again.
    if (!task || task->start_ns != known.start_ns) {
      // Ended: its tid's next line is looked up anew. Reused: at once.
      if (task) again.push_back(tid);
      it = threads_.erase(it);
      continue;
    }
    if (task->name != known.name) {
      known.name = task->name;
      if (writer_) writer_->rename(tid, known.start_ns, known.name, now_ns);
    }
    ++it;
  }
  for (std::int32_t tid : again) look_up(tid, now_ns);
}

void TracedProcess::refresh(std::int64_t now_ns) {
  unnamed_.clear();
  // The tids forgotten here must be looked up at their next line, even when
  // it comes from the tid that wrote the last one (the kernel gave an ended
  // thread's tid to a new one).
  last_tid_ = 0;
  recheck_threads(now_ns);
  record_mappings(pid_, now_ns);
  for (pid_t child : children_) record_mappings(child, now_ns);
  if (!end_seen_ns_) {
    auto entry = proc_.entry(pid_);
    // A zombie has ended though /proc still lists it. The first sighting is kept, so the time is
    // when a refresh noticed, not the end itself.
    if (!entry || entry->zombie) end_seen_ns_ = now_ns;
  }
}

void TracedProcess::ended(const ProcessEndFact& fact) {
  if (writer_) writer_->ended(fact);
}

void TracedProcess::deadlock(const DeadlockFact& fact) {
  if (writer_) writer_->deadlock(fact);
}

// The address has meaning only in the memory of `pid`, which may be a forked child rather than
// pid_; the same holds for lock_kind().
void TracedProcess::lock_owner(pid_t pid, std::uint64_t address, const LockOwnerFact& fact) {
  if (writer_) writer_->lock_owner(pid, address, fact);
}

void TracedProcess::lock_kind(pid_t pid, std::uint64_t address, LockKind kind, std::int64_t now_ns) {
  if (writer_) writer_->lock_kind(pid, address, kind, now_ns);
}

void TracedProcess::writer_cost(const WriterCostFact& fact) {
  if (writer_) writer_->writer_cost(fact);
}

void TracedProcess::wait_stack(const WaitStackFact& fact) {
  if (writer_) writer_->wait_stack(fact);
}

}  // namespace derodu
