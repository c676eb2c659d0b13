// Stacks of a live process's threads through libdwfl, on the stuck fixture:
// the frames name the fixture's own functions and lines, the threads run on
// afterwards, and a process that ends, refuses or is too large gives a note
// instead of a hang.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "stuck_fixture.hpp"
#include "sys/task_state.hpp"
#include "watch/kernel_evidence.hpp"
#include "watch/thread_stacks.hpp"

namespace derodu {
namespace {

using namespace std::chrono_literals;

bool ends_with(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

const ThreadStack* stack_of(const ProcessStacks& stacks, pid_t tid) {
  for (const auto& stack : stacks.threads)
    if (stack.tid == tid) return &stack;
  return nullptr;
}

std::string describe(const ThreadStack& stack) {
  std::string text;
  for (const auto& frame : stack.frames)
    text += fmt::format("  {:#x} {} {}:{} {}\n", frame.address, frame.function.value_or("?"), frame.file.value_or("?"),
                        frame.line.value_or(0), frame.module.value_or("?"));
  return text;
}

// Each thread stopped in futex wait: the first frame of the program's own
// code is the fixture's function at the line of its lock call.
TEST(ThreadStacks, ShowTheProgramsFunctionAndLineOfEachBlockedCall) {
  StuckFixture fixture({"abba"});
  ASSERT_TRUE(fixture.ready());
  const pid_t a = fixture.tid("tid_a"), b = fixture.tid("tid_b");
  const std::vector<Waiter> waiters{{a, fixture.address("lock_b"), b}, {b, fixture.address("lock_a"), a}};
  ASSERT_TRUE(StuckFixture::wait_until([&] {
    for (const auto& waiter : waiters)
      if (observe_waiter(fixture.pid(), waiter, {}).evidence.state != WaiterState::futex_wait) return false;
    return true;
  }));

  const ProcessStacks stacks = take_stacks(fixture.pid(), {.tids = {a, b}});

  ASSERT_TRUE(stacks.failure.empty()) << stacks.failure;
  EXPECT_TRUE(stacks.not_done.empty());
  ASSERT_EQ(stacks.threads.size(), 2u);
  for (const auto& [tid, function, line] :
       {std::tuple{a, "worker_a", fixture.line("line_a")}, std::tuple{b, "worker_b", fixture.line("line_b")}}) {
    const ThreadStack* stack = stack_of(stacks, tid);
    ASSERT_NE(stack, nullptr);
    const auto first = first_program_frame(stack->frames);
    ASSERT_TRUE(first) << describe(*stack);
    const StackFrame& frame = stack->frames[*first];
    EXPECT_EQ(frame.function, function) << describe(*stack);
    EXPECT_EQ(frame.file, "stuck_fixture.c");
    EXPECT_EQ(frame.line, line);
    ASSERT_TRUE(frame.module);
    EXPECT_TRUE(ends_with(*frame.module, "/stuck_fixture")) << *frame.module;
    // Below it, the C library's lock call: named (libc6-dbg), from an absolute path.
    ASSERT_GT(*first, 0u);
    EXPECT_EQ(stack->frames[0].module.value_or("").front(), '/');
    EXPECT_TRUE(stack->frames[*first - 1].function) << describe(*stack);
    EXPECT_EQ(stack->frames[*first - 1].function->find('@'), std::string::npos) << describe(*stack);
  }
  // Let go at once: both threads are back asleep in their waits, not stopped.
  for (const auto& waiter : waiters) {
    const auto task = read_task(fixture.pid(), waiter.tid);
    EXPECT_NE(task.run_state, 't');
    EXPECT_EQ(observe_waiter(fixture.pid(), waiter, {}).evidence.state, WaiterState::futex_wait);
  }
}

// A lock call in an inlined function: a frame for it at the lock call's
// line, then one for the function it was inlined into at the call's line.
TEST(ThreadStacks, ShowAnInlinedCallAndTheFunctionItWasInlinedInto) {
  StuckFixture fixture({"inlined"});
  ASSERT_TRUE(fixture.ready());
  const pid_t a = fixture.tid("tid_a");
  const ProcessStacks stacks = take_stacks(fixture.pid(), {.tids = {a}});
  ASSERT_EQ(stacks.threads.size(), 1u) << stacks.failure;
  const auto& frames = stacks.threads[0].frames;
  const auto first = first_program_frame(frames);
  ASSERT_TRUE(first && *first + 1 < frames.size()) << describe(stacks.threads[0]);
  const StackFrame& inlined = frames[*first];
  const StackFrame& caller = frames[*first + 1];
  EXPECT_EQ(inlined.function, "relock_inline") << describe(stacks.threads[0]);
  EXPECT_EQ(inlined.file, "stuck_fixture.c");
  EXPECT_EQ(inlined.line, fixture.line("line_a"));
  EXPECT_EQ(caller.function, "inlined_relocker");
  EXPECT_EQ(caller.file, "stuck_fixture.c");
  EXPECT_EQ(caller.line, fixture.line("line_b"));
  EXPECT_EQ(caller.address, inlined.address);
}

namespace parked {
struct Child {
  [[noreturn]] __attribute__((noinline)) static void wait_for_ever(int ready) {
    (void)!write(ready, "r", 1);
    for (;;) pause();
  }
};
}  // namespace parked

// C++ functions read as the source names them: demangled.
TEST(ThreadStacks, NameCppFunctionsDemangled) {
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t child = fork();
  if (child == 0) parked::Child::wait_for_ever(ready[1]);
  char byte;
  ASSERT_EQ(read(ready[0], &byte, 1), 1);
  close(ready[0]);
  close(ready[1]);
  const ProcessStacks stacks = take_stacks(child, {.tids = {child}});
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  ASSERT_EQ(stacks.threads.size(), 1u) << stacks.failure;
  bool found = false;
  for (const auto& frame : stacks.threads[0].frames)
    found |= frame.function == "derodu::(anonymous namespace)::parked::Child::wait_for_ever(int)";
  EXPECT_TRUE(found) << describe(stacks.threads[0]);
}

TEST(ThreadStacks, TakesEveryThreadWhenNoneIsNamed) {
  StuckFixture fixture({"self"});
  ASSERT_TRUE(fixture.ready());
  const ProcessStacks stacks = take_stacks(fixture.pid(), {});
  ASSERT_TRUE(stacks.failure.empty()) << stacks.failure;
  ASSERT_EQ(stacks.threads.size(), 2u);
  EXPECT_EQ(stacks.threads[0].tid, fixture.pid());
  EXPECT_EQ(stacks.threads[1].tid, fixture.tid("tid_a"));
  for (const auto& stack : stacks.threads) EXPECT_FALSE(stack.frames.empty());
}

// A thousand threads: all of them within the budget, or those left over
// named with the reason. The time is printed, never asserted.
TEST(ThreadStacks, AThousandThreadsAreAllTakenOrNamedAsNotDone) {
  StuckFixture fixture({"threads:1000"});
  ASSERT_TRUE(fixture.ready());
  const auto start = std::chrono::steady_clock::now();
  const ProcessStacks stacks = take_stacks(fixture.pid(), {});
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(stacks.failure.empty()) << stacks.failure;
  EXPECT_EQ(stacks.threads.size() + stacks.not_done.size(), 1001u);
  for (const auto& [tid, why] : stacks.not_done) EXPECT_EQ(why, "out of time") << tid;
  std::printf("stacks of %zu of 1001 threads in %.1f ms\n", stacks.threads.size(),
              std::chrono::duration<double, std::milli>(took).count());
}

// A tid asked for that is not a thread of the process (it ended, and the
// number went to another process) is never stopped nor unwound.
TEST(ThreadStacks, ATidOfAnotherProcessIsLeftAlone) {
  StuckFixture mine({"abba"});
  StuckFixture other({"abba"});
  ASSERT_TRUE(mine.ready() && other.ready());
  const ProcessStacks stacks = take_stacks(mine.pid(), {.tids = {other.pid()}});
  EXPECT_TRUE(stacks.threads.empty());
  ASSERT_EQ(stacks.not_done.count(other.pid()), 1u);
  EXPECT_EQ(stacks.not_done.at(other.pid()), "the thread has ended");
}

// Ending while attached: every thread taken or named, no crash, no hang.
TEST(ThreadStacks, AProcessThatEndsWhileAttachedGivesNotes) {
  StuckFixture fixture({"threads:400", "5"});
  ASSERT_TRUE(fixture.ready());
  std::vector<pid_t> tids{fixture.pid()};
  for (pid_t tid = fixture.pid() + 1; tid < fixture.pid() + 400; ++tid) tids.push_back(tid);
  const ProcessStacks stacks = take_stacks(fixture.pid(), {.tids = tids});
  if (stacks.failure.empty()) {
    EXPECT_EQ(stacks.threads.size() + stacks.not_done.size(), tids.size());
  }
  std::map<std::string, int> reasons;
  for (const auto& [tid, why] : stacks.not_done) ++reasons[why];
  std::printf("ended while attached: %zu stacks taken; %s\n", stacks.threads.size(), stacks.failure.c_str());
  for (const auto& [why, count] : reasons) std::printf("  %d not done: %s\n", count, why.c_str());
  ASSERT_TRUE(fixture.reap());
  // Once it is gone: the whole request fails with one reason.
  const ProcessStacks after = take_stacks(fixture.pid(), {.tids = {fixture.pid()}});
  EXPECT_NE(after.failure.find("has ended"), std::string::npos) << after.failure;
  EXPECT_EQ(after.not_done.size(), 1u);
}

// A thread that another debugger holds cannot be attached: the note says so.
TEST(ThreadStacks, AThreadThatAnotherTracerHoldsIsNamedWithItsTracer) {
  StuckFixture fixture({"self"});
  ASSERT_TRUE(fixture.ready());
  const pid_t held = fixture.tid("tid_a");
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t tracer = fork();
  if (tracer == 0) {
    const char ok = ptrace(PTRACE_SEIZE, held, nullptr, nullptr) == 0 ? 'y' : 'n';
    (void)!write(ready[1], &ok, 1);
    for (;;) pause();
  }
  char ok = 'n';
  ASSERT_EQ(read(ready[0], &ok, 1), 1);
  close(ready[0]);
  close(ready[1]);
  ASSERT_EQ(ok, 'y');

  const ProcessStacks stacks = take_stacks(fixture.pid(), {.tids = {fixture.pid(), held}});

  kill(tracer, SIGKILL);
  waitpid(tracer, nullptr, 0);
  EXPECT_TRUE(stack_of(stacks, fixture.pid()));
  ASSERT_EQ(stacks.not_done.count(held), 1u);
  EXPECT_NE(stacks.not_done.at(held).find(fmt::format("already traced by process {}", tracer)), std::string::npos)
      << stacks.not_done.at(held);
}

TEST(ThreadStacks, AnotherUsersProcessIsRefusedWithAReason) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
  StuckFixture fixture({"self"});
  ASSERT_TRUE(fixture.ready());
  EXPECT_EXIT(
      {
        if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) _exit(3);
        const auto stacks = take_stacks(fixture.pid(), {});
        std::fprintf(stderr, "%s\n", stacks.failure.c_str());
        _exit(stacks.threads.empty() && !stacks.failure.empty() ? 0 : 1);
      },
      testing::ExitedWithCode(0), "another user");
}

StackFrame first_program_frame_of(const char* program) {
  StuckFixture fixture({"self"}, program);
  EXPECT_TRUE(fixture.ready());
  const ProcessStacks stacks = take_stacks(fixture.pid(), {.tids = {fixture.tid("tid_a")}});
  EXPECT_EQ(stacks.threads.size(), 1u) << stacks.failure;
  if (stacks.threads.empty()) return {};
  const auto first = first_program_frame(stacks.threads[0].frames);
  EXPECT_TRUE(first) << describe(stacks.threads[0]);
  return first ? stacks.threads[0].frames[*first] : StackFrame{};
}

// Without symbols or DWARF a frame is its module and offset, and the offset
// is the one of the same code in the unstripped build (ASLR moves only the base).
TEST(ThreadStacks, AStrippedProgramsFramesAreModuleAndOffset) {
  const StackFrame stripped = first_program_frame_of(STUCK_FIXTURE_STRIPPED);
  const StackFrame with_debug_info = first_program_frame_of(STUCK_FIXTURE);
  EXPECT_EQ(stripped.module, std::string(STUCK_FIXTURE_STRIPPED));
  EXPECT_FALSE(stripped.function);
  EXPECT_FALSE(stripped.file);
  EXPECT_FALSE(stripped.line);
  EXPECT_EQ(with_debug_info.function, "relocker");
  EXPECT_NE(stripped.module_offset, 0u);
  EXPECT_EQ(stripped.module_offset, with_debug_info.module_offset);
  EXPECT_NE(stripped.address, stripped.module_offset);  // a PIE, loaded elsewhere
}

// A frame without debug information (the stripped program) would be looked
// up from a debuginfod server named in the environment: none may be asked.
TEST(ThreadStacks, NeverAsksADebuginfodServer) {
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(listener, 8), 0);
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const std::string url = fmt::format("http://127.0.0.1:{}/", ntohs(address.sin_port));
  setenv("DEBUGINFOD_URLS", url.c_str(), 1);
  setenv("DEBUGINFOD_CACHE_PATH", testing::TempDir().c_str(), 1);
  setenv("DEBUGINFOD_TIMEOUT", "1", 1);  // a request, if made, gives up soon: the test fails, never hangs

