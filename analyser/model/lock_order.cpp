/*
 * Turns lock requests made while other locks are held into a directed graph, then finds its cycles
 * and decides which could deadlock. Each request yields one record per held lock. Records wait in
 * a small ring, then update a hash table of slots keyed by edge and thread; a record reaches the
 * edge's samples only if its held set differs from the slot's last one and is not too large to be
 * kept. The search examines two-lock cycles before longer ones, testing each by backtracking over
 * the samples, first with distinct threads and then with one thread alone.
 */
#include "model/lock_order.hpp"

#include <algorithm>
#include <numeric>

namespace derodu {
namespace {

// The direction is part of the key: 3 -> 5 gives 0x300000005, while 5 -> 3 gives 0x500000003.
std::uint64_t edge_key(LockId from, LockId to) {
  return (static_cast<std::uint64_t>(from) << 32) | to;
}

// Both sorted by id.
bool is_subset(const std::vector<LockId>& small, const std::vector<LockId>& large) {
  // Equal sets count as subsets, and an empty set is a subset of any. The size test only saves the
  // walk.
  return small.size() <= large.size() && std::includes(large.begin(), large.end(), small.begin(), small.end());
}

// The total order in which samples are kept: smaller sets first, then by
// their sorted addresses (ids depend on the order of the trace; addresses do not).
bool kept_before(const HeldSample& a, const HeldSample& b) {
  if (a.locks.size() != b.locks.size()) return a.locks.size() < b.locks.size();
  return a.addresses < b.addresses;
}

// Walks both lists like a merge, so both must be sorted by id. For {1,4} and {2,4} it steps past
// 1, then past 2, and stops at the shared 4. An empty list is disjoint from any other.
bool disjoint(const std::vector<LockId>& a, const std::vector<LockId>& b) {
  auto i = a.begin(), j = b.begin();
  while (i != a.end() && j != b.end()) {
    if (*i == *j) return false;
    if (*i < *j)
      ++i;
    else
      ++j;
  }
  return true;
}

// Points into the graph's own edges, so it is valid only until the graph takes another request.
struct Choice {
  const EdgeUse* use;
  const HeldSample* sample;
};

// Picks one observation per edge of a cycle such that the held sets are
// pairwise disjoint and the threads pairwise distinct (or, with `only`, all
// that one thread). Iterative backtracking with a work budget.
class Assignment {
 public:
  Assignment(const std::vector<const OrderEdge*>& edges, const LockModel& model,
             const ThreadId* only)
      : edges_(edges), only_(only) {
    for (const OrderEdge* e : edges) {
      std::vector<Candidate> list;
      for (const EdgeUse& u : e->uses) {
        if (only && u.thread != *only) continue;
        for (const HeldSample& s : u.samples) list.push_back({&u, &s});
      }
      // Small held sets come first because they are the least likely to clash. Ties go by tid and
      // then line, so the evidence chosen does not hang on internal thread ids.
      std::sort(list.begin(), list.end(), [&](const Candidate& a, const Candidate& b) {
        if (a.sample->locks.size() != b.sample->locks.size())
          return a.sample->locks.size() < b.sample->locks.size();
        if (a.use->thread != b.use->thread) return model.tid(a.use->thread) < model.tid(b.use->thread);
        return a.sample->line < b.sample->line;
      });
      candidates_.push_back(std::move(list));
    }
  }

  // Depth-first search in which `level` is the number of edges already assigned and next[level] is
  // where that edge's list resumes. The budget is shared by all levels and counts candidates
  // tried. False therefore means either that no assignment exists or that the budget ran out.
  bool solve(std::uint64_t budget) {
    const std::size_t k = edges_.size();
    std::vector<std::size_t> next(k, 0);
    chosen_.clear();
    std::size_t level = 0;
    while (true) {
      if (level == k) return true;
      bool placed = false;
      for (auto& i = next[level]; i < candidates_[level].size(); ) {
        // `i` refers to next[level] and moves on before the test, so backtracking to this level
        // resumes with the following candidate.
        const Candidate& c = candidates_[level][i++];
        if (budget-- == 0) return false;
        if (fits(c)) {
          chosen_.push_back({c.use, c.sample});
          placed = true;
          break;
        }
      }
      if (placed) {
        // The deeper list restarts from its beginning: candidates rejected under the previous
        // choice may fit under this one.
        if (++level < k) next[level] = 0;
        continue;
      }
      // With the first edge's list used up there is nothing left to revise. Otherwise the previous
      // edge gives up its choice and tries its next candidate.
      if (level == 0) return false;
      --level;
      chosen_.pop_back();
    }
  }

