// The context file: writing it safely in a shared directory, reading it back
// robustly, and the checks a reader makes before trusting one.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <fstream>
#include <pwd.h>
#include <sstream>
#include <sys/resource.h>
#include <sys/stat.h>
#include <csignal>
#include <cstdio>
#include <unistd.h>

#include "context/context_writer.hpp"
#include "context/run_context.hpp"
#include "scratch_dir.hpp"

namespace derodu {
namespace {

// Reads the whole file into a string; a file that cannot be opened gives an empty string.
std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Gives each test its own directory with a small trace in it. The context file is not created
// here: context_ is only the path where the writer, or a test through write(), puts it.
class ContextFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    trace_ = dir_ + "/lock.info.4309";
    std::ofstream(trace_) << "1|a|1|4309\n";
    context_ = context_path_for(trace_);
  }
  void write(const std::string& path, const std::string& text) { std::ofstream(path) << text; }
  // Members are initialised in the order of their declaration, so scratch_ has to stand before
  // dir_, which takes its path from it.
  ScratchDir scratch_{"context"};
  std::string dir_ = scratch_.path();
  std::string trace_, context_;
};

// Builds a mapping 0x1000 bytes long in which only the start, the path and the build id vary: a
// start of 0x55d0c1a00000 gives an end of 0x55d0c1a01000. The fixed fields hold distinct values,
// so that two swapped on the way through the file would show.
Mapping mapping(std::uint64_t start, const std::string& path, std::optional<std::string> build_id = {}) {
  Mapping m;
  m.start = start;
  m.end = start + 0x1000;
  m.permissions = "rw-p";
  m.file_offset = 0x2000;
  m.device = "fd:01";
  m.inode = 1048612;
  m.path = path;
  m.build_id = std::move(build_id);
  return m;
}

TEST(ContextPaths, PairATraceWithItsContext) {
  EXPECT_EQ(context_path_for("/tmp/lock.info.4309"), "/tmp/lock.info.4309.context");
  EXPECT_TRUE(is_context_path("/tmp/lock.info.4309.context"));
  EXPECT_FALSE(is_context_path("/tmp/lock.info.4309"));
  // The suffix alone has no trace name in front of it, so it does not count as a context path.
  EXPECT_FALSE(is_context_path(".context"));
}

