// Stacks of long waits: where threads stood while they waited long for a
// lock, as `derodu run`'s watch sampled them (watch/wait_stack_sampler.hpp),
// the context file records them ("wait_stack" facts, run_context.hpp) and
// every output shows them, aggregated per lock by stack.
//
// A thread that waits long for a mutex sleeps in the kernel inside one lock
// call: its stack is the same from the request to the end of the wait. Its
// stack is taken once per wait; later looks at the same wait only measure
// how long it has lasted. So each sampled wait counts once in its stack,
// with the time it had waited when last seen still waiting.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <tuple>
#include <vector>

#include "sys/stack_frame.hpp"

namespace derodu {

struct SampledStack {
  std::vector<StackFrame> frames;  // innermost first
  std::uint64_t samples = 0;       // sampled waits that stood in it
  // What those waits had lasted, from their request to the last look that
  // saw them waiting: a lower bound on their waits.
  std::uint64_t wait_ns = 0;
};

struct LockStacks {
  std::vector<SampledStack> waiters;
  // With --holder-stacks: where the holder stood when a waiter's stack was
  // taken, each with the waits that it stood for.
  std::vector<SampledStack> holders;
};

// Per lock address.
using WaitStacks = std::map<std::uint64_t, LockStacks>;

// One look at a long wait. The first carries the waiter's stack (and the
// holder's, when taken); a later one only how long the wait has lasted.
struct WaitStackFact {
  std::int32_t pid = 0;  // the waiter's process (the trace's, or a forked child)
  std::int32_t tid = 0;
  std::uint64_t lock = 0;
  std::int64_t since_ns = 0;  // the wait's request, real-time clock: with the tid, the wait's identity
  std::uint64_t wait_ns = 0;  // from the request to this look
  std::int64_t seen_ns = 0;
  std::vector<StackFrame> frames;  // empty: a later look at a wait already told
  std::optional<std::int32_t> holder_tid;
  std::vector<StackFrame> holder_frames;
};

// Adds the looks up into stacks per process and lock. Memory grows with
// the waits sampled, which the sampler's rate limit keeps few.
class WaitStackTally {
 public:
  void add(const WaitStackFact& fact);
  std::map<std::int32_t, WaitStacks> take() {
    told_.clear();
    return std::move(stacks_);
  }

 private:
  struct Told {
    std::int32_t pid = 0;
    std::uint64_t lock = 0;
    std::size_t waiter = 0;             // into the lock's waiters
    std::optional<std::size_t> holder;  // into the lock's holders
    std::uint64_t wait_ns = 0;          // counted so far
  };
  std::map<std::tuple<std::int32_t, std::int32_t, std::int64_t>, Told> told_;  // (pid, tid, since_ns)
  std::map<std::int32_t, WaitStacks> stacks_;
};

// Worst first: the most wait, then the most samples.
std::vector<const SampledStack*> worst_first(const std::vector<SampledStack>& stacks);

}  // namespace derodu
