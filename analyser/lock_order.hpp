// The lock-order graph (edge H -> L when a thread requests L while holding H)
// and the search for its cycles that could deadlock.
#pragma once

#include <cstdint>
#include <vector>

#include "cycles.hpp"
#include "id_map.hpp"
#include "lock_model.hpp"

namespace derodu {

// A set of locks that a thread held when it took an edge, with its evidence.
struct HeldSample {
  std::vector<LockId> locks;  // sorted by id
  std::uint64_t hash = 0;
  std::uint64_t line = 0;
  std::int64_t ts = 0;
};

// One thread's use of an edge: how often, and the smallest held sets seen.
struct EdgeUse {
  ThreadId thread = 0;
  std::uint64_t count = 0;
  std::vector<HeldSample> samples;
  // The held set seen last time (hash and size): a thread mostly repeats
  // itself, and a set seen before changes nothing.
  std::uint64_t last_hash = 0;
  std::size_t last_size = 0;
};

struct OrderEdge {
  LockId from = 0;
  LockId to = 0;
  std::uint64_t count = 0;
  std::vector<EdgeUse> uses;
};

class LockOrderGraph final : public ModelListener {
 public:
  // Few held sets per edge and thread are enough for the feasibility test,
  // and they keep memory bounded by locks and threads.
  static constexpr std::size_t kSamplesKept = 4;

  void on_request(const RequestSeen& r) override;
  const std::vector<OrderEdge>& edges() const { return edges_; }
  const OrderEdge* find(LockId from, LockId to) const;

 private:
  void record(LockId from, const RequestSeen& r);
  static void keep_sample(EdgeUse& use, const RequestSeen& r);

  EdgeUse& use_of(std::uint32_t edge_id, ThreadId thread);

  std::vector<OrderEdge> edges_;
  IdMap edge_ids_;
  IdMap use_ids_;  // (edge, thread) -> index in the edge's uses, for edges many threads take
};

struct EdgeEvidence {
  LockId from = 0;
  LockId to = 0;
  ThreadId thread = 0;
  std::uint64_t line = 0;
  std::int64_t ts = 0;
  std::vector<LockId> held;
};

struct LockCycle {
  std::vector<LockId> locks;  // starts at the smallest address
  std::vector<EdgeEvidence> edges;  // locks[i] -> locks[i+1], the last back to the first
};

struct LockOrderFindings {
  // Cycles that distinct threads can take at once: a real deadlock risk.
  std::vector<LockCycle> potential_deadlocks;
  // Cycles that one thread took alone: safe in this run, not with more threads.
  std::vector<LockCycle> one_thread_inversions;
  std::size_t cycles_examined = 0;
  bool cycle_cap_reached = false;
};

LockOrderFindings find_lock_order_cycles(const LockOrderGraph& graph, const LockModel& model,
                                         const CycleSearchLimits& limits = {});

}  // namespace derodu
