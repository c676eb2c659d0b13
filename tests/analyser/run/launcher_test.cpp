// The launcher: finding the library and the program, the environment and exit
// status of the program, the timeout, the process tree, and which trace files
// belong to a run.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "run/exec_plan.hpp"
#include "run/launcher.hpp"
#include "run/preload.hpp"
#include "run/run_watch.hpp"
#include "run/wait_loop.hpp"
#include "run/process_family.hpp"
#include "sys/process_tree.hpp"
#include "scratch_dir.hpp"

namespace derodu {
namespace {

// Any library the dynamic linker can preload harmlessly: the program's own libc.
const char* kHarmlessLibrary = "libc.so.6";

std::string fmt_stat(pid_t pid, pid_t parent, char state) {
  return std::to_string(pid) + " (cmd) " + state + " " + std::to_string(parent) + " 1 1 0 -1\n";
}

using std::chrono::milliseconds;

LaunchResult run_shell(const std::string& script, std::optional<milliseconds> timeout = {},
                       milliseconds kill_after = std::chrono::seconds(2)) {
  LaunchOptions o;
  o.command = {"/bin/sh", "-c", script};
  o.library = kHarmlessLibrary;
  o.timeout = timeout;
  o.kill_after = kill_after;
  return launch(o);
}

bool contains(const std::vector<pid_t>& pids, pid_t pid) { return std::find(pids.begin(), pids.end(), pid) != pids.end(); }

// A fresh directory under /tmp, removed with the fixture.
class LauncherFiles : public ::testing::Test {
 protected:
  std::string write(const std::string& name, const std::string& text, std::filesystem::perms mode) {
    std::string path = dir_ + "/" + name;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path) << text;
    std::filesystem::permissions(path, mode);
    return path;
  }
  ScratchDir scratch_{"launch"};
  std::string dir_ = scratch_.path();
};

constexpr auto kExecutable = std::filesystem::perms::owner_all;
constexpr auto kReadOnly = std::filesystem::perms::owner_read;

TEST(Launcher, ReturnsTheProgramsStatusAndSignalAs128PlusN) {
  EXPECT_EQ(run_shell("exit 0").exit_status, 0);
  EXPECT_EQ(run_shell("exit 3").exit_status, 3);
  EXPECT_EQ(run_shell("kill -TERM $$").exit_status, 128 + SIGTERM);
}

// A thread that the watch still traces and that stopped (its detach came
// too early) is let go by the wait loop, or the program waits for it for ever.
TEST(Launcher, AThreadLeftTracedThatStopsIsLetGo) {
  int tid_pipe[2], go_pipe[2];
  ASSERT_EQ(::pipe(tid_pipe), 0);
  ASSERT_EQ(::pipe(go_pipe), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    static int fds[2] = {tid_pipe[1], go_pipe[0]};
    pthread_t thread;
    ::pthread_create(&thread, nullptr, [](void*) -> void* {
      const pid_t tid = static_cast<pid_t>(::syscall(SYS_gettid));
      (void)!::write(fds[0], &tid, sizeof tid);
      char go;
      (void)!::read(fds[1], &go, 1);
      return nullptr;
    }, nullptr);
    ::pthread_join(thread, nullptr);
    ::_exit(3);
  }
  pid_t tid = 0;
  ASSERT_EQ(::read(tid_pipe[0], &tid, sizeof tid), static_cast<ssize_t>(sizeof tid));
  ASSERT_EQ(::ptrace(PTRACE_SEIZE, tid, nullptr, nullptr), 0) << std::strerror(errno);
  ASSERT_EQ(::ptrace(PTRACE_INTERRUPT, tid, nullptr, nullptr), 0);
  ASSERT_EQ(::write(go_pipe[1], "g", 1), 1);

  int status = 0;
  bool ended = false;
  for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
       !ended && std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(milliseconds(5)))
    for (pid_t p; !ended && (p = reap_next_child(status)) > 0;) ended = p == pid;
  if (!ended) {  // its traced thread must be reaped first, by a wait for any child
    ::kill(pid, SIGKILL);
    while (::waitpid(-1, nullptr, 0) != pid) {
    }
  }
  EXPECT_TRUE(ended) << "the program did not end: its thread stayed stopped";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3);
  for (int fd : {tid_pipe[0], tid_pipe[1], go_pipe[0], go_pipe[1]}) ::close(fd);
}

