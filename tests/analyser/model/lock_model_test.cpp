// The lock model and the deadlock checks on the hard cases, as a table of
// small traces with the findings that each must give.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "trace_fixture.hpp"

namespace derodu::testing {
namespace {

using nlohmann::ordered_json;

std::string hex(const LockModel& m, LockId l) { return format_address(m.address(l)); }

// Joins the parts with the separator put before a part only once the output is non-empty, so
// nothing trails at the end and an empty list gives "". The expected strings in the table rely on
// that: no findings at all compares equal to "".
std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : std::string(sep)) + p;
  return out;
}

// Prints the locks in the order the cycle holds them, without sorting, so the table also pins
// where a cycle starts: 0xa-0xb-0xc, not 0xb-0xc-0xa.
std::string cycle_text(const LockModel& m, const LockCycle& c) {
  std::vector<std::string> locks;
  for (LockId l : c.locks) locks.push_back(hex(m, l));
  return join(locks, "-");
}

// "potential 0xa-0xb; inversion ...; deadlock 1,2 on 0xb,0xa; self 1 on 0xa"
std::string findings_text(const Analysed& a) {
  // Findings come out in a fixed order by kind: potential deadlocks, inversions, deadlocks at the
  // end, then self-deadlocks. Expected strings in the table must list them in the same order.
  const LockModel& m = a.model;
  std::vector<std::string> out;
  for (const LockCycle& c : a.findings.order.potential_deadlocks) out.push_back("potential " + cycle_text(m, c));
  for (const LockCycle& c : a.findings.order.one_thread_inversions) out.push_back("inversion " + cycle_text(m, c));
  for (const EndDeadlock& d : a.findings.end.deadlocks) {
    // The two lists run in parallel: each thread stands at the same position as the lock it waits
    // for. "deadlock 1,2 on 0xb,0xa" means thread 1 waits for 0xb and thread 2 for 0xa.
    std::vector<std::string> tids, locks;
    for (ThreadId t : d.threads) tids.push_back(std::to_string(m.tid(t)));
    for (LockId l : d.locks) locks.push_back(hex(m, l));
    out.push_back("deadlock " + join(tids, ",") + " on " + join(locks, ","));
  }
  for (const SelfDeadlock& s : a.findings.end.self_deadlocks)
    out.push_back(fmt::format("self {} on {}", m.tid(s.thread), hex(m, s.lock)));
  return join(out, "; ");
}

// "1 holds 0xa waits 0xb | 2 open 0xa": the threads that hold or wait at the end.
std::string end_text(const Analysed& a) {
  const LockModel& m = a.model;
  std::vector<std::string> out;
  // "waits" and "open" are different claims. In the cut-off trace, thread 2 waits for 0xa because
  // thread 1 surely holds it, while thread 1's last request, for 0xb, stays open because no line
  // shows anyone holding that lock.
  for (const ThreadEnd& te : a.findings.end.threads) {
    std::string s = std::to_string(m.tid(te.thread));
    std::vector<std::string> held;
    for (LockId l : te.held) held.push_back(hex(m, l));
    if (!held.empty()) s += " holds " + join(held, ",");
    if (te.waiting_for) s += " waits " + hex(m, *te.waiting_for);
    if (te.open_request) s += " open " + hex(m, *te.open_request);
    // A thread that neither holds, waits nor has an open request has added nothing to its number,
    // so it is left out. A process that ended with everything released therefore gives "".
    if (s != std::to_string(m.tid(te.thread))) out.push_back(s);
  }
  return join(out, " | ");
}

// The table fills this by position, so the order of the fields matters. The two totals are in the
// time unit of the trace lines and sum over all threads that used the lock.
struct LockExpect {
  std::uint64_t address;
  std::uint64_t contended, overtaken, untracked, wait_total, hold_total;
};

// One row of the table: a trace and what the analysis must say about it. An empty findings string
// is itself an expectation, that nothing is reported, whereas an absent end or an empty list of
// locks means no check.
struct ModelCase {
  const char* name;
  std::vector<std::string> trace;
  std::string findings;                // as findings_text gives it
  std::optional<std::string> end;      // as end_text gives it, when it matters
  std::vector<LockExpect> locks = {};  // stats of some locks, when they matter
};

