#include "watch/kernel_evidence.hpp"

#include <linux/futex.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>  // sample_deadlock waits between its samples

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "sys/glibc_mutex.hpp"
#include "sys/task_state.hpp"

namespace derodu {
namespace {

using Fit = WaiterObservation::Fit;

// glibc's "delay the thread indefinitely" after EDEADLK waits on a word in
// the frame of pthread_mutex_lock itself, a few hundred bytes above the
// stack pointer of the futex call.
constexpr std::uint64_t park_word_reach = 4096;

bool inside_lock(std::uint64_t futex, std::uint64_t lock, const std::set<std::uint64_t>& traced_locks) {
  if (futex < lock || futex >= lock + glibc_mutex_size) return false;
  // A later traced lock in between owns the word (adjacent spin locks).
  const auto next = traced_locks.upper_bound(lock);
  return next == traced_locks.end() || *next > futex;
}

bool looks_like_pi_park(const FutexWait& wait, const TaskSnapshot& task) {
  return (wait.command == FUTEX_WAIT || wait.command == FUTEX_WAIT_BITSET) && wait.expected == 0 &&
         wait.address >= task.stack_pointer && wait.address < task.stack_pointer + park_word_reach;
}

// Nothing but this lock in its 40 bytes: a later traced lock in them
// makes it a spin lock (4 bytes), whatever the bytes look like.
bool room_for_a_mutex(std::uint64_t lock, const std::set<std::uint64_t>& traced_locks) {
  const auto next = traced_locks.upper_bound(lock);
  return next == traced_locks.end() || *next >= lock + glibc_mutex_size;
}

// Locked, by `holder`, and a recursive mutex at least once deep: what a
// mutex that the trace says `holder` holds must look like.
bool held_by(const GlibcMutex& mutex, pid_t holder) {
  return mutex.plausible() && mutex.lock_word != 0 && mutex.owner() == holder &&
         (mutex.type() != LockKind::recursive || mutex.count >= 1);
}

WaiterObservation refutes(ThreadEvidence evidence, std::string why) {
  return {std::move(evidence), Fit::refutes, std::move(why)};
}

WaiterObservation unreadable(ThreadEvidence evidence, std::string why) {
  return {std::move(evidence), Fit::unreadable, std::move(why)};
}

WaiterObservation unsettled(ThreadEvidence evidence, std::string why) {
  return {std::move(evidence), Fit::unsettled, std::move(why)};
}

WaiterObservation unreadable_lock(pid_t pid, const Waiter& waiter, ThreadEvidence evidence, int error) {
  if (error == ESRCH) return unreadable(std::move(evidence), fmt::format("process {} has ended", pid));
  return unreadable(std::move(evidence), fmt::format("cannot read lock {:#x}: {}", waiter.lock, std::strerror(error)));
}

// A thread on a CPU that wrote no line since it asked for the lock: stuck
// only on a spin lock that is taken. glibc's x86-64 spin lock is 1 when
// free; each taker decrements it, so while one holds it and another spins
// on it, it is below 0. A mutex's waiter sleeps in the kernel instead: one
// that runs is past its lock call (a recursive mutex counted up, an
// error-checking one refused), or spins for a moment before it sleeps.
WaiterObservation observe_running(pid_t pid, const Waiter& waiter, const std::set<std::uint64_t>& traced_locks,
                                  ThreadEvidence evidence) {
  evidence.state = WaiterState::running;
  const MutexRead read = read_glibc_mutex(pid, waiter.lock);
  if (!read.mutex) return unreadable_lock(pid, waiter, std::move(evidence), read.error);
  const GlibcMutex& memory = *read.mutex;
  if (room_for_a_mutex(waiter.lock, traced_locks) && held_by(memory, waiter.model_owner)) {
    evidence.owner = memory.owner();
    evidence.lock_kind = memory.type();
    if (waiter.tid == waiter.model_owner && relock_returns(memory.type()))
      return refutes(std::move(evidence),
                     memory.type() == LockKind::recursive
                         ? fmt::format("thread {} holds recursive mutex {:#x} {} deep: its relock returned",
                                       waiter.tid, waiter.lock, memory.count)
                         : fmt::format("thread {} holds error-checking mutex {:#x}: its relock was refused (EDEADLK)",
                                       waiter.tid, waiter.lock));
    return unsettled(std::move(evidence),
                     fmt::format("thread {} runs without a line while mutex {:#x} is held: a mutex's waiter sleeps "
                                 "in the kernel",
                                 waiter.tid, waiter.lock));
  }
  const auto word = static_cast<std::int32_t>(memory.lock_word);
  if (word < 0) return {std::move(evidence), Fit::fits, {}};
  return unsettled(std::move(evidence), fmt::format("thread {} runs without a line, and lock {:#x} is no spin lock "
                                                    "that a thread spins on (its word is {})",
                                                    waiter.tid, waiter.lock, word));
}

// The lock's memory names its owner; it must be the thread on record.
WaiterObservation check_owner(pid_t pid, const Waiter& waiter, ThreadEvidence evidence, const MutexRead& read) {
  if (!read.mutex) return unreadable_lock(pid, waiter, std::move(evidence), read.error);
  if (!read.mutex->plausible()) return {std::move(evidence), Fit::fits, {}};  // not a glibc mutex: no owner to read
  evidence.owner = read.mutex->owner();
  if (held_by(*read.mutex, waiter.model_owner)) evidence.lock_kind = read.mutex->type();
  if (evidence.owner == waiter.model_owner) return {std::move(evidence), Fit::fits, {}};
  const std::string owner = evidence.owner ? std::to_string(*evidence.owner) : "nobody";
  return refutes(std::move(evidence), fmt::format("lock {:#x} is owned by {}, not by {} as on record", waiter.lock,
                                                  owner, waiter.model_owner));
}

WaiterObservation observe_futex(pid_t pid, const Waiter& waiter, const TaskSnapshot& task, const FutexWait& wait,
                                const std::set<std::uint64_t>& traced_locks, ThreadEvidence evidence) {
  evidence.futex = wait.address;
  if (inside_lock(wait.address, waiter.lock, traced_locks)) {
    evidence.state = WaiterState::futex_wait;
    return check_owner(pid, waiter, std::move(evidence), read_glibc_mutex(pid, waiter.lock));
  }
  if (looks_like_pi_park(wait, task)) {
    const MutexRead read = read_glibc_mutex(pid, waiter.lock);
    if (read.mutex && read.mutex->plausible() && read.mutex->priority_inherit()) {
      evidence.state = WaiterState::futex_wait;
      evidence.parked_after_pi_deadlock = true;
      return check_owner(pid, waiter, std::move(evidence), read);
    }
  }
  evidence.state = WaiterState::asleep_elsewhere;
  const auto other = traced_locks.find(wait.address);
  const std::string word = other != traced_locks.end() ? fmt::format("traced lock {:#x}", *other)
                                                       : fmt::format("{:#x}, no lock on record", wait.address);
  return refutes(std::move(evidence), fmt::format("thread {} waits on futex {}, not on lock {:#x}", waiter.tid, word,
                                                  waiter.lock));
}

}  // namespace

std::string_view to_string(WaiterState state) {
  switch (state) {
    case WaiterState::futex_wait: return "futex_wait";
    case WaiterState::running: return "running";
    case WaiterState::asleep_elsewhere: return "asleep_elsewhere";
    case WaiterState::gone: return "gone";
    case WaiterState::unknown: return "unknown";
  }
  return "unknown";
}

std::string_view to_string(Verdict verdict) {
  switch (verdict) {
    case Verdict::confirmed: return "confirmed";
    case Verdict::refuted: return "refuted";
    case Verdict::unknown: return "unknown";
  }
  return "unknown";
}

void to_json(nlohmann::ordered_json& json, const ThreadEvidence& evidence) {
  using nlohmann::ordered_json;
  json = {{"tid", evidence.tid},
          {"state", to_string(evidence.state)},
          {"futex", evidence.futex ? ordered_json(fmt::format("{:#x}", *evidence.futex)) : ordered_json()},
          {"owner", evidence.owner ? ordered_json(*evidence.owner) : ordered_json()},
          {"lock_kind", evidence.lock_kind ? ordered_json(to_string(*evidence.lock_kind)) : ordered_json()},
          {"parked_after_pi_deadlock", evidence.parked_after_pi_deadlock}};
}

WaiterObservation observe_waiter(pid_t pid, const Waiter& waiter, const std::set<std::uint64_t>& traced_locks) {
  ThreadEvidence evidence;
  evidence.tid = waiter.tid;
  const TaskSnapshot task = read_task(pid, waiter.tid);
  switch (task.activity) {
    case TaskActivity::unreadable:
      evidence.state = WaiterState::unknown;
      return unreadable(std::move(evidence), fmt::format("cannot read the state of thread {}: {}", waiter.tid,
                                                         std::strerror(task.error)));
    case TaskActivity::gone:
      evidence.state = WaiterState::gone;
      if (!process_alive(pid)) return unreadable(std::move(evidence), fmt::format("process {} has ended", pid));
      return refutes(std::move(evidence), fmt::format("thread {} has ended", waiter.tid));
    case TaskActivity::running:
      return observe_running(pid, waiter, traced_locks, std::move(evidence));
    case TaskActivity::blocked:
      evidence.state = WaiterState::asleep_elsewhere;
      return refutes(std::move(evidence),
                     fmt::format("thread {} is stopped outside a system call (state {})", waiter.tid, task.run_state));
    case TaskActivity::in_syscall:
      break;
  }
  if (const auto wait = futex_wait_of(task)) return observe_futex(pid, waiter, task, *wait, traced_locks, evidence);
  evidence.state = WaiterState::asleep_elsewhere;
  return refutes(std::move(evidence), fmt::format("thread {} is in system call {}", waiter.tid, task.syscall));
}

std::optional<LockKind> held_mutex_kind(pid_t pid, std::uint64_t lock, pid_t holder,
                                        const std::set<std::uint64_t>& traced_locks) {
  if (!room_for_a_mutex(lock, traced_locks)) return std::nullopt;
  const MutexRead read = read_glibc_mutex(pid, lock);
  if (!read.mutex || !held_by(*read.mutex, holder)) return std::nullopt;
  return read.mutex->type();
}

int SamplingPlan::sample_count() const {
  const auto gap = spacing_or_default();
  const auto count = gap.count() > 0 ? window / gap + 1 : 3;
  return static_cast<int>(std::max<decltype(window / gap)>(count, 3));
}

std::chrono::nanoseconds SamplingPlan::spacing_or_default() const {
  return spacing.count() > 0 ? spacing : window / 3;
}

DeadlockSampler::DeadlockSampler(pid_t pid, std::vector<Waiter> waiters, std::set<std::uint64_t> traced_locks,
                                 LinesWritten lines_written, SamplingPlan plan)
    : pid_(pid),
      waiters_(std::move(waiters)),
      traced_locks_(std::move(traced_locks)),
      lines_written_(std::move(lines_written)),
      planned_samples_(plan.sample_count()),
      spacing_(plan.spacing_or_default()),
      next_sample_at_(Clock::now()) {
  if (lines_written_)
    for (const auto& waiter : waiters_) lines_at_start_.push_back(lines_written_(waiter.tid));
}

bool DeadlockSampler::done() const { return settled_; }

void DeadlockSampler::settle(Verdict verdict, std::string reason) {
  settled_ = true;
  verdict_.verdict = verdict;
  verdict_.reason = std::move(reason);
}

bool DeadlockSampler::wrote_a_line(pid_t tid, std::size_t index) const {
  return lines_written_ && lines_written_(tid) != lines_at_start_[index];
}

void DeadlockSampler::sample() {
  if (settled_) return;
  verdict_.evidence.clear();
  ++verdict_.samples;
  std::string refuted, unread;
  bool refuted_by_an_end = false;
  for (std::size_t i = 0; i < waiters_.size(); ++i) {
    auto observation = observe_waiter(pid_, waiters_[i], traced_locks_);
    if (observation.fit == Fit::fits && wrote_a_line(waiters_[i].tid, i)) {
      observation.fit = Fit::refutes;
      observation.why = fmt::format("thread {} wrote a line", waiters_[i].tid);
    }
    if (observation.fit == Fit::refutes && refuted.empty()) {
      refuted = observation.why;
      refuted_by_an_end = observation.evidence.state == WaiterState::gone;
    }
    const bool unsure = observation.fit == Fit::unreadable || observation.fit == Fit::unsettled;
    if (unsure && unread.empty()) unread = observation.why;
    verdict_.evidence.push_back(std::move(observation.evidence));
  }
  // A thread that ended or slept elsewhere says more than a file that could not be read.
  // A thread gone from a process that still looks alive: the process may be
  // half way through exit_group, whose caller is marked exiting only after
  // it has killed its other threads. A moment later that shows: the look is
  // taken again then, not waited for here.
  if (refuted_by_an_end && looks_again_left_ > 0) {
    --looks_again_left_;
    --verdict_.samples;
    next_sample_at_ = Clock::now() + kLookAgainAfter;
    return;
  }
  if (!refuted.empty()) return settle(Verdict::refuted, std::move(refuted));
  if (!unread.empty()) return settle(Verdict::unknown, std::move(unread));
  if (verdict_.samples >= planned_samples_) return settle(Verdict::confirmed, {});
  next_sample_at_ += spacing_;
}

KernelVerdict sample_deadlock(pid_t pid, const std::vector<Waiter>& waiters,
                              const std::set<std::uint64_t>& traced_locks, const LinesWritten& lines_written,
                              SamplingPlan plan) {
  DeadlockSampler sampler(pid, waiters, traced_locks, lines_written, plan);
  while (!sampler.done()) {
    std::this_thread::sleep_until(sampler.next_sample_at());
    sampler.sample();
  }
  return sampler.verdict();
}

}  // namespace derodu