TEST(Launcher, PreloadsTheLibraryBeforeWhatTheProgramInherited) {
  EXPECT_EQ(compose_preload("/l/lib.so", nullptr), "/l/lib.so");
  EXPECT_EQ(compose_preload("/l/lib.so", ""), "/l/lib.so");
  EXPECT_EQ(compose_preload("/l/lib.so", "/x/a.so /y/b.so"), "/l/lib.so:/x/a.so /y/b.so");
  ::unsetenv("LD_PRELOAD");
  EXPECT_EQ(run_shell("test \"$LD_PRELOAD\" = libc.so.6").exit_status, 0);
}

TEST(Launcher, IgnoresSigintWhileWaitingButTheProgramDoesNot) {
  // The program interrupts its parent (derodu here) and goes on: the run still ends normally.
  EXPECT_EQ(run_shell("kill -INT $PPID; kill -QUIT $PPID; sleep 0.1; exit 5").exit_status, 5);
  // The program itself starts with the default action.
  EXPECT_EQ(run_shell("kill -INT $$").exit_status, 128 + SIGINT);
}

// The program signals derodu (its parent here), which passes the signal on to
// the program and what it started, and goes on waiting: the shell's trap ends it.
TEST(Launcher, SigtermAndSighupToDeroduArePassedOnToTheProgramAndWhatItStarted) {
  for (int signal : {SIGTERM, SIGHUP}) {
    const std::string name = signal == SIGTERM ? "TERM" : "HUP";
    // The trap waits for the sleep to end of it, so that nothing is left running when the shell ends.
    LaunchResult r = run_shell("trap 'wait; exit 7' " + name + "; sleep 60 & kill -" + name + " $PPID; wait");
    EXPECT_EQ(r.exit_status, 7) << name;
    ASSERT_EQ(r.passed_on.size(), 1u) << name;
    EXPECT_EQ(r.passed_on[0].signal, signal);
    EXPECT_EQ(r.passed_on[0].sender, r.child);
    EXPECT_TRUE(contains(r.passed_on[0].to, r.child));
    EXPECT_GE(r.passed_on[0].to.size(), 2u) << name << ": the sleep did not get it";
    EXPECT_EQ(r.still_running, 0u) << name;
  }
}

TEST(Launcher, TheTimeoutStillHoldsAfterAPassedOnSigterm) {
  LaunchResult r = run_shell("trap '' TERM; kill -TERM $PPID; sleep 60", milliseconds(300), milliseconds(300));
  ASSERT_EQ(r.passed_on.size(), 1u);
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.stop_signal, SIGKILL);
  EXPECT_EQ(r.exit_status, 128 + SIGKILL);
}

TEST(Launcher, TheProgramStartsWithNoSignalBlocked) {
  sigset_t none;
  ::sigemptyset(&none);
  ASSERT_EQ(::sigprocmask(SIG_SETMASK, &none, nullptr), 0);
  EXPECT_EQ(run_shell("grep -q '^SigBlk:[[:space:]]*0*$' /proc/self/status").exit_status, 0);
}

TEST(Launcher, TimeoutSendsSigtermToTheProgramAndItsDescendants) {
  auto start = std::chrono::steady_clock::now();
  LaunchResult r = run_shell("sleep 60 & sleep 60; wait", milliseconds(300));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.stop_signal, SIGTERM);
  EXPECT_EQ(r.exit_status, 128 + SIGTERM);
  EXPECT_GE(r.killed.size(), 3u);  // the shell and both sleeps
  EXPECT_TRUE(contains(r.killed, r.child));
  EXPECT_TRUE(r.sigkilled.empty());
  EXPECT_GT(r.term_ns, r.started_ns);
  EXPECT_EQ(r.kill_ns, r.term_ns);
  ASSERT_TRUE(r.end_of(r.child));
  EXPECT_EQ(r.end_of(r.child)->ns, r.term_ns);
  EXPECT_TRUE(r.end_of(r.child)->signalled);
  EXPECT_EQ(r.still_running, 0u);
}