  const std::vector<Choice>& chosen() const { return chosen_; }

 private:
  struct Candidate {
    const EdgeUse* use;
    const HeldSample* sample;
  };
  bool fits(const Candidate& c) const {
    for (const Choice& ch : chosen_) {
      if (!only_ && ch.use->thread == c.use->thread) return false;
      // A lock common to two held sets acts as a gate: two threads cannot both hold it, so they
      // could not reach these two requests at the same time.
      if (!disjoint(ch.sample->locks, c.sample->locks)) return false;
    }
    return true;
  }

  // Held by reference, like the thread behind only_, so the caller's vector and thread id must
  // outlive this object.
  const std::vector<const OrderEdge*>& edges_;
  const ThreadId* only_;
  std::vector<std::vector<Candidate>> candidates_;
  std::vector<Choice> chosen_;
};

// Applies to each solve() call, so one cycle can spend it once across threads and once more for
// each thread tried alone.
constexpr std::uint64_t kAssignmentBudget = 200'000;

// `chosen` must come from a successful solve(): only then does chosen[i] exist for each edges[i].
// The held sets are copied, so the result does not point into the graph.
LockCycle make_cycle(const std::vector<LockId>& locks, const std::vector<const OrderEdge*>& edges,
                     const std::vector<Choice>& chosen) {
  LockCycle c;
  c.locks = locks;
  for (std::size_t i = 0; i < edges.size(); ++i)
    c.edges.push_back(EdgeEvidence{edges[i]->from, edges[i]->to, chosen[i].use->thread,
                                   chosen[i].sample->line, chosen[i].sample->ts,
                                   chosen[i].sample->locks, chosen[i].sample->site,
                                   chosen[i].sample->held_site});
  return c;
}

// Threads that took every edge of the cycle, by tid.
std::vector<ThreadId> threads_on_all_edges(const std::vector<const OrderEdge*>& edges,
                                           const LockModel& model) {
  std::vector<ThreadId> result;
  // A thread on all edges is also on the first, so scanning that edge's uses is enough. Each
  // thread has one use per edge, so none is listed twice.
  for (const EdgeUse& u : edges.front()->uses) {
    bool everywhere = std::all_of(edges.begin() + 1, edges.end(), [&](const OrderEdge* e) {
      return std::any_of(e->uses.begin(), e->uses.end(),
                         [&](const EdgeUse& v) { return v.thread == u.thread; });
    });
    if (everywhere) result.push_back(u.thread);
  }
  std::sort(result.begin(), result.end(),
            [&](ThreadId a, ThreadId b) { return model.tid(a) < model.tid(b); });
  return result;
}

// Files the cycle under at most one heading: distinct threads are tried first, then single threads
// by ascending tid until one fits. If neither works, the cycle is dropped. Neighbouring locks in
// `locks` must be joined by edges, since find() returns null for a pair without one.
void classify_cycle(const std::vector<LockId>& locks, const LockOrderGraph& graph,
                    const LockModel& model, LockOrderFindings& out) {
  std::vector<const OrderEdge*> edges;
  // The modulo closes the cycle: with three locks, i = 2 pairs locks[2] with locks[0].
  for (std::size_t i = 0; i < locks.size(); ++i)
    edges.push_back(graph.find(locks[i], locks[(i + 1) % locks.size()]));
  Assignment across_threads(edges, model, nullptr);
  if (across_threads.solve(kAssignmentBudget)) {
    out.potential_deadlocks.push_back(make_cycle(locks, edges, across_threads.chosen()));
    return;
  }
  for (ThreadId t : threads_on_all_edges(edges, model)) {
    Assignment alone(edges, model, &t);
    if (alone.solve(kAssignmentBudget)) {
      out.one_thread_inversions.push_back(make_cycle(locks, edges, alone.chosen()));
      return;
    }
  }
}

// Compares addresses instead of ids, so that the order of the report does not depend on the order
// in which locks were first seen.
void sort_cycles(std::vector<LockCycle>& cycles, const LockModel& model) {
  std::sort(cycles.begin(), cycles.end(), [&](const LockCycle& a, const LockCycle& b) {
    return std::lexicographical_compare(
        a.locks.begin(), a.locks.end(), b.locks.begin(), b.locks.end(),
        [&](LockId x, LockId y) { return model.address(x) < model.address(y); });
  });
}

}  // namespace

const std::vector<OrderEdge>& LockOrderGraph::edges() const {
  // Must come before the stale check, because applying a record is what marks the counts stale.
  finish_in_flight();
  if (state_.counts_stale) {
    // The slots own the counts. They are assigned here, not added, so copying them again after
    // more records stays correct.
    for (const UseSlot& s : state_.slots)
      if (s.key != kFreeSlot) state_.edges[s.edge()].uses[s.use].count = s.count;
    state_.counts_stale = false;
  }
  return state_.edges;
}

// An edge's id is its index in the edge vector. The pointer lasts until a later request adds an
// edge and the vector reallocates.
const OrderEdge* LockOrderGraph::find(LockId from, LockId to) const {
  std::uint32_t id = edge_ids_.find(edge_key(from, to));
  return id == IdMap::kNone ? nullptr : &edges()[id];
}

// The multiplier is odd, so different sizes give different products, and two sets with equal
// hashes but different sizes get different keys.
std::uint64_t LockOrderGraph::Record::set_key() const {
  // Exact up to a 64-bit hash collision between two held sets.
  return held_hash ^ (held.size() * 0x9e3779b97f4a7c15ull);
}

// Holding A and B while requesting C yields A -> C and B -> C, and both records carry the full
// held set {A, B}. A recursive request adds no edge.
void LockOrderGraph::on_request(const RequestSeen& r) {
  if (r.recursive || r.held.empty()) return;
  // The records' spans point into this reused buffer. That works because queue() either copies the
  // locks or applies the record before it returns.
  std::vector<LockId>& ids = state_.held_scratch;
  ids.clear();
  for (const HeldLock& h : r.held) ids.push_back(h.lock);
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const LockId from = ids[i];
    bool inserted = false;
    auto& edges = state_.edges;
    // The id offered for a new edge is the vector's current size, so the push below must follow
    // each insertion to keep id and index equal.
    std::uint32_t id = edge_ids_.find_or_insert(edge_key(from, r.lock), static_cast<std::uint32_t>(edges.size()),
                                                inserted);
    if (inserted) edges.push_back(OrderEdge{from, r.lock, {}});
    queue(Record{id, r.thread, r.held_hash, r.line, r.ts, ids, r.site, r.held[i].site});
  }
}