  StuckFixture fixture({"self"}, STUCK_FIXTURE_STRIPPED);
  ASSERT_TRUE(fixture.ready());
  const ProcessStacks stacks = take_stacks(fixture.pid(), {});

  EXPECT_TRUE(stacks.failure.empty()) << stacks.failure;
  EXPECT_LT(accept(listener, nullptr, nullptr), 0) << "a debuginfod request reached " << url;
  close(listener);
  unsetenv("DEBUGINFOD_URLS");
  unsetenv("DEBUGINFOD_CACHE_PATH");
  unsetenv("DEBUGINFOD_TIMEOUT");
}

TEST(ThreadStacks, AFrameReadsAsItsSourceLineOrItsModuleAndOffset) {
  const auto frame = [](std::optional<std::string> function, std::optional<std::string> file, std::optional<int> line,
                        std::optional<std::string> module) {
    StackFrame f;
    f.address = 0x55d0c0de11c9;
    f.function = std::move(function);
    f.file = std::move(file);
    f.line = line;
    f.module = std::move(module);
    f.module_offset = module ? 0x11c9 : 0;
    return f;
  };
  struct Case {
    StackFrame frame;
    std::string label;
    std::string json;
  };
  for (const auto& c : {
           Case{frame("dine", "philosophers.c", 57, "/opt/philosophers"), "dine at philosophers.c:57",
                R"j({"address":"0x55d0c0de11c9","function":"dine","file":"philosophers.c","line":57,)j"
                R"j("module":"/opt/philosophers","module_offset":"0x11c9"})j"},
           Case{frame("Pool::get(int)", std::nullopt, std::nullopt, "/usr/lib/libpool.so.1"),
                "Pool::get(int) in libpool.so.1",
                R"j({"address":"0x55d0c0de11c9","function":"Pool::get(int)","file":null,"line":null,)j"
                R"j("module":"/usr/lib/libpool.so.1","module_offset":"0x11c9"})j"},
           Case{frame(std::nullopt, std::nullopt, std::nullopt, "/opt/server"), "server+0x11c9",
                R"j({"address":"0x55d0c0de11c9","function":null,"file":null,"line":null,)j"
                R"j("module":"/opt/server","module_offset":"0x11c9"})j"},
           Case{frame(std::nullopt, std::nullopt, std::nullopt, std::nullopt), "0x55d0c0de11c9",
                R"j({"address":"0x55d0c0de11c9","function":null,"file":null,"line":null,"module":null,)j"
                R"j("module_offset":null})j"},
       }) {
    EXPECT_EQ(frame_label(c.frame), c.label);
    EXPECT_EQ(nlohmann::ordered_json(c.frame).dump(), c.json);
  }
}

TEST(ThreadStacks, TheFirstProgramFrameIsPastTheLibraries) {
  const auto frame = [](const char* module) {
    StackFrame f;
    if (module != nullptr) f.module = module;
    return f;
  };
  struct Case {
    std::vector<StackFrame> frames;
    std::optional<std::size_t> first;
  };
  for (const auto& c : {
           Case{{frame("/usr/lib/x86_64-linux-gnu/libc.so.6"), frame("/opt/derodu/lib/libderodu_dodidod.so"),
                 frame("/home/u/server"), frame("/usr/lib/x86_64-linux-gnu/libc.so.6")},
                2},
           Case{{frame("[vdso]"), frame(nullptr), frame("/lib64/ld-linux-x86-64.so.2"), frame("/usr/lib/libapp.so.1")},
                3},
           Case{{frame("/home/u/server")}, 0},
           Case{{frame("/usr/lib/x86_64-linux-gnu/libc.so.6"), frame(nullptr)}, std::nullopt},
           Case{{}, std::nullopt},
       })
    EXPECT_EQ(first_program_frame(c.frames), c.first);
}

}  // namespace
}  // namespace derodu
