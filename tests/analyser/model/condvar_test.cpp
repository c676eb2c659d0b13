// The lock model's rules for what a trace cannot show directly: condition
// waits that drop and retake their mutex without a line, waits still open at
// the end, relocks that an error-checking mutex refuses, and lock-order
// verdicts that must not depend on the order of observations.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <numeric>

#include "trace_fixture.hpp"

namespace derodu::testing {
namespace {

std::string summary_of(const Analysed& a) {
  std::string text = contention_text(a.info, a.model, a.stats, {}, Style{});
  return text.substr(0, text.find('\n'));
}

// Four waiters, each `lock; while (!ready) cond_wait; unlock`, and a main
// thread that two seconds later locks, broadcasts and unlocks: none of the
// waiters' eight seconds is contention.
const std::vector<std::string> kBroadcast{
    "1|a|1000|11", "1|a|1100|12", "1|a|1200|13", "1|a|1300|14",
    "1|a|2000001000|10", "0|a|2000002000|10",
    "0|a|2000003000|11", "0|a|2000004000|12", "0|a|2000005000|13", "0|a|2000006000|14"};

TEST(CondVar, FourWaitersAndABroadcastAreSleepsNotContention) {
  auto a = analyse_lines(kBroadcast);
  LockStats s = a->lock(0xa);
  EXPECT_TRUE(s.condvar_mutex);
  EXPECT_EQ(s.cond_sleeps, 4u);
  EXPECT_EQ(s.wait_total, 0u);
  EXPECT_EQ(s.contended, 0u);
  EXPECT_EQ(s.silent_releases, 0u);
  EXPECT_GE(s.cond_sleep_total, 4 * 1'999'000'000ull);
  EXPECT_EQ(a->thread(12).wait_total, 0u);
  EXPECT_GE(a->thread(12).cond_sleep_total, 1'999'000'000ull);
  EXPECT_EQ(summary_of(*a), "no lock contention: no thread waited for a lock (4 condition-variable sleeps not counted)");
}

TEST(CondVar, AHoldThatAnotherThreadAcquiresOverEndedSilently) {
  // Thread 1 takes a and writes a line (it holds a on record), then sleeps on
  // a condition; thread 2 takes a meanwhile; thread 1's release at 400 ends
  // the hold that its wait retook.
  auto a = analyse_lines({"1|a|100|1", "1|b|110|1", "0|b|120|1", "1|a|200|2", "1|c|210|2", "0|c|220|2",
                          "0|a|300|2", "0|a|400|1"});
  LockStats s = a->lock(0xa);
  EXPECT_TRUE(s.condvar_mutex);
  EXPECT_EQ(s.silent_releases, 1u);
  EXPECT_EQ(s.untracked_releases, 0u);
  EXPECT_EQ(s.unmeasured_holds, 2u);  // the silently ended one and the silently retaken one
  EXPECT_EQ(s.holds, 1u);
  EXPECT_EQ(s.hold_total, 100u);  // thread 2's, from 200 to 300
  EXPECT_EQ(s.releases, 2u);
  EXPECT_TRUE(a->findings.end.threads[0].held.empty());
}

TEST(CondVar, APlainMutexOvertakenOnceIsNotFlagged) {
  // Thread 2 asks for a after thread 1's release, thread 3 after it, and
  // thread 3 gets it first: right after (the race of a plain mutex, no
  // sample at all) or 2 ms after (one sample, not enough).
  for (std::int64_t gap : {1, 2'000'000}) {
    SCOPED_TRACE(gap);
    auto a = analyse_lines({"1|a|100|1", "0|a|110|1", "1|a|111|2", fmt::format("1|a|{}|3", 111 + gap),
                            fmt::format("0|a|{}|3", 120 + gap), fmt::format("0|a|{}|2", 130 + gap)});
    LockStats s = a->lock(0xa);
    EXPECT_FALSE(s.condvar_mutex);
    EXPECT_EQ(s.cond_sleeps, 0u);
    EXPECT_EQ(s.overtaken, 1u);
    EXPECT_EQ(s.contended, 1u);
    EXPECT_EQ(s.wait_total, 9u + gap);  // thread 2, from 111 to thread 3's release
    std::string text = contention_text(a->info, a->model, a->stats, {}, Style{});
    EXPECT_EQ(text.find("cond-var"), std::string::npos) << text;
  }
}

TEST(CondVar, AHotMutexOnAStarvedMachineIsNotFlagged) {
  // Two threads take a in turn 2,500 times each, uncontended; four times,
  // thread 3 is descheduled for 2 ms between its line and its lock call
  // while the process stands still, and thread 1 then takes the free lock
  // first: four idle overtakes with no release since the request, all of
  // its contention, yet 1 in 2,500 requests.
  std::vector<std::string> trace;
  std::int64_t t = 1000;
  for (int i = 0; i < 5000; ++i) {
    int tid = 1 + i % 2;
    trace.push_back(fmt::format("1|a|{}|{}", t, tid));
    trace.push_back(fmt::format("0|a|{}|{}", t + 10, tid));
    t += 100;
    if (i % 1250 != 1249) continue;
    trace.push_back(fmt::format("1|a|{}|3", t));
    trace.push_back(fmt::format("1|a|{}|1", t + 2'000'000));
    trace.push_back(fmt::format("0|a|{}|1", t + 2'000'010));
    trace.push_back(fmt::format("0|a|{}|3", t + 2'000'020));
    t += 2'000'100;
  }
  auto a = analyse_lines(trace);
  LockStats s = a->lock(0xa);
  EXPECT_FALSE(s.condvar_mutex);
  EXPECT_EQ(s.cond_sleeps, 0u);
  EXPECT_EQ(s.contended, 4u);
  EXPECT_EQ(s.wait_total, 4 * 2'000'010u);  // thread 3's stalls, from its line to thread 1's release
  EXPECT_EQ(a->thread(3).wait_total, 4 * 2'000'010u);
  EXPECT_EQ(a->thread(3).cond_sleep_total, 0u);
}

TEST(CondVar, AWaiterWokenLateByAReleaseIsNotFlagged) {
  // Threads 1 and 2 share a lock held 1 ms at a time, thread 2 asking while
  // thread 1 holds it. In four rounds of twenty, the machine is busy: thread
  // 2, woken by thread 1's release, runs 2 ms late, and thread 1 takes the
  // lock again first. Idle overtakes, but each after a release since the
  // request: a plain mutex explains them.
  std::vector<std::string> trace;
  std::int64_t t = 1000;
  for (int i = 0; i < 20; ++i) {
    bool late = i % 5 == 4;
    trace.push_back(fmt::format("1|a|{}|1", t));
    trace.push_back(fmt::format("1|a|{}|2", t + 10));
    trace.push_back(fmt::format("0|a|{}|1", t + 1'000'000));
    if (late) {
      trace.push_back(fmt::format("1|a|{}|1", t + 3'000'000));
      trace.push_back(fmt::format("0|a|{}|1", t + 4'000'000));
      t += 3'000'000;
    }
    trace.push_back(fmt::format("0|a|{}|2", t + 2'000'000));
    t += 2'000'100;
  }
  auto a = analyse_lines(trace);
  LockStats s = a->lock(0xa);
  EXPECT_FALSE(s.condvar_mutex);
  EXPECT_EQ(s.cond_sleeps, 0u);
  EXPECT_EQ(s.contended, 20u);
  EXPECT_EQ(a->thread(2).wait_total, 16 * 999'990u + 4 * 3'999'990u);
}

TEST(CondVar, OneWaiterSignalledOverAndOverIsFlagged) {
  // A consumer that waits on a condition five times; the producer locks and
  // signals each time 5 ms after the consumer asked for the mutex.
  std::vector<std::string> trace;
  for (int i = 0; i < 5; ++i) {
    std::int64_t t = 10'000'000 * (i + 1);
    trace.push_back(fmt::format("1|a|{}|1", t));
    trace.push_back(fmt::format("1|a|{}|2", t + 5'000'000));
    trace.push_back(fmt::format("0|a|{}|2", t + 5'000'010));
    trace.push_back(fmt::format("0|a|{}|1", t + 5'000'020));
  }
  auto a = analyse_lines(trace);
  LockStats s = a->lock(0xa);
  EXPECT_TRUE(s.condvar_mutex);
  EXPECT_EQ(s.cond_sleeps, 5u);
  EXPECT_EQ(s.wait_total, 0u);
  EXPECT_EQ(s.cond_sleep_total, 5 * 5'000'010u);
}

TEST(Holds, AnAcquisitionNeverPrecedesTheReleaseBeforeItInTheFile) {
  // Thread 2's request line follows thread 1's release, but its clock reads
  // earlier: its hold starts at the release, not before.
  auto a = analyse_lines({"1|a|100|1", "0|a|200|1", "1|a|150|2", "0|a|300|2"});
  LockStats s = a->lock(0xa);
  EXPECT_EQ(s.contended, 0u);
  EXPECT_EQ(s.hold_total, 200u);
  EXPECT_EQ(s.wait_total, 50u);
}

TEST(OpenWaits, AThreadStillWaitingAtTheEndCountsAsAtLeastItsWait) {
  std::vector<std::string> deadlocked{"1|a|100|1", "1|b|105|2", "1|b|110|1", "1|a|115|2"};
  auto a = analyse_lines(deadlocked, 1115);
  LockStats on_a = a->lock(0xa), on_b = a->lock(0xb);
  EXPECT_EQ(on_a.open_waits, 1u);
  EXPECT_EQ(on_a.wait_total, 1000u);
  EXPECT_EQ(on_b.wait_total, 1005u);
  EXPECT_TRUE(on_b.wait_at_least());
  EXPECT_EQ(a->thread(1).wait_total, 1005u);
  EXPECT_TRUE(a->thread(1).wait_at_least);
  EXPECT_EQ(summary_of(*a), "most contended lock 0xb: waited at least 1.00 µs of at least 2.00 µs in all (50%), "
                            "1 thread still waiting at the end");
  // At the last line, one of them has waited no time at all: still not "no contention".
  auto at_last_line = analyse_lines(deadlocked);
  EXPECT_EQ(summary_of(*at_last_line).find("no lock contention"), std::string::npos) << summary_of(*at_last_line);
}

TEST(Relock, AHoldRelockedAndReleasedOnceIsAmbiguousAtTheEnd) {
  auto a = analyse_lines({"1|a|100|1", "1|a|110|1", "1|b|120|1", "0|a|130|1", "0|b|140|1"});
  const ThreadEnd& te = a->findings.end.threads[0];
  ASSERT_EQ(te.held.size(), 1u);
  EXPECT_EQ(te.held_or_refused, te.held);
  std::string text = deadlock_text(a->info, a->model, a->findings, Style{});
  EXPECT_NE(text.find("0xa (held, or relocked and refused)"), std::string::npos) << text;
  // Relocked but not yet released: held either way, nothing to say.
  auto still = analyse_lines({"1|a|100|1", "1|a|110|1", "1|b|120|1", "0|b|140|1"});
  EXPECT_TRUE(still->findings.end.threads[0].held_or_refused.empty());
}

TEST(Relock, AnotherThreadsAcquisitionProvesTheRelockWasRefused) {
  // An error-checking mutex: thread 1's relock was refused, so its first
  // release freed the lock; thread 2 takes it; thread 1's second unlock is
  // then of a lock it does not hold.
  auto a = analyse_lines({"1|a|100|1", "1|a|110|1", "1|b|120|1", "0|a|130|1", "0|b|140|1", "1|a|150|2",
                          "0|a|160|2", "0|a|170|1"});
  LockStats s = a->lock(0xa);
  EXPECT_FALSE(s.condvar_mutex);
  EXPECT_EQ(s.silent_releases, 0u);
  EXPECT_EQ(s.untracked_releases, 1u);
  EXPECT_EQ(s.holds, 2u);
  EXPECT_EQ(s.hold_total, 30u + 10u);
}

// Thread 1 takes a -> b five times, each under one more lock taken first:
// c1..c4, which thread 2 holds when it takes b -> a, and g, which it does
// not. Only the observation under g makes the cycle feasible, whatever
// order the five come in.
TEST(LockOrder, TheVerdictDoesNotDependOnTheOrderOfObservations) {
  const std::vector<std::string> outer{"11", "12", "13", "14", "99"};
  std::vector<std::size_t> order(outer.size());
  std::iota(order.begin(), order.end(), 0);
  std::size_t permutations = 0;
  do {
    std::vector<std::string> trace;
    std::int64_t t = 0;
    for (std::size_t i : order)
      for (const char* line : {"1|{}|{}|1", "1|a|{}|1", "1|b|{}|1", "0|b|{}|1", "0|a|{}|1", "0|{}|{}|1"}) {
        std::string l = line;
        trace.push_back(l.find("{}|{}") != std::string::npos ? fmt::format(fmt::runtime(l), outer[i], ++t)
                                                              : fmt::format(fmt::runtime(l), ++t));
      }
    for (const char* line : {"1|11|{}|2", "1|12|{}|2", "1|13|{}|2", "1|14|{}|2", "1|b|{}|2", "1|a|{}|2", "0|a|{}|2",
                             "0|b|{}|2", "0|14|{}|2", "0|13|{}|2", "0|12|{}|2", "0|11|{}|2"})
      trace.push_back(fmt::format(fmt::runtime(line), ++t));
    auto a = analyse_lines(trace);
    ASSERT_EQ(a->findings.order.potential_deadlocks.size(), 1u) << "order " << fmt::format("{}", fmt::join(order, ","));
    const LockCycle& c = a->findings.order.potential_deadlocks[0];
    EXPECT_EQ(a->model.address(c.locks[0]), 0xau);
    ASSERT_EQ(c.edges[0].held.size(), 2u);
    EXPECT_EQ(a->model.address(c.edges[0].held[0]) == 0x99 || a->model.address(c.edges[0].held[1]) == 0x99, true);
    ++permutations;
  } while (std::next_permutation(order.begin(), order.end()));
  EXPECT_EQ(permutations, 120u);
}

TEST(Caps, TheEndStateSearchSaysWhenItStopped) {
  // 1,001 pairs of threads deadlocked AB-BA, each pair on its own two locks.
  std::vector<std::string> trace;
  for (int p = 0; p < 1001; ++p) {
    int a = 2 * p + 1, b = 2 * p + 2, t = 2 * p + 1;
    trace.push_back(fmt::format("1|{:x}|1|{}", a, t));
    trace.push_back(fmt::format("1|{:x}|1|{}", b, t + 1));
    trace.push_back(fmt::format("1|{:x}|2|{}", b, t));
    trace.push_back(fmt::format("1|{:x}|2|{}", a, t + 1));
  }
  auto a = analyse_lines(trace);
  EXPECT_TRUE(a->findings.end.cycle_cap_reached);
  nlohmann::ordered_json j = deadlock_json(a->info, a->model, a->findings);
  EXPECT_EQ(j["deadlock_search_capped"], true);
  std::string text = deadlock_text(a->info, a->model, a->findings, Style{});
  EXPECT_NE(text.find("stopped looking for deadlocks at the end"), std::string::npos);
}

}  // namespace
}  // namespace derodu::testing
