// Who holds a lock that no line shows held: `main` locks big_lock and writes
// nothing more, `waiter` asks for it. The trace alone cannot tell which of
// the two holds it; the lock's memory, read after both requests, can.
#include <gtest/gtest.h>

#include <optional>
#include <regex>

#include "trace_fixture.hpp"

namespace derodu::testing {
namespace {

constexpr std::int32_t kMain = 10, kWaiter = 11;
const std::vector<std::string> kBigLock{"1|b|1000|10", "1|b|2000|11"};

// The lines, then what the lock's memory said (`owner`), then the end at `end_ts`.
std::unique_ptr<Analysed> analyse_with_owner(const std::vector<std::string>& lines, std::optional<MemoryOwner> owner,
                                             std::int64_t end_ts) {
  auto a = std::make_unique<Analysed>();
  std::string text = trace_text(lines);
  LineSplitter splitter([&](std::span<const TraceEvent> batch) { a->analysis.feed(batch); });
  splitter.feed(text.data(), text.size());
  splitter.finish();
  if (owner) a->model.learn_owner(0xb, *owner);
  a->analysis.finish("/tmp/lock.info.77", splitter.stats(), EndOfRun{end_ts, EndCause::killed});
  return a;
}

const ThreadEnd& end_of(const Analysed& a, std::int32_t tid) {
  for (const ThreadEnd& e : a.findings.end.threads)
    if (a.model.tid(e.thread) == tid) return e;
  throw std::logic_error("no such thread");
}

std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

struct Case {
  const char* name;
  std::vector<std::string> lines;
  std::optional<MemoryOwner> owner;
  bool main_holds;       // the memory settles it: main holds b...
  bool waiter_waits;     // ... and the waiter waits for main
  const char* summary;   // the contention report's first line
};

const Case kCases[] = {
    {"owner_read_after_both_requests", kBigLock, MemoryOwner{kMain, 3000}, true, true,
     "most contended lock 0xb: waited at least 9.00 µs of at least 9.00 µs in all (100%), 1 thread still waiting at "
     "the end"},
    // Read between the requests: main held it then, and wrote no line since, so holds it still.
    {"owner_read_before_the_waiters_request", kBigLock, MemoryOwner{kMain, 1500}, true, true,
     "most contended lock 0xb: waited at least 9.00 µs of at least 9.00 µs in all (100%), 1 thread still waiting at "
     "the end"},
    // Read before main asked for it: it says nothing of main's request.
    {"owner_read_before_the_owners_request", kBigLock, MemoryOwner{kMain, 500}, false, false,
     "no wait measured, but 2 threads still ask for 0xb at the end: one of them may hold it and the others wait for "
     "it, which the trace cannot tell"},
    // A release on record after the read: what it said is over.
    {"a_release_after_the_read", {"1|b|1000|10", "1|b|2000|11", "0|b|4000|12"}, MemoryOwner{kMain, 3000}, false,
     false, "no wait measured, but 2 threads still ask for 0xb at the end: one of them may hold it and the others "
            "wait for it, which the trace cannot tell"},
    // main released it, the look came between its line and its unlock.
    {"a_release_by_the_owner_before_the_read", {"1|b|1000|10", "1|b|2000|11", "0|b|2500|10"}, MemoryOwner{kMain, 3000},
     false, false, "no lock contention: no thread waited for a lock"},
    {"free_after_both_requests", kBigLock, MemoryOwner{0, 3000}, false, false,
     "no lock contention: no thread waited for a lock"},
    {"never_read", kBigLock, std::nullopt, false, false,
     "no wait measured, but 2 threads still ask for 0xb at the end: one of them may hold it and the others wait for "
     "it, which the trace cannot tell"},
};

class MemoryOwnerCases : public ::testing::TestWithParam<Case> {};

TEST_P(MemoryOwnerCases, SettlesWhatTheTraceCannot) {
  const Case& c = GetParam();
  auto a = analyse_with_owner(c.lines, c.owner, 11000);
  const ThreadEnd& main = end_of(*a, kMain);
  const ThreadEnd& waiter = end_of(*a, kWaiter);
  EXPECT_EQ(main.acquired_per_memory.has_value(), c.main_holds);
  EXPECT_EQ(!main.held.empty(), c.main_holds);
  // Unsettled, a last request stays what the trace says: acquired or waiting.
  EXPECT_EQ(main.open_request.has_value(), !c.main_holds && a->model.thread(main.thread).open.has_value());
  EXPECT_EQ(waiter.waiting_for.has_value(), c.waiter_waits);
  if (c.waiter_waits) {
    EXPECT_EQ(waiter.blocked_by, std::vector<ThreadId>{main.thread});
    EXPECT_TRUE(waiter.holder_per_memory);
    EXPECT_EQ(waiter.holder_since, 1000);  // main's request, on a lock free until then
    EXPECT_EQ(waiter.waited, 9000u);
    EXPECT_EQ(a->lock(0xb).open_waits, 1u);
    EXPECT_TRUE(a->findings.end.deadlocks.empty() && a->findings.end.self_deadlocks.empty());
  }
  EXPECT_EQ(a->thread(kMain).held_per_memory.has_value(), c.main_holds);
  EXPECT_EQ(first_line(contention_text(a->info, a->model, a->stats, {}, Style{})), c.summary);
}

INSTANTIATE_TEST_SUITE_P(Table, MemoryOwnerCases, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(MemoryOwner, TheEndStateNamesTheHolderAndHowLongItHeld) {
  auto a = analyse_with_owner(kBigLock, MemoryOwner{kMain, 3000}, 11000);
  std::string text = deadlock_text(a->info, a->model, a->findings, Style{});
  EXPECT_NE(text.find("      10  0xb    -"), std::string::npos) << text;
  EXPECT_NE(text.find("0xb (held by 10 for 10.0 µs, as the lock's memory said)  9.00 µs (until killed)"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("0xb?"), std::string::npos) << text;
  nlohmann::ordered_json j = deadlock_json(a->info, a->model, a->findings);
  const auto& waiter = j["end_state"][1];
  EXPECT_EQ(waiter["waiting_for"], "0xb");
  EXPECT_EQ(waiter["held_by"], nlohmann::ordered_json::array({kMain}));
  EXPECT_EQ(waiter["holder_held_ns"], 10000);
  EXPECT_EQ(waiter["holder_per_memory"], true);
  EXPECT_EQ(j["end_state"][0]["acquired_per_memory"], "0xb");
  std::string report = contention_text(a->info, a->model, a->stats, {}, Style{});
  // main's row of the thread table: HELD AT END is the lock it holds, its
  // hold to the end a bound.
  EXPECT_TRUE(std::regex_search(report, std::regex("\n +10 +1 +0 +≥10.0 µs +0xb\n"))) << report;
}

}  // namespace
}  // namespace derodu::testing
