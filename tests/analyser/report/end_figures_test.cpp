// What the figures say of the end: holds still open count up to it as lower
// bounds, like waits; the run's end as its context recorded it is told in
// one line; threads asleep in a condition wait are told as such.
#include <gtest/gtest.h>

#include "base/json_text.hpp"
#include "report/run_end_report.hpp"
#include "trace_fixture.hpp"

namespace derodu::testing {
namespace {

TEST(EndFigures, HoldsStillOpenAtTheEndAreBoundsToTheEnd) {
  struct Case {
    const char* what;
    std::vector<std::string> lines;
    std::optional<std::int64_t> kill;
    std::uint64_t open_holds, hold_total, hold_max;
    std::vector<std::uint64_t> held_for;  // thread 1's, at the end
  };
  // Four waiters and a broadcast make 0xa a condition-variable mutex; then
  // thread 10 takes it and writes another line: held on record, but a
  // condition wait may have released it since.
  std::vector<std::string> condvar_held{
      "1|a|1000|11", "1|a|1100|12", "1|a|1200|13", "1|a|1300|14", "1|a|2000001000|10", "0|a|2000002000|10",
      "0|a|2000003000|11", "0|a|2000004000|12", "0|a|2000005000|13", "0|a|2000006000|14", "1|a|2000007000|1",
      "1|e|2000008000|1", "0|e|2000008100|1"};
  const Case cases[] = {
      {"held at the last line", {"1|a|100|1", "1|b|110|1"}, std::nullopt, 1, 10, 10, {10}},
      {"held until the kill", {"1|a|100|1", "1|b|110|1"}, 1110, 1, 1010, 1010, {1010}},
      {"a hold that ended and one still open",
       {"1|a|100|1", "0|a|150|1", "1|a|200|1", "1|c|210|1"}, 1200, 1, 50 + 1000, 1000, {1000}},
      {"relocked, then released once: held at least to that release",
       {"1|a|100|1", "1|b|105|1", "0|b|106|1", "1|a|110|1", "1|c|115|1", "0|c|116|1", "0|a|120|1"}, 5000, 1, 20, 20,
       {20}},
      // The waiters' and thread 10's holds of 1 µs each, measured; thread 1's not.
      {"a condition-variable mutex's hold on record is no bound", condvar_held, std::nullopt, 0, 5000, 1000, {1100}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto a = analyse_lines(c.lines, c.kill);
    LockStats s = a->lock(0xa);
    EXPECT_EQ(s.open_holds, c.open_holds);
    EXPECT_EQ(s.hold_at_least(), c.open_holds > 0);
    EXPECT_EQ(s.hold_total, c.hold_total);
    EXPECT_EQ(s.hold_max, c.hold_max);
    EXPECT_EQ(a->thread(1).hold_at_least, c.open_holds > 0);
    for (const ThreadEnd& end : a->findings.end.threads)
      if (a->model.tid(end.thread) == 1) {
        EXPECT_EQ(end.held_for, c.held_for);
      }
  }
}

TEST(EndFigures, TheTablesMarkOpenHoldsAsBounds) {
  auto a = analyse_lines({"1|a|100|1", "1|b|110|1"}, 1110);
  std::string text = contention_text(a->info, a->model, a->stats, {}, Style{});
  // 0xa's row: no wait, a hold of at least 1.01 µs (total, mean, max); thread 1's hold total.
  EXPECT_NE(text.find("≥1.01 µs  ≥1.01 µs  ≥1.01 µs"), std::string::npos) << text;
  EXPECT_NE(text.find("a thread still waited for or held this lock at the end"), std::string::npos) << text;
  nlohmann::ordered_json j = contention_json(a->info, a->model, a->stats, {});
  EXPECT_EQ(j["lock_stats"][0]["open_holds"], 1);
  EXPECT_EQ(j["lock_stats"][0]["hold_at_least"], true);
  EXPECT_EQ(j["thread_stats"][0]["hold_at_least"], true);
}

TEST(RunEnd, OneLineSaysHowTheRunEnded) {
  auto a = analyse_lines({"1|a|100|1", "1|b|110|2", "1|b|120|1", "1|a|130|2"});
  const DeadlockFact deadlock{77, {1, 2}, {0xb, 0xa}, 1100};
  struct Case {
    const char* what;
    std::optional<ProcessEndFact> end;
    std::vector<DeadlockFact> deadlocks;
    std::string text;
  };
  const std::string from = " (from the trace's first line)\n";
  const Case cases[] = {
      {"a deadlock, then the kill", ProcessEndFact{std::nullopt, 9, std::string("deadlock"), 1200}, {deadlock},
       "  run: the kernel confirmed a deadlock on 0xb and 0xa at +1.00 µs; derodu killed the program (SIGKILL) at "
       "+1.10 µs" + from},
      {"the timeout's signal", ProcessEndFact{std::nullopt, 15, std::string("timeout"), 2100}, {},
       "  run: derodu's --timeout stopped the program (SIGTERM) at +2.00 µs" + from},
      {"the timeout, the program exiting on it", ProcessEndFact{1, std::nullopt, std::string("timeout"), 2100}, {},
       "  run: derodu's --timeout stopped the program (exit status 1) at +2.00 µs" + from},
      {"an exit", ProcessEndFact{0, std::nullopt, std::nullopt, 1100}, {},
       "  run: the program exited with status 0 at +1.00 µs" + from},
      {"a signal", ProcessEndFact{std::nullopt, 11, std::nullopt, 1100}, {},
       "  run: the program was killed by SIGSEGV at +1.00 µs" + from},
      {"a deadlock left waiting, still running", std::nullopt, {deadlock, deadlock},
       "  run: the kernel confirmed a deadlock on 0xb and 0xa at +1.00 µs (and 1 more); the run recorded no end" +
           from},
      {"nothing recorded", std::nullopt, {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ProcessNames names;
    names.run_end = c.end;
    names.confirmed_deadlocks = c.deadlocks;
    EXPECT_EQ(run_end_text(a->model, names), c.text);
    EXPECT_EQ(run_end_json(a->model, names).is_null(), c.text.empty());
  }
}

TEST(RunEnd, JsonGivesTheFactsAndTheirTimesFromTheFirstLine) {
  auto a = analyse_lines({"1|a|100|1", "1|b|110|2", "1|b|120|1", "1|a|130|2"});
  ProcessNames names;
  names.run_end = ProcessEndFact{std::nullopt, 9, std::string("deadlock"), 1200};
  names.confirmed_deadlocks = {{77, {1, 2}, {0xb, 0xa}, 1100}};
  EXPECT_EQ(json_text(run_end_json(a->model, names)),
            R"({"ended":true,"exit_code":null,"signal":9,"killed_by":"deadlock","ns":1200,"from_first_line_ns":1100,)"
            R"("confirmed_deadlocks":[{"threads":[1,2],"locks":["0xb","0xa"],"ns":1100,"from_first_line_ns":1000}]})");
}

TEST(ConditionWaits, SleepersAtTheEndAreToldAsSuchAndAPlainRequestIsNot) {
  // The broadcast's four waiters (a condition-variable mutex) lock 0xa
  // again and sleep; thread 10 writes on, holding nothing. Thread 15's last
  // request is on a plain mutex nobody holds.
  auto a = analyse_lines({"1|a|1000|11", "1|a|1100|12", "1|a|1200|13", "1|a|1300|14", "1|a|2000001000|10",
                          "0|a|2000002000|10", "0|a|2000003000|11", "0|a|2000004000|12", "0|a|2000005000|13",
                          "0|a|2000006000|14", "1|a|2000007000|11", "1|a|2000007100|12", "1|a|2000007200|13",
                          "1|a|2000007300|14", "1|f|2000008000|15", "1|e|2000009000|10", "0|e|2000009100|10"});
  std::vector<std::int32_t> asleep;
  for (const ThreadEnd& te : a->findings.end.threads)
    if (te.condition_wait) asleep.push_back(a->model.tid(te.thread));
  EXPECT_EQ(asleep, (std::vector<std::int32_t>{11, 12, 13, 14}));
  std::string text = deadlock_text(a->info, a->model, a->findings, Style{});
  std::size_t rows = 0;
  for (std::size_t at = 0; (at = text.find("asleep in a condition wait on 0xa's condition", at)) != std::string::npos;
       ++at)
    ++rows;
  EXPECT_EQ(rows, 4u) << text;
  EXPECT_EQ(text.find("0xa? (last request"), std::string::npos) << text;
  EXPECT_NE(text.find("0xf? (last request: acquired or waiting)"), std::string::npos) << text;
  nlohmann::ordered_json j = deadlock_json(a->info, a->model, a->findings);
  EXPECT_EQ(j["end_state"][1]["condition_wait"], "0xa");
  EXPECT_EQ(j["end_state"][1]["open_request"], "0xa");
  EXPECT_TRUE(j["end_state"][5]["condition_wait"].is_null());
}

}  // namespace
}  // namespace derodu::testing
