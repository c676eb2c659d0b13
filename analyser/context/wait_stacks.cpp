/*
 * Adds looks at long waits up into stacks with a sample count and a total time, per process and
 * lock, and sorts such stacks for output. The first look at a wait settles which stack it belongs
 * to; told_ remembers that, so that later looks, which need no frames, add only the time gained
 * since.
 */
#include "context/wait_stacks.hpp"

#include <algorithm>
#include <cassert>

namespace derodu {
namespace {

bool same_stack(const std::vector<StackFrame>& a, const std::vector<StackFrame>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](const StackFrame& x, const StackFrame& y) { return x.address == y.address; });
}

// The stack's index in `stacks`, added with no sample when new.
std::size_t stack_index(std::vector<SampledStack>& stacks, const std::vector<StackFrame>& frames) {
  for (std::size_t i = 0; i < stacks.size(); ++i)
    if (same_stack(stacks[i].frames, frames)) return i;
  stacks.push_back(SampledStack{frames, 0, 0});
  return stacks.size() - 1;
}

}  // namespace

void WaitStackTally::add(const WaitStackFact& fact) {
  const auto key = std::make_tuple(fact.pid, fact.tid, fact.since_ns);
  auto told = told_.find(key);
  if (told == told_.end()) {
    if (fact.frames.empty()) return;  // a later look whose first was lost
    LockStacks& lock = stacks_[fact.pid][fact.lock];
    // Indexes, not pointers: the vectors may move their stacks as new ones are added.
    Told t{fact.pid, fact.lock, stack_index(lock.waiters, fact.frames), std::nullopt, 0};
    ++lock.waiters[t.waiter].samples;
    if (!fact.holder_frames.empty()) {
      t.holder = stack_index(lock.holders, fact.holder_frames);
      ++lock.holders[*t.holder].samples;
    }
    told = told_.emplace(key, t).first;
  }
  Told& t = told->second;
  if (fact.wait_ns <= t.wait_ns) return;  // looks may come late, never shorten a wait
  // Looks of 50, 80 and then 70 ns at one wait add 50, 30 and nothing, so its share of the total
  // is 80.
  const std::uint64_t more = fact.wait_ns - t.wait_ns;
  t.wait_ns = fact.wait_ns;
  LockStacks& lock = stacks_[t.pid][t.lock];
  assert(t.waiter < lock.waiters.size());
  lock.waiters[t.waiter].wait_ns += more;
  if (t.holder) lock.holders[*t.holder].wait_ns += more;
}

// The pointers lead into `stacks`, which must outlive them and not change; ties keep their order
// there.
std::vector<const SampledStack*> worst_first(const std::vector<SampledStack>& stacks) {
  std::vector<const SampledStack*> sorted;
  for (const SampledStack& s : stacks) sorted.push_back(&s);
  std::stable_sort(sorted.begin(), sorted.end(), [](const SampledStack* a, const SampledStack* b) {
    return std::pair(a->wait_ns, a->samples) > std::pair(b->wait_ns, b->samples);
  });
  return sorted;
}

}  // namespace derodu