void LockOrderGraph::queue(const Record& r) {
  InFlight& q = state_.in_flight;
  if (r.held.size() > InFlight::kHeldInline) {  // rare: no room to copy it, so record it now, in order
    finish_in_flight();
    apply(state_, r, model_);
    return;
  }
  // A full ring applies its oldest record first, which keeps the stream's order and so the first
  // line as a sample's evidence.
  if (q.count == InFlight::kDepth) {
    apply(state_, q.entries[q.first].record, model_);
    q.first = (q.first + 1) % InFlight::kDepth;
    --q.count;
  }
  // Must be built as in slot_of(), or the wrong slot is fetched. The prefetch is only a hint: if
  // the table grows before the record is applied, slot_of() still finds the right place.
  std::uint64_t key = (static_cast<std::uint64_t>(r.edge) << 32) | r.thread;
  __builtin_prefetch(&state_.slots[slot_index(state_, key)]);
  // With first = 3 and three records left, the new one goes to (3 + 3) % 4 = 2, the entry just
  // freed.
  InFlight::Entry& e = q.entries[(q.first + q.count++) % InFlight::kDepth];
  std::copy(r.held.begin(), r.held.end(), e.held);
  e.record = r;
  // The copied span still points at the caller's buffer, which the next request overwrites, so it
  // is redirected to the entry's own array.
  e.record.held = std::span<const LockId>(e.held, r.held.size());
}

void LockOrderGraph::finish_in_flight() const {
  InFlight& q = state_.in_flight;
  for (; q.count > 0; --q.count, q.first = (q.first + 1) % InFlight::kDepth)
    apply(state_, q.entries[q.first].record, model_);
}