// Writes each kind of fact except an exec through ContextWriter, then reads the file with
// load_context and compares field by field. The inner block destroys the writer before the file is
// looked at.
TEST_F(ContextFiles, EveryFactReadsBackAsWritten) {
  std::string why;
  {
    auto writer = ContextWriter::create(trace_, why);
    ASSERT_TRUE(writer) << why;
    EXPECT_EQ(writer->path(), context_);
    writer->process(4309, 4300, "/usr/bin/my server", std::vector<std::string>{"my server", "-v"}, "mapped", 100);
    writer->thread({4309, 4309, "server", 90, 100});
    writer->thread({4311, 4309, "worker", 110, 120});
    // The rename repeats the thread's start time, 110, as well as its tid. The two together pick
    // out the record above, whose name is "philosopher-1" when read back.
    writer->rename(4311, 110, "philosopher-1", 130);
    writer->child({4400, 4309, 140});
    writer->thread({4400, 4400, "server", 135, 140});
    writer->mappings(4309, 150, {mapping(0x55d0c1a00000, "/usr/bin/my server", "abc123"), mapping(0x7f00, "")});
    writer->mappings(4400, 160, {mapping(0x55d0c1a00000, "/usr/bin/my server")});
    writer->lock_kind(4309, 0x55d0c1a04040, LockKind::recursive, 165);
    writer->deadlock({4309, {4311, 4309}, {0x55d0c1a04040, 0x55d0c1a04080}, 168});
    writer->lock_owner(4309, 0x55d0c1a04040, {4311, 166});
    writer->lock_owner(4309, 0x55d0c1a04080, {4311, 167});
    writer->lock_owner(4309, 0x55d0c1a04080, {0, 168});  // the latest look wins: free
    // A process ended by a signal has no exit code, so the first field stays empty while the
    // second holds signal 9.
    writer->ended({std::nullopt, 9, std::string("timeout"), 170, 99'970, 102'400, 0, true});
  }
  struct stat status{};
  ASSERT_EQ(::stat(context_.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u);

  const auto load = load_context(trace_);
  EXPECT_TRUE(load.warnings.empty());
  ASSERT_TRUE(load.context);
  const RunContext& c = *load.context;
  EXPECT_EQ(c.path, context_);
  EXPECT_EQ(c.pid, 4309);
  EXPECT_EQ(c.parent_pid, 4300);
  EXPECT_EQ(c.program, "/usr/bin/my server");
  EXPECT_EQ(c.command_line, (std::vector<std::string>{"my server", "-v"}));
  EXPECT_EQ(c.writer, "mapped");
  EXPECT_EQ(c.first_seen_ns, 100);
  EXPECT_EQ(c.execs, 0u);
  // Threads keep the order in which they were written: 4309, 4311, 4400. The rename changed the
  // second entry in place and added none.
  ASSERT_EQ(c.threads.size(), 3u);
  EXPECT_EQ(c.threads[1].tid, 4311);
  EXPECT_EQ(c.threads[1].pid, 4309);
  EXPECT_EQ(c.threads[1].name, "philosopher-1");
  EXPECT_EQ(c.threads[1].start_ns, 110);
  EXPECT_EQ(c.threads[1].seen_ns, 120);
  EXPECT_EQ(c.threads[2].pid, 4400);
  ASSERT_EQ(c.children.size(), 1u);
  EXPECT_EQ(c.children[0].pid, 4400);
  EXPECT_EQ(c.children[0].parent_pid, 4309);
  EXPECT_EQ(c.children[0].seen_ns, 140);
  // Mappings are grouped by pid, one group for 4309 and one for the child 4400, and keep their
  // written order within a group.
  ASSERT_EQ(c.mappings.size(), 2u);
  ASSERT_EQ(c.mappings.at(4309).size(), 2u);
  const Mapping& m = c.mappings.at(4309)[0];
  EXPECT_EQ(m.start, 0x55d0c1a00000u);
  EXPECT_EQ(m.end, 0x55d0c1a01000u);
  EXPECT_EQ(m.file_offset, 0x2000u);
  EXPECT_EQ(m.permissions, "rw-p");
  EXPECT_EQ(m.device, "fd:01");
  EXPECT_EQ(m.inode, 1048612u);
  EXPECT_EQ(m.path, "/usr/bin/my server");
  EXPECT_EQ(m.build_id, "abc123");
  // A mapping written without a build id reads back as having none, not as having an empty one.
  EXPECT_EQ(c.mappings.at(4309)[1].build_id, std::nullopt);
  EXPECT_EQ(c.lock_kinds, (std::map<std::uint64_t, LockKind>{{0x55d0c1a04040, LockKind::recursive}}));
  // Three owner facts name two addresses, so two entries remain. For 0x55d0c1a04080 the look at
  // 168 replaced the one at 167.
  ASSERT_EQ(c.lock_owners.size(), 2u);
  EXPECT_EQ(c.lock_owners.at(0x55d0c1a04040).tid, 4311);
  EXPECT_EQ(c.lock_owners.at(0x55d0c1a04040).seen_ns, 166);
  EXPECT_EQ(c.lock_owners.at(0x55d0c1a04080).tid, 0);
  EXPECT_EQ(c.lock_owners.at(0x55d0c1a04080).seen_ns, 168);
  ASSERT_TRUE(c.end);
  EXPECT_EQ(c.end->exit_code, std::nullopt);
  EXPECT_EQ(c.end->signal, 9);
  EXPECT_EQ(c.end->killed_by, "timeout");
  EXPECT_EQ(c.end->ns, 170);
  EXPECT_EQ(c.end->trace_bytes, 99'970u);
  EXPECT_EQ(c.end->file_size_limit, 102'400u);
  EXPECT_EQ(c.end->free_bytes, 0u);
  EXPECT_TRUE(c.end->unplaced_are_threads);
  ASSERT_EQ(c.deadlocks.size(), 1u);
  EXPECT_EQ(c.deadlocks[0].pid, 4309);
  EXPECT_EQ(c.deadlocks[0].threads, (std::vector<std::int32_t>{4311, 4309}));
  EXPECT_EQ(c.deadlocks[0].locks, (std::vector<std::uint64_t>{0x55d0c1a04040, 0x55d0c1a04080}));
  EXPECT_EQ(c.deadlocks[0].ns, 168);
  EXPECT_FALSE(c.cut_short);
  EXPECT_EQ(c.unreadable_lines, 0u);
}

// Later snapshots of a pid add to earlier ones and do not replace them. The second snapshot
// repeats /a, which is kept once, and adds /plugin.so; the third is empty and removes nothing, so
// two mappings remain.
TEST(ParseContext, MappingsAreTheUnionOfEverySnapshot) {
  const auto c = parse_context(
      R"({"maps": {"pid": 7, "seen_ns": 1, "mappings": [{"start": "0x1000", "end": "0x2000", "path": "/a"}]}})"
      "\n"
      R"({"maps": {"pid": 7, "seen_ns": 2, "mappings": [{"start": "0x1000", "end": "0x2000", "path": "/a"},)"
      R"( {"start": "0x5000", "end": "0x6000", "path": "/plugin.so"}]}})"
      "\n"
      R"({"maps": {"pid": 7, "seen_ns": 3, "mappings": []}})"
      "\n");
  ASSERT_EQ(c.mappings.at(7).size(), 2u);
  EXPECT_EQ(c.mappings.at(7)[1].path, "/plugin.so");
}

// An exec keeps the process but drops what belonged to the old program image. Pid, parent and
// first sighting survive; program and command line are replaced; threads, children, mappings, lock
// kinds and deadlocks are cleared.
TEST(ParseContext, AnExecStartsTheFileAnew) {
  const auto c = parse_context(
      R"({"derodu_context": 1, "trace": "/tmp/lock.info.5"})"
      "\n"
      R"({"process": {"pid": 5, "parent_pid": 1, "program": "/bin/sh", "command_line": ["sh", "-c", "x"], "seen_ns": 10}})"
      "\n"
      R"({"thread": {"tid": 5, "pid": 5, "name": "sh", "start_ns": 9, "seen_ns": 10}})"
      "\n"
      R"({"child": {"pid": 6, "parent_pid": 5, "seen_ns": 11}})"
      "\n"
      R"({"maps": {"pid": 5, "seen_ns": 12, "mappings": [{"start": "0x1000", "end": "0x2000", "path": "/bin/sh"}]}})"
      "\n"
      R"({"lock": {"pid": 5, "address": "0x1040", "kind": "recursive", "seen_ns": 13}})"
      "\n"
      R"({"deadlock": {"pid": 5, "threads": [5], "locks": ["0x1040"], "ns": 14}})"
      "\n"
      R"({"exec": {"program": "/usr/bin/x", "command_line": ["x"], "seen_ns": 20}})"
      "\n"
      R"({"thread": {"tid": 5, "pid": 5, "name": "x", "start_ns": 9, "seen_ns": 21}})"
      "\n");
  EXPECT_EQ(c.execs, 1u);
  EXPECT_EQ(c.pid, 5);
  EXPECT_EQ(c.parent_pid, 1);
  // Still the time from the process fact, not the 20 at which the exec was seen.
  EXPECT_EQ(c.first_seen_ns, 10);
  EXPECT_EQ(c.program, "/usr/bin/x");
  EXPECT_EQ(c.command_line, std::vector<std::string>{"x"});
  // Tid 5 was recorded before and after the exec with the same start time. Only the later record
  // is left, under its new name.
  ASSERT_EQ(c.threads.size(), 1u);
  EXPECT_EQ(c.threads[0].name, "x");
  EXPECT_TRUE(c.children.empty());
  EXPECT_TRUE(c.mappings.empty());
  EXPECT_TRUE(c.lock_kinds.empty());
  EXPECT_TRUE(c.deadlocks.empty());
}

// A thread is identified by its tid together with its start time. The second fact for 8 started at
// 100 is a repeat and adds nothing, while 8 started at 200 is a new thread. Each rename reaches
// the record with the same pair, and the one for tid 9 matches none and is dropped.
TEST(ParseContext, AReusedTidIsASecondThreadAndARenameFindsItsOwn) {
  const auto c = parse_context(
      R"({"thread": {"tid": 8, "pid": 5, "name": "a", "start_ns": 100, "seen_ns": 1}})"
      "\n"
      R"({"thread": {"tid": 8, "pid": 5, "name": "a", "start_ns": 100, "seen_ns": 2}})"
      "\n"
      R"({"rename": {"tid": 8, "start_ns": 100, "name": "first", "seen_ns": 3}})"
      "\n"
      R"({"thread": {"tid": 8, "pid": 5, "name": "b", "start_ns": 200, "seen_ns": 4}})"
      "\n"
      R"({"rename": {"tid": 8, "start_ns": 200, "name": "second", "seen_ns": 5}})"
      "\n"
      R"({"rename": {"tid": 9, "start_ns": 200, "name": "nobody", "seen_ns": 6}})"
      "\n");
  ASSERT_EQ(c.threads.size(), 2u);
  EXPECT_EQ(c.threads[0].name, "first");
  EXPECT_EQ(c.threads[1].name, "second");
  EXPECT_EQ(c.threads[1].start_ns, 200);
}

// Separates three outcomes of a line that yields no fact. A damaged line counts as unreadable, an
// unknown fact or lock kind is passed over uncounted, and a last line without its newline sets
// cut_short instead of the count. The good thread line beside each shows that reading goes on.
TEST(ParseContext, BadUnknownAndCutLinesAreSkipped) {
  struct Case {
    const char* what;
    std::string text;
    std::size_t threads;
    std::uint64_t unreadable;
    bool cut_short;
  };
  const std::string thread = R"({"thread": {"tid": 8, "pid": 5, "name": "a", "start_ns": 1, "seen_ns": 1}})";
  // In the first case the newline ends the broken line, so it counts as unreadable and not as cut
  // short. The second case has two lines that are valid JSON but not objects, hence a count of 2.
  const Case cases[] = {
      {"not JSON", "{\"thread\": {\"tid\": 8,\n" + thread + "\n", 1, 1, false},
      {"not an object", "[1, 2]\n42\n" + thread + "\n", 1, 2, false},
      {"a field of the wrong kind", R"({"thread": {"tid": "eight"}})" "\n" + thread + "\n", 1, 1, false},
      {"a fact without its key field", R"({"child": {"parent_pid": 5}})" "\n" + thread + "\n", 1, 1, false},
      {"an unknown fact", R"({"stack": {"tid": 8}})" "\n" + thread + "\n", 1, 0, false},
      {"a lock of a kind unknown here", R"({"lock": {"address": "0x10", "kind": "ticket"}})" "\n" + thread + "\n", 1, 0,
       false},
      {"a deadlock whose threads and locks do not pair",
       R"({"deadlock": {"threads": [8, 9], "locks": ["0x10"], "ns": 1}})" "\n" + thread + "\n", 1, 1, false},
      {"blank lines", "\n  \n" + thread + "\n\n", 1, 0, false},
      {"cut in the middle of a line", thread + "\n" + thread.substr(0, 30), 1, 0, true},
      {"cut in a line that would have parsed", thread + "\n" + R"({"thread": {"tid": 9})", 1, 0, true},
      {"empty", "", 0, 0, false},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.what);
    const auto c = parse_context(test.text);
    EXPECT_EQ(c.threads.size(), test.threads);
    EXPECT_EQ(c.unreadable_lines, test.unreadable);
    EXPECT_EQ(c.cut_short, test.cut_short);
  }
}

TEST(ParseContext, ANumberOutOfItsFieldsRangeMakesTheLineUnreadable) {
  // Each is a fact the writer cannot have written; converted as it stands,
  // the first is undefined behaviour and the second overflows a thread key.
  struct Case {
    const char* what;
    std::string line;
  };
  // Several of these would turn into plausible values if they were simply narrowed: a parent of
  // 4294967297 would become 1 in 32 bits, an exit code of 4294967296 would become 0, and a start
  // of 18446744073709551615 would become -1 as a signed number.
  const Case cases[] = {
      {"a 21-digit time", R"({"thread": {"tid": 8, "pid": 5, "start_ns": 1, "seen_ns": 123456789012345678901}})"},
      {"a tid beyond the kernel's", R"({"thread": {"tid": 2147483000, "pid": 5, "start_ns": 1}})"},
      {"a tid at the kernel's limit", R"({"thread": {"tid": 4194304, "pid": 5, "start_ns": 1}})"},
      {"tid 0", R"({"thread": {"tid": 0, "pid": 5}})"},
      {"a fraction", R"({"thread": {"tid": 8.5, "pid": 5}})"},
      {"a thread's negative pid", R"({"thread": {"tid": 8, "pid": -5}})"},
      {"a start beyond 64 bits", R"({"thread": {"tid": 8, "pid": 5, "start_ns": 18446744073709551615}})"},
      {"a rename's huge tid", R"({"rename": {"tid": 99999999999, "name": "x"}})"},
      {"a child's huge pid", R"({"child": {"pid": 1e30, "parent_pid": 5}})"},
      {"a parent beyond 32 bits", R"({"child": {"pid": 9, "parent_pid": 4294967297}})"},
      {"a process's negative pid", R"({"process": {"pid": -1}})"},
      {"an exit code beyond int", R"({"end": {"exit_code": 4294967296, "ns": 1}})"},
      {"an inode as a fraction", R"({"maps": {"pid": 5, "mappings": [{"start": "0x1", "end": "0x2", "inode": 1.5}]}})"},
      {"an owner beyond the kernel's", R"({"owner": {"pid": 5, "address": "0x10", "tid": 4194304, "seen_ns": 1}})"},
      {"an owner's time beyond 64 bits", R"({"owner": {"pid": 5, "address": "0x10", "tid": 8, "seen_ns": 1e30}})"},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.what);
    // The good process line before each case sets pid 5. The checks below then show that the bad
    // line is counted once, leaves that pid alone and adds no part of its fact.
    const auto c = parse_context(R"({"process": {"pid": 5}})" "\n" + test.line + "\n");
    EXPECT_EQ(c.unreadable_lines, 1u);
    EXPECT_EQ(c.pid, 5);
    EXPECT_TRUE(c.threads.empty());
    EXPECT_TRUE(c.children.empty());
    EXPECT_TRUE(c.mappings.empty());
    EXPECT_FALSE(c.end);
    EXPECT_TRUE(c.lock_owners.empty());
  }
  // The edges of each range still read.
  const auto c = parse_context(
      R"({"thread": {"tid": 4194303, "pid": 1, "start_ns": -9223372036854775808, "seen_ns": 9223372036854775807}})"
      "\n"
      R"({"child": {"pid": 9, "parent_pid": 0}})"
      "\n");
  // The largest tid accepted is 4194303, one below the refused 4194304. Times may span the whole
  // signed 64-bit range, and a parent pid may be 0 although a thread's tid may not.
  EXPECT_EQ(c.unreadable_lines, 0u);
  ASSERT_EQ(c.threads.size(), 1u);
  EXPECT_EQ(c.threads[0].tid, 4194303);
  EXPECT_EQ(c.threads[0].start_ns, INT64_MIN);
  ASSERT_EQ(c.children.size(), 1u);
  EXPECT_EQ(c.children[0].parent_pid, 0);
}

// ContextLimits holds the size limit for the file first and the length limit for one line second.
// Passing either one is reported in a field of its own and not as unreadable or cut lines, even
// when the text stops in the middle of a line.
TEST(ParseContext, ALineOverTheLimitIsSkippedAndTheFileReadUpToItsSizeLimit) {
  const std::string thread = R"({"thread": {"tid": 8, "pid": 5, "name": "a", "start_ns": 1, "seen_ns": 1}})";
  // Exactly as long as the thread line above, so both fit a line limit of thread.size(), while the
  // 300 x's put long_fact well over it.
  const std::string other = R"({"thread": {"tid": 9, "pid": 5, "name": "b", "start_ns": 1, "seen_ns": 1}})";
  const std::string long_fact = R"({"thread": {"tid": 7, "pid": 5, "name": ")" + std::string(300, 'x') + "\"}}";
  struct Case {
    const char* what;
    std::string text;
    ContextLimits limits;
    std::size_t threads;
    std::uint64_t long_lines;
    bool size_limited;
    bool cut_short;
  };
  // The line limit does not count the newline: a line of exactly thread.size() bytes passes.
  const ContextLimits line_limit{1 << 20, thread.size()};
  // The size limit does count the newline, so a file of one line fits in thread.size() + 1 bytes.
  // With the same limit and a second line behind it, size_limited is set although the limit falls
  // between two lines.
  const Case cases[] = {
      {"a long line between two", thread + "\n" + long_fact + "\n" + other + "\n", line_limit, 2, 1, false, false},
      {"a line just at the limit", thread + "\n", line_limit, 1, 0, false, false},
      {"a long line cut at the end", thread + "\n" + long_fact, line_limit, 1, 1, false, false},
      {"two long lines", long_fact + "\n" + long_fact + "\n" + other + "\n", line_limit, 1, 2, false, false},
      {"the size limit in the second line", thread + "\n" + other + "\n", {thread.size() + 10, 1 << 20}, 1, 0, true,
       false},
      {"the size limit just after a line", thread + "\n" + other + "\n", {thread.size() + 1, 1 << 20}, 1, 0, true,
       false},
      {"a file just at the size limit", thread + "\n", {thread.size() + 1, 1 << 20}, 1, 0, false, false},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.what);
    const auto c = parse_context(test.text, test.limits);
    EXPECT_EQ(c.threads.size(), test.threads);
    EXPECT_EQ(c.long_lines, test.long_lines);
    EXPECT_EQ(c.size_limited, test.size_limited);
    EXPECT_EQ(c.cut_short, test.cut_short);
    EXPECT_EQ(c.unreadable_lines, 0u);
  }
}

