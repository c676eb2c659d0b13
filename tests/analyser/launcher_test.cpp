// The launcher: finding the library, the environment and exit status of the
// program, the timeout, and which trace files belong to a run.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>

#include "launcher.hpp"

namespace derodu {
namespace {

// Any library the dynamic linker can preload harmlessly: the program's own libc.
const char* kHarmlessLibrary = "libc.so.6";

LaunchResult run_shell(const std::string& script, std::optional<double> timeout = {}) {
  LaunchOptions o;
  o.command = {"/bin/sh", "-c", script};
  o.library = kHarmlessLibrary;
  o.timeout_seconds = timeout;
  return launch(o);
}

TEST(Launcher, ReturnsTheProgramsStatusAndSignalAs128PlusN) {
  EXPECT_EQ(run_shell("exit 0").exit_status, 0);
  EXPECT_EQ(run_shell("exit 3").exit_status, 3);
  EXPECT_EQ(run_shell("kill -TERM $$").exit_status, 128 + SIGTERM);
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

TEST(Launcher, TimeoutKillsTheProgramAndItsDescendants) {
  auto start = std::chrono::steady_clock::now();
  LaunchResult r = run_shell("sleep 60 & sleep 60; wait", 0.3);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.exit_status, 128 + SIGKILL);
  EXPECT_GE(r.killed.size(), 3u);  // the shell and both sleeps
  EXPECT_NE(std::find(r.killed.begin(), r.killed.end(), r.child), r.killed.end());
  EXPECT_GT(r.kill_ns, r.started_ns);
  EXPECT_EQ(r.still_running, 0u);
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
  EXPECT_NE(c[1].find("lib"), std::string::npos);
  EXPECT_THROW(find_library("/nonexistent/libderodu_dodidod.so"), LaunchError);
  // --lib is taken as given, made absolute so that a program that changes directory still finds it.
  ASSERT_EQ(::chdir("/bin"), 0);
  EXPECT_EQ(find_library("sh")[0], '/');
}

class RunTraces : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/derodu-run-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::system(("rm -rf " + dir_).c_str()); }
  void touch(const std::string& name, std::int64_t age_seconds = 0) {
    std::string path = dir_ + "/" + name;
    std::ofstream(path) << "1|a|1|1\n";
    if (age_seconds == 0) return;
    timespec times[2];
    ::clock_gettime(CLOCK_REALTIME, &times[0]);
    times[0].tv_sec -= age_seconds;
    times[1] = times[0];
    ::utimensat(AT_FDCWD, path.c_str(), times, 0);
  }
  std::string dir_;
};

TEST_F(RunTraces, FreshFilesOfThisUserWithTheProgramFirst) {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
  std::int64_t since = static_cast<std::int64_t>(now.tv_sec - 5) * 1'000'000'000;
  touch("lock.info.30");
  touch("lock.info.20");
  touch("lock.info.40");
  touch("lock.info.50");  // derodu's own, when LD_PRELOAD traced it too
  touch("lock.info.60", 3600);  // an older run's
  touch("lock.info.x");
  touch("other.txt");
  auto found = find_run_traces(dir_, since, ::getuid(), 40, 50);
  std::vector<pid_t> pids;
  for (const auto& f : found) pids.push_back(f.pid);
  EXPECT_EQ(pids, (std::vector<pid_t>{40, 20, 30}));
  EXPECT_EQ(found[0].path, dir_ + "/lock.info.40");
  EXPECT_TRUE(find_run_traces(dir_, since, ::getuid() + 1, 40, 50).empty());
}

}  // namespace
}  // namespace derodu
