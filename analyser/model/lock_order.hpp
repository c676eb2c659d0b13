// The lock-order graph (edge H -> L when a thread requests L while holding H)
// and the search for its cycles that could deadlock.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/id_map.hpp"
#include "model/cycles.hpp"
#include "model/lock_model.hpp"

namespace derodu {

// A set of locks that a thread held when it took an edge, with its evidence.
struct HeldSample {
  std::vector<LockId> locks;  // sorted by id
  std::vector<std::uint64_t> addresses;  // the same locks' addresses, sorted: the order of samples
  std::uint64_t hash = 0;
  std::uint64_t line = 0;
  std::int64_t ts = 0;
  std::uint64_t site = 0;       // where the edge's lock was requested, on that line
  std::uint64_t held_site = 0;  // where the edge's held lock had been taken
};

// One thread's use of an edge: how often, and the held sets that matter: a
// set that contains another seen set never makes a cycle feasible where that
// one does not, so only inclusion-minimal sets are kept, the first line each
// was seen on as evidence.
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
  // and they keep memory bounded by locks and threads. Past this many
  // minimal sets, the smallest by (size, sorted addresses) stay: which sets
  // are kept depends on the set of observations, not on their order.
  static constexpr std::size_t kSamplesKept = 8;

  // The model gives the locks' addresses, which order the samples.
  explicit LockOrderGraph(const LockModel& model) : model_(model) {}

  void on_request(const RequestSeen& r) override;
  // Both first finish the records still in flight, so what they show is the
  // whole stream so far.
  const std::vector<OrderEdge>& edges() const;
  const OrderEdge* find(LockId from, LockId to) const;

 private:
  // One held lock's edge to the requested lock, as it was at the request.
  struct Record {
    std::uint32_t edge;
    ThreadId thread;
    std::uint64_t held_hash;
    std::uint64_t line;
    std::int64_t ts;
    std::span<const LockId> held;
    std::uint64_t site;
    std::uint64_t held_site;
    std::uint64_t set_key() const;  // the held set's hash and size together
  };

  // What every record of an (edge, thread) pair touches, in one table of its
  // own: a record then costs one cache line, and the table stays small enough
  // to stay in cache while the samples, rarely needed, live elsewhere.
  struct UseSlot {
    std::uint64_t key;       // edge id << 32 | thread; kFreeSlot when free
    std::uint64_t count;     // the use's count, copied out by edges()
    std::uint64_t last_set;  // the held set seen last time: a thread mostly
                             // repeats itself, and a set seen before changes nothing
    std::uint32_t use;       // index in the edge's uses
    // Once the samples are full, the size of the largest: a larger held set
    // cannot replace one. kNotFull before.
    std::uint32_t full_at;
    std::uint32_t edge() const { return static_cast<std::uint32_t>(key >> 32); }
  };
  static constexpr std::uint64_t kFreeSlot = ~std::uint64_t{0};  // edge ids never reach 2^32 - 1
  static constexpr std::uint32_t kNotFull = ~std::uint32_t{0};
  static constexpr unsigned kInitialSlotBits = 6;

  // Records whose slot is being fetched from memory. The slot is the one
  // cache miss a record costs, and records come too far apart for the
  // processor to overlap that on its own; so each record waits here while
  // the next few are queued, and its slot arrives meanwhile.
  struct InFlight {
    static constexpr std::size_t kDepth = 4;
    static constexpr std::size_t kHeldInline = 8;  // larger held sets are recorded at once
    struct Entry {
      Record record;
      LockId held[kHeldInline];
    };
    Entry entries[kDepth];
    std::size_t first = 0, count = 0;
  };

  // All that recording changes. edges() and find() are const for their
  // callers but must finish the records in flight, hence mutable.
  struct State {
    std::vector<OrderEdge> edges;
    std::vector<UseSlot> slots = std::vector<UseSlot>(std::size_t{1} << kInitialSlotBits,
                                                      UseSlot{kFreeSlot, 0, 0, 0, kNotFull});
    unsigned slot_shift = 64 - kInitialSlotBits;  // 64 - log2(slot count)
    std::size_t slots_used = 0;
    bool counts_stale = false;  // the edges' use counts lag the slots
    InFlight in_flight;
    std::vector<LockId> held_scratch;  // a large held set, recorded at once
  };

  void queue(const Record& r);
  void finish_in_flight() const;
  static void apply(State& s, const Record& r, const LockModel& model);
  static UseSlot& slot_of(State& s, std::uint32_t edge_id, ThreadId thread);
  static std::size_t slot_index(const State& s, std::uint64_t key);
  static void grow_slots(State& s);
  // Returns the use's new full_at.
  static std::uint32_t keep_sample(EdgeUse& use, const Record& r, const LockModel& model);
  static std::vector<LockId>& scratch_sorted();

  const LockModel& model_;
  IdMap edge_ids_;
  mutable State state_;
};

struct EdgeEvidence {
  LockId from = 0;
  LockId to = 0;
  ThreadId thread = 0;
  std::uint64_t line = 0;
  std::int64_t ts = 0;
  std::vector<LockId> held;
  std::uint64_t site = 0;       // where `to` was requested (0: unknown)
  std::uint64_t held_site = 0;  // where `from` had been taken (0: unknown)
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