// Takes one line through several reads. The starts lie 0x10000 apart, so no two of the 2000
// mappings are alike and the union that the reader builds must hold them all.
TEST_F(ContextFiles, ALineLongerThanAReadIsReadWhole) {
  // A process with many mappings writes one long line, read in pieces.
  std::vector<Mapping> many;
  for (std::uint64_t i = 0; i < 2000; ++i) many.push_back(mapping(0x10000 * (i + 1), "/usr/lib/libmany.so"));
  std::string why;
  {
    auto writer = ContextWriter::create(trace_, why);
    ASSERT_TRUE(writer) << why;
    writer->process(4309, 1, "/bin/x", std::nullopt, std::nullopt, 1);
    writer->mappings(4309, 2, many);
    // Written after the long line, to show that the reader finds the start of the next one.
    writer->thread({4309, 4309, "main", 1, 1});
  }
  // Makes sure that the test tests something: 3 << 16 is 196608 bytes, three reads of 64 KiB, so
  // the mappings line cannot fit into one.
  ASSERT_GT(read_file(context_).size(), 3u << 16);
  const auto load = load_context(trace_);
  ASSERT_TRUE(load.context);
  EXPECT_TRUE(load.warnings.empty());
  EXPECT_EQ(load.context->mappings.at(4309).size(), many.size());
  EXPECT_EQ(load.context->threads.size(), 1u);
}

