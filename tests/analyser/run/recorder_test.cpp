// What `derodu run` records while the program runs: following a growing
// trace, what /proc says about a process and its threads, the facts written
// to the context file, which new traces are the run's, and what becomes of
// the traces after the run.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <set>
#include <thread>

#include "context/run_context.hpp"
#include "run/launcher.hpp"
#include "run/run_recorder.hpp"
#include "run/run_traces.hpp"
#include "run/traced_process.hpp"
#include "sys/proc_facts.hpp"
#include "trace/trace_tail.hpp"
#include "scratch_dir.hpp"

namespace derodu {
namespace {

namespace fs = std::filesystem;

class TempDir : public ::testing::Test {
 protected:
  std::string put(const std::string& name, const std::string& text) {
    std::string path = dir_ + "/" + name;
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::app) << text;
    return path;
  }
  ScratchDir scratch_{"recorder"};
  std::string dir_ = scratch_.path();
};

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A /proc/PID/stat line: the name holds a space and a parenthesis, as a
// real one may; field 22 is the start time in clock ticks.
std::string stat_line(pid_t pid, pid_t parent, std::uint64_t start_ticks, char state = 'S') {
  std::string line = std::to_string(pid) + " (odd) name) " + state + " " + std::to_string(parent);
  for (int field = 5; field < 22; ++field) line += " 0";
  return line + " " + std::to_string(start_ticks) + " 0 0\n";
}

// ---- the tail ----------------------------------------------------------------

using TailTest = TempDir;

TEST_F(TailTest, ALineWaitsForItsLineFeedAndAPollReadsAtMostItsBudget) {
  std::string path = put("lock.info.7", "1|a|1|7\n0|a|2");
  std::vector<std::int32_t> tids;
  TraceTail tail(path, [&](std::span<const TraceEvent> events) {
    for (const TraceEvent& e : events) tids.push_back(e.tid);
  });
  ASSERT_TRUE(tail.valid());
  EXPECT_EQ(tail.poll(1 << 20), 13u);
  EXPECT_EQ(tids, (std::vector<std::int32_t>{7}));
  put("lock.info.7", "|8\n");
  tail.poll(1 << 20);
  EXPECT_EQ(tids, (std::vector<std::int32_t>{7, 8}));

  std::string many;
  for (int i = 0; i < 100; ++i) many += "1|b|" + std::to_string(10 + i) + "|9\n";
  put("lock.info.7", many);
  EXPECT_EQ(tail.poll(50), 50u);
  EXPECT_LT(tids.size(), 10u);
  tail.drain();
  EXPECT_EQ(tids.size(), 102u);
  EXPECT_EQ(tail.stats().events, 102u);
  EXPECT_EQ(tail.poll(1 << 20), 0u);
}

// The mapped writer's live file: lines, then zero bytes up to its size. A
// zero byte at a line start is a line not stored yet: the tail stops there
// and reads from there again, and a file that only grew is no new line.
TEST_F(TailTest, StopsAtALineNotStoredYetAndReadsItWhenItIsThere) {
  const std::string path = dir_ + "/lock.info.9";
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, 4096), 0);
  auto store = [&](off_t at, const std::string& line) {
    ASSERT_EQ(::pwrite(fd, line.data(), line.size(), at), static_cast<ssize_t>(line.size()));
  };
  std::vector<std::int32_t> tids;
  TraceTail tail(path, [&](std::span<const TraceEvent> events) {
    for (const TraceEvent& e : events) tids.push_back(e.tid);
  });
  ASSERT_TRUE(tail.valid());
  store(0, "1|a|1|7\n");
  store(16, "1|a|3|9\n");  // after a line reserved but not stored yet
  EXPECT_EQ(tail.poll(1 << 20), 8u);
  EXPECT_EQ(tail.poll(1 << 20), 0u);
  ASSERT_EQ(::ftruncate(fd, 1 << 20), 0);
  EXPECT_EQ(tail.poll(1 << 20), 0u);
  tail.drain();
  EXPECT_EQ(tids, (std::vector<std::int32_t>{7}));
  store(8, "1|a|2|8\n");
  EXPECT_EQ(tail.poll(1 << 20), 16u);
  EXPECT_EQ(tids, (std::vector<std::int32_t>{7, 8, 9}));
  EXPECT_EQ(tail.stats().malformed, 0u);
  EXPECT_EQ(tail.stats().zero_tail_bytes, 0u);
  ::close(fd);
}