TEST(Launcher, WhatIgnoresSigtermGetsSigkillAfterKillAfter) {
  // The ignored disposition is inherited: the sleep ignores SIGTERM too.
  LaunchResult r = run_shell("trap '' TERM; sleep 60 & wait; sleep 60", milliseconds(200), milliseconds(300));
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.stop_signal, SIGKILL);
  EXPECT_EQ(r.exit_status, 128 + SIGKILL);
  EXPECT_TRUE(contains(r.sigkilled, r.child));
  EXPECT_GE(r.sigkilled.size(), 2u);
  EXPECT_GE(r.kill_ns - r.term_ns, 300'000'000);
  EXPECT_EQ(r.end_of(r.child)->ns, r.kill_ns);
  EXPECT_EQ(r.still_running, 0u);
}

TEST(Launcher, ADescendantThatIgnoresSigtermIsKilledAfterTheProgramEnded) {
  LaunchResult r = run_shell("(trap '' TERM; sleep 60) & sleep 60; wait", milliseconds(200), milliseconds(300));
  EXPECT_EQ(r.stop_signal, SIGTERM);
  EXPECT_EQ(r.exit_status, 128 + SIGTERM);
  EXPECT_FALSE(contains(r.sigkilled, r.child));
  EXPECT_FALSE(r.sigkilled.empty());  // the subshell and its sleep
  EXPECT_EQ(r.end_of(r.child)->ns, r.term_ns);
  EXPECT_EQ(r.end_of(r.sigkilled.front())->ns, r.kill_ns);
  EXPECT_EQ(r.still_running, 0u);
}

TEST(Launcher, KillAfterZeroSendsSigkillAtOnce) {
  LaunchResult r = run_shell("trap '' TERM; sleep 60", milliseconds(200), milliseconds(0));
  EXPECT_EQ(r.stop_signal, SIGKILL);
  EXPECT_EQ(r.exit_status, 128 + SIGKILL);
  EXPECT_EQ(r.term_ns, 0);
  EXPECT_EQ(r.killed, r.sigkilled);
  EXPECT_TRUE(contains(r.sigkilled, r.child));
}

TEST(Launcher, AProgramThatEndsInTimeIsNotSignalled) {
  LaunchResult r = run_shell("exit 4", std::chrono::seconds(30));
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.stop_signal, 0);
  EXPECT_EQ(r.exit_status, 4);
  EXPECT_TRUE(r.killed.empty());
  ASSERT_TRUE(r.end_of(r.child));
  EXPECT_EQ(r.end_of(r.child)->ns, r.ended_ns);
  EXPECT_FALSE(r.end_of(r.child)->signalled);
  EXPECT_FALSE(r.end_of(r.child + 100000));
}

// A watch that, at the timeout, wants a look that lasts far longer than the
// test, and ends the program as the look begins (it writes the line the
// program waits for). The program's end must be seen while the look goes
// on: the program is neither signalled nor taken for one that timed out.
class LongLookAtTheTimeout final : public RunWatch {
 public:
  explicit LongLookAtTheTimeout(std::string fifo) : fifo_(std::move(fifo)) {}
  WatchTurn turn(std::int64_t now) override {
    ++turns;
    return {false, looking ? std::optional<std::int64_t>(now + kLook) : std::nullopt};
  }
  bool ready_for_timeout(std::int64_t) override {
    if (!looking) {
      looking = true;
      const int fd = ::open(fifo_.c_str(), O_WRONLY | O_CLOEXEC);
      EXPECT_GE(fd, 0) << std::strerror(errno);
      EXPECT_EQ(::write(fd, "go\n", 3), 3);
      ::close(fd);
    }
    return false;
  }
  bool looking = false;
  int turns = 0;

 private:
  static constexpr std::int64_t kLook = 3'600'000'000'000;  // ns: an hour
  std::string fifo_;
};

TEST_F(LauncherFiles, TheProgramsEndDuringTheWatchsLookAtTheTimeoutIsNoTimeout) {
  const std::string fifo = dir_ + "/go";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  LongLookAtTheTimeout watch(fifo);
  LaunchOptions o;
  o.command = {"/bin/sh", "-c", "read line < " + fifo + "; sleep 0.5; exit 3"};
  o.library = kHarmlessLibrary;
  o.timeout = milliseconds(100);
  o.watch = &watch;
  LaunchResult r = launch(o);
  EXPECT_TRUE(watch.looking);
  EXPECT_GT(watch.turns, 0);
  // The loop waits for its next reason meanwhile (a sample of the process
  // tree every 5 ms: about a hundred turns); one that polled without
  // waiting would turn many thousands of times.
  EXPECT_LT(watch.turns, 2000);
  EXPECT_EQ(r.exit_status, 3);
  EXPECT_FALSE(r.timed_out);
  EXPECT_TRUE(r.killed.empty());
  EXPECT_EQ(r.stop_signal, 0);
}

