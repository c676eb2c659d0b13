// The stacks of long waits, sampled while `derodu run` watches: a thread
// whose wait for a mutex has lasted past a threshold, and that the kernel
// shows asleep in a futex wait on that mutex, has its stack taken once for
// that wait (it loses nothing: it sleeps anyway), and the holder's with
// --holder-stacks (which stops the holder for as long). Later looks at the
// same wait only read how long it has lasted. Each look is told (to the
// context file, through WaitStackTold); the tally is context/wait_stacks.hpp.
//
// Rate-limited: the time spent looking and taking stacks stays within a
// share (1%) of the run's time so far. A process's frames are looked up
// once (FrameCache), the C library's without their lines: its first stack
// reads the debug information of its modules (a few ms), the later ones
// cost about a millisecond. A stack is taken only when what the last of
// those later ones cost still fits; so only a process's first stack, whose
// cost nothing foretells, may pass the share (in a run shorter than 100
// times that cost).
// Runs on the live watch's one thread, as the watch does.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <tuple>

#include "context/wait_stacks.hpp"
#include "model/end_state.hpp"
#include "model/lock_model.hpp"
#include "sys/proc_facts.hpp"
#include "watch/thread_stacks.hpp"

namespace derodu {

struct WaitSampling {
  bool enabled = true;
  // A wait is sampled once it has lasted this long: past the watch's turn
  // (100 ms), where a wait is no longer one of a busy lock's short ones.
  std::chrono::nanoseconds after = std::chrono::milliseconds(100);
  bool holder_stacks = false;
  double share = 0.01;  // of the run's time, at most, spent sampling
};

// Told each look at a long wait whose lines are in trace_pid's trace.
using WaitStackTold = std::function<void(pid_t trace_pid, const WaitStackFact& fact)>;

class WaitStackSampler {
 public:
  WaitStackSampler(WaitSampling options, std::string proc_root);
  void tell(WaitStackTold told) { told_ = std::move(told); }

  // The waits of one trace's model as its end state stands now.
  void look(pid_t trace_pid, const LockModel& model, const EndState& end);
  // The last look at each wait still open is told, if not yet.
  void finish();
  // The trace starts anew (an exec): its waits are forgotten.
  void forget(pid_t trace_pid);

  std::chrono::nanoseconds spent() const { return std::chrono::nanoseconds(spent_ns_); }
  std::uint64_t stacks_taken() const { return stacks_taken_; }

 private:
  struct Sampled {
    WaitStackFact last;           // the latest look (its frames dropped once told)
    std::uint64_t told_wait_ns = 0;
    bool seen = false;            // in the end state of the current look
  };
  using WaitKey = std::tuple<pid_t, pid_t, std::int64_t>;  // (trace pid, tid, request time)

  // Whether `cost` more keeps the time spent within the share of the run so far.
  bool within_budget(std::int64_t cost) const;
  void look_again(pid_t trace_pid, Sampled& s, std::int64_t now);
  void sample(pid_t trace_pid, const LockModel& model, const ThreadEnd& wait, std::int64_t now);
  bool asleep_on(pid_t pid, pid_t tid, std::uint64_t lock) const;
  void tell_look(pid_t trace_pid, Sampled& s, bool first);

  WaitSampling options_;
  std::string proc_root_;
  ProcFacts proc_;
  WaitStackTold told_;
  std::int64_t started_ns_ = 0;  // monotonic clock
  std::int64_t spent_ns_ = 0;
  std::int64_t last_stack_ns_ = 0;  // what the last stack with its frames cached cost: the next one's estimate
  std::uint64_t stacks_taken_ = 0;
  std::map<WaitKey, Sampled> sampled_;
  std::set<WaitKey> passed_over_;  // no stack could be taken: not tried again
  std::map<pid_t, FrameCache> frames_;  // per process whose stacks were taken
};

}  // namespace derodu