// In a child of its own: facts written past a 4 KiB file-size limit. 0 when
// the writer kept why it stopped, once, and what it wrote before reads back.
int write_past_the_file_size_limit(const std::string& trace, const std::string& context) {
  ::signal(SIGXFSZ, SIG_IGN);
  // Only the soft limit is lowered. With SIGXFSZ ignored, a write that would pass it fails with
  // EFBIG, whose text is "File too large"; with the signal's default action the process would be
  // killed instead.
  const rlimit limit{4096, RLIM_INFINITY};
  if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 3;
  std::string why;
  auto writer = ContextWriter::create(trace, why);
  // The file is still far below 4096 bytes here, so creating the writer must succeed and leave no
  // failure behind.
  if (!writer || !writer->failure().empty()) return 4;
  writer->process(4309, 1, "/bin/x", std::nullopt, std::nullopt, 1);
  std::vector<Mapping> many;
  // The 2000 such mappings in the test above take more than 196608 bytes, about 98 or more each,
  // so 100 of them go well past the 4096 allowed.
  for (std::uint64_t i = 0; i < 100; ++i) many.push_back(mapping(0x10000 * (i + 1), "/usr/lib/libmany.so"));
  writer->mappings(4309, 2, many);
  const std::string failure = writer->failure();
  // One more fact after the failure. The comparison below requires that it leaves the stored
  // message as it was.
  writer->thread({4309, 4309, "main", 1, 1});
  const std::string expected =
      "cannot write " + context + ": File too large: the context stops there; the run goes on without the rest";
  if (failure != expected || writer->failure() != failure) {
    std::fprintf(stderr, "failure: '%s'\n", writer->failure().c_str());
    return 1;
  }
  const auto load = load_context(trace);
  // The process fact was written before the limit was reached, so its pid must read back although
  // the mappings did not fit. The statuses tell the failures apart: 1 for the message, 2 for
  // reading back, 3 for setting the limit, 4 for creating the writer.
  return load.context && load.context->pid == 4309 ? 0 : 2;
}