// Whatever ends a launch, derodu adopts no orphan after it.
class ThrowingWatch final : public RunWatch {
 public:
  WatchTurn turn(std::int64_t) override { throw std::runtime_error("the watch failed"); }
  bool ready_for_timeout(std::int64_t) override { return true; }
};

TEST_F(LauncherFiles, IsNoSubreaperAfterALaunchThatThrew) {
  const std::string fifo = dir_ + "/go";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ThrowingWatch watch;
  LaunchOptions o;
  o.command = {"/bin/sh", "-c", "read line < " + fifo};  // still running at the watch's first turn
  o.library = kHarmlessLibrary;
  o.watch = &watch;
  EXPECT_THROW(launch(o), std::runtime_error);
  int subreaper = -1;
  ASSERT_EQ(::prctl(PR_GET_CHILD_SUBREAPER, &subreaper), 0);
  EXPECT_EQ(subreaper, 0);
  const int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(::write(fd, "go\n", 3), 3);
  ::close(fd);
  while (::waitpid(-1, nullptr, 0) > 0) {
  }
}

TEST(Launcher, AProgramThatCannotRunIsAnError) {
  LaunchOptions o;
  o.command = {"/nonexistent/program"};
  o.library = kHarmlessLibrary;
  try {
    launch(o);
    FAIL() << "no error";
  } catch (const LaunchError& e) {
    EXPECT_NE(std::string(e.what()).find("cannot run /nonexistent/program"), std::string::npos) << e.what();
    EXPECT_EQ(e.exit_status(), 127);
  }
}

TEST(Launcher, LooksForTheLibraryNextToItselfThenInTheInstalledFolder) {
  auto c = library_candidates("/opt/x/bin");
  ASSERT_EQ(c.size(), 2u);
  EXPECT_EQ(c[0], "/opt/x/bin/libderodu_dodidod.so");
  EXPECT_EQ(c[1].rfind("/opt/x/bin/", 0), 0u);
  // The installed library folder, reached from the binary's folder.
  std::filesystem::path installed = std::filesystem::path(c[1]).lexically_normal();
  EXPECT_EQ(installed.filename(), "libderodu_dodidod.so");
  EXPECT_NE(installed.parent_path(), "/opt/x/bin");
  EXPECT_EQ(installed.string().rfind("/opt/x/lib", 0), 0u) << installed;
  EXPECT_THROW(find_library("/nonexistent/libderodu_dodidod.so"), LaunchError);
}

TEST_F(LauncherFiles, LibPathIsMadeAbsolute) {
  // --lib is taken as given, made absolute so that a program that changes
  // directory still finds it: here a path relative to this test's directory.
  std::string library = write("lib.so", "", kReadOnly);
  std::string relative = std::filesystem::relative(library, std::filesystem::current_path());
  ASSERT_NE(relative[0], '/');
  EXPECT_EQ(find_library(relative), std::filesystem::canonical(library).string());
}

TEST(Launcher, AProgramWithoutPathIsLookedUpInPath) {
  LaunchOptions o;
  o.command = {"sh", "-c", "exit 4"};
  o.library = kHarmlessLibrary;
  EXPECT_EQ(launch(o).exit_status, 4);
}

TEST_F(LauncherFiles, AnExecutableFileWithoutInterpreterLineRunsInTheShell) {
  LaunchOptions o;
  o.command = {write("script", "exit 5\n", kExecutable)};
  o.library = kHarmlessLibrary;
  EXPECT_EQ(launch(o).exit_status, 5);
}

TEST_F(LauncherFiles, AFileThatIsNotExecutableExits126) {
  LaunchOptions o;
  o.library = kHarmlessLibrary;
  for (const std::string& program : {write("plain", "exit 5\n", kReadOnly), dir_}) {
    o.command = {program};
    try {
      launch(o);
      ADD_FAILURE() << program << ": no error";
    } catch (const LaunchError& e) {
      EXPECT_EQ(e.exit_status(), 126) << program << ": " << e.what();
    }
  }
}

