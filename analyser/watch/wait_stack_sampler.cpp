#include "watch/wait_stack_sampler.hpp"

#include <time.h>

#include <algorithm>
#include <cassert>
#include <utility>

#include "base/clock.hpp"
#include "sys/glibc_mutex.hpp"
#include "sys/task_state.hpp"
#include "watch/thread_stacks.hpp"

namespace derodu {
namespace {

// A waiter's stack is deep only in a deep program; its first frames say
// where it waits. The holder is stopped while its stack is taken: keep it short.
constexpr int kMaxFrames = 64;
constexpr std::chrono::milliseconds kStackBudget{500};

const std::vector<StackFrame>* stack_of(const ProcessStacks& stacks, pid_t tid) {
  for (const ThreadStack& s : stacks.threads)
    if (s.tid == tid) return &s.frames;
  return nullptr;
}

// The holder on record, else as the mutex's memory names it.
std::optional<pid_t> holder_of(pid_t pid, const LockModel& model, const ThreadEnd& wait, std::uint64_t lock) {
  if (!wait.blocked_by.empty()) return model.tid(wait.blocked_by.front());
  const MutexRead read = read_glibc_mutex(pid, lock);
  if (read.mutex && read.mutex->plausible()) return read.mutex->owner();
  return std::nullopt;
}

}  // namespace

WaitStackSampler::WaitStackSampler(WaitSampling options, std::string proc_root)
    : options_(std::move(options)),
      proc_root_(std::move(proc_root)),
      proc_(proc_root_),
      started_ns_(clock_ns(CLOCK_MONOTONIC)) {}

bool WaitStackSampler::within_budget(std::int64_t cost) const {
  const auto elapsed = static_cast<double>(clock_ns(CLOCK_MONOTONIC) - started_ns_);
  return static_cast<double>(spent_ns_ + cost) <= options_.share * elapsed;
}

void WaitStackSampler::look(pid_t trace_pid, const LockModel& model, const EndState& end) {
  if (!options_.enabled) return;
  std::int64_t mark = clock_ns(CLOCK_MONOTONIC);
  // Each look and stack is paid for at once, so that the next one sees it.
  const auto charge = [&] {
    const std::int64_t done = clock_ns(CLOCK_MONOTONIC);
    spent_ns_ += done - mark;
    mark = done;
  };
  const std::int64_t now = clock_ns(CLOCK_REALTIME);
  // A deadlock's threads are the kernel's to sample, and their stacks the
  // alert's: a thread just let go runs for a moment, which the kernel's
  // look would take for a thread that is no waiter.
  std::set<ThreadId> deadlocked;
  for (const EndDeadlock& d : end.deadlocks) deadlocked.insert(d.threads.begin(), d.threads.end());
  for (const SelfDeadlock& s : end.self_deadlocks) deadlocked.insert(s.thread);
  for (auto& [key, s] : sampled_)
    if (std::get<0>(key) == trace_pid) s.seen = false;
  for (const ThreadEnd& e : end.threads) {
    // A request whose holder wrote no line since is a wait too when the kernel says so.
    if (!e.waiting_for && !e.open_request) continue;
    const WaitKey key{trace_pid, model.tid(e.thread), e.request_ts};
    const auto known = sampled_.find(key);
    if (known != sampled_.end()) known->second.seen = true;  // it waits on, deadlocked or not
    if (deadlocked.contains(e.thread)) continue;
    if (known != sampled_.end()) {
      if (within_budget(0)) look_again(trace_pid, known->second, now);
    } else if (now - e.request_ts >= options_.after.count() && !passed_over_.contains(key) &&
               within_budget(last_stack_ns_)) {
      sample(trace_pid, model, e, now);
    }
    charge();
  }
  // A wait no longer in the end state has ended: its last look is its last word.
  for (auto it = sampled_.begin(); it != sampled_.end();) {
    if (std::get<0>(it->first) != trace_pid || it->second.seen) {
      ++it;
      continue;
    }
    if (it->second.last.wait_ns > it->second.told_wait_ns) tell_look(trace_pid, it->second, false);
    it = sampled_.erase(it);
  }
  charge();
}

bool WaitStackSampler::asleep_on(pid_t pid, pid_t tid, std::uint64_t lock) const {
  const auto wait = futex_wait_of(read_task(pid, tid, proc_root_));
  return wait && wait->address >= lock && wait->address < lock + glibc_mutex_size;
}

void WaitStackSampler::look_again(pid_t trace_pid, Sampled& s, std::int64_t now) {
  if (!asleep_on(s.last.pid, s.last.tid, s.last.lock)) return;  // it is getting the lock, or has it
  s.last.wait_ns = static_cast<std::uint64_t>(std::max<std::int64_t>(now - s.last.since_ns, 0));
  s.last.seen_ns = now;
  // Told as the wait doubles: few lines for a long wait, and at most half
  // of it lost if the run itself is killed.
  if (s.last.wait_ns >= 2 * s.told_wait_ns) tell_look(trace_pid, s, false);
}

void WaitStackSampler::sample(pid_t trace_pid, const LockModel& model, const ThreadEnd& wait, std::int64_t now) {
  const pid_t tid = model.tid(wait.thread);
  const std::uint64_t lock = model.address(wait.waiting_for ? *wait.waiting_for : *wait.open_request);
  // A forked child that did not exec writes into its parent's trace.
  const auto task = proc_.task(tid);
  if (!task || !asleep_on(task->tgid, tid, lock)) return;  // spinning, ended, or past its lock call: not now
  StackRequest request;
  request.tids = {tid};
  request.budget = kStackBudget;
  request.max_frames = kMaxFrames;
  request.cache = &frames_[task->tgid];
  // The lock call's own frames are the same in every wait stack: their
  // functions say enough, and their lines would cost the first stack most.
  request.library_lines = false;
  const bool warm = !request.cache->frames.empty();
  std::optional<pid_t> holder;
  if (options_.holder_stacks) {
    holder = holder_of(task->tgid, model, wait, lock);
    if (holder == tid) holder.reset();  // a relock of its own: its stack is the waiter's
    if (holder) request.tids.push_back(*holder);
  }
  const std::int64_t start = clock_ns(CLOCK_MONOTONIC);
  const ProcessStacks stacks = take_stacks(task->tgid, request);
  // A process's first stack reads its modules' debug information, which
  // later ones find in the cache: it foretells nothing of theirs.
  if (warm) last_stack_ns_ = clock_ns(CLOCK_MONOTONIC) - start;
  const WaitKey key{trace_pid, tid, wait.request_ts};
  const std::vector<StackFrame>* frames = stack_of(stacks, tid);
  if (frames == nullptr || frames->empty()) {
    passed_over_.insert(key);
    return;
  }
  ++stacks_taken_;
  Sampled s;
  s.seen = true;
  s.last.pid = task->tgid;
  s.last.tid = tid;
  s.last.lock = lock;
  s.last.since_ns = wait.request_ts;
  s.last.wait_ns = static_cast<std::uint64_t>(std::max<std::int64_t>(now - wait.request_ts, 0));
  s.last.seen_ns = now;
  s.last.frames = *frames;
  if (holder)
    if (const auto* held = stack_of(stacks, *holder)) {
      s.last.holder_tid = *holder;
      s.last.holder_frames = *held;
    }
  tell_look(trace_pid, sampled_.emplace(key, std::move(s)).first->second, true);
}

void WaitStackSampler::tell_look(pid_t trace_pid, Sampled& s, bool first) {
  assert(first == !s.last.frames.empty());
  if (told_) told_(trace_pid, s.last);
  s.told_wait_ns = s.last.wait_ns;
  if (!first) return;
  // Later looks carry no stack: the tally keeps the first one's.
  s.last.frames.clear();
  s.last.holder_tid.reset();
  s.last.holder_frames.clear();
}

void WaitStackSampler::finish() {
  for (auto& [key, s] : sampled_)
    if (s.last.wait_ns > s.told_wait_ns) tell_look(std::get<0>(key), s, false);
  sampled_.clear();
}

void WaitStackSampler::forget(pid_t trace_pid) {
  std::erase_if(sampled_, [&](const auto& entry) { return std::get<0>(entry.first) == trace_pid; });
  std::erase_if(passed_over_, [&](const WaitKey& key) { return std::get<0>(key) == trace_pid; });
  frames_.erase(trace_pid);
}

}  // namespace derodu
