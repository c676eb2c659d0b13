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
};

struct OrderEdge {
  LockId from = 0;
  LockId to = 0;
  std::vector<EdgeUse> uses;
};

class LockOrderGraph final : public ModelListener {
 public:
  // Few held sets per edge and thread are enough for the feasibility test,
  // and they keep memory bounded by locks and threads.
  static constexpr std::size_t kSamplesKept = 4;

  void on_request(const RequestSeen& r) override;
  // Each use's count is brought up to date first.
  const std::vector<OrderEdge>& edges() const;
  const OrderEdge* find(LockId from, LockId to) const;

 private:
  // What every record of an (edge, thread) pair touches, in one table of its
  // own: a record then costs one cache line, and the table stays small enough
  // to stay in cache while the samples, rarely needed, live elsewhere.
  struct UseSlot {
    std::uint64_t key;       // edge id << 32 | thread; kFreeSlot when free
    std::uint64_t count;     // the use's count, copied out by edges()
    std::uint64_t last_set;  // the held set seen last time (hash and size): a
                             // thread mostly repeats itself, and a set seen before changes nothing
    std::uint32_t use;       // index in the edge's uses
    // Once the samples are full, the size of the largest: a held set at least
    // this large cannot replace one. kNotFull before.
    std::uint32_t full_at;
    std::uint32_t edge() const { return static_cast<std::uint32_t>(key >> 32); }
  };
  static constexpr std::uint64_t kFreeSlot = ~std::uint64_t{0};  // edge ids never reach 2^32 - 1
  static constexpr std::uint32_t kNotFull = ~std::uint32_t{0};

  void record(LockId from, const RequestSeen& r);
  UseSlot& slot_of(std::uint32_t edge_id, ThreadId thread);
  void grow_slots();
  // Returns the use's new full_at.
  static std::uint32_t keep_sample(EdgeUse& use, const RequestSeen& r);

  mutable std::vector<OrderEdge> edges_;  // counts stale until edges() copies them in
  mutable bool counts_stale_ = false;
  IdMap edge_ids_;
  std::vector<UseSlot> slots_ = std::vector<UseSlot>(kInitialSlots, UseSlot{kFreeSlot, 0, 0, 0, kNotFull});
  unsigned slot_shift_ = 64 - kInitialSlotBits;  // 64 - log2(slot count)
  std::size_t slots_used_ = 0;
  static constexpr unsigned kInitialSlotBits = 6;
  static constexpr std::size_t kInitialSlots = std::size_t{1} << kInitialSlotBits;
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