// A trace line reads kind|lock in hex|time|thread, with 1 for a request and 0 for a release. No
// line marks the acquisition itself, so the model infers it. In the contended hand-off, thread 2
// asks at 110 and gets the lock at thread 1's release at 200: a wait of 90, and holds of 100 (100
// to 200) and 60 (200 to 260), 160 in all.
const ModelCase kCases[] = {
    {"uncontended lock and unlock",
     {"1|a|100|1", "0|a|150|1"},
     "", "", {{0xa, 0, 0, 0, 0, 50}}},
    {"contended hand-off: the waiter acquires at the holder's release",
     {"1|a|100|1", "1|a|110|2", "0|a|200|1", "0|a|260|2"},
     "", "", {{0xa, 1, 0, 0, 90, 160}}},
    {"recursive mutex: depth, one hold, no edge, no self-deadlock",
     {"1|a|100|1", "1|a|110|1", "0|a|120|1", "0|a|200|1"},
     "", "", {{0xa, 0, 0, 0, 0, 100}}},
    {"release of a try-locked mutex is untracked and ends nothing",
     {"1|b|50|1", "0|a|100|1", "0|b|120|1"},
     "", "", {{0xa, 0, 0, 1, 0, 0}, {0xb, 0, 0, 0, 0, 70}}},
    {"a waiter released by an untracked release is contended, not overtaken",
     {"1|a|90|2", "0|a|100|1", "0|a|150|2"},
     "", "", {{0xa, 1, 0, 1, 10, 50}}},
    {"condition variable: the waiter is overtaken by the signaller",
     {"1|d|100|1", "1|d|200|2", "0|d|210|2", "0|d|300|1"},
     "", "", {{0xd, 1, 1, 0, 110, 100}}},
    {"barging on a busy mutex is contention, not a condition variable",
     {"1|a|100|1", "1|a|105|2", "0|a|110|1", "1|a|111|1", "0|a|120|1", "0|a|130|2"},
     "", "", {{0xa, 1, 0, 0, 15, 29}}},
    {"trace cut off: last requests stay open, a surely held lock makes a wait",
     {"1|a|100|1", "1|b|110|1", "1|a|120|2", "1|c|130|3"},
     "", "1 holds 0xa open 0xb | 2 waits 0xa | 3 open 0xc"},
    {"AB-BA deadlock in which the process stood at the end",
     {"1|a|100|1", "1|b|105|2", "1|b|110|1", "1|a|115|2"},
     "potential 0xa-0xb; deadlock 1,2 on 0xb,0xa", "1 holds 0xa waits 0xb | 2 holds 0xb waits 0xa"},
    {"AB-BA taken by two threads at different times is a potential deadlock",
     {"1|a|100|1", "1|b|110|1", "0|b|120|1", "0|a|130|1", "1|b|200|2", "1|a|210|2", "0|a|220|2",
      "0|b|230|2"},
     "potential 0xa-0xb", ""},
    {"AB-BA under a common gate lock cannot deadlock",
     {"1|9|90|1", "1|a|100|1", "1|b|110|1", "0|b|120|1", "0|a|130|1", "0|9|135|1", "1|9|190|2",
      "1|b|200|2", "1|a|210|2", "0|a|220|2", "0|b|230|2", "0|9|235|2"},
     "", ""},
    {"a gate seen once is enough: another observation without it is feasible",
     {"1|9|90|1", "1|a|100|1", "1|b|110|1", "0|b|120|1", "0|a|130|1", "0|9|135|1", "1|a|150|1",
      "1|b|160|1", "0|b|170|1", "0|a|180|1", "1|9|190|2", "1|b|200|2", "1|a|210|2", "0|a|220|2",
      "0|b|230|2", "0|9|235|2"},
     "potential 0xa-0xb", ""},
    {"AB-BA by one thread alone is reported apart",
     {"1|a|100|1", "1|b|110|1", "0|b|120|1", "0|a|130|1", "1|b|200|1", "1|a|210|1", "0|a|220|1",
      "0|b|230|1"},
     "inversion 0xa-0xb", ""},
    {"one thread's inversion under its own gate lock is nothing",
     {"1|9|90|1", "1|a|100|1", "1|b|110|1", "0|b|120|1", "0|a|130|1", "1|b|200|1", "1|a|210|1",
      "0|a|220|1", "0|b|230|1", "0|9|240|1"},
     "", ""},
    {"three threads in a cycle of three locks",
     {"1|a|100|1", "1|b|101|1", "0|b|102|1", "0|a|103|1", "1|b|200|2", "1|c|201|2", "0|c|202|2",
      "0|b|203|2", "1|c|300|3", "1|a|301|3", "0|a|302|3", "0|c|303|3"},
     "potential 0xa-0xb-0xc", ""},
    {"a cycle of three locks with two edges from one thread needs more threads",
     {"1|a|100|1", "1|b|101|1", "0|a|102|1", "1|c|103|1", "0|b|104|1", "0|c|105|1", "1|c|300|3",
      "1|a|301|3", "0|a|302|3", "0|c|303|3"},
     "", ""},
    {"three threads deadlocked in a cycle, a fourth waiting behind them",
     {"1|a|100|1", "1|b|100|2", "1|c|100|3", "1|b|110|1", "1|c|110|2", "1|a|110|3", "1|a|120|4"},
     "potential 0xa-0xb-0xc; deadlock 1,2,3 on 0xb,0xc,0xa",
     "1 holds 0xa waits 0xb | 2 holds 0xb waits 0xc | 3 holds 0xc waits 0xa | 4 waits 0xa"},
    {"self-deadlock: a lock requested again and nothing more written",
     {"1|a|100|1", "1|a|110|1"},
     "self 1 on 0xa", "1 holds 0xa waits 0xa"},
    {"locking a recursive mutex again is no self-deadlock once it proved recursive",
     {"1|a|100|1", "1|a|110|1", "0|a|120|1", "0|a|130|1", "1|a|140|1", "1|a|150|1"},
     "", "1 holds 0xa"},
    // The child's copy of a lock has the parent's address: its unlock of the
    // copy is untracked, and its own use mixes with the parent's (no guessing).
    {"fork child in the same file: the copied lock is untracked, the rest mixes",
     {"1|a|100|100", "0|a|150|200", "1|a|160|200", "0|a|170|200", "0|a|300|100"},
     "", "", {{0xa, 1, 1, 1, 70, 140}}},
    {"out-of-order timestamps across threads: wait clamps to zero, never negative",
     {"1|a|100|1", "1|a|105|2", "0|a|103|1", "0|a|200|2"},
     "", "", {{0xa, 1, 0, 0, 0, 98}}},
    {"a clock that steps back: the hold clamps to zero",
     {"1|a|1000|1", "0|a|500|1"},
     "", "", {{0xa, 0, 0, 0, 0, 0}}},
    {"extreme timestamps do not overflow",
     {"1|a|-9223372036854775808|1", "1|a|9223372036854775807|2", "0|a|9223372036854775807|1",
      "0|a|-9223372036854775808|2", "1|a|-9223372036854775808|3", "0|a|9223372036854775807|3"},
     "", "", {{0xa, 1, 0, 0, 0, 18446744073709551615ull}}},
};

