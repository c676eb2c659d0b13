// The kernel's word on a candidate deadlock of a live process: is each
// waiter really asleep on the lock it waits for (or spinning on it without
// a line), and does each lock's own memory name the owner that the trace
// names? Sampled several times across a window, so that a thread that is
// merely slow is not taken for a stuck one. Linux, glibc, x86-64.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/clock.hpp"
#include "base/lock_kind.hpp"

namespace derodu {

// One thread of the candidate: it waits for `lock`, which the lock model
// says `model_owner` holds (the waiter itself in a self-deadlock).
struct Waiter {
  pid_t tid = 0;
  std::uint64_t lock = 0;
  pid_t model_owner = 0;
};

enum class WaiterState {
  futex_wait,        // asleep in a futex wait inside the lock it waits for
  running,           // on a CPU: a spin lock's waiter, or a thread past its lock call
  asleep_elsewhere,  // any other system call, or a futex wait on another word
  gone,              // the thread has ended
  unknown,           // its state could not be read (no rights)
};
std::string_view to_string(WaiterState state);

struct ThreadEvidence {
  pid_t tid = 0;
  WaiterState state = WaiterState::gone;
  std::optional<std::uint64_t> futex;  // the word of the futex wait it is in, if any
  std::optional<pid_t> owner;          // read from the lock it waits for; none for a spin lock
  // The waited lock's type, when its memory read as a mutex held as on record.
  std::optional<LockKind> lock_kind;
  // The kernel refused its FUTEX_LOCK_PI with EDEADLK (it saw the cycle
  // itself) and glibc parked the thread for ever on a futex word of its own
  // stack: `futex` is that word, not the lock.
  bool parked_after_pi_deadlock = false;
};

// {"tid", "state", "futex": "0x..." or null, "owner": tid or null,
// "lock_kind": "recursive" etc. or null, "parked_after_pi_deadlock": bool},
// as the deadlock entries carry it.
void to_json(nlohmann::ordered_json& json, const ThreadEvidence& evidence);

// One look at one waiter.
struct WaiterObservation {
  // unsettled: read, but what was read fits a deadlock and a thread that
  // is not waiting alike (a running thread beside a held mutex).
  enum class Fit { fits, refutes, unreadable, unsettled };
  ThreadEvidence evidence;
  Fit fit = Fit::unreadable;
  std::string why;  // for all but fits
};

// `traced_locks`: every lock address of the trace. Only they count as locks:
// a futex word inside the waited lock's 40 bytes but at or past another
// traced lock belongs to that lock.
WaiterObservation observe_waiter(pid_t pid, const Waiter& waiter, const std::set<std::uint64_t>& traced_locks);

// The type of the mutex at `lock` when its memory reads as a glibc mutex
// that `holder` holds, as the trace says; nullopt otherwise (a spin lock,
// memory freed or reused, or unreadable). A running waiter is taken for a
// spin lock's only when the lock is no such mutex and its word says taken.
std::optional<LockKind> held_mutex_kind(pid_t pid, std::uint64_t lock, pid_t holder,
                                        const std::set<std::uint64_t>& traced_locks);

enum class Verdict {
  // every sample: each waiter asleep on its lock, or spinning without a line
  // on a spin lock whose word says taken; each read owner as on record
  confirmed,
  // a waiter asleep elsewhere, ended, wrote a line, a lock owned by another
  // thread, or a recursive or error-checking mutex that its owner relocked
  refuted,
  unknown,  // could not be read (no rights, the process ended), or not settled by what was read
};
std::string_view to_string(Verdict verdict);

struct KernelVerdict {
  Verdict verdict = Verdict::unknown;
  // One per waiter, in the order given, from the last sample taken (the
  // refuting or unreadable one when sampling stopped early).
  std::vector<ThreadEvidence> evidence;
  std::string reason;  // one line: why refuted or unknown; empty when confirmed
  int samples = 0;     // samples taken
};

// The number of lines a thread has written to the trace so far (any count
// that grows with each line will do). Empty: lines are not checked.
using LinesWritten = std::function<std::uint64_t(pid_t tid)>;

struct SamplingPlan {
  std::chrono::nanoseconds window = std::chrono::seconds(1);
  std::chrono::nanoseconds spacing{0};  // 0: window / 3
  // Samples at 0, spacing, 2 * spacing, ... up to the window's end, and never fewer than three.
  int sample_count() const;
  std::chrono::nanoseconds spacing_or_default() const;
};

// Samples a candidate step by step, for a caller that has its own loop (it
// reads the traces between samples, so that LinesWritten sees new lines):
// call sample() at next_sample_at() until done(). sample() never waits: a
// look that must be taken again soon moves next_sample_at().
class DeadlockSampler {
 public:
  using Clock = MonotonicClock;

  DeadlockSampler(pid_t pid, std::vector<Waiter> waiters, std::set<std::uint64_t> traced_locks,
                  LinesWritten lines_written, SamplingPlan plan = {});

  void sample();
  // All samples taken, or one refuted the candidate or could not be read.
  bool done() const;
  Clock::time_point next_sample_at() const { return next_sample_at_; }
  // The verdict so far: unknown with no reason until done.
  const KernelVerdict& verdict() const { return verdict_; }

 private:
  void settle(Verdict verdict, std::string reason);
  bool wrote_a_line(pid_t tid, std::size_t index) const;

  pid_t pid_;
  std::vector<Waiter> waiters_;
  std::set<std::uint64_t> traced_locks_;
  LinesWritten lines_written_;
  std::vector<std::uint64_t> lines_at_start_;
  int planned_samples_;
  std::chrono::nanoseconds spacing_;
  Clock::time_point next_sample_at_;
  // A waiter's thread gone while its process looks alive is looked at
  // twice more, 10 ms apart, before it refutes: the process may be ending.
  static constexpr std::chrono::milliseconds kLookAgainAfter{10};
  int looks_again_left_ = 2;
  bool settled_ = false;
  KernelVerdict verdict_;
};

// Samples a candidate from now to the window's end, sleeping in between.
KernelVerdict sample_deadlock(pid_t pid, const std::vector<Waiter>& waiters,
                              const std::set<std::uint64_t>& traced_locks, const LinesWritten& lines_written,
                              SamplingPlan plan = {});

}  // namespace derodu