TEST_F(LauncherFiles, ResolvesLikeExecvp) {
  write("a/prog", "", kReadOnly);
  std::string b = write("b/prog", "", kExecutable);
  std::filesystem::create_directories(dir_ + "/c/prog");
  std::string a_dir = dir_ + "/a", b_dir = dir_ + "/b", c_dir = dir_ + "/c";
  struct Row {
    std::string name;
    std::string path;  // PATH
    ResolvedProgram want;
  };
  for (const Row& row : std::vector<Row>{
           {"prog", a_dir + ":" + b_dir, {b, 0}},          // a non-executable one is passed over
           {"prog", b_dir + ":" + a_dir, {b, 0}},          // the first one wins
           {"prog", a_dir + ":" + c_dir, {"", EACCES}},    // found, but nothing to run
           {"prog", dir_ + "/none:" + dir_, {"", ENOENT}},  // nowhere
           {"./x/prog", a_dir, {"./x/prog", 0}},           // a path is taken as it is
           {"", b_dir, {"", ENOENT}},
       }) {
    ResolvedProgram got = resolve_program(row.name, row.path.c_str());
    EXPECT_EQ(got.path, row.want.path) << row.name << " in " << row.path;
    EXPECT_EQ(got.error, row.want.error) << row.name << " in " << row.path;
  }
  // Without PATH, the system's default search path.
  EXPECT_EQ(resolve_program("sh", nullptr).path, "/bin/sh");
}

TEST(ExecPlan, SetsLdPreloadInTheEnvironment) {
  struct Row {
    std::vector<const char*> env;
    std::vector<std::string> want;
  };
  for (const Row& row : std::vector<Row>{
           {{"A=1", "B=2"}, {"A=1", "B=2", "LD_PRELOAD=/l.so"}},
           {{"A=1", "LD_PRELOAD=x.so", "B=2"}, {"A=1", "LD_PRELOAD=/l.so", "B=2"}},
           {{"LD_PRELOAD=x.so", "LD_PRELOAD=y.so", "B=2"}, {"LD_PRELOAD=/l.so", "B=2"}},
           {{"LD_PRELOADX=1"}, {"LD_PRELOADX=1", "LD_PRELOAD=/l.so"}},
       }) {
    std::vector<char*> env;
    for (const char* e : row.env) env.push_back(const_cast<char*>(e));
    env.push_back(nullptr);
    EXPECT_EQ(environment_with_preload(env.data(), "/l.so"), row.want);
  }
}

TEST(ExecPlan, BuildsEveryArrayBeforeTheFork) {
  ExecPlan plan("/x/prog", {"prog", "a", "b"}, {"A=1"});
  auto strings = [](const std::vector<char*>& v) {
    EXPECT_EQ(v.back(), nullptr);
    return std::vector<std::string>(v.begin(), v.end() - 1);
  };
  EXPECT_EQ(strings(plan.argv()), (std::vector<std::string>{"prog", "a", "b"}));
  EXPECT_EQ(strings(plan.envp()), (std::vector<std::string>{"A=1"}));
  // As execvp runs a file the kernel cannot: the shell, with the file as its script.
  EXPECT_EQ(strings(plan.shell_argv()), (std::vector<std::string>{"/bin/sh", "/x/prog", "a", "b"}));
}

TEST(ProcessTree, AZombieMayHaveReapedAChildWhenItsChildrensCountsOrSigchldSaySo) {
  // After minflt: cminflt majflt cmajflt utime stime cutime cstime.
  const auto stat = [](std::string counts) { return "7 (a (b) c) Z 1 7 7 0 -1 4194560 291 " + counts; };
  const std::string quiet = "Name:\tx\nSigIgn:\t0000000001001000\nSigCgt:\t0000000180000000\n";
  struct Row {
    std::string stat, status;
    bool may;
  };
  for (const Row& row : std::vector<Row>{
           {stat("0 0 0 0 0 0 0"), quiet, false},
           {stat("0 5 0 9 9 0 0"), quiet, false},  // its own faults and times
           {stat("380 0 0 0 0 0 0"), quiet, true},  // a child's page faults
           {stat("0 0 2 0 0 0 0"), quiet, true},
           {stat("0 0 0 0 0 1 0"), quiet, true},  // a child's time
           {stat("0 0 0 0 0 0 3"), quiet, true},
           {stat("0 0 0 0 0 0 0"), "SigIgn:\t0000000000010000\nSigCgt:\t0\n", true},  // SIGCHLD ignored
           {stat("0 0 0 0 0 0 0"), "SigIgn:\t0\nSigCgt:\t0000000000010000\n", true},  // SIGCHLD caught
           {stat("0 0 0 0 0 0 0"), "Name:\tx\n", true},
           {stat("0 0 0 0"), quiet, true},  // cut short
           {"", "", true},
       }) {
    EXPECT_EQ(may_have_reaped_a_child(row.stat, "\n" + row.status), row.may) << row.stat << " / " << row.status;
  }
}