// At the file-size limit the writer stops and keeps why, once, for the run
// to say; the facts written before it still read back.
TEST_F(ContextFiles, AWriteThatFailsIsKeptOnceAndEndsTheFile) {
  // EXPECT_EXIT runs the statement in a child process, so the lowered limit and the ignored signal
  // do not reach the other tests. _exit leaves without running the exit handlers inherited from
  // the test program.
  EXPECT_EXIT(_exit(write_past_the_file_size_limit(trace_, context_)), testing::ExitedWithCode(0), "");
}

TEST_F(ContextFiles, ALineThatPassesTheLimitInItsLastReadLeavesTheNextLineWhole) {
  // The long line starts 100 bytes before the end of the first 64 KiB read,
  // and its end, in the second, takes it over the limit.
  const std::size_t max_line = 64 << 10;
  const std::string process_head = R"({"process": {"pid": 4309, "program": ")";
  // The 3 is the length of the closing quote and two braces. The line comes to 65536 - 101 = 65435
  // bytes, and with its newline the next one starts at 65436, which is 100 bytes before the end of
  // the first read.
  const std::string process =
      process_head + std::string((64 << 10) - 101 - process_head.size() - 3, 'p') + "\"}}";
  const std::string thread_head = R"({"thread": {"tid": 7, "pid": 4309, "name": ")";
  // This line is 65546 bytes long, 10 over the limit. The first read holds 100 bytes of it and the
  // second the other 65446, so the limit is passed only there.
  const std::string long_thread = thread_head + std::string(max_line + 10 - thread_head.size() - 3, 'x') + "\"}}";
  // Short enough to arrive in the same read as the end of the long line. A reader that threw away
  // the whole buffer along with the long line would lose this one.
  const std::string next = R"({"thread": {"tid": 9, "pid": 4309, "name": "next", "start_ns": 1, "seen_ns": 1}})";
  // Guards the arithmetic above: if the heads change length and this no longer holds, the long
  // line does not straddle the read boundary as intended.
  ASSERT_EQ(process.size() + 1 + 100, 64u << 10);
  write(context_, process + "\n" + long_thread + "\n" + next + "\n");
  const auto load = load_context(trace_, ContextLimits{1 << 20, max_line});
  ASSERT_TRUE(load.context);
  ASSERT_EQ(load.context->threads.size(), 1u);
  EXPECT_EQ(load.context->threads[0].name, "next");
  EXPECT_EQ(load.warnings, (std::vector<std::string>{context_ + ": 1 line longer than 64 KiB skipped"}));
}