// Keeps test names readable (gtest would print the case's bytes).
void PrintTo(const ModelCase& c, std::ostream* os) { *os << c.name; }

// Adds nothing to the gtest base; it exists so that TEST_P and the instantiation below have a
// suite to share.
class ModelCases : public ::testing::TestWithParam<ModelCase> {};

TEST_P(ModelCases, GivesTheExpectedFindings) {
  const ModelCase& c = GetParam();
  auto a = analyse_lines(c.trace);
  // Stops here on a line that did not parse, since the findings of a trace with a line missing
  // would look like a fault of the model rather than of the table.
  ASSERT_EQ(a->read.malformed, 0u) << "fixture typo";
  EXPECT_EQ(findings_text(*a), c.findings);
  // Tests whether an expectation was given, not whether it is empty: an end of "" still checks
  // that no thread holds or waits at the end.
  if (c.end) {
    EXPECT_EQ(end_text(*a), *c.end);
  }
  for (const LockExpect& e : c.locks) {
    // Names the lock in a failure message, as a case may check several locks with the same five
    // comparisons.
    SCOPED_TRACE(format_address(e.address));
    LockStats s = a->lock(e.address);
    EXPECT_EQ(s.contended, e.contended);
    EXPECT_EQ(s.overtaken, e.overtaken);
    EXPECT_EQ(s.untracked_releases, e.untracked);
    EXPECT_EQ(s.wait_total, e.wait_total);
    EXPECT_EQ(s.hold_total, e.hold_total);
  }
}

// gtest accepts only letters, digits and underscores in these names, so every other character
// becomes an underscore: "AB-BA deadlock" turns into "AB_BA_deadlock". Names must also stay
// unique, so two cases may not differ in punctuation alone. The cast is needed because isalnum is
// undefined for negative char values.
INSTANTIATE_TEST_SUITE_P(Table, ModelCases, ::testing::ValuesIn(kCases), [](const auto& info) {
  std::string name;
  for (const char* p = info.param.name; *p; ++p) name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
  return name;
});