TEST(ProcessTree, ParsesTheParentAndStateOfAStatLine) {
  struct Row {
    std::string text;
    std::optional<pid_t> parent;
    bool zombie;
  };
  for (const Row& row : std::vector<Row>{
           {"7 (sh) S 3 7 7 0 -1", 3, false},
           {"7 (a (b)) Z) Z 12 7 7", 12, true},  // the name ends at the last parenthesis
           {"7 (x y) R 1", 1, false},
           {"7 (sh) S", std::nullopt, false},
           {"", std::nullopt, false},
           {"7 sh S 3", std::nullopt, false},
       }) {
    auto e = parse_proc_stat(7, row.text);
    ASSERT_EQ(e.has_value(), row.parent.has_value()) << row.text;
    if (!e) continue;
    EXPECT_EQ(e->parent, *row.parent) << row.text;
    EXPECT_EQ(e->zombie, row.zombie) << row.text;
  }
}

TEST_F(LauncherFiles, ProcessTreeFindsDescendantsInAProcRoot) {
  auto stat = [&](pid_t pid, pid_t parent, char state) {
    write(std::to_string(pid) + "/stat", fmt_stat(pid, parent, state), kReadOnly);
  };
  stat(1, 0, 'S');
  stat(10, 1, 'S');  // the program's launcher
  stat(11, 10, 'Z');  // a zombie, whose child was adopted by...
  stat(12, 10, 'S');  // ...the launcher, as its subreaper
  stat(13, 12, 'R');
  stat(20, 1, 'S');  // not ours
  write("self", "", kReadOnly);  // not a pid
  write("10/task/10/children", "11 12 ", kReadOnly);
  write("10/task/15/children", "16\n", kReadOnly);  // a child of another thread
  write("12/task/12/children", "13", kReadOnly);
  ProcessTree tree(dir_);

  std::vector<pid_t> pids;
  for (const ProcessEntry& e : tree.descendants(10)) pids.push_back(e.pid);
  EXPECT_EQ(pids, (std::vector<pid_t>{11, 12, 13}));  // parents first
  EXPECT_EQ(tree.live_descendant_count(10), 2u);
  EXPECT_EQ(tree.children(10), (std::vector<pid_t>{11, 12, 16}));
  std::set<pid_t> seen{99};
  tree.sample_descendants(10, seen);
  EXPECT_EQ(seen, (std::set<pid_t>{11, 12, 13, 16, 99}));
  EXPECT_EQ(tree.entry(12)->parent, 10);
  EXPECT_FALSE(tree.entry(30));
}

TEST(ProcessFamily, SignalsTheProgramAndItsDescendantsThroughPidfds) {
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {  // a child with a child of its own, both waiting for a signal
    if (::fork() < 0) ::_exit(1);
    ssize_t ignored = ::write(ready[1], "x", 1);
    (void)ignored;
    for (;;) ::pause();
  }
  char c;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);
  ::close(ready[1]);
  ProcessFamily family(::getpid(), ProcessTree{});
  family.add(Pidfd::open(child));
  std::vector<pid_t> signalled = family.signal_all(SIGKILL);
  EXPECT_EQ(signalled.size(), 2u);
  EXPECT_TRUE(contains(signalled, child));
  EXPECT_FALSE(contains(signalled, ::getppid()));
  family.wait_for_all(std::chrono::seconds(10));
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
}

TEST(Pidfd, KnowsWhenItsProcessIsReaped) {
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) ::_exit(0);
  Pidfd p = Pidfd::open(child);
  ASSERT_TRUE(p.valid());
  for (int i = 0; i < 1000 && !p.exited(); ++i) ::usleep(1000);
  EXPECT_TRUE(p.exited());
  EXPECT_TRUE(p.unreaped());  // a zombie: the pid still names it
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_FALSE(p.unreaped());  // the pid may name another process now; the pidfd never does
  EXPECT_FALSE(p.send(SIGTERM));
}

}  // namespace
}  // namespace derodu