TEST_F(TailTest, DoesNotFollowASymbolicLink) {
  std::string target = put("target", "1|a|1|7\n");
  fs::create_symlink(target, dir_ + "/lock.info.8");
  TraceTail tail(dir_ + "/lock.info.8", [](std::span<const TraceEvent>) {});
  EXPECT_FALSE(tail.valid());
  EXPECT_EQ(tail.poll(1 << 20), 0u);
}

// A read that fails is no end of the file: the tail keeps its error for the
// run to say, and reads no more. /proc/self/mem is a regular file whose
// first page, unmapped, fails with EIO.
TEST(Tail, AReadErrorIsKeptNotTakenForTheEnd) {
  TraceTail tail("/proc/self/mem", [](std::span<const TraceEvent>) {});
  ASSERT_TRUE(tail.valid());
  EXPECT_EQ(tail.poll(1 << 20), 0u);
  EXPECT_EQ(tail.read_error(), EIO);
  EXPECT_EQ(tail.poll(1 << 20), 0u);
  EXPECT_EQ(tail.read_error(), EIO);
}

// ---- /proc -------------------------------------------------------------------

TEST(ProcFacts, ReadsTgidStartTimeAndCommandLine) {
  EXPECT_EQ(parse_status_tgid("Name:\tworker\nUmask:\t0022\nState:\tS\nTgid:\t4309\nNgid:\t0\nPid:\t4311\n"), 4309);
  EXPECT_EQ(parse_status_tgid("Name:\tTgid: 5\nPid:\t4311\n"), std::nullopt);
  EXPECT_EQ(parse_start_ticks(stat_line(4311, 4309, 123456)), 123456u);
  EXPECT_EQ(parse_start_ticks("4311 (short) S 1 2 3"), std::nullopt);
  EXPECT_EQ(parse_cmdline(std::string("gcc\0-c\0\0a b.c\0", 14)),
            (std::vector<std::string>{"gcc", "-c", "", "a b.c"}));
  EXPECT_EQ(boot_ticks_to_realtime_ns(100) - boot_ticks_to_realtime_ns(0), 100LL * 1'000'000'000 / ::sysconf(_SC_CLK_TCK));
}

using LineageTest = TempDir;

TEST_F(LineageTest, AParentChainReachesTheRunOrNot) {
  // 100 is derodu; 101 its child, 102 a grandchild (a zombie); 201 under init.
  put("proc/101/stat", stat_line(101, 100, 1));
  put("proc/102/stat", stat_line(102, 101, 1, 'Z'));
  put("proc/201/stat", stat_line(201, 1, 1));
  ProcFacts proc(dir_ + "/proc");
  struct Row {
    pid_t pid;
    ProcFacts::Lineage want;
  };
  for (Row row : {Row{101, ProcFacts::Lineage::descendant}, Row{102, ProcFacts::Lineage::descendant},
                  Row{201, ProcFacts::Lineage::foreign}, Row{999, ProcFacts::Lineage::vanished}})
    EXPECT_EQ(proc.lineage(row.pid, 100), row.want) << "pid " << row.pid;
}

// ---- the facts of one trace ----------------------------------------------------

class TracedProcessTest : public TempDir {
 protected:
  void SetUp() override {
    TempDir::SetUp();
    proc_root_ = dir_ + "/proc";
    trace_ = put("lock.info.50", "");
    process(50, 40, "/usr/bin/server", {"server", "-v"});
  }
  void process(pid_t pid, pid_t parent, const std::string& exe, const std::vector<std::string>& argv) {
    put("proc/" + std::to_string(pid) + "/stat", stat_line(pid, parent, 10));
    std::string cmdline;
    for (const std::string& a : argv) cmdline += a + '\0';
    put("proc/" + std::to_string(pid) + "/cmdline", cmdline);
    fs::create_symlink(exe, proc_root_ + "/" + std::to_string(pid) + "/exe");
    maps(pid, "");
  }
  void maps(pid_t pid, const std::string& text) {
    std::ofstream(proc_root_ + "/" + std::to_string(pid) + "/maps") << text;
  }
  // A task of `tgid` named `name` that started at `ticks`.
  void task(pid_t tgid, pid_t tid, const std::string& name, std::uint64_t ticks) {
    std::ofstream(put("proc/" + std::to_string(tid) + "/status", "")) << "Name:\t" << name << "\nTgid:\t" << tgid << "\n";
    std::string dir = "proc/" + std::to_string(tgid) + "/task/" + std::to_string(tid);
    std::ofstream(put(dir + "/stat", "")) << stat_line(tid, tgid, ticks);
    std::ofstream(put(dir + "/comm", "")) << name << "\n";
  }
  void end_task(pid_t tgid, pid_t tid) {
    fs::remove_all(proc_root_ + "/" + std::to_string(tid) + "/status");
    fs::remove_all(proc_root_ + "/" + std::to_string(tgid) + "/task/" + std::to_string(tid));
  }
  void line(pid_t tid) { put("lock.info.50", "1|a|1|" + std::to_string(tid) + "\n"); }
  RunContext context() const { return parse_context(read_file(context_path_for(trace_))); }

  std::string proc_root_, trace_;
};

TEST_F(TracedProcessTest, RecordsEachThreadOnceWithRenamesReusedTidsAndForkedChildren) {
  put("proc/50/environ", std::string("HOME=/root\0DERODU_WRITER=mapped\0", 32));
  task(50, 50, "server", 10);
  task(50, 51, "worker", 11);
  ProcFacts proc(proc_root_);
  BuildIds ids;
  TracedProcess traced(trace_, 50, proc, ids, 1000);
  ASSERT_FALSE(traced.no_context());
  EXPECT_EQ(traced.command(), "server");

  line(50), line(51), line(51);
  traced.follow(1 << 20, 2000);
  task(50, 51, "worker-1", 11);  // renamed
  traced.refresh(3000);
  traced.refresh(3500);  // nothing new

  // A forked child (no exec) of 50 writes into the same file.
  process(60, 50, "/usr/bin/server", {"server", "-v"});
  task(60, 60, "server", 20);
  line(60);
  traced.follow(1 << 20, 4000);

  // 51 ends; the kernel gives its tid to a new thread, which writes.
  end_task(50, 51);
  traced.refresh(5000);
  task(50, 51, "late", 30);
  line(51);
  traced.follow(1 << 20, 6000);

  // A line of a thread that is gone already: it stays unnamed.
  line(77);
  traced.follow(1 << 20, 7000);
  traced.ended(ProcessEndFact{0, std::nullopt, std::nullopt, 8000});

  RunContext c = context();
  EXPECT_EQ(c.pid, 50);
  EXPECT_EQ(c.parent_pid, 40);
  EXPECT_EQ(c.program, "/usr/bin/server");
  EXPECT_EQ(c.command_line, (std::vector<std::string>{"server", "-v"}));
  EXPECT_EQ(c.writer, "mapped");
  std::vector<std::tuple<std::int32_t, std::int32_t, std::string>> threads;
  for (const ThreadFact& t : c.threads) threads.emplace_back(t.tid, t.pid, t.name);
  EXPECT_EQ(threads, (decltype(threads){{50, 50, "server"}, {51, 50, "worker-1"}, {60, 60, "server"}, {51, 50, "late"}}));
  EXPECT_NE(c.threads[1].start_ns, c.threads[3].start_ns);
  ASSERT_EQ(c.children.size(), 1u);
  EXPECT_EQ(c.children[0].pid, 60);
  EXPECT_EQ(c.children[0].parent_pid, 50);
  ASSERT_TRUE(c.end);
  EXPECT_EQ(c.end->exit_code, 0);
  EXPECT_EQ(traced.events(), 6u);
}

TEST_F(TracedProcessTest, MappingsAreWrittenWhenTheyChangeWithTheBuildIdOfTheFileStillMapped) {
  // This test's own executable is a real ELF file with a build-id.
  std::string exe = fs::read_symlink("/proc/self/exe");
  struct stat st {};
  ASSERT_EQ(::stat(exe.c_str(), &st), 0);
  char dev[32];
  std::snprintf(dev, sizeof dev, "%02x:%02x", major(st.st_dev), minor(st.st_dev));
  auto row = [&](const char* range, std::uint64_t inode, const std::string& path) {
    return std::string(range) + " r-xp 00000000 " + dev + " " + std::to_string(inode) + "    " + path + "\n";
  };
  std::string first = row("1000-2000", st.st_ino, exe) + row("2000-3000", 0, "") + row("3000-4000", 0, "[heap]");
  maps(50, first);
  ProcFacts proc(proc_root_);
  BuildIds ids;
  TracedProcess traced(trace_, 50, proc, ids, 1000);
  traced.refresh(2000);  // unchanged: not written again
  maps(50, first + row("5000-6000", st.st_ino + 1, exe));  // a file rebuilt since it was mapped
  traced.refresh(3000);

  std::string text = read_file(context_path_for(trace_));
  std::size_t snapshots = 0;
  for (std::size_t at = 0; (at = text.find("\"maps\"", at)) != std::string::npos; ++at) ++snapshots;
  EXPECT_EQ(snapshots, 2u);
  RunContext c = context();
  const auto& mappings = c.mappings[50];
  ASSERT_EQ(mappings.size(), 2u);  // only the file-backed ones
  ASSERT_TRUE(mappings[0].build_id);
  EXPECT_EQ(mappings[0].build_id->size() % 2, 0u);
  EXPECT_GE(mappings[0].build_id->size(), 16u);
  EXPECT_FALSE(mappings[1].build_id);
}

// ---- which traces are the run's -------------------------------------------------

using RunRecorderTest = TempDir;

// Reaps the run's program `child` and finishes the recording.
RecordedRun finish_after(RunRecorder& recorder, pid_t child) {
  int status = 0;
  EXPECT_EQ(::waitpid(child, &status, 0), child);
  recorder.reaped(child, status, 1);
  LaunchResult result;
  result.child = child;
  return recorder.finish(result);
}

TEST_F(RunRecorderTest, ATraceIsTheRunsWhenItsProcessDescendsFromItAndALinkAtItsContextIsNotFollowed) {
  RunRecorder recorder(RecorderOptions{{dir_}, ::getpid(), "/proc"});
  int go[2], hold[2];
  ASSERT_EQ(::pipe(go), 0);
  ASSERT_EQ(::pipe(hold), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {  // makes its trace once the link is planted, then waits to be let go
    char byte;
    ::close(go[1]);
    ::close(hold[1]);
    if (::read(go[0], &byte, 1) != 1) ::_exit(1);
    std::string path = dir_ + "/lock.info." + std::to_string(::getpid());
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (fd < 0 || ::write(fd, "1|a|1|1\n", 8) != 8) ::_exit(1);
    while (::read(hold[0], &byte, 1) > 0) {
    }
    ::_exit(7);
  }
  ::close(go[0]);
  ::close(hold[0]);
  std::string mine = dir_ + "/lock.info." + std::to_string(child);
  std::string target = dir_ + "/target";
  fs::create_symlink(target, context_path_for(mine));
  put("lock.info.1", "1|a|1|1\n");           // init's: not a descendant
  put("lock.info.2000000000", "1|a|1|1\n");  // no such process
  put("lock.info.x", "");
  ASSERT_EQ(::write(go[1], "g", 1), 1);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!fs::exists(mine) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  recorder.poll(0);
  ::close(go[1]);
  ::close(hold[1]);
  RecordedRun run = finish_after(recorder, child);

  ASSERT_EQ(run.traces.size(), 1u);
  EXPECT_EQ(run.traces[0].path, mine);
  EXPECT_EQ(run.traces[0].events, 1u);
  EXPECT_FALSE(run.traces[0].context);
  ASSERT_EQ(run.vanished.size(), 1u);
  EXPECT_EQ(run.vanished[0].pid, 2000000000);
  ASSERT_EQ(run.warnings.size(), 1u);
  EXPECT_NE(run.warnings[0].find("symbolic link"), std::string::npos) << run.warnings[0];
  EXPECT_TRUE(fs::is_symlink(context_path_for(mine)));
  EXPECT_FALSE(fs::exists(target));
}

// The mapped writer's stores into its file raise no inotify event: a quiet
// trace of it is read on a timer, and the zero bytes past its lines are not
// taken for lines, however large the file.
TEST_F(RunRecorderTest, AQuietTraceOfStoredLinesIsReadOnATimer) {
  RunRecorder recorder(RecorderOptions{{dir_}, ::getpid(), "/proc"});
  int step[2], done[2];
  ASSERT_EQ(::pipe(step), 0);
  ASSERT_EQ(::pipe(done), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {  // stores a line at each step, as the mapped writer does
    ::close(step[1]);
    ::close(done[0]);
    std::string path = dir_ + "/lock.info." + std::to_string(::getpid());
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    if (fd < 0 || ::ftruncate(fd, 1 << 16) != 0) ::_exit(1);
    void* map = ::mmap(nullptr, 1 << 16, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (map == MAP_FAILED) ::_exit(1);
    const std::string line = "1|a|1|" + std::to_string(::getpid()) + "\n";
    char byte;
    for (std::size_t at = 0; ::read(step[0], &byte, 1) == 1; at += line.size()) {
      std::memcpy(static_cast<char*>(map) + at, line.data(), line.size());
      if (::write(done[1], "d", 1) != 1) ::_exit(1);
    }
    ::_exit(0);
  }
  ::close(step[0]);
  ::close(done[1]);
  auto store_a_line = [&] {
    char byte;
    ASSERT_EQ(::write(step[1], "s", 1), 1);
    ASSERT_EQ(::read(done[0], &byte, 1), 1);
  };
  store_a_line();
  recorder.poll(0);
  recorder.poll(0);  // nothing new since
  EXPECT_TRUE(recorder.next_poll_in().has_value()) << "a quiet trace of stored lines waits to be woken";
  store_a_line();
  recorder.poll(0);
  store_a_line();
  ::close(step[1]);
  ::close(done[0]);
  RecordedRun run = finish_after(recorder, child);
  ASSERT_EQ(run.traces.size(), 1u);
  EXPECT_EQ(run.traces[0].events, 3u);
}

// A program that clears its environment writes to /tmp, not to the run's
// folder: the same pid's new trace there is a trace of its own, and the one
// written before the exec stays the run's too.
TEST_F(RunRecorderTest, APidThatWritesANewTraceInTheOtherFolderKeepsBoth) {
  std::string run_dir = dir_ + "/run", tmp = dir_ + "/tmp";
  fs::create_directory(run_dir);
  fs::create_directory(tmp);
  RunRecorder recorder(RecorderOptions{{run_dir, tmp}, ::getpid(), "/proc"});
  int step[2], hold[2];
  ASSERT_EQ(::pipe(step), 0);
  ASSERT_EQ(::pipe(hold), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(step[1]);
    ::close(hold[1]);
    char byte;
    for (const std::string& dir : {run_dir, tmp}) {
      if (::read(step[0], &byte, 1) != 1) ::_exit(1);
      std::ofstream(dir + "/lock.info." + std::to_string(::getpid())) << "1|a|1|" << ::getpid() << "\n";
    }
    while (::read(hold[0], &byte, 1) > 0) {
    }
    ::_exit(0);
  }
  ::close(step[0]);
  ::close(hold[0]);
  std::string first = run_dir + "/lock.info." + std::to_string(child);
  std::string second = tmp + "/lock.info." + std::to_string(child);
  for (const std::string& path : {first, second}) {
    ASSERT_EQ(::write(step[1], "s", 1), 1);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::error_code missing;
    while ((!fs::exists(path) || fs::file_size(path, missing) == 0) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    recorder.poll(0);
  }
  ::close(step[1]);
  ::close(hold[1]);
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  LaunchResult result;
  result.child = child;
  RecordedRun run = recorder.finish(result);
  ASSERT_EQ(run.traces.size(), 2u);
  std::set<std::string> paths{run.traces[0].path, run.traces[1].path};
  EXPECT_EQ(paths, (std::set<std::string>{first, second}));
  EXPECT_EQ(run.traces[0].events + run.traces[1].events, 2u);
  EXPECT_TRUE(run.vanished.empty());
}

// Only the run's processes write into its own folder: a trace there whose
// process is gone is the run's; one in /tmp may be anyone's.
TEST_F(RunRecorderTest, ATraceInTheRunsOwnFolderIsTheRunsEvenWhenItsProcessIsGone) {
  std::string own = dir_ + "/run", shared = dir_ + "/tmp";
  fs::create_directory(own);
  fs::create_directory(shared);
  RecorderOptions options{{own, shared}, ::getpid(), "/proc"};
  options.own_dir = own;
  RunRecorder recorder(options);
  put("run/lock.info.2000000000", "1|a|1|2000000000\n");  // no such process
  put("tmp/lock.info.2000000001", "1|a|1|2000000001\n");
  recorder.poll(0);
  LaunchResult result;
  result.child = 1;
  RecordedRun run = recorder.finish(result);
  ASSERT_EQ(run.traces.size(), 1u);
  EXPECT_EQ(run.traces[0].path, own + "/lock.info.2000000000");
  ASSERT_EQ(run.vanished.size(), 1u);
  EXPECT_EQ(run.vanished[0].path, shared + "/lock.info.2000000001");
}

TEST_F(RunRecorderTest, WithoutAWatchTheFolderIsScannedForTracesMadeSinceTheStart) {
  std::string later = dir_ + "/later";  // missing: no watch can be set up
  RunRecorder recorder(RecorderOptions{{later}, ::getpid(), "/proc"});
  EXPECT_EQ(recorder.wake_fd(), -1);
  fs::create_directory(later);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::ofstream(later + "/lock.info." + std::to_string(::getpid())) << "1|a|1|1\n";
    ::pause();
    ::_exit(0);
  }
  std::string mine = later + "/lock.info." + std::to_string(child);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::error_code missing;
  while ((!fs::exists(mine) || fs::file_size(mine, missing) == 0) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  recorder.poll(0);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  LaunchResult result;
  result.child = child;
  RecordedRun run = recorder.finish(result);
  ASSERT_EQ(run.traces.size(), 1u);
  EXPECT_EQ(run.traces[0].path, mine);
  EXPECT_TRUE(run.traces[0].context);
  ASSERT_EQ(run.warnings.size(), 1u);
  EXPECT_NE(run.warnings[0].find("cannot watch"), std::string::npos) << run.warnings[0];
}

// ---- after the run ------------------------------------------------------------

using AfterRunTest = TempDir;

TEST_F(AfterRunTest, EmptyTracesGoWithTheirContextAndTheRestAreGatheredNeverOverAFile) {
  auto trace = [&](pid_t pid, const std::string& text) {
    std::string path = put("run/lock.info." + std::to_string(pid), text);
    put("run/lock.info." + std::to_string(pid) + ".context", "{}\n");
    return RecordedTrace{path, pid, "prog", context_path_for(path), 0};
  };
  std::vector<RecordedTrace> traces{trace(11, ""), trace(12, "1|a|1|12\n"), trace(13, "1|a|1|13\n")};
  TidyResult tidy = remove_empty_traces(traces, ::getpid());
  EXPECT_EQ(tidy.removed, 1u);
  EXPECT_TRUE(tidy.errors.empty());
  EXPECT_FALSE(fs::exists(traces[0].path));
  EXPECT_FALSE(fs::exists(*traces[0].context));
  ASSERT_EQ(tidy.kept.size(), 2u);

  std::string out = dir_ + "/out/deeper";
  prepare_run_dir(out);
  put("out/deeper/lock.info.13", "an earlier run's\n");
  GatherResult gathered = gather_traces(tidy.kept, out, ::getpid());
  EXPECT_TRUE(gathered.left_open.empty());
  EXPECT_EQ(tidy.kept[0].path, out + "/lock.info.12");
  EXPECT_EQ(tidy.kept[0].context, out + "/lock.info.12.context");
  EXPECT_EQ(read_file(out + "/lock.info.12"), "1|a|1|12\n");
  EXPECT_FALSE(fs::exists(dir_ + "/run/lock.info.12"));
  ASSERT_EQ(gathered.errors.size(), 1u);
  EXPECT_NE(gathered.errors[0].find("lock.info.13"), std::string::npos);
  EXPECT_EQ(tidy.kept[1].path, dir_ + "/run/lock.info.13");
  EXPECT_EQ(read_file(out + "/lock.info.13"), "an earlier run's\n");

  put("file", "");
  EXPECT_THROW(prepare_run_dir(dir_ + "/file/sub"), std::exception);
}

// A trace of the mapped writer whose process did not end normally: lines,
// then zeros; its sites file, records, then zeros. The run cuts both to
// their content, but only the file it followed, and never one that a live
// process of the run still holds, by descriptor or mapping alone.
TEST_F(AfterRunTest, ZeroTailsAreCutOnlyOffTheRunsFilesThatNoLiveProcessHolds) {
  const std::string lines = "1|a|1|1\n0|a|2|1\n";
  const std::string tail(1 << 16, '\0');
  // Its header names its trace; one record with an address, then zeros.
  auto sites_of = [&](const std::string& trace_path) {
    const auto file = identity_of(trace_path);
    std::string bytes = std::string("derodu-sites 1\n", 15) + '\0';
    for (std::uint64_t value : {std::uint64_t(file->device), std::uint64_t(file->inode), std::uint64_t{0},
                                std::uint64_t{0x401010}})
      for (int i = 0; i < 8; ++i) bytes += static_cast<char>(value >> (8 * i) & 0xff);
    return bytes + tail;
  };
  auto trace = [&](pid_t pid) {
    const std::string path = put("run/lock.info." + std::to_string(pid), lines + tail);
    put("run/lock.info." + std::to_string(pid) + ".sites", sites_of(path));
    return RecordedTrace{path, pid, "prog", std::nullopt, 2, std::nullopt, identity_of(path)};
  };
  const std::size_t sites_size = 48 + tail.size();
  std::vector<RecordedTrace> traces{trace(21), trace(22), trace(23), trace(24)};
  traces[1].file = identity_of(put("other", "x"));  // not the file the run followed
  int ready[2], go[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(go), 0);
  const pid_t holder = ::fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {  // holds 23 open, and 24 mapped with its descriptor closed
    ::close(ready[0]);
    ::close(go[1]);
    const int open_one = ::open(traces[2].path.c_str(), O_RDWR);
    const int mapped_one = ::open(traces[3].path.c_str(), O_RDWR);
    if (open_one < 0 || mapped_one < 0 ||
        ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, mapped_one, 0) == MAP_FAILED)
      ::_exit(1);
    ::close(mapped_one);
    char byte;
    if (::write(ready[1], "r", 1) != 1 || ::read(go[0], &byte, 1) < 0) ::_exit(1);
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(go[0]);
  char byte;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  const TrimResult trim = trim_zero_tails(traces, ::getpid());
  ::close(go[1]);
  ::waitpid(holder, nullptr, 0);
  ::close(ready[0]);
  EXPECT_TRUE(trim.errors.empty());
  EXPECT_EQ(trim.trimmed, 2u);  // 21 and its sites
  EXPECT_EQ(read_file(traces[0].path), lines);
  EXPECT_EQ(fs::file_size(traces[0].path + ".sites"), 48u);
  for (std::size_t i : {1u, 2u, 3u}) EXPECT_EQ(fs::file_size(traces[i].path), lines.size() + tail.size()) << i;
  for (std::size_t i : {1u, 2u, 3u}) EXPECT_EQ(fs::file_size(traces[i].path + ".sites"), sites_size) << i;

  // Its sites go where its trace goes, and with it when it is empty.
  const std::string out = dir_ + "/out";
  prepare_run_dir(out);
  std::vector<RecordedTrace> first{traces[0]};
  EXPECT_TRUE(gather_traces(first, out, ::getpid()).errors.empty());
  EXPECT_EQ(fs::file_size(out + "/lock.info.21.sites"), 48u);
  EXPECT_FALSE(fs::exists(traces[0].path + ".sites"));
  put("out/lock.info.25", "");
  put("out/lock.info.25.sites", std::string("derodu-sites 1\n", 15) + std::string(17, '\0'));
  EXPECT_EQ(remove_empty_traces({RecordedTrace{out + "/lock.info.25", 25, "prog", std::nullopt, 0}}, ::getpid()).removed, 1u);
  EXPECT_FALSE(fs::exists(out + "/lock.info.25.sites"));
}

// In a mount namespace of its own, with `from` bound read-only onto itself:
// the trace there is copied out (a rename across mounts fails) but cannot be
// removed. 0 when the gather moved it and said what it left behind.
int gather_from_a_read_only_folder(const std::string& from, const std::string& out) {
  if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 3;
  if (::mount(from.c_str(), from.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
      ::mount(nullptr, from.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0)
    return 4;
  std::vector<RecordedTrace> traces{RecordedTrace{from + "/lock.info.12", 12, "prog", std::nullopt, 0}};
  const GatherResult gathered = gather_traces(traces, out, ::getpid());
  const std::string said = gathered.errors.empty() ? "" : gathered.errors.front();
  const std::string expected = "moved " + from + "/lock.info.12 to " + out + "/lock.info.12, but cannot remove " +
                               from + "/lock.info.12: Read-only file system";
  if (gathered.errors.size() != 1 || said != expected) {
    std::fprintf(stderr, "said: '%s'\n", said.c_str());
    return 1;
  }
  return traces.front().path == out + "/lock.info.12" && read_file(out + "/lock.info.12") == "1|a|1|12\n" ? 0 : 2;
}

// Whether this machine lets a process mount in a namespace of its own (a
// container may not).
bool can_mount_in_a_namespace() {
  const pid_t child = ::fork();
  if (child == 0)
    _exit(::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 ? 0 : 1);
  int status = 0;
  return child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST_F(AfterRunTest, ATraceCopiedOutButNotRemovedIsSaid) {
  if (!can_mount_in_a_namespace()) GTEST_SKIP() << "needs to mount in a namespace of its own";
  put("run/lock.info.12", "1|a|1|12\n");
  std::string out = dir_ + "/out";
  prepare_run_dir(out);
  EXPECT_EXIT(_exit(gather_from_a_read_only_folder(dir_ + "/run", out)), testing::ExitedWithCode(0), "");
}

// Whoever can plant a file in the run's folder steers what the run reads.
TEST_F(AfterRunTest, TheRunsFolderIsThisUsersAloneOrRefused) {
  struct Case {
    std::string name;
    mode_t mode;  // 0: a plain file
    uid_t owner;
    const char* refused;  // null: taken
  };
  const uid_t me = ::geteuid(), other = me == 0 ? 65534 : me;
  std::vector<Case> cases{{"private", 0700, me, nullptr},
                          {"readable", 0755, me, nullptr},
                          {"group-writable", 0770, me, "writable by others (mode 0770)"},
                          {"world-writable", 01777, me, "writable by others (mode 1777)"},
                          {"file", 0, me, "not a folder"}};
  if (me == 0) cases.push_back({"theirs", 0700, other, "owned by uid 65534"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir_ + "/" + c.name;
    if (c.mode == 0) {
      put(c.name, "");
    } else {
      fs::create_directory(path);
      ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
    }
    ASSERT_EQ(::lchown(path.c_str(), c.owner, static_cast<gid_t>(-1)), 0);
    if (c.refused == nullptr) {
      EXPECT_EQ(prepare_run_dir(path).path, path);
      continue;
    }
    try {
      prepare_run_dir(path);
      ADD_FAILURE() << "taken";
    } catch (const std::exception& e) {
      EXPECT_NE(std::string(e.what()).find(c.refused), std::string::npos) << e.what();
    }
  }

  std::string missing = dir_ + "/new/deeper";
  RunDir made = prepare_run_dir(missing);
  EXPECT_EQ(made.path, missing);
  EXPECT_FALSE(made.made_by_run);
  EXPECT_EQ(fs::status(missing).permissions(), fs::perms::owner_all);

  RunDir own = prepare_run_dir("");
  EXPECT_TRUE(own.made_by_run);
  struct stat st {};
  ASSERT_EQ(::lstat(own.path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(st.st_uid, me);
  remove_run_dir_if_empty(own);
  EXPECT_FALSE(fs::exists(own.path));
}

TEST_F(AfterRunTest, ABlockedTraceSlotIsNamedWithWhatStandsInIt) {
  fs::create_directory(dir_ + "/lock.info.5");
  put("lock.info.6", "");  // the library's user's: it removes that itself
  std::vector<pid_t> pids{5, 6, 7};
  if (::geteuid() == 0) {
    put("lock.info.8", "");
    ASSERT_EQ(::chown((dir_ + "/lock.info.8").c_str(), 65534, 65534), 0);
    pids.push_back(8);
  }
  std::vector<std::string> lines = blocked_trace_slots(dir_, pids);
  ASSERT_EQ(lines.size(), ::geteuid() == 0 ? 2u : 1u);
  EXPECT_EQ(lines[0].find(dir_ + "/lock.info.5 is a folder,"), 0u) << lines[0];
  EXPECT_NE(lines[0].find("pid 5 of the run"), std::string::npos) << lines[0];
  if (lines.size() > 1) {
    EXPECT_EQ(lines[1].find(dir_ + "/lock.info.8 is a file of uid 65534,"), 0u) << lines[1];
  }
}

}  // namespace
}  // namespace derodu