TEST(LockModel, EvidenceOfAPotentialDeadlockIsTheFeasibleObservation) {
  // Thread 1 takes a->b first under the gate 9, later without it: the evidence
  // must be the later observation, which is what makes the cycle feasible.
  auto a = analyse_lines({"1|9|90|1", "1|a|100|1", "1|b|110|1", "0|b|120|1", "0|a|130|1", "0|9|135|1",
                          "1|a|150|1", "1|b|160|1", "0|b|170|1", "0|a|180|1", "1|9|190|2", "1|b|200|2",
                          "1|a|210|2", "0|a|220|2", "0|b|230|2", "0|9|235|2"});
  ASSERT_EQ(a->findings.order.potential_deadlocks.size(), 1u);
  const LockCycle& c = a->findings.order.potential_deadlocks[0];
  ASSERT_EQ(c.edges.size(), 2u);
  EXPECT_EQ(a->model.address(c.edges[0].from), 0xau);
  EXPECT_EQ(c.edges[0].line, 8u);  // "1|b|160|1"
  EXPECT_EQ(c.edges[0].ts, 160);
  EXPECT_EQ(a->model.tid(c.edges[1].thread), 2);
  // "1|a|210|2", thread 2's request for a while it holds b. An edge's line is that of the second
  // lock's request.
  EXPECT_EQ(c.edges[1].line, 13u);
}

TEST(LockModel, DeadlockWaitIsMeasuredToTheKillWhenKnown) {
  std::vector<std::string> trace{"1|a|100|1", "1|b|105|2", "1|b|110|1", "1|a|115|2"};
  auto until_last_line = analyse_lines(trace);
  ASSERT_EQ(until_last_line->findings.end.deadlocks.size(), 1u);
  // Thread 1 asked for b at 110 and the trace ends at 115, so it waited 5; thread 2's request is
  // the last line itself, so it waited 0.
  EXPECT_EQ(until_last_line->findings.end.deadlocks[0].waited, (std::vector<std::uint64_t>{5, 0}));
  auto until_kill = analyse_lines(trace, 1115);
  // With the end at 1115 the same requests give 1115 - 110 = 1005 and 1115 - 115 = 1000.
  EXPECT_EQ(until_kill->findings.end.deadlocks[0].waited, (std::vector<std::uint64_t>{1005, 1000}));
  EXPECT_EQ(until_kill->findings.end.cause, EndCause::killed);
  // A kill time before the last line (clocks differ) never shortens the wait.
  auto early = analyse_lines(trace, 50);
  EXPECT_EQ(early->findings.end.deadlocks[0].waited, (std::vector<std::uint64_t>{5, 0}));
}

TEST(LockModel, CycleEnumerationStopsAtTheCapAndSaysSo) {
  // A clique of lock orders: thread t takes lock i then lock j for every pair.
  std::vector<std::string> trace;
  // Each ordered pair gets a thread of its own, 12 * 11 = 132 in all. No cycle can then need one
  // thread twice, and no gate lock is shared, so every cycle examined is also feasible. That is
  // why both counts below are exactly the cap.
  int tid = 1;
  for (int i = 1; i <= 12; ++i)
    for (int j = 1; j <= 12; ++j) {
      // Taking the same lock twice would be a relock, not an order between two locks.
      if (i == j) continue;
      trace.push_back(fmt::format("1|{:x}|1|{}", i, tid));
      trace.push_back(fmt::format("1|{:x}|2|{}", j, tid));
      trace.push_back(fmt::format("0|{:x}|3|{}", j, tid));
      trace.push_back(fmt::format("0|{:x}|4|{}", i, tid));
      ++tid;
    }
  auto a = analyse_lines(trace);
  EXPECT_TRUE(a->findings.order.cycle_cap_reached);
  EXPECT_EQ(a->findings.order.cycles_examined, 1000u);
  EXPECT_EQ(a->findings.order.potential_deadlocks.size(), 1000u);
  // Two-lock cycles come first and are all there.
  std::size_t pairs = 0;
  for (const LockCycle& c : a->findings.order.potential_deadlocks) pairs += c.locks.size() == 2;
  // 12 * 11 / 2 = 66 unordered pairs of locks.
  EXPECT_EQ(pairs, 66u);
  // And the reports say so.
  ordered_json j = deadlock_json(a->info, a->model, a->findings);
  EXPECT_EQ(j["cycle_search_capped"], true);
  EXPECT_EQ(j["cycles_examined"], 1000);
  // The search of the end state has its own cap, and here every lock has been released by the end.
  EXPECT_EQ(j["deadlock_search_capped"], false);
  std::string text = deadlock_text(a->info, a->model, a->findings, Style{});
  EXPECT_NE(text.find("stopped looking for lock-order cycles after 1000"), std::string::npos);
}

