// The live watch on a real stuck process (the stuck fixture), fed the lines
// its threads would have written: a cycle on record is a deadlock only when
// the kernel sees each thread asleep on its lock; one whose threads sleep
// elsewhere is never reported, and the watch goes on.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "stuck_fixture.hpp"
#include "base/clock.hpp"
#include "run/launcher.hpp"
#include "sys/task_state.hpp"
#include "watch/live_watch.hpp"
#include "scratch_dir.hpp"

namespace derodu {
namespace {

std::int64_t monotonic_ns() { return clock_ns(CLOCK_MONOTONIC); }

// Until both threads sleep in the call their mode blocks them in: a futex
// wait on one of the fixture's locks or its condition variable, or another
// system call (sleep, read); never the barrier they pass before it.
bool in_their_blocking_calls(const StuckFixture& f) {
  const std::uint64_t objects[] = {f.address("lock_a"), f.address("lock_b"), f.address("cond")};
  auto settled = [&](pid_t tid) {
    const TaskSnapshot task = read_task(f.pid(), tid);
    if (task.activity != TaskActivity::in_syscall) return false;
    const std::optional<FutexWait> futex = futex_wait_of(task);
    if (!futex) return task.syscall != SYS_futex;
    return std::any_of(std::begin(objects), std::end(objects),
                       [&](std::uint64_t o) { return futex->address >= o && futex->address < o + 64; });
  };
  return StuckFixture::wait_until([&] { return settled(f.tid("tid_a")) && settled(f.tid("tid_b")); });
}

// What the trace of the fixture's two threads says: each requested its own
// lock, then the other's.
std::vector<TraceEvent> cycle_on_record(const StuckFixture& f) {
  const std::uint64_t a = f.address("lock_a"), b = f.address("lock_b");
  const std::int32_t ta = f.tid("tid_a"), tb = f.tid("tid_b");
  return {{a, 1, 1, ta, EventKind::request}, {b, 2, 2, tb, EventKind::request},
          {b, 3, 3, ta, EventKind::request}, {a, 4, 4, tb, EventKind::request}};
}

// A watch that takes no stacks, and deems a cycle stuck after `after`.
WatchOptions quietly_after(std::chrono::nanoseconds after) {
  WatchOptions options;
  options.deadlock_after = after;
  options.stacks = StacksWanted::none;
  return options;
}

// The fixture's cycle, as its trace would have put it, fed to the watch.
void feed_cycle(LiveWatch& watch, const StuckFixture& f) {
  const auto events = cycle_on_record(f);
  watch.on_events(f.pid(), "/nonexistent/lock.info.1", events);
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
  ASSERT_TRUE(in_their_blocking_calls(fixture));
  LiveWatch watch(quietly_after(std::chrono::milliseconds(150)));
  feed_cycle(watch, fixture);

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
  ASSERT_TRUE(in_their_blocking_calls(fixture));
  LiveWatch watch(quietly_after(std::chrono::milliseconds(200)));
  feed_cycle(watch, fixture);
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
  LiveWatch watch(quietly_after(std::chrono::milliseconds(150)));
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

// At the timeout the watch drops its long look for a short one, taken in the
// loop's turns: it is never ready before its verdict, and what it has to
// say goes to its caller, not to standard error.
TEST(LiveWatch, TheLookAtTheTimeoutIsTakenInTurnsAndToldToTheCaller) {
  StuckFixture fixture({"abba"});
  ASSERT_TRUE(fixture.ready());
  ASSERT_TRUE(in_their_blocking_calls(fixture));
  LiveWatch watch(quietly_after(std::chrono::seconds(60)));
  std::vector<std::string> said;
  watch.tell_messages([&](const std::string& text) { said.push_back(text); });
  feed_cycle(watch, fixture);
  ASSERT_FALSE(watch.turn(monotonic_ns()).kill);  // the search starts a look of 60 s

  testing::internal::CaptureStderr();
  int turns = 0;
  bool ready = watch.ready_for_timeout(monotonic_ns());
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!ready && std::chrono::steady_clock::now() < until) {
    const WatchTurn turn = watch.turn(monotonic_ns());
    EXPECT_FALSE(turn.kill);  // the timeout, not the watch, ends the program
    ++turns;
    if (turn.next_ns) std::this_thread::sleep_for(std::chrono::nanoseconds(*turn.next_ns - monotonic_ns()));
    ready = watch.ready_for_timeout(monotonic_ns());
  }
  const std::string printed = testing::internal::GetCapturedStderr();

  EXPECT_TRUE(ready);
  EXPECT_GE(turns, 3);  // one sample per turn, three at least
  ASSERT_EQ(watch.confirmed().size(), 1u);
  EXPECT_EQ(watch.confirmed().front().action, "kill");
  EXPECT_EQ(printed, "");
  ASSERT_EQ(said.size(), 2u);
  EXPECT_NE(said[0].find("derodu: DEADLOCK in pid"), std::string::npos) << said[0];
  EXPECT_EQ(said[1], "derodu: the timeout ends it\n");
  EXPECT_FALSE(watch.turn(monotonic_ns()).kill);  // nothing is searched after the look
  EXPECT_EQ(watch.confirmed().size(), 1u);
}

// The real watch at the timeout of a real launch: the program ends as the
// watch's look begins, and the launch sees it end rather than stop it.
class EndsTheProgramAsTheLookBegins final : public RunWatch {
 public:
  EndsTheProgramAsTheLookBegins(LiveWatch& watch, std::string fifo) : watch_(watch), fifo_(std::move(fifo)) {}
  WatchTurn turn(std::int64_t now) override { return watch_.turn(now); }
  bool ready_for_timeout(std::int64_t now) override {
    if (!looking) {  // before the look's window starts, so that the whole window is the program's to end in
      looking = true;
      const int fd = ::open(fifo_.c_str(), O_WRONLY | O_CLOEXEC);
      EXPECT_EQ(::write(fd, "go\n", 3), 3);
      ::close(fd);
    }
    return watch_.ready_for_timeout(now);
  }
  bool looking = false;

 private:
  LiveWatch& watch_;
  std::string fifo_;
};

TEST(LiveWatch, AProgramThatEndsDuringTheLookAtTheTimeoutIsNotStopped) {
  StuckFixture fixture({"abba"});
  ASSERT_TRUE(fixture.ready());
  ASSERT_TRUE(in_their_blocking_calls(fixture));
  LiveWatch live(quietly_after(std::chrono::seconds(60)));
  feed_cycle(live, fixture);
  const ScratchDir dir("watch");
  const std::string fifo = dir.path() + "/go";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EndsTheProgramAsTheLookBegins watch(live, fifo);
  LaunchOptions o;
  o.command = {"/bin/sh", "-c", "read line < " + fifo + "; exit 3"};
  o.library = "libc.so.6";
  o.timeout = std::chrono::milliseconds(100);
  o.watch = &watch;
  const LaunchResult r = launch(o);
  EXPECT_TRUE(watch.looking);
  EXPECT_EQ(r.exit_status, 3);
  EXPECT_FALSE(r.timed_out);
  EXPECT_TRUE(r.killed.empty());
  EXPECT_TRUE(live.confirmed().empty());  // the look ended with the program, unconcluded
}

}  // namespace
}  // namespace derodu