// The zero bytes contain no newline, so what follows the two facts is a single endless line.
// Reading stops at 1 MiB and that line is over 64 KiB by then, which is why both warnings appear,
// the one about the size first.
TEST_F(ContextFiles, AHugeSparseContextIsReadUpToItsLimitAndSaysSo) {
  write(context_, std::string(R"({"process": {"pid": 4309}})") + "\n" +
                      R"({"thread": {"tid": 4309, "pid": 4309, "name": "main", "start_ns": 1, "seen_ns": 1}})" + "\n");
  ASSERT_EQ(::truncate(context_.c_str(), off_t{1} << 30), 0);  // then 1 GiB of zero bytes, never written
  const auto load = load_context(trace_, ContextLimits{1 << 20, 64 << 10});
  ASSERT_TRUE(load.context);
  EXPECT_EQ(load.context->threads.size(), 1u);
  EXPECT_EQ(load.warnings, (std::vector<std::string>{context_ + ": larger than 1 MiB: only its first 1 MiB are used",
                                                      context_ + ": 1 line longer than 64 KiB skipped"}));
}

// create() must refuse a symbolic link and say why, without writing through it and without
// removing it: the target keeps its text and the link is still there.
TEST_F(ContextFiles, TheWriterNeverFollowsALinkPlantedAtThePath) {
  const std::string target = dir_ + "/precious";
  write(target, "keep me\n");
  ASSERT_EQ(::symlink(target.c_str(), context_.c_str()), 0);
  std::string why;
  EXPECT_FALSE(ContextWriter::create(trace_, why));
  EXPECT_EQ(why, context_ + " is a symbolic link: no context for this trace");
  EXPECT_EQ(read_file(target), "keep me\n");
  struct stat status{};
  // lstat looks at the link itself, where stat would follow it to the target and the check below
  // would fail.
  ASSERT_EQ(::lstat(context_.c_str(), &status), 0);
  EXPECT_TRUE(S_ISLNK(status.st_mode));
}