// Every record is counted, but the two early returns spare most of them the samples. A thread
// alternating between two sets passes the first test each time, and keep_sample() then finds the
// set already covered.
void LockOrderGraph::apply(State& s, const Record& r, const LockModel& model) {
  UseSlot& slot = slot_of(s, r.edge, r.thread);
  ++slot.count;
  s.counts_stale = true;
  std::uint64_t set = r.set_key();
  if (slot.last_set == set) return;
  slot.last_set = set;
  // A set larger than all those kept in a full list would be the one evicted. With full_at = 3, a
  // set of four stops here, while a set of three goes on because its addresses may sort lower.
  if (r.held.size() > slot.full_at) return;  // the samples, elsewhere in memory, would not change
  slot.full_at = keep_sample(s.edges[r.edge].uses[slot.use], r, model);
}

// With 64 slots the shift is 58, which leaves the top six bits, an index from 0 to 63.
std::size_t LockOrderGraph::slot_index(const State& s, std::uint64_t key) {
  // Fibonacci hashing, as in IdMap: the top bits of the product mix edge and thread.
  return static_cast<std::size_t>((key * 0x9e3779b97f4a7c15ull) >> s.slot_shift);
}

// Finds the pair's slot by linear probing, or claims the first free one and adds the matching use
// to the edge. The mask needs a power-of-two table, and the probe ends because growth keeps some
// slots free.
LockOrderGraph::UseSlot& LockOrderGraph::slot_of(State& s, std::uint32_t edge_id, ThreadId thread) {
  std::uint64_t key = (static_cast<std::uint64_t>(edge_id) << 32) | thread;
  const std::size_t mask = s.slots.size() - 1;
  for (std::size_t i = slot_index(s, key);; i = (i + 1) & mask) {
    UseSlot& slot = s.slots[i];
    if (slot.key == key) return slot;
    if (slot.key != kFreeSlot) continue;
    auto& uses = s.edges[edge_id].uses;
    // The use's index is read before the push below, so it names the element about to be added.
    slot = UseSlot{key, 0, ~std::uint64_t{0}, static_cast<std::uint32_t>(uses.size()), kNotFull};
    uses.push_back(EdgeUse{thread, 0, {}});
    // Grown at three quarters full: the table is a hot spot, so density beats shorter probes.
    if (++s.slots_used * 4 <= s.slots.size() * 3) return slot;
    // With 64 slots, the 48th use still fits (192 <= 192) and the 49th doubles the table. Growth
    // moves the slots and leaves `slot` dangling, hence the second lookup, which finds the key
    // present.
    grow_slots(s);
    return slot_of(s, edge_id, thread);
  }
}

void LockOrderGraph::grow_slots(State& s) {
  std::vector<UseSlot> old(s.slots.size() * 2, UseSlot{kFreeSlot, 0, 0, 0, kNotFull});
  old.swap(s.slots);
  // Twice the slots need one more index bit. This has to change before slot_index() is called for
  // the new table.
  --s.slot_shift;
  const std::size_t mask = s.slots.size() - 1;
  for (const UseSlot& slot : old) {
    if (slot.key == kFreeSlot) continue;
    // Keys in the old table are unique, so the first free slot will do and no keys are compared.
    std::size_t i = slot_index(s, slot.key);
    while (s.slots[i].key != kFreeSlot) i = (i + 1) & mask;
    s.slots[i] = slot;
  }
}

// Keeps the samples free of sets that contain one another, and at most kSamplesKept of them.
std::uint32_t LockOrderGraph::keep_sample(EdgeUse& use, const Record& r, const LockModel& model) {
  auto& samples = use.samples;
  auto full_at = [&] {
    if (samples.size() < kSamplesKept) return kNotFull;
    return static_cast<std::uint32_t>(std::max_element(samples.begin(), samples.end(), kept_before)->locks.size());
  };
  // Most records repeat a kept set or contain one: decided without
  // allocating, in the scratch buffer.
  std::vector<LockId>& sorted = scratch_sorted();
  sorted.assign(r.held.begin(), r.held.end());
  std::sort(sorted.begin(), sorted.end());
  // A kept subset (the same set included: its first line stays the evidence)
  // makes this one redundant.
  if (std::any_of(samples.begin(), samples.end(), [&](const HeldSample& s) { return is_subset(s.locks, sorted); }))
    return full_at();
  HeldSample fresh;
  // Locks are sorted by id and addresses by value, so addresses[i] need not belong to locks[i].
  fresh.locks = sorted;
  for (LockId l : fresh.locks) fresh.addresses.push_back(model.address(l));
  std::sort(fresh.addresses.begin(), fresh.addresses.end());
  // An equal set has already returned above, so this removes strict supersets only: a fresh {1,2}
  // displaces a kept {1,2,3} but leaves {1,4}.
  std::erase_if(samples, [&](const HeldSample& s) { return is_subset(fresh.locks, s.locks); });
  fresh.hash = r.held_hash;
  fresh.line = r.line;
  fresh.ts = r.ts;
  fresh.site = r.site;
  fresh.held_site = r.held_site;
  samples.push_back(std::move(fresh));
  // The list is over by one at most, and the sample evicted may be the fresh one itself.
  if (samples.size() > kSamplesKept) samples.erase(std::max_element(samples.begin(), samples.end(), kept_before));
  return full_at();
}