TEST(Cycles, EveryElementaryCycleOnceFromItsSmallestVertex) {
  // Every vertex to every other: three two-vertex cycles and both directions round all three.
  Adjacency g{{1, 2}, {0, 2}, {0, 1}};
  std::vector<std::vector<std::uint32_t>> found;
  // The path arrives as a span, which owns nothing, so it is copied to outlive the call. Returning
  // true lets the enumeration go on.
  auto r = enumerate_cycles(g, {}, [&](std::span<const std::uint32_t> p) {
    found.emplace_back(p.begin(), p.end());
    return true;
  });
  // Sorting leaves the order of discovery open, but not the start of each path: {1, 2, 0} in place
  // of {0, 1, 2} would fail. {0, 2, 1} is a different cycle, the same three vertices the other way
  // round.
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, (std::vector<std::vector<std::uint32_t>>{{0, 1}, {0, 1, 2}, {0, 2}, {0, 2, 1}, {1, 2}}));
  EXPECT_FALSE(r.capped);
}

TEST(Cycles, LongChainDoesNotExhaustTheStack) {
  // One cycle through 200,000 vertices, so the search must go that deep before it finds anything;
  // a call frame per vertex could overflow the stack.
  const std::uint32_t n = 200000;
  Adjacency g(n);
  // The modulo links the last vertex back to 0 and so closes the ring.
  for (std::uint32_t i = 0; i < n; ++i) g[i].push_back((i + 1) % n);
  // Stays 0 if no cycle is reported, which fails the check below.
  std::size_t length = 0;
  enumerate_cycles(g, {}, [&](std::span<const std::uint32_t> p) {
    length = p.size();
    return true;
  });
  EXPECT_EQ(length, n);
}

}  // namespace
}  // namespace derodu::testing

namespace derodu::testing {
namespace {

// Keys that differ only in their top half (as the lock-order graph's
// (edge, thread) pairs do) and aligned addresses must all map back to their
// own ids, across the table's growth.
TEST(IdMap, KeepsEveryKeyApartAcrossGrowth) {
  IdMap map;
  // 300 * 7 = 2,100 pair keys, key 0 among them, and 2,000 addresses 64 bytes apart: 4,100 keys
  // with no duplicates, since the addresses' top halves lie far above 300.
  std::vector<std::uint64_t> keys;
  for (std::uint64_t high = 0; high < 300; ++high)
    for (std::uint64_t low = 0; low < 7; ++low) keys.push_back(high << 32 | low);
  for (std::uint64_t a = 0; a < 2000; ++a) keys.push_back(0x7f0000000000ull + a * 64);
  for (std::uint32_t id = 0; id < keys.size(); ++id) {
    // Preset to the opposite of what is expected, here and in the second pass, so a call that left
    // the flag untouched would fail.
    bool inserted = false;
    EXPECT_EQ(map.find_or_insert(keys[id], id, inserted), id);
    EXPECT_TRUE(inserted);
  }
  EXPECT_EQ(map.size(), keys.size());
  // A second pass, once all keys are in, catches ids lost or mixed up when the table grew after
  // their insertion.
  for (std::uint32_t id = 0; id < keys.size(); ++id) {
    EXPECT_EQ(map.find(keys[id]), id);
    bool inserted = true;
    // 12345 is larger than any id given out, so getting the old id back shows that a key already
    // present keeps its id and the offered one is ignored.
    EXPECT_EQ(map.find_or_insert(keys[id], 12345, inserted), id);
    EXPECT_FALSE(inserted);
  }
  // The first address past the last one inserted, and below it the first top half not used: near
  // misses must give kNone rather than a neighbour's id.
  EXPECT_EQ(map.find(0x7f0000000000ull + 2000 * 64), IdMap::kNone);
  EXPECT_EQ(map.find(std::uint64_t{300} << 32), IdMap::kNone);
}

}  // namespace
}  // namespace derodu::testing
