// The kernel's evidence on real stuck threads: the fixture program blocks its
// threads on default, PI and robust mutexes, spin locks, a condition
// variable, sleep() and read(), and the sampler must tell a deadlock from a
// thread asleep elsewhere.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "stuck_fixture.hpp"
#include "sys/glibc_mutex.hpp"
#include "sys/task_state.hpp"
#include "watch/kernel_evidence.hpp"

namespace derodu {

// Readable failures: the enums by name.
void PrintTo(Verdict verdict, std::ostream* out) { *out << to_string(verdict); }
void PrintTo(WaiterState state, std::ostream* out) { *out << to_string(state); }

namespace {

using namespace std::chrono_literals;

// A short window keeps the tests quick; four samples still span it.
const SamplingPlan quick_plan{.window = 300ms, .spacing = 100ms};

// What the fixture's threads are doing, in the fixture's own names: "a" is
// worker-a (tid_a), "b" worker-b, "main" the main thread.
struct WaiterCase {
  std::string thread;
  std::string lock;   // the lock the thread waits for on record
  std::string owner;  // the thread that holds it on record
  WaiterState state;  // what the kernel must say
  std::string futex;  // the lock whose word it waits on; "" none; "other" any other word
  std::string read_owner;  // "" for none
};

struct SampleCase {
  std::string name;
  std::string mode;
  std::vector<WaiterCase> waiters;
  Verdict verdict;
  std::string reason_part;  // in the reason, for refuted and unknown
};

pid_t tid_of(const StuckFixture& fixture, const std::string& thread) {
  return thread == "main" ? fixture.pid() : fixture.tid("tid_" + thread);
}

std::vector<Waiter> waiters_of(const StuckFixture& fixture, const SampleCase& c) {
  std::vector<Waiter> waiters;
  for (const auto& w : c.waiters)
    waiters.push_back({tid_of(fixture, w.thread), fixture.address("lock_" + w.lock), tid_of(fixture, w.owner)});
  return waiters;
}

std::set<std::uint64_t> traced_locks_of(const StuckFixture& fixture) {
  return {fixture.address("lock_a"), fixture.address("lock_b")};
}

void PrintTo(const SampleCase& c, std::ostream* out) { *out << c.name; }

class SampleTest : public testing::TestWithParam<SampleCase> {};

TEST_P(SampleTest, TellsADeadlockFromAThreadAsleepElsewhere) {
  const auto& c = GetParam();
  StuckFixture fixture({c.mode});
  ASSERT_TRUE(fixture.ready());
  const auto waiters = waiters_of(fixture, c);
  const auto locks = traced_locks_of(fixture);
  // Until every thread has reached the call it blocks in.
  StuckFixture::wait_until([&] {
    for (std::size_t i = 0; i < waiters.size(); ++i)
      if (observe_waiter(fixture.pid(), waiters[i], locks).evidence.state != c.waiters[i].state) return false;
    return true;
  });

  const KernelVerdict verdict = sample_deadlock(fixture.pid(), waiters, locks, {}, quick_plan);

  EXPECT_EQ(verdict.verdict, c.verdict) << verdict.reason;
  EXPECT_NE(verdict.reason.find(c.reason_part), std::string::npos) << verdict.reason;
  if (c.verdict == Verdict::confirmed) {
    EXPECT_EQ(verdict.samples, 4);
  }
  ASSERT_EQ(verdict.evidence.size(), c.waiters.size());
  for (std::size_t i = 0; i < c.waiters.size(); ++i) {
    const auto& expected = c.waiters[i];
    const auto& evidence = verdict.evidence[i];
    SCOPED_TRACE("thread " + expected.thread);
    EXPECT_EQ(evidence.tid, waiters[i].tid);
    EXPECT_EQ(evidence.state, expected.state);
    if (expected.futex.empty()) {
      EXPECT_FALSE(evidence.futex);
    } else if (expected.futex == "other") {
      EXPECT_TRUE(evidence.futex && *evidence.futex != waiters[i].lock);
    } else {
      EXPECT_EQ(evidence.futex, fixture.address("lock_" + expected.futex));
    }
    if (expected.read_owner.empty()) {
      EXPECT_FALSE(evidence.owner);
    } else {
      EXPECT_EQ(evidence.owner, tid_of(fixture, expected.read_owner));
    }
  }
}

constexpr auto futex_wait = WaiterState::futex_wait;
constexpr auto running = WaiterState::running;
constexpr auto elsewhere = WaiterState::asleep_elsewhere;

INSTANTIATE_TEST_SUITE_P(
    Fixtures, SampleTest,
    testing::Values(
        SampleCase{"abba_cycle", "abba",
                   {{"a", "b", "b", futex_wait, "b", "b"}, {"b", "a", "a", futex_wait, "a", "a"}},
                   Verdict::confirmed, ""},
        SampleCase{"robust_cycle", "robust",
                   {{"a", "b", "b", futex_wait, "b", "b"}, {"b", "a", "a", futex_wait, "a", "a"}},
                   Verdict::confirmed, ""},
        SampleCase{"self_deadlock", "self", {{"a", "a", "a", futex_wait, "a", "a"}}, Verdict::confirmed, ""},
        SampleCase{"spin_cycle", "spin",
                   {{"a", "b", "b", running, "", ""}, {"b", "a", "a", running, "", ""}}, Verdict::confirmed, ""},
        // worker-a sleeps in pthread_cond_wait, which released lock_a without a line.
        SampleCase{"condition_wait", "condvar",
                   {{"a", "a", "b", elsewhere, "other", ""}, {"b", "b", "a", futex_wait, "b", "a"}},
                   Verdict::refuted, "waits on futex"},
        SampleCase{"sleep", "sleep", {{"a", "a", "main", elsewhere, "", ""}}, Verdict::refuted, "system call"},
        SampleCase{"read", "read", {{"b", "a", "main", elsewhere, "", ""}}, Verdict::refuted, "system call"},
        // On record worker-a waits for a mutex it holds; the relock returned
        // (counted up, or refused) and the thread computes.
        SampleCase{"recursive_relock_returned", "recursive", {{"a", "a", "a", running, "", "a"}}, Verdict::refuted,
                   "its relock returned"},
        SampleCase{"errorcheck_relock_refused", "errorcheck", {{"a", "a", "a", running, "", "a"}}, Verdict::refuted,
                   "refused (EDEADLK)"},
        // On a CPU beside a mutex held as on record: a waiter for a mutex
        // would sleep in the kernel, so nothing is settled.
        SampleCase{"computing_beside_a_held_mutex", "busy", {{"a", "a", "b", running, "", "b"}}, Verdict::unknown,
                   "sleeps in the kernel"},
        // On record worker-b holds lock_a; its memory says worker-a.
        SampleCase{"owner_differs", "abba",
                   {{"a", "b", "b", futex_wait, "b", "b"}, {"b", "a", "b", futex_wait, "a", "a"}},
                   Verdict::refuted, "is owned by"}),
    [](const auto& info) { return info.param.name; });

// The kernel refuses the second FUTEX_LOCK_PI of a PI cycle with EDEADLK
// and glibc parks that thread for ever on a word of its own stack: still a
// deadlock, told apart by its lock being a PI mutex owned as on record.
TEST(KernelEvidence, ConfirmsAPriorityInheritanceCycleThatTheKernelRefused) {
  StuckFixture fixture({"pi"});
  ASSERT_TRUE(fixture.ready());
  const std::vector<Waiter> waiters{{fixture.tid("tid_a"), fixture.address("lock_b"), fixture.tid("tid_b")},
                                    {fixture.tid("tid_b"), fixture.address("lock_a"), fixture.tid("tid_a")}};
  const auto locks = traced_locks_of(fixture);
  StuckFixture::wait_until([&] {
    for (const auto& waiter : waiters)
      if (observe_waiter(fixture.pid(), waiter, locks).evidence.state != futex_wait) return false;
    return true;
  });

  const KernelVerdict verdict = sample_deadlock(fixture.pid(), waiters, locks, {}, quick_plan);

  ASSERT_EQ(verdict.verdict, Verdict::confirmed) << verdict.reason;
  int parked = 0;
  for (std::size_t i = 0; i < waiters.size(); ++i) {
    const auto& evidence = verdict.evidence[i];
    EXPECT_EQ(evidence.state, futex_wait);
    EXPECT_EQ(evidence.owner, waiters[i].model_owner);
    if (evidence.parked_after_pi_deadlock) {
      ++parked;
      EXPECT_NE(evidence.futex, waiters[i].lock);
    } else {
      EXPECT_EQ(evidence.futex, waiters[i].lock);
    }
  }
  EXPECT_EQ(parked, 1);
  const nlohmann::ordered_json json = verdict.evidence;
  for (std::size_t i = 0; i < waiters.size(); ++i) {
    EXPECT_EQ(json[i]["tid"], waiters[i].tid);
    EXPECT_EQ(json[i]["state"], "futex_wait");
    EXPECT_EQ(json[i]["owner"], waiters[i].model_owner);
    EXPECT_EQ(json[i]["futex"], fmt::format("{:#x}", *verdict.evidence[i].futex));
    EXPECT_EQ(json[i]["parked_after_pi_deadlock"], verdict.evidence[i].parked_after_pi_deadlock);
  }
  // The owners came from the futex words: a PI mutex's word holds its owner's tid.
  for (const auto& waiter : waiters) {
    const MutexRead read = read_glibc_mutex(fixture.pid(), waiter.lock);
    ASSERT_TRUE(read.mutex);
    EXPECT_TRUE(read.mutex->priority_inherit());
    EXPECT_EQ(futex_word_tid(read.mutex->lock_word), waiter.model_owner);
  }
}

// A robust mutex's waiter sleeps on the word it last saw: its owner's tid
// with FUTEX_WAITERS, where a default mutex's waiter sees 2.
TEST(KernelEvidence, ARobustMutexsWaiterCarriesItsOwnerInTheFutexValue) {
  for (const std::string mode : {"robust", "abba"}) {
    StuckFixture fixture({mode});
    ASSERT_TRUE(fixture.ready());
    const Waiter waiter{fixture.tid("tid_a"), fixture.address("lock_b"), fixture.tid("tid_b")};
    ASSERT_TRUE(StuckFixture::wait_until(
        [&] { return observe_waiter(fixture.pid(), waiter, {}).evidence.state == futex_wait; }));
    const auto wait = futex_wait_of(read_task(fixture.pid(), waiter.tid));
    ASSERT_TRUE(wait);
    if (mode == "robust") {
      EXPECT_EQ(futex_word_tid(wait->expected), waiter.model_owner);
      EXPECT_NE(wait->expected & FUTEX_WAITERS, 0u);
    } else {
      EXPECT_EQ(wait->expected, 2u);
    }
    EXPECT_EQ(observe_waiter(fixture.pid(), waiter, {}).evidence.owner, waiter.model_owner);
  }
}

TEST(KernelEvidence, ASpinningThreadThatWritesALineIsNoDeadlock) {
  StuckFixture fixture({"spin"});
  ASSERT_TRUE(fixture.ready());
  const std::vector<Waiter> waiters{{fixture.tid("tid_a"), fixture.address("lock_b"), fixture.tid("tid_b")},
                                    {fixture.tid("tid_b"), fixture.address("lock_a"), fixture.tid("tid_a")}};
  std::atomic<std::uint64_t> lines{0};
  const KernelVerdict verdict = sample_deadlock(
      fixture.pid(), waiters, traced_locks_of(fixture), [&](pid_t) { return lines++; }, quick_plan);
  EXPECT_EQ(verdict.verdict, Verdict::refuted);
  EXPECT_NE(verdict.reason.find("wrote a line"), std::string::npos) << verdict.reason;
}

// The mutex's own memory tells its kind when it reads as the mutex that the
// thread holds on record; not when another thread is named, nor when a
// traced lock lies inside its 40 bytes (spin locks side by side).
TEST(KernelEvidence, AMutexWhoseRelockReturnedTellsItsKind) {
  for (const auto& [mode, kind] :
       {std::pair{"recursive", LockKind::recursive}, {"errorcheck", LockKind::error_check}}) {
    SCOPED_TRACE(mode);
    StuckFixture fixture({mode});
    ASSERT_TRUE(fixture.ready());
    const pid_t owner = fixture.tid("tid_a");
    const std::uint64_t lock = fixture.address("lock_a");
    const auto locks = traced_locks_of(fixture);
    const Waiter waiter{owner, lock, owner};
    ASSERT_TRUE(StuckFixture::wait_until(
        [&] { return observe_waiter(fixture.pid(), waiter, locks).evidence.state == running; }));
    const auto observation = observe_waiter(fixture.pid(), waiter, locks);
    EXPECT_EQ(observation.fit, WaiterObservation::Fit::refutes) << observation.why;
    EXPECT_EQ(observation.evidence.lock_kind, kind);
    EXPECT_EQ(nlohmann::ordered_json(observation.evidence)["lock_kind"], to_string(kind));
    EXPECT_EQ(held_mutex_kind(fixture.pid(), lock, owner, locks), kind);
    EXPECT_EQ(held_mutex_kind(fixture.pid(), lock, fixture.pid(), locks), std::nullopt);
    EXPECT_EQ(held_mutex_kind(fixture.pid(), lock, owner, {lock, lock + 4}), std::nullopt);
  }
}

// A process that ends half way through: unknown, with a reason, and no hang.
TEST(KernelEvidence, AProcessThatEndsWhileSampledLeavesTheVerdictUnknown) {
  StuckFixture fixture({"abba", "150"});
  ASSERT_TRUE(fixture.ready());
  const std::vector<Waiter> waiters{{fixture.tid("tid_a"), fixture.address("lock_b"), fixture.tid("tid_b")},
                                    {fixture.tid("tid_b"), fixture.address("lock_a"), fixture.tid("tid_a")}};
  const KernelVerdict verdict =
      sample_deadlock(fixture.pid(), waiters, traced_locks_of(fixture), {}, {.window = 3s, .spacing = 50ms});
  EXPECT_EQ(verdict.verdict, Verdict::unknown) << verdict.reason;
  EXPECT_NE(verdict.reason.find("has ended"), std::string::npos) << verdict.reason;
  EXPECT_LT(verdict.samples, 61);
}

TEST(KernelEvidence, AThreadThatHasEndedRefutesTheCandidate) {
  StuckFixture fixture({"abba"});
  ASSERT_TRUE(fixture.ready());
  const pid_t ended = getpid();  // never a thread of the fixture
  const auto observation = observe_waiter(fixture.pid(), {ended, fixture.address("lock_a"), fixture.tid("tid_a")},
                                          traced_locks_of(fixture));
  EXPECT_EQ(observation.evidence.state, WaiterState::gone);
  EXPECT_EQ(observation.fit, WaiterObservation::Fit::refutes);
}

// A waiter's thread gone from a live process may be the first sign of the
// process ending: the sampler looks again soon, in a later call, rather than
// waiting inside this one, and only then does the end refute the candidate.
TEST(KernelEvidence, AThreadGoneFromALiveProcessIsLookedAtAgainInALaterSample) {
  StuckFixture fixture({"abba"});
  ASSERT_TRUE(fixture.ready());
  const pid_t ended = getpid();  // never a thread of the fixture
  DeadlockSampler sampler(fixture.pid(), {{ended, fixture.address("lock_a"), fixture.tid("tid_a")}},
                          traced_locks_of(fixture), {}, quick_plan);
  sampler.sample();
  EXPECT_FALSE(sampler.done());
  EXPECT_LT(sampler.next_sample_at(), DeadlockSampler::Clock::now() + quick_plan.spacing);
  int calls = 1;
  for (; !sampler.done() && calls < 10; ++calls) {
    std::this_thread::sleep_until(sampler.next_sample_at());
    sampler.sample();
  }
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(sampler.verdict().verdict, Verdict::refuted);
  EXPECT_NE(sampler.verdict().reason.find("has ended"), std::string::npos) << sampler.verdict().reason;
  EXPECT_EQ(sampler.verdict().samples, 1);
}

// Another user may not read the threads' state: unknown, never refuted.
TEST(KernelEvidence, UnreadableStateLeavesTheVerdictUnknown) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
  StuckFixture fixture({"abba"});
  ASSERT_TRUE(fixture.ready());
  const std::vector<Waiter> waiters{{fixture.tid("tid_a"), fixture.address("lock_b"), fixture.tid("tid_b")}};
  const auto locks = traced_locks_of(fixture);
  EXPECT_EXIT(
      {
        if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) _exit(3);
        const auto verdict = sample_deadlock(fixture.pid(), waiters, locks, {}, {.window = 30ms, .spacing = 10ms});
        const bool unknown = verdict.verdict == Verdict::unknown &&
                             verdict.reason.find("cannot read") != std::string::npos && verdict.samples == 1 &&
                             verdict.evidence.at(0).state == WaiterState::unknown;
        if (!unknown) std::fprintf(stderr, "%s %d %s\n", to_string(verdict.verdict).data(), verdict.samples, verdict.reason.c_str());
        _exit(unknown ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

// The lock's memory as glibc lays it out, decoded for each kind of mutex.
struct MutexCase {
  std::string name;
  std::uint32_t lock_word;
  std::int32_t owner_field;
  std::int32_t kind;
  bool plausible;
  std::optional<pid_t> owner;
};

void PrintTo(const MutexCase& c, std::ostream* out) { *out << c.name; }

class MutexDecodeTest : public testing::TestWithParam<MutexCase> {};

TEST_P(MutexDecodeTest, ReadsTheOwnerWhereThisKindKeepsIt) {
  const auto& c = GetParam();
  struct {
    std::uint32_t lock_word, count;
    std::int32_t owner_field;
    std::uint32_t users;
    std::int32_t kind;
    unsigned char rest[20];
  } memory{c.lock_word, 0, c.owner_field, 1, c.kind, {}};
  const MutexRead read = read_glibc_mutex(getpid(), reinterpret_cast<std::uint64_t>(&memory));
  ASSERT_TRUE(read.mutex) << read.error;
  EXPECT_EQ(read.mutex->plausible(), c.plausible);
  if (c.plausible) {
    EXPECT_EQ(read.mutex->owner(), c.owner);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, MutexDecodeTest,
    testing::Values(MutexCase{"normal_locked_with_waiters", 2, 4242, 0, true, 4242},
                    MutexCase{"recursive", 1, 77, 1, true, 77},
                    MutexCase{"unlocked", 0, 0, 0, true, std::nullopt},
                    // glibc clears __owner before FUTEX_UNLOCK_PI; the kernel writes the next owner into the word.
                    MutexCase{"priority_inherit", 0x80000000u | 4321, 0, 0x20, true, 4321},
                    MutexCase{"robust_owner_died", 0x40000000u | 55, 0x7fffffff, 0x10, true, 55},
                    MutexCase{"process_shared_robust_pi", 0x80000000u | 99, 99, 0x80 | 0x20 | 0x10, true, 99},
                    MutexCase{"spin_lock_and_its_neighbours", 1, 0x41414141, 0x5a5a5a5a, false, std::nullopt}),
    [](const auto& info) { return info.param.name; });

TEST(KernelEvidence, ReadingAnUnmappedLockFails) {
  const MutexRead read = read_glibc_mutex(getpid(), 8);
  EXPECT_FALSE(read.mutex);
  EXPECT_EQ(read.error, EFAULT);
}

// The futex commands that sleep on their first argument's word, with the
// private and clock flags masked off; any other command or call is no wait.
TEST(TaskState, DecodesOnlyTheFutexCommandsThatSleep) {
  struct Case {
    long syscall;
    int op;
    bool waits;
  };
  for (const Case c : {Case{SYS_futex, FUTEX_WAIT_PRIVATE, true},
                       Case{SYS_futex, FUTEX_WAIT_BITSET_PRIVATE | FUTEX_CLOCK_REALTIME, true},
                       Case{SYS_futex, FUTEX_LOCK_PI_PRIVATE, true}, Case{SYS_futex, FUTEX_LOCK_PI2, true},
                       Case{SYS_futex, FUTEX_WAKE_PRIVATE, false}, Case{SYS_futex, FUTEX_UNLOCK_PI, false},
                       Case{SYS_futex, FUTEX_CMP_REQUEUE_PRIVATE, false}, Case{SYS_read, FUTEX_WAIT, false}}) {
    TaskSnapshot task;
    task.activity = TaskActivity::in_syscall;
    task.syscall = c.syscall;
    task.arguments = {0x1000, static_cast<std::uint64_t>(c.op), 2, 0, 0, 0};
    const auto wait = futex_wait_of(task);
    EXPECT_EQ(wait.has_value(), c.waits) << c.syscall << " op " << c.op;
    if (wait) {
      EXPECT_EQ(wait->address, 0x1000u);
      EXPECT_EQ(wait->expected, 2u);
    }
  }
}

}  // namespace
}  // namespace derodu