// An old context of the same user is replaced and not appended to, so only the new thread is
// found. The file starts out as 0644, which shows that the final 0600 does not depend on the mode
// it had before.
TEST_F(ContextFiles, AStaleFileOfThisUserIsReplaced) {
  write(context_, "{\"thread\": {\"tid\": 1, \"pid\": 1, \"name\": \"old run\"}}\n");
  ::chmod(context_.c_str(), 0644);
  std::string why;
  {
    auto writer = ContextWriter::create(trace_, why);
    ASSERT_TRUE(writer) << why;
    writer->thread({2, 2, "new run", 0, 0});
  }
  struct stat status{};
  ASSERT_EQ(::stat(context_.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  const auto c = parse_context(read_file(context_));
  ASSERT_EQ(c.threads.size(), 1u);
  EXPECT_EQ(c.threads[0].name, "new run");
}

TEST_F(ContextFiles, AStaleFileOfAnotherUserIsLeftAlone) {
  const passwd* nobody = ::getpwnam("nobody");
  // Only root can give a file away. Root could also overwrite the file whatever its mode, so the
  // refusal has to come from looking at the owner and not from a failed open.
  if (::geteuid() != 0 || nobody == nullptr) GTEST_SKIP() << "needs root to give a file to another user";
  write(context_, "theirs\n");
  ASSERT_EQ(::chown(context_.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
  std::string why;
  EXPECT_FALSE(ContextWriter::create(trace_, why));
  EXPECT_EQ(why, context_ + " belongs to another user: no context for this trace");
  EXPECT_EQ(read_file(context_), "theirs\n");
}

// Pids are reused: a context left from an earlier process must not name the
// locks and threads of a new trace at the same path.
TEST_F(ContextFiles, AContextWrittenForAnEarlierFileOfThatNameIsIgnored) {
  std::string why;
  {
    auto writer = ContextWriter::create(trace_, why);
    ASSERT_TRUE(writer) << why;
    writer->process(4309, 1, "/bin/old", {}, "mapped", 1);
  }
  ASSERT_TRUE(load_context(trace_).context) << "the trace it was written for";

  // The trace and its context moved together elsewhere keep each other.
  const std::string moved = dir_ + "/kept";
  ASSERT_EQ(::mkdir(moved.c_str(), 0700), 0);
  const std::string moved_trace = moved + "/lock.info.4309";
  // cp makes new files with new inode numbers, and the copied pair must still be accepted.
  std::system(("cp " + trace_ + " " + context_ + " " + moved).c_str());
  EXPECT_TRUE(load_context(moved_trace).context) << "a copy of the trace with its context";

  // A new process with the same pid: the library unlinks and creates the file.
  // The old file is held open until then, so that its inode number cannot
  // come back within one tick of the file clock (a birth time alike).
  const int old_file = ::open(trace_.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(old_file, 0);
  ASSERT_EQ(::unlink(trace_.c_str()), 0);
  // As long as the old trace, 11 bytes, under the same path and with the same pid, so neither name
  // nor size can tell the two apart.
  std::ofstream(trace_) << "1|b|2|4309\n";
  ::close(old_file);
  const auto load = load_context(trace_);
  EXPECT_FALSE(load.context);
  ASSERT_EQ(load.warnings.size(), 1u);
  EXPECT_EQ(load.warnings[0], context_ + " was written for an earlier trace of that name (its pid was reused): ignored");
}

// After an exec the library starts a new file, and the context follows it.
TEST_F(ContextFiles, AnExecMovesTheContextToTheNewFile) {
  std::string why;
  auto writer = ContextWriter::create(trace_, why);
  ASSERT_TRUE(writer) << why;
  // derodu follows the old file until the exec, so it is still open then.
  const int old_file = ::open(trace_.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(old_file, 0);
  ASSERT_EQ(::unlink(trace_.c_str()), 0);
  std::ofstream(trace_) << "1|b|2|4309\n";
  // The new trace already stands at the path, but no exec has been written yet, so the context
  // still belongs to the old one and is ignored.
  EXPECT_FALSE(load_context(trace_).context) << "before the exec fact";
  ::close(old_file);
  // Comes after the new trace has been created: the context has to match that file when it is
  // loaded below.
  writer->exec("/bin/new", std::vector<std::string>{"new"}, "flushed", 2);
  const auto load = load_context(trace_);
  ASSERT_TRUE(load.context);
  EXPECT_EQ(load.context->program, "/bin/new");
  EXPECT_EQ(load.context->writer, "flushed");
}

// A trace without a context is an ordinary case, so nothing is reported, unlike a context that is
// there but refused.
TEST_F(ContextFiles, AMissingContextIsNoContextAndNoWarning) {
  const auto load = load_context(trace_);
  EXPECT_FALSE(load.context);
  EXPECT_TRUE(load.warnings.empty());
}

TEST_F(ContextFiles, AnUntrustworthyContextIsIgnoredWithAWarning) {
  // The facts are well formed, so when a context holding them is refused the reason lies in the
  // file itself and not in its text.
  const std::string facts = R"({"process": {"pid": 4309}})" "\n";
  write(dir_ + "/elsewhere", facts);
  struct Case {
    const char* what;
    // Called from the loop below, after the path has been cleared, and not while the table is
    // built.
    std::function<bool()> plant;  // false: cannot be arranged here
    std::string warning;
  };
  const Case cases[] = {
      {"a symbolic link", [&] { return ::symlink((dir_ + "/elsewhere").c_str(), context_.c_str()) == 0; },
       context_ + " is a symbolic link: ignored"},
      {"writable by others",
       [&] {
         write(context_, facts);
         // Set with chmod because the mode given when a file is created is reduced by the umask,
         // which usually takes away write permission for others.
         return ::chmod(context_.c_str(), 0602) == 0;
       },
       context_ + " is writable by others: ignored"},
      {"owned by another user",
       [&] {
         const passwd* nobody = ::getpwnam("nobody");
         if (::geteuid() != 0 || nobody == nullptr) return false;
         write(context_, facts);
         return ::chown(context_.c_str(), nobody->pw_uid, nobody->pw_gid) == 0;
       },
       context_ + " belongs to another user than its trace: ignored"},
      {"a directory", [&] { return ::mkdir(context_.c_str(), 0700) == 0; },
       context_ + " is not a regular file: ignored"},
      {"a FIFO", [&] { return ::mkfifo(context_.c_str(), 0600) == 0; }, context_ + " is not a regular file: ignored"},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.what);
    // The case before may have left a directory at the path, which a plain unlink would not
    // remove.
    std::system(("rm -rf " + context_).c_str());
    // Leaves out just this case, such as the change of owner without root, and goes on with the
    // rest.
    if (!test.plant()) continue;
    // For the FIFO this also shows that loading returns: a blocking open for reading would wait
    // there for a writer that does not come.
    const auto load = load_context(trace_);
    EXPECT_FALSE(load.context);
    EXPECT_EQ(load.warnings, std::vector<std::string>{test.warning});
  }
}

// Damage costs only the lines it touches. The broken line in the middle is counted as unreadable,
// while the cut last line has a warning of its own and is left out of that count, which therefore
// stays at 1.
TEST_F(ContextFiles, ACutOrDamagedContextIsUsedAndSaysSo) {
  write(context_, std::string(R"({"process": {"pid": 4309}})") + "\nnot json\n" +
                      R"({"thread": {"tid": 4309, "pid": 4309, "name": "main", "start_ns": 1, "seen_ns": 1}})" +
                      "\n{\"thread\": {\"tid\": 43");
  const auto load = load_context(trace_);
  ASSERT_TRUE(load.context);
  EXPECT_EQ(load.context->threads.size(), 1u);
  EXPECT_EQ(load.warnings, (std::vector<std::string>{
                               context_ + ": the last line is cut short; the complete lines are used",
                               context_ + ": 1 unreadable line skipped"}));
}

}  // namespace
}  // namespace derodu
