// The live watch on a real stuck process (the stuck fixture), fed the lines
// its threads would have written: a cycle on record is a deadlock only when
// the kernel sees each thread asleep on its lock; one whose threads sleep
// elsewhere is never reported, and the watch goes on.
#include <gtest/gtest.h>

#include <time.h>

#include <chrono>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "stuck_fixture.hpp"
#include "watch/live_watch.hpp"

namespace derodu {
namespace {

std::int64_t monotonic_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// What the trace of the fixture's two threads says: each requested its own
// lock, then the other's.
std::vector<TraceEvent> cycle_on_record(const StuckFixture& f) {
  const std::uint64_t a = f.address("lock_a"), b = f.address("lock_b");
  const std::int32_t ta = f.tid("tid_a"), tb = f.tid("tid_b");
  return {{a, 1, 1, ta, EventKind::request}, {b, 2, 2, tb, EventKind::request},
          {b, 3, 3, ta, EventKind::request}, {a, 4, 4, tb, EventKind::request}};
}

struct WatchCase {
  const char* mode;
  Verdict verdict;
};

void PrintTo(const WatchCase& c, std::ostream* out) { *out << c.mode; }

class LiveWatchTest : public testing::TestWithParam<WatchCase> {};

TEST_P(LiveWatchTest, KillsOnlyForACycleThatTheKernelConfirms) {
  StuckFixture fixture({GetParam().mode});
  ASSERT_TRUE(fixture.ready());
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // into their blocking calls
  WatchOptions options;
  options.deadlock_after = std::chrono::milliseconds(150);
  options.stacks = StacksWanted::none;
  LiveWatch watch(options);
  const auto events = cycle_on_record(fixture);
  watch.on_events(fixture.pid(), "/nonexistent/lock.info.1", events);

  bool killed = false;
  const std::vector<std::uint64_t> locks{fixture.address("lock_a"), fixture.address("lock_b")};
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (!killed && std::chrono::steady_clock::now() < until && !watch.last_verdict(fixture.pid(), locks)) {
    killed = watch.turn(monotonic_ns()).kill;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }

  const KernelVerdict* verdict = watch.last_verdict(fixture.pid(), locks);
  ASSERT_NE(verdict, nullptr);
  EXPECT_EQ(verdict->verdict, GetParam().verdict) << verdict->reason;
  EXPECT_EQ(killed, GetParam().verdict == Verdict::confirmed);
  EXPECT_EQ(watch.confirmed().size(), killed ? 1u : 0u);
  if (killed) {
    const ConfirmedDeadlock& d = watch.confirmed().front();
    EXPECT_EQ(d.pid, fixture.pid());
    EXPECT_EQ(d.action, "kill");
    EXPECT_GE(d.verdict.samples, 3);
  }
}

INSTANTIATE_TEST_SUITE_P(Fixture, LiveWatchTest,
                         testing::Values(WatchCase{"abba", Verdict::confirmed}, WatchCase{"sleep", Verdict::refuted},
                                         WatchCase{"condvar", Verdict::refuted}),
                         [](const auto& info) { return std::string(info.param.mode); });

// A line from a thread of the candidate while it is sampled refutes it: the
// thread was merely slow.
TEST(LiveWatch, ALineDuringTheWindowRefutesTheCandidate) {
  StuckFixture fixture({"abba"});
  ASSERT_TRUE(fixture.ready());
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  WatchOptions options;
  options.deadlock_after = std::chrono::milliseconds(200);
  options.stacks = StacksWanted::none;
  LiveWatch watch(options);
  auto events = cycle_on_record(fixture);
  watch.on_events(fixture.pid(), "/nonexistent/lock.info.1", events);
  ASSERT_FALSE(watch.turn(monotonic_ns()).kill);  // the search starts the candidate
  TraceEvent late{0x1000, 5, 5, fixture.tid("tid_a"), EventKind::release};
  watch.on_events(fixture.pid(), "/nonexistent/lock.info.1", std::span(&late, 1));
  const std::vector<std::uint64_t> locks{fixture.address("lock_a"), fixture.address("lock_b")};
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (std::chrono::steady_clock::now() < until && !watch.last_verdict(fixture.pid(), locks)) {
    ASSERT_FALSE(watch.turn(monotonic_ns()).kill);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const KernelVerdict* verdict = watch.last_verdict(fixture.pid(), locks);
  ASSERT_NE(verdict, nullptr);
  EXPECT_EQ(verdict->verdict, Verdict::refuted);
  EXPECT_NE(verdict->reason.find("wrote a line"), std::string::npos) << verdict->reason;
}

// A recursive mutex that its owner locked again, then computes: on record a
// self-deadlock, in memory a mutex two deep. Never killed; its kind is told
// once, and the model knows it, so the candidate is not sampled again.
TEST(LiveWatch, ARecursiveRelockIsReadOnceAndNeverKilled) {
  StuckFixture fixture({"recursive"});
  ASSERT_TRUE(fixture.ready());
  WatchOptions options;
  options.deadlock_after = std::chrono::milliseconds(150);
  options.stacks = StacksWanted::none;
  LiveWatch watch(options);
  std::vector<std::tuple<pid_t, pid_t, std::uint64_t, LockKind>> told;
  watch.tell_lock_kinds([&](pid_t trace_pid, pid_t pid, std::uint64_t lock, LockKind kind) {
    told.emplace_back(trace_pid, pid, lock, kind);
  });
  const std::uint64_t a = fixture.address("lock_a");
  const std::int32_t ta = fixture.tid("tid_a");
  const std::vector<TraceEvent> events{{a, 1, 1, ta, EventKind::request}, {a, 2, 2, ta, EventKind::request}};
  watch.on_events(fixture.pid(), "/nonexistent/lock.info.1", events);

  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(800);
  while (std::chrono::steady_clock::now() < until) {
    ASSERT_FALSE(watch.turn(monotonic_ns()).kill);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }

  const KernelVerdict* verdict = watch.last_verdict(fixture.pid(), {a});
  ASSERT_NE(verdict, nullptr);
  EXPECT_EQ(verdict->verdict, Verdict::refuted) << verdict->reason;
  EXPECT_EQ(verdict->samples, 1);
  EXPECT_TRUE(watch.confirmed().empty());
  using Told = std::tuple<pid_t, pid_t, std::uint64_t, LockKind>;
  EXPECT_EQ(told, (std::vector<Told>{{fixture.pid(), fixture.pid(), a, LockKind::recursive}}));
}

}  // namespace
}  // namespace derodu