// One buffer per thread, shared by all graphs used on it; its contents last only until the next
// keep_sample() there.
std::vector<LockId>& LockOrderGraph::scratch_sorted() {
  thread_local std::vector<LockId> scratch;
  return scratch;
}

LockOrderFindings find_lock_order_cycles(const LockOrderGraph& graph, const LockModel& model,
                                         const CycleSearchLimits& limits) {
  LockOrderFindings out;
  // Vertices in address order, so that every cycle starts at its smallest address.
  std::vector<LockId> vertex_lock;
  for (const OrderEdge& e : graph.edges()) {
    vertex_lock.push_back(e.from);
    vertex_lock.push_back(e.to);
  }
  std::sort(vertex_lock.begin(), vertex_lock.end(),
            [&](LockId a, LockId b) { return model.address(a) < model.address(b); });
  vertex_lock.erase(std::unique(vertex_lock.begin(), vertex_lock.end()), vertex_lock.end());
  // Locks without edges keep the value 0, but only ends of edges are looked up here.
  std::vector<std::uint32_t> vertex_of(model.lock_count(), 0);
  for (std::uint32_t v = 0; v < vertex_lock.size(); ++v) vertex_of[vertex_lock[v]] = v;

  Adjacency adjacency(vertex_lock.size());
  for (const OrderEdge& e : graph.edges()) adjacency[vertex_of[e.from]].push_back(vertex_of[e.to]);
  // The binary search for the edge back depends on this order.
  for (auto& list : adjacency) std::sort(list.begin(), list.end());

  // Two-lock cycles first: they are most of the real ones, and the cap must not hide them.
  std::vector<LockId> locks;
  for (std::uint32_t a = 0; a < adjacency.size() && !out.cycle_cap_reached; ++a) {
    for (std::uint32_t b : adjacency[a]) {
      // Taking only b > a visits each pair once, from its smaller address, and skips an edge from
      // a lock to itself.
      if (b <= a || !std::binary_search(adjacency[b].begin(), adjacency[b].end(), a)) continue;
      locks = {vertex_lock[a], vertex_lock[b]};
      classify_cycle(locks, graph, model, out);
      // Counts each pair examined, whether or not it became a finding. The flag is set on reaching
      // the limit, even if no further cycle exists.
      if (++out.cycles_examined >= limits.max_cycles) {
        out.cycle_cap_reached = true;
        break;
      }
    }
  }
  if (!out.cycle_cap_reached) {
    CycleSearchLimits rest = limits;
    // Cannot wrap, since an unreached cap means fewer than max_cycles were examined. A limit of
    // 1000 with 40 pairs leaves 960.
    rest.max_cycles = limits.max_cycles - out.cycles_examined;
    CycleSearchResult r = enumerate_cycles(adjacency, rest, [&](std::span<const std::uint32_t> path) {
      // Pairs were classified by the loop above and must not be reported twice.
      if (path.size() <= 2) return false;
      locks.clear();
      for (std::uint32_t v : path) locks.push_back(vertex_lock[v]);
      classify_cycle(locks, graph, model, out);
      return true;
    });
    out.cycles_examined += r.counted;
    out.cycle_cap_reached = r.capped;
  }
  sort_cycles(out.potential_deadlocks, model);
  sort_cycles(out.one_thread_inversions, model);
  return out;
}

}  // namespace derodu
