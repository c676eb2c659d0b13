// Reading a trace with its context: each forked child's lines become a
// process of their own, a reused tid becomes two threads, and a context that
// knows nothing of the trace's threads changes nothing.
#include <gtest/gtest.h>

#include "analysis/trace_split.hpp"
#include "trace_fixture.hpp"

namespace derodu::testing {
namespace {

std::vector<ProcessAnalysis> split_lines(const std::vector<std::string>& lines, const RunContext* context,
                                         const EndOfProcess& end = {}) {
  TraceSplit split(context, kContention | kDeadlocks);
  const std::string text = trace_text(lines);
  LineSplitter splitter([&](std::span<const TraceEvent> batch) { split.feed(batch); });
  splitter.feed(text.data(), text.size());
  splitter.finish();
  split.finish("/tmp/lock.info.100", splitter.stats(), end);
  return std::move(split.processes());
}

ThreadFact thread(std::int32_t tid, std::int32_t pid, std::string name, std::int64_t start_ns) {
  return ThreadFact{tid, pid, std::move(name), start_ns, start_ns};
}

RunContext context_of(std::vector<ThreadFact> threads, std::vector<ForkedChild> children = {}) {
  RunContext context;
  context.path = "/tmp/lock.info.100.context";
  context.pid = 100;
  context.threads = std::move(threads);
  context.children = std::move(children);
  return context;
}

// The parent takes a then b; its forked child (pid 200) b then a, in the same file.
const std::vector<std::string> kParentAndChild{
    "1|a|10|100", "1|b|11|100", "0|b|12|100", "0|a|13|100",
    "1|b|20|200", "1|a|21|200", "0|a|22|200", "0|b|23|200",
};

TEST(ContextSplit, AForkedChildIsItsOwnProcessAndItsOppositeOrderNoPotentialDeadlock) {
  // Today's reading of the same lines: one process, an inversion.
  const auto merged = split_lines(kParentAndChild, nullptr);
  ASSERT_EQ(merged.size(), 1u);
  EXPECT_EQ(merged[0].analysis->findings.order.potential_deadlocks.size(), 1u);

  const auto context = context_of({thread(100, 100, "parent", 5), thread(200, 200, "parent", 15)}, {{200, 100, 16}});
  const auto processes = split_lines(kParentAndChild, &context);
  ASSERT_EQ(processes.size(), 2u);
  for (const auto& process : processes) {
    SCOPED_TRACE(process.pid);
    EXPECT_TRUE(process.analysis->findings.order.potential_deadlocks.empty());
    EXPECT_EQ(process.analysis->model.events(), 4u);
    EXPECT_EQ(process.analysis->model.lock_count(), 2u);
    EXPECT_EQ(process.analysis->info.file, "/tmp/lock.info.100");
  }
  EXPECT_EQ(processes[0].pid, 100);
  EXPECT_EQ(processes[0].forked_from, std::nullopt);
  EXPECT_EQ(processes[0].analysis->info.pid, 100);
  EXPECT_EQ(processes[1].pid, 200);
  EXPECT_EQ(processes[1].forked_from, 100);
  EXPECT_EQ(processes[1].analysis->info.pid, 200);
  EXPECT_EQ(processes[1].threads.at(200).name, "parent");
}

TEST(ContextSplit, AReusedTidIsTwoThreadsNeverMerged) {
  // Thread 101 ends holding a (it was cancelled); the kernel gives 101 to a
  // new thread, which waits for a. Merged, that reads as one thread locking
  // a twice: a self-deadlock.
  const std::vector<std::string> lines{
      "1|a|1000|101", "1|b|1100|100", "0|b|1200|100",
      "1|a|5100|101",
  };
  const auto merged = split_lines(lines, nullptr);
  EXPECT_EQ(merged[0].analysis->findings.end.self_deadlocks.size(), 1u);

  const auto context = context_of({thread(100, 100, "main", 1), thread(101, 100, "worker", 900),
                                   thread(101, 100, "worker", 5000)});
  const auto processes = split_lines(lines, &context);
  ASSERT_EQ(processes.size(), 1u);
  const auto& process = processes[0];
  const LockModel& model = process.analysis->model;
  EXPECT_TRUE(process.analysis->findings.end.self_deadlocks.empty());
  ASSERT_EQ(model.thread_count(), 3u);
  const std::int32_t second = thread_key(101, 2);
  EXPECT_EQ(second, 101 + (1 << 22));
  ASSERT_TRUE(model.find_thread(101));
  ASSERT_TRUE(model.find_thread(second));
  EXPECT_EQ(process.analysis->stats.thread(*model.find_thread(101)).requests, 1u);
  EXPECT_EQ(process.analysis->stats.thread(*model.find_thread(second)).requests, 1u);
  ASSERT_EQ(process.threads.size(), 3u);
  EXPECT_EQ(process.threads.at(101).instance, 1u);
  EXPECT_EQ(process.threads.at(second).tid, 101);
  EXPECT_EQ(process.threads.at(second).instance, 2u);
  EXPECT_EQ(process.threads.at(second).name, "worker");
}

TEST(ThreadRouter, ALineGoesToItsTidsLatestThreadStartedAndNeverBack) {
  const auto context = context_of({thread(101, 100, "first", 1000), thread(200, 200, "child", 1500),
                                   thread(101, 100, "second", 5000), thread(101, 200, "child's", 8000)},
                                  {{200, 100, 1600}});
  ThreadRouter router(context);
  EXPECT_FALSE(router.trivial());
  EXPECT_EQ(router.pids(), (std::vector<std::int32_t>{100, 200}));
  struct Case {
    std::int32_t tid;
    std::int64_t ts;
    std::uint32_t process;
    std::int32_t key;
  };
  const Case lines[] = {
      {101, 990, 0, 101},                 // before its start by clock rounding: the first thread
      {101, 1000, 0, 101},
      {200, 1700, 1, 200},
      {101, 5000, 0, thread_key(101, 2)},
      {101, 4900, 0, thread_key(101, 2)},  // an earlier time later in the file: never back
      {555, 6000, 2, 555},                 // placed in no process by the context: read apart
      {101, 9000, 1, 101},                 // the child's first thread with that tid
  };
  for (const auto& line : lines) {
    SCOPED_TRACE(::testing::Message() << line.tid << " at " << line.ts);
    const auto route = router.route(line.tid, line.ts);
    EXPECT_EQ(route.process, line.process);
    EXPECT_EQ(route.key, line.key);
  }
  EXPECT_EQ(router.unplaced_tid(2), 555);
  EXPECT_EQ(router.unplaced_tid(1), std::nullopt);
  const auto names = router.thread_names();
  ASSERT_EQ(names.size(), 3u);
  EXPECT_TRUE(names[2].empty());
  EXPECT_EQ(names[0].at(thread_key(101, 2)).name, "second");
  EXPECT_EQ(names[1].at(101).name, "child's");
  EXPECT_EQ(names[1].at(101).instance, 1u);

  EXPECT_TRUE(ThreadRouter(context_of({thread(100, 100, "main", 1), thread(101, 100, "worker", 2)})).trivial());
}

TEST(ContextSplit, ACutContextSplitsByItsCompleteLines) {
  const std::string text =
      R"({"process": {"pid": 100, "parent_pid": 1, "program": "/bin/p", "command_line": ["p"], "seen_ns": 1}})"
      "\n"
      R"({"child": {"pid": 200, "parent_pid": 100, "seen_ns": 16}})"
      "\n"
      R"({"thread": {"tid": 200, "pid": 200, "name": "p", "start_ns": 15, "seen_ns": 16}})"
      "\n"
      R"({"thread": {"tid": 100, "pid": 100, "na)";
  const auto context = parse_context(text);
  ASSERT_TRUE(context.cut_short);
  const auto processes = split_lines(kParentAndChild, &context);
  ASSERT_EQ(processes.size(), 2u);
  EXPECT_TRUE(processes[0].threads.empty());  // its thread fact was the cut line
  EXPECT_EQ(processes[1].pid, 200);
  EXPECT_TRUE(processes[1].analysis->findings.order.potential_deadlocks.empty());
}

TEST(ContextSplit, AContextThatKnowsNoneOfTheTracesThreadsPlacesOnlyThePidsOwnTid) {
  const auto context = context_of({thread(7, 100, "elsewhere", 1), thread(8, 300, "other child", 1)}, {{300, 100, 2}});
  const auto plain = split_lines({kParentAndChild.begin(), kParentAndChild.begin() + 4}, nullptr);
  const auto processes = split_lines(kParentAndChild, &context);
  ASSERT_EQ(processes.size(), 2u);  // the child that wrote no line is dropped
  EXPECT_TRUE(processes[0].threads.empty());
  const ReportOptions options{};
  const Style style{false};
  // The trace's pid is its first thread's tid: its lines are the file's process's, as without context.
  EXPECT_EQ(contention_text(processes[0].analysis->info, processes[0].analysis->model, processes[0].analysis->stats,
                            options, style),
            contention_text(plain[0].analysis->info, plain[0].analysis->model, plain[0].analysis->stats, options,
                            style));
  EXPECT_EQ(processes[1].unplaced_tid, 200);
  for (const auto& process : processes) EXPECT_TRUE(process.analysis->findings.order.potential_deadlocks.empty());
}

// Children that ended before the run looked them up, whose lines land in
// their parent's file: merged into its process they contend on their private
// copies of c. Read apart, none does; a child the context knows by its child
// fact alone gets its own lines.
TEST(ContextSplit, TidsPlacedInNoProcessAreReadApartAndAlone) {
  const std::vector<std::string> lines{
      "1|c|10|301", "1|c|11|302", "0|c|12|301", "0|c|13|302", "1|c|20|400", "0|c|21|400",
  };
  const auto merged = split_lines(lines, nullptr);
  const Analysis& all = *merged[0].analysis;
  EXPECT_EQ(all.stats.lock(*all.model.find_lock(0xc)).contended, 1u) << "the fixture no longer contends";

  const auto context = context_of({}, {{400, 100, 5}});
  const auto processes = split_lines(lines, &context);
  ASSERT_EQ(processes.size(), 4u);
  EXPECT_EQ(processes[0].pid, 100);
  EXPECT_EQ(processes[0].analysis->model.events(), 0u);
  EXPECT_EQ(processes[1].pid, 400);
  EXPECT_EQ(processes[1].analysis->model.events(), 2u);
  const std::int32_t apart[] = {301, 302};
  for (std::size_t i = 0; i < 2; ++i) {
    const ProcessAnalysis& p = processes[2 + i];
    SCOPED_TRACE(apart[i]);
    EXPECT_EQ(p.unplaced_tid, apart[i]);
    EXPECT_EQ(p.pid, 0);
    EXPECT_EQ(p.forked_from, std::nullopt);
    EXPECT_EQ(p.analysis->info.pid, std::nullopt);
    EXPECT_EQ(p.analysis->model.thread_count(), 1u);
    EXPECT_EQ(p.analysis->stats.lock(*p.analysis->model.find_lock(0xc)).contended, 0u);
    EXPECT_FALSE(has_own_section(p));
  }
  const std::string note = unplaced_note(processes);
  EXPECT_NE(note.find("2 threads of /tmp/lock.info.100 (4 events)"), std::string::npos) << note;
  EXPECT_NE(note.find(": 301 302\n"), std::string::npos) << note;
}

// The run saw that the process reaped no child and left none: the tids no
// fact places were its own threads, which did contend.
TEST(ContextSplit, TidsNoFactPlacesAreTheProcesssThreadsWhenTheRunKnewItHadNoChild) {
  const std::vector<std::string> lines{"1|c|10|301", "1|c|11|302", "0|c|12|301", "0|c|13|302"};
  auto context = context_of({});
  context.end = ProcessEndFact{0, std::nullopt, std::nullopt, 90, std::nullopt, std::nullopt, std::nullopt, true};
  const auto processes = split_lines(lines, &context);
  ASSERT_EQ(processes.size(), 1u);
  const Analysis& a = *processes[0].analysis;
  EXPECT_EQ(a.model.thread_count(), 2u);
  EXPECT_EQ(a.stats.lock(*a.model.find_lock(0xc)).contended, 1u);
}

TEST(ContextSplit, PastTheirCapTidsReadApartAreLeftOutAndCounted) {
  std::vector<std::string> lines;
  for (std::size_t i = 0; i < kMaxUnplacedTids + 3; ++i) {
    const std::string tid = std::to_string(1000 + i);
    lines.push_back("1|c|" + std::to_string(2 * i) + "|" + tid);
    lines.push_back("0|c|" + std::to_string(2 * i + 1) + "|" + tid);
  }
  const auto context = context_of({});
  const auto processes = split_lines(lines, &context);
  ASSERT_EQ(processes.size(), 1 + kMaxUnplacedTids);
  EXPECT_EQ(processes.front().left_out_tids, 3u);
  EXPECT_EQ(processes.front().left_out_events, 6u);
  EXPECT_EQ(processes.back().unplaced_tid, static_cast<std::int32_t>(1000 + kMaxUnplacedTids - 1));
  EXPECT_NE(unplaced_note(processes).find("3 more tids in no known process (6 events) left out"), std::string::npos);
}

TEST(ContextSplit, ATidReadApartThatEndsHoldingALockHasASectionOfItsOwn) {
  const auto context = context_of({});
  const auto processes = split_lines({"1|a|10|100", "0|a|11|100", "1|a|12|301"}, &context);
  ASSERT_EQ(processes.size(), 2u);
  EXPECT_TRUE(has_own_section(processes[1]));
  EXPECT_EQ(unplaced_note(processes), "");
}

TEST(ContextSplit, AForkedChildCostsAnAnalysisOnlyOnceItWritesALineAndTheyKeepTheContextsOrder) {
  // 10,000 short-lived children, two of which lock; the later-forked one first.
  std::vector<ThreadFact> threads{thread(100, 100, "parent", 1)};
  std::vector<ForkedChild> children;
  for (std::int32_t pid = 1000; pid < 11000; ++pid) {
    children.push_back({pid, 100, pid});
    threads.push_back(thread(pid, pid, "child", pid));
  }
  const auto context = context_of(threads, children);
  TraceSplit split(&context, kContention | kDeadlocks);
  const std::string text = trace_text({"1|a|10|100", "1|b|20|5000", "1|c|30|2000", "0|c|31|2000"});
  LineSplitter splitter([&](std::span<const TraceEvent> batch) { split.feed(batch); });
  splitter.feed(text.data(), text.size());
  splitter.finish();
  EXPECT_EQ(split.processes().size(), 3u);
  split.finish("/tmp/lock.info.100", splitter.stats(), {});
  const auto& processes = split.processes();
  ASSERT_EQ(processes.size(), 3u);
  EXPECT_EQ(processes[0].pid, 100);
  EXPECT_EQ(processes[1].pid, 2000);
  EXPECT_EQ(processes[2].pid, 5000);
  EXPECT_EQ(processes[2].analysis->model.events(), 1u);
  EXPECT_EQ(split.process(5000), &processes[2]);
}

TEST(ContextSplit, EachProcessEndsWhenItsRunSaysAndTheContextsEndIsTheFilesProcesss) {
  const std::vector<std::string> lines{"1|a|10|100", "1|a|20|200"};  // both hold a at the end
  const auto context = context_of({thread(200, 200, "child", 15)}, {{200, 100, 16}});
  const auto processes =
      split_lines(lines, &context, [](std::int32_t pid) { return EndOfRun{pid == 100 ? 50 : 70, EndCause::exited}; });
  ASSERT_EQ(processes.size(), 2u);
  EXPECT_EQ(processes[0].analysis->findings.end.end_ts, 50);
  EXPECT_EQ(processes[1].analysis->findings.end.end_ts, 70);

  RunContext ended = context;
  ended.end = ProcessEndFact{0, std::nullopt, std::nullopt, 90};
  const auto end = end_from_context(&ended);
  EXPECT_EQ(end(100).ts, 90);
  EXPECT_EQ(end(100).cause, EndCause::exited);
  EXPECT_EQ(end(200).ts, std::nullopt);
  ended.end = ProcessEndFact{std::nullopt, 9, std::string("timeout"), 90};
  EXPECT_EQ(end_from_context(&ended)(100).cause, EndCause::killed);
  EXPECT_EQ(end_from_context(&context)(100).ts, std::nullopt);
  EXPECT_EQ(end_from_context(nullptr)(100).ts, std::nullopt);
}

// The library writes no line that would pass the limit, and none after one
// that failed: a trace within a line of the limit, or on a file system left
// all but full, stops early, and says why.
TEST(TraceStopNote, SaysWhatStoppedTheTrace) {
  struct Case {
    const char* name;
    std::optional<std::uint64_t> bytes, limit, free;
    const char* said;  // null: nothing
  };
  const Case cases[] = {
      {"within a line of the limit", 102'380, 102'400, 1 << 30, "reached the file-size limit of 102400 bytes"},
      {"far below the limit", 50'000, 102'400, 1 << 30, nullptr},
      {"a limit below one line", 0, 10, 1 << 30, "reached the file-size limit of 10 bytes"},
      {"no limit, full disk", 57'318, std::nullopt, 0, "its file system had 0 bytes free"},
      {"no limit, room left", 57'318, std::nullopt, 1 << 20, nullptr},
      {"size unknown", std::nullopt, 10, 0, nullptr},
      {"the largest numbers", UINT64_MAX, UINT64_MAX, UINT64_MAX, "reached the file-size limit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessEndFact end;
    end.trace_bytes = c.bytes;
    end.file_size_limit = c.limit;
    end.free_bytes = c.free;
    const auto note = trace_stop_note(end, "/run/lock.info.7");
    if (c.said == nullptr) {
      EXPECT_EQ(note, std::nullopt) << *note;
      continue;
    }
    ASSERT_TRUE(note);
    EXPECT_EQ(note->find("/run/lock.info.7: "), 0u) << *note;
    EXPECT_NE(note->find(c.said), std::string::npos) << *note;
  }
  EXPECT_EQ(trace_stop_note(std::nullopt, "t"), std::nullopt);
}

}  // namespace
}  // namespace derodu::testing
