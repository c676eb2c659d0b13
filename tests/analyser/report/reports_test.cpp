// The reports and exports: JSON shapes (names, order, units) that other tools
// rely on, the one-line summaries, and the exports' structure.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>

#include "base/json_text.hpp"
#include "base/text_style.hpp"
#include "report/chrome_export.hpp"
#include "report/dot_export.hpp"
#include "trace_fixture.hpp"
#include "watch/deadlock_alert.hpp"

namespace derodu::testing {
namespace {

using nlohmann::ordered_json;

// ordered_json keeps its keys in the order of insertion, so comparing this list checks the order
// of the fields as well as their presence. An added, dropped or moved field fails the test.
std::vector<std::string> keys(const ordered_json& j) {
  std::vector<std::string> out;
  for (auto it = j.begin(); it != j.end(); ++it) out.push_back(it.key());
  return out;
}

using Keys = std::vector<std::string>;

// Two threads deadlocked on a and b, a third that took a lock with a try-lock.
const std::vector<std::string> kDeadlocked{"1|a|100|1", "1|b|105|2", "1|b|110|1", "1|a|115|2",
                                           "1|c|120|3", "0|c|130|3", "0|d|140|3"};
// a is the hot lock: thread 2 waits 100 ns behind thread 1.
const std::vector<std::string> kContended{"1|a|1000|1", "1|a|1010|2", "0|a|1110|1", "0|a|1150|2",
                                          "1|b|1200|1", "0|b|1201|1"};

// The cases sit at the edges of the units. 999499 ns still rounds to 999 µs, but 999999 ns would
// round to 1000 µs and so moves up to 1.00 ms. Seconds are the largest unit: an hour stays 3600 s.
TEST(Durations, HumanUnitsWithThreeSignificantDigits) {
  struct {
    std::uint64_t ns;
    const char* text;
  } cases[] = {{0, "0"},           {1, "1 ns"},          {999, "999 ns"},         {1000, "1.00 µs"},
               {12345, "12.3 µs"}, {999499, "999 µs"},   {999999, "1.00 ms"},     {25'100'000, "25.1 ms"},
               {1'500'000'000, "1.50 s"}, {3'600'000'000'000, "3600 s"}};
  for (const auto& c : cases) EXPECT_EQ(format_duration(c.ns), c.text) << c.ns;
}

// Trace lines read as request (1) or release (0), lock in hex, time in ns and thread. The key
// lists are compared whole, so a change to the report's shape has to be made here too.
TEST(ReportJson, ContentionShapeAndOrderAreExact) {
  auto a = analyse_lines(kContended);
  ordered_json j = contention_json(a->info, a->model, a->stats, {});
  EXPECT_EQ(keys(j), (Keys{"file", "pid", "events", "threads", "locks", "malformed_lines", "span_ns",
                           "program", "command_line", "parent_pid", "forked_from", "unplaced_tid", "context", "thread_names",
                           "lock_names", "lock_stats", "thread_stats", "tracer_share", "run_end"}));
  EXPECT_TRUE(j["tracer_share"].is_null());  // no measure of the writer without the run's context
  EXPECT_EQ(j["pid"], 77);
  EXPECT_EQ(j["events"], 6);
  // From the first line to the last: 1201 - 1000.
  EXPECT_EQ(j["span_ns"], 201);
  const ordered_json& lock = j["lock_stats"].at(0);
  EXPECT_EQ(keys(lock), (Keys{"address", "requests", "releases", "untracked_releases", "threads", "contended",
                              "overtaken", "wait_ns", "hold_ns", "open_waits", "wait_at_least", "condvar_mutex",
                              "silent_releases", "unmeasured_holds", "cond_sleeps", "cond_sleep_ns", "wait_stacks",
                              "holder_stacks", "open_holds", "hold_at_least"}));
  EXPECT_EQ(lock["address"], "0xa");
  EXPECT_EQ(keys(lock["wait_ns"]), (Keys{"total", "mean", "max"}));
  // Thread 2 asks at 1010 and gets the lock when thread 1 releases it at 1110: 100 ns. The mean is
  // taken over both acquisitions, the one without a wait included, which gives 50.
  EXPECT_EQ(lock["wait_ns"]["total"], 100);
  EXPECT_EQ(lock["wait_ns"]["mean"], 50);
  EXPECT_EQ(lock["wait_ns"]["max"], 100);
  // Thread 1 holds from 1000 to 1110 and thread 2 from 1110, not from its request, to 1150: 110 +
  // 40.
  EXPECT_EQ(lock["hold_ns"]["total"], 150);
  EXPECT_EQ(lock["threads"], 2);
  const ordered_json& thread = j["thread_stats"].at(0);
  EXPECT_EQ(keys(thread), (Keys{"tid", "requests", "wait_ns", "hold_ns", "held_at_end", "wait_at_least",
                                 "cond_sleep_ns", "hold_at_least"}));
  EXPECT_EQ(thread["tid"], 1);
  EXPECT_EQ(j["thread_stats"].at(1)["wait_ns"], 100);
}

// a's holds are 110 and 40 ns (mean 75), its waits 100 ns over 2
// acquisitions (mean 50); b is never waited for.
TEST(TracerShare, LocksWaitedForWithHoldsOrWaitsOfTenLinesAreNamed) {
  auto a = analyse_lines(kContended);
  struct {
    std::uint64_t ns_per_line;
    bool a_named;
  } cases[] = {{20, true} /* holds: 75 <= 200 */, {5, true} /* waits: 50 <= 50 */, {4, false}};
  // The limit is ten times the cost of a line: 200, 50 and 40 ns. Lock b is held for just 1 ns,
  // below each of these limits, and still must not be listed, because nobody waited for it.
  for (const auto& c : cases) {
    ProcessNames names;
    names.tracer_ns_per_line = c.ns_per_line;
    ordered_json share = contention_json(a->info, a->model, a->stats, {}, names)["tracer_share"];
    EXPECT_EQ(share["lines"], 6) << c.ns_per_line;
    EXPECT_EQ(share["estimated_ns"], 6 * c.ns_per_line) << c.ns_per_line;
    // In braces, even a single string makes a JSON array, so the comparison is with a list of one
    // address and not with a plain string.
    EXPECT_EQ(share["locks_at_tracer_cost"], c.a_named ? ordered_json{"0xa"} : ordered_json::array())
        << c.ns_per_line;
    std::string text = contention_text(a->info, a->model, a->stats, {}, Style{}, names);
    EXPECT_EQ(text.find("the contention may be the tracer's") != std::string::npos, c.a_named) << text;
  }
}

TEST(ReportJson, SortAndTopApplyToLockStatsOnly) {
  auto a = analyse_lines(kContended);
  // A top of 0 sets no limit, so both locks are listed.
  ordered_json by_address = contention_json(a->info, a->model, a->stats, {LockSort::address, 0});
  EXPECT_EQ(by_address["lock_stats"].size(), 2u);
  EXPECT_EQ(by_address["lock_stats"][0]["address"], "0xa");
  // Lock a is held for 150 ns in all and b for 1 ns, so a is the one that a top of 1 keeps. The
  // threads are listed in full all the same.
  ordered_json by_hold_top1 = contention_json(a->info, a->model, a->stats, {LockSort::hold, 1});
  ASSERT_EQ(by_hold_top1["lock_stats"].size(), 1u);
  EXPECT_EQ(by_hold_top1["lock_stats"][0]["address"], "0xa");
  EXPECT_EQ(by_hold_top1["thread_stats"].size(), 2u);
}

TEST(ReportJson, PidIsNullWhenTheNameHoldsNone) {
  auto a = analyse_lines(kContended);
  // The report takes the file and pid from info, so changing them after the analysis is enough. An
  // unknown pid must come out as null and not as a number.
  a->info.file = "trace.txt";
  a->info.pid = std::nullopt;
  EXPECT_TRUE(contention_json(a->info, a->model, a->stats, {})["pid"].is_null());
}

TEST(CheckJson, ShapeAndOrderAreExact) {
  auto a = analyse_lines(kDeadlocked);
  ordered_json j = deadlock_json(a->info, a->model, a->findings);
  EXPECT_EQ(keys(j), (Keys{"file", "pid", "events", "threads", "locks", "malformed_lines", "span_ns",
                           "program", "command_line", "parent_pid", "forked_from", "unplaced_tid", "context", "thread_names",
                           "lock_names", "potential_deadlocks", "one_thread_inversions", "end_state", "deadlocks",
                           "self_deadlocks", "cycle_search_capped", "cycles_examined", "deadlock_search_capped",
                           "run_end"}));
  const ordered_json& cycle = j["potential_deadlocks"].at(0);
  EXPECT_EQ(keys(cycle), (Keys{"locks", "edges"}));
  // The cycle's locks follow its edges, starting from 0xa; the deadlock further down lists its
  // locks by waiting thread instead, which gives the opposite order for the same trace.
  EXPECT_EQ(cycle["locks"], (ordered_json{"0xa", "0xb"}));
  EXPECT_EQ(keys(cycle["edges"].at(0)), (Keys{"from", "to", "tid", "line", "timestamp_ns"}));
  // Thread 1 holds a when it asks for b on the trace's third line, at 110 ns, and that request
  // makes the edge. Line numbers count from 1.
  EXPECT_EQ(cycle["edges"][0]["from"], "0xa");
  EXPECT_EQ(cycle["edges"][0]["tid"], 1);
  EXPECT_EQ(cycle["edges"][0]["line"], 3);
  EXPECT_EQ(cycle["edges"][0]["timestamp_ns"], 110);
  EXPECT_TRUE(j["one_thread_inversions"].is_array());

  ASSERT_EQ(j["end_state"].size(), 3u);
  EXPECT_EQ(keys(j["end_state"][0]), (Keys{"tid", "held", "waiting_for", "open_request", "held_or_refused",
                                           "held_for_ns", "waited_ns", "condition_wait", "held_by",
                                           "holder_held_ns", "holder_per_memory", "acquired_per_memory"}));
  EXPECT_EQ(j["end_state"][0]["held"], (ordered_json{"0xa"}));
  EXPECT_EQ(j["end_state"][0]["waiting_for"], "0xb");
  EXPECT_TRUE(j["end_state"][0]["open_request"].is_null());
  // Thread 3 has released c, and its last line releases d, for which the trace holds no request.
  // It has an entry in the end state but waits for nothing.
  EXPECT_TRUE(j["end_state"][2]["waiting_for"].is_null());

  const ordered_json& d = j["deadlocks"].at(0);
  EXPECT_EQ(keys(d), (Keys{"threads", "locks", "waited_ns"}));
  EXPECT_EQ(d["threads"], (ordered_json{1, 2}));
  // Entry by entry, the lock that the thread at the same place in threads waits for: thread 1 for
  // b, thread 2 for a. waited_ns runs parallel to both lists.
  EXPECT_EQ(d["locks"], (ordered_json{"0xb", "0xa"}));
  // Without a kill time, the waits are counted up to the last line, at 140 ns: 140 - 110 for
  // thread 1 and 140 - 115 for thread 2.
  EXPECT_EQ(d["waited_ns"], (ordered_json{30, 25}));
  EXPECT_TRUE(j["self_deadlocks"].empty());
}

// Thread 9 asks for a twice with no release between. No other thread takes part, so this has a
// list of its own, but found_deadlock() must count it just as it does a deadlock among several
// threads.
TEST(CheckJson, SelfDeadlockShape) {
  auto a = analyse_lines({"1|a|100|9", "1|a|110|9"});
  ordered_json j = deadlock_json(a->info, a->model, a->findings);
  ASSERT_EQ(j["self_deadlocks"].size(), 1u);
  EXPECT_EQ(keys(j["self_deadlocks"][0]), (Keys{"tid", "lock"}));
  EXPECT_EQ(j["self_deadlocks"][0]["lock"], "0xa");
  EXPECT_TRUE(a->findings.found_deadlock());
}

// The third and fourth traces take a and b in both orders and release everything, so nothing is
// stuck at the end. The orders count as a potential deadlock only when they come from different
// threads; within one thread they are mentioned in brackets after the verdict that none was found.
TEST(Summary, FirstLineSaysWhatWasFound) {
  Style plain;
  struct {
    std::vector<std::string> trace;
    std::string summary;
  } cases[] = {
      {kDeadlocked, "DEADLOCK: threads 1 and 2 wait for each other on 0xb and 0xa"},
      {{"1|a|100|9", "1|a|110|9"}, "DEADLOCK: thread 9 waits for 0xa, which it already holds"},
      {{"1|a|1|1", "1|b|2|1", "0|b|3|1", "0|a|4|1", "1|b|5|2", "1|a|6|2", "0|a|7|2", "0|b|8|2"},
       "POTENTIAL DEADLOCK: threads 1 and 2 take 0xa and 0xb in opposite orders"},
      {{"1|a|1|1", "1|b|2|1", "0|b|3|1", "0|a|4|1", "1|b|5|1", "1|a|6|1", "0|a|7|1", "0|b|8|1"},
       "no deadlock found (1 lock-order inversion within one thread)"},
      {kContended, "no deadlock found"},
  };
  for (const auto& c : cases) {
    auto a = analyse_lines(c.trace);
    std::string text = deadlock_text(a->info, a->model, a->findings, plain);
    // Compares the first line alone. If the text held no newline, find() would give npos and the
    // whole text would be compared.
    EXPECT_EQ(text.substr(0, text.find('\n')), c.summary);
    EXPECT_EQ(text.find('\x1b'), std::string::npos) << "colour without a terminal";
  }
  auto a = analyse_lines(kContended);
  std::string report = contention_text(a->info, a->model, a->stats, {}, plain);
  // Lock b has no waits, so a's 100 ns make up the whole sum, hence 100%.
  EXPECT_EQ(report.substr(0, report.find('\n')),
            "most contended lock 0xa: waited 100 ns of 100 ns in all (100%), 1 contended acquisition");
  auto quiet = analyse_lines({"1|a|1|1", "0|a|2|1"});
  std::string none = contention_text(quiet->info, quiet->model, quiet->stats, {}, plain);
  EXPECT_EQ(none.substr(0, none.find('\n')), "no lock contention: no thread waited for a lock");
}

TEST(Summary, ColourOnlyWhenAsked) {
  auto a = analyse_lines(kDeadlocked);
  // The sequence is the terminal's code for bold red. Style{true} asks for colour directly, so no
  // terminal is needed here.
  EXPECT_NE(deadlock_text(a->info, a->model, a->findings, Style{true}).find("\x1b[1;31m"), std::string::npos);
}

// A pseudo-terminal stands in for the user's terminal: under ctest standard
// output is never one, so only a real terminal shows what NO_COLOR and TERM do.
TEST(Summary, ColourOnATerminalUnlessTheEnvironmentSaysNo) {
  // O_NOCTTY keeps the new terminal from becoming the controlling terminal of the test process.
  int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  // Access must be granted and the pair unlocked before the other end can be opened by its name.
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  int terminal = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(terminal, 0);
  const char* saved_term = std::getenv("TERM");
  // Copied, because the string that getenv points to may change or go away with the setenv calls
  // below. After them, the pointer is only tested for null.
  std::string term = saved_term ? saved_term : "";
  ::unsetenv("NO_COLOR");
  ::setenv("TERM", "xterm", 1);
  // NO_COLOR was removed first, since the environment the tests run in may set it and would then
  // decide the result.
  EXPECT_TRUE(colour_wanted(terminal));
  ::setenv("NO_COLOR", "1", 1);
  // TERM is still xterm, so NO_COLOR alone turns the colour off.
  EXPECT_FALSE(colour_wanted(terminal));
  ::unsetenv("NO_COLOR");
  ::setenv("TERM", "dumb", 1);
  // NO_COLOR is gone again, so this answer is due to the dumb terminal alone.
  EXPECT_FALSE(colour_wanted(terminal));
  // Later tests in this process see the same environment, so TERM goes back to its value, or to
  // being unset, which is not the same as empty.
  if (saved_term)
    ::setenv("TERM", term.c_str(), 1);
  else
    ::unsetenv("TERM");
  ::close(terminal);
  ::close(master);
}

TEST(Printable, ControlCharactersAndBytesThatAreNotUtf8AreEscaped) {
  struct Case {
    std::string text;
    std::string shown;
  };
  // The string with a NUL needs its length, 3 + 1 + 5 = 9, or it would end at the NUL. The literal
  // "\x9b" "31m" is split because the compiler would read the digits after it as part of the hex
  // escape. The last malformed rows decode to code points that UTF-8 forbids: an overlong slash,
  // the surrogate U+D800, and U+110000, one past the end of Unicode.
  const Case cases[] = {
      {"worker-1", "worker-1"},
      {"\x1b[2J\x1b]2;PWN\x07", "\\x1b[2J\\x1b]2;PWN\\x07"},
      {"a\nb\tc\rd", "a\\x0ab\\x09c\\x0dd"},
      {std::string("nul\0after", 9), "nul\\x00after"},
      {"del\x7f", "del\\x7f"},
      {"csi\xc2\x9b" "31m", "csi\\u009b31m"},              // C1 as UTF-8
      {"\xc2\x80\xc2\x9f\xc2\xa0", "\\u0080\\u009f\xc2\xa0"},  // U+00A0 is text
      {"caf\xc3\xa9 \xe2\x9c\x93 \xf0\x9f\x94\x92", "caf\xc3\xa9 \xe2\x9c\x93 \xf0\x9f\x94\x92"},
      {"latin1 \xe9t\xe9", "latin1 \\xe9t\\xe9"},
      {"cut \xe2\x9c", "cut \\xe2\\x9c"},
      {"overlong \xc0\xaf \xe0\x80\xaf", "overlong \\xc0\\xaf \\xe0\\x80\\xaf"},
      {"surrogate \xed\xa0\x80", "surrogate \\xed\\xa0\\x80"},
      {"beyond \xf4\x90\x80\x80", "beyond \\xf4\\x90\\x80\\x80"},
      {"", ""},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.shown);
    EXPECT_EQ(printable(test.text), test.shown);
    // This holds only because a backslash is not itself escaped. Text that passes through
    // printable() twice thus reads the same, though a name that spells out \x1b in plain
    // characters cannot be told from an escaped one.
    EXPECT_EQ(printable(test.shown), test.shown);  // once shown, stays as it is
  }
}

TEST(Tables, ColumnsLineUpWithMultibyteUnits) {
  Table t({"A", "WAIT"}, {Align::left, Align::right});
  t.add_row({"x", "1.00 µs"});
  t.add_row({"yy", "12 ns"});
  std::string out;
  t.render(out, Style{}, "");
  // The µ takes two bytes but one column, so "1.00 µs" is 7 columns wide in 8 bytes. Padding by
  // bytes would shift that row by one. Columns are two spaces apart.
  EXPECT_EQ(out, "A      WAIT\nx   1.00 µs\nyy    12 ns\n");
}

// Runs a trace through the timeline export and returns the JSON text. The kill time, if given, is
// where waits and holds still open at the end are drawn to.
std::string chrome_of(const std::vector<std::string>& lines, std::optional<std::int64_t> kill = {},
                      const ProcessNames& names = {}) {
  char* data = nullptr;
  std::size_t size = 0;
  // The export writes to a FILE, and this one collects the output in memory. The buffer belongs to
  // the caller, who must free it.
  std::FILE* mem = ::open_memstream(&data, &size);
  // Two passes, as the command runs them: the first gives the origin and the
  // condition-variable mutexes.
  auto first = analyse_lines(lines);
  // Indexed by the first pass's lock ids and used with the second pass's model. Both passes must
  // therefore number the locks alike, which is why they read the same lines in the same order.
  std::vector<bool> condvar;
  for (LockId l = 0; l < first->model.lock_count(); ++l) condvar.push_back(first->stats.lock(l).condvar_mutex);
  Analysis timeline(0);
  ChromeExport chrome(mem, timeline.model, 77, first->model.min_ts(), "trace", condvar, names);
  // Attached before any line is fed, so that the export sees the trace from its first event.
  timeline.set_timeline(&chrome);
  std::string text = trace_text(lines);
  LineSplitter s([&](std::span<const TraceEvent> b) { timeline.feed(b); });
  s.feed(text.data(), text.size());
  s.finish();
  timeline.finish("/tmp/lock.info.77", s.stats(), EndOfRun{kill, EndCause::killed});
  // The order of these steps matters. timeline.finish() settles the end state that is read here,
  // and the file must be closed after the last write, because only then are data and size sure to
  // describe the whole output.
  chrome.finish(timeline.findings.end);
  std::fclose(mem);
  std::string out(data, size);
  std::free(data);
  return out;
}

// Picks events by exact phase and by the start of their name; rfind(prefix, 0) looks at position 0
// alone. An event without a name counts as having an empty one, so it does not throw. The events
// are copied, so the result outlives a temporary document passed in.
std::vector<ordered_json> events_named(const ordered_json& trace, const std::string& ph, const std::string& prefix) {
  std::vector<ordered_json> out;
  for (const auto& e : trace["traceEvents"])
    if (e["ph"] == ph && e.value("name", "").rfind(prefix, 0) == 0) out.push_back(e);
  return out;
}

TEST(ChromeExport, WaitsOnThreadTracksHoldsOnLockTracksAndAHandOffArrow) {
  ordered_json j = ordered_json::parse(chrome_of(kContended));
  EXPECT_EQ(j["displayTimeUnit"], "ns");
  auto waits = events_named(j, "X", "wait 0xa");
  ASSERT_EQ(waits.size(), 1u);
  EXPECT_EQ(waits[0]["tid"], 2);
  // Trace event times are in microseconds and count from the first line: 1010 - 1000 = 10 ns is
  // 0.010.
  EXPECT_DOUBLE_EQ(waits[0]["ts"].get<double>(), 0.010);
  EXPECT_DOUBLE_EQ(waits[0]["dur"].get<double>(), 0.100);
  auto holds = events_named(j, "X", "held by ");
  // Lock a is held by thread 1 and then by thread 2, and b by thread 1.
  ASSERT_EQ(holds.size(), 3u);
  // Lock tracks are numbered from a base upwards, which sets them apart from the thread tracks
  // that use the tids.
  for (const auto& h : holds) EXPECT_GE(h["tid"].get<std::int64_t>(), ChromeExport::kLockTrackBase);
  auto names = events_named(j, "M", "thread_name");
  std::set<std::string> track_names;
  for (const auto& n : names) track_names.insert(n["args"]["name"].get<std::string>());
  EXPECT_EQ(track_names, (std::set<std::string>{"tid 1", "tid 2", "lock 0xa", "lock 0xb"}));
  auto starts = events_named(j, "s", "hand-off"), ends = events_named(j, "f", "hand-off");
  ASSERT_EQ(starts.size(), 1u);
  ASSERT_EQ(ends.size(), 1u);
  // The viewer joins the start and the finish of an arrow by this id. The arrow ends on the track
  // of thread 2, the one that had waited.
  EXPECT_EQ(starts[0]["id"], ends[0]["id"]);
  EXPECT_EQ(ends[0]["tid"], 2);
  // Every lock is released in this trace, so no thread has anything to say at the end.
  EXPECT_TRUE(events_named(j, "i", "end").empty());
}

TEST(ChromeExport, ThreadsStillHoldingOrWaitingGetAnInstantAtTheEnd) {
  ordered_json j = ordered_json::parse(chrome_of(kDeadlocked, 1100));
  auto ends = events_named(j, "i", "end: ");
  // Threads 1 and 2 alone; thread 3 neither holds a lock nor waits for one.
  ASSERT_EQ(ends.size(), 2u);
  EXPECT_EQ(ends[0]["name"], "end: holds 0xa, waits for 0xb");
  // The kill at 1100 ns, counted from the first line at 100 ns, is 1000 ns or 1.0 µs. The last
  // line, at 140 ns, would have given 0.04.
  EXPECT_DOUBLE_EQ(ends[0]["ts"].get<double>(), 1.0);
  EXPECT_EQ(events_named(j, "X", "wait 0xb (still").size(), 1u);
}

TEST(ChromeExport, HoldsOfOneLockNeverOverlap) {
  // A request whose clock reads before the release line above it, and a
  // hold that another thread's acquisition proves a condition wait ended.
  const std::vector<std::string> traces[] = {
      {"1|a|100|1", "0|a|200|1", "1|a|150|2", "0|a|300|2"},
      {"1|a|100|1", "1|b|110|1", "0|b|120|1", "1|a|200|2", "1|c|210|2", "0|c|220|2", "0|a|300|2", "0|a|400|1"},
  };
  // In the first trace thread 2 asks at 150 but stands below the release at 200, so its hold may
  // not start before 200. In the second, thread 2 asks for a at 200 and goes on to write a line at
  // 210: it got the lock, although thread 1 has no release before that.
  for (const auto& trace : traces) {
    ordered_json j = ordered_json::parse(chrome_of(trace));
    std::map<std::int64_t, std::vector<std::pair<double, double>>> by_track;
    for (const auto& h : events_named(j, "X", "held by "))
      by_track[h["tid"].get<std::int64_t>()].push_back({h["ts"].get<double>(), h["ts"].get<double>() + h["dur"].get<double>()});
    for (auto& [track, slices] : by_track) {
      std::sort(slices.begin(), slices.end());
      // Once sorted by start, it is enough to compare neighbours: if each hold ends before the
      // next begins, no two overlap. Equal times pass, since a release and the next hold may share
      // an instant.
      for (std::size_t i = 1; i < slices.size(); ++i)
        EXPECT_LE(slices[i - 1].second, slices[i].first) << "track " << track << " in " << trace.size() << " lines";
    }
  }
  // Thread 1's hold of a in the second trace must be cut short and labelled as ended by a
  // condition wait, instead of running on to its release line at 400.
  auto silent = events_named(ordered_json::parse(chrome_of(traces[1])), "X", "held by 1 (released by a condition");
  EXPECT_EQ(silent.size(), 1u);
}

TEST(ChromeExport, ConditionSleepsDrawNoHandOff) {
  // Four waiters asleep on a condition, then a broadcast: each waiter's line
  // after it follows another's release, but waited for the signal, not for
  // that release; the report counts no contended acquisition, nor may the
  // timeline draw a hand-off.
  ordered_json j = ordered_json::parse(chrome_of({"1|a|1000|11", "1|a|1100|12", "1|a|1200|13", "1|a|1300|14",
                                                  "1|a|2000001000|10", "0|a|2000002000|10", "0|a|2000003000|11",
                                                  "0|a|2000004000|12", "0|a|2000005000|13", "0|a|2000006000|14"}));
  // One sleep for each of threads 11 to 14, from their first requests to the lines about two
  // seconds later; thread 10 only takes the lock and releases it.
  EXPECT_EQ(events_named(j, "X", "condition sleep 0xa").size(), 4u);
  EXPECT_TRUE(events_named(j, "s", "hand-off").empty());
  EXPECT_TRUE(events_named(j, "f", "hand-off").empty());
}

TEST(DotExport, EdgesCarryThreadsAndCountsAndDeadlockEdgesAreRed) {
  auto a = analyse_lines({"1|a|1|1", "1|b|2|1", "0|b|3|1", "0|a|4|1", "1|a|5|1", "1|b|6|1", "0|b|7|1",
                          "0|a|8|1", "1|b|9|2", "1|a|10|2", "0|a|11|2", "0|b|12|2", "1|c|13|3", "1|d|14|3",
                          "0|d|15|3", "0|c|16|3"});
  std::string dot = dot_export(a->order, a->model, a->findings.order);
  // The output must start with the word, not merely contain it.
  EXPECT_EQ(dot.rfind("digraph", 0), 0u);
  // Thread 1 takes b under a twice, and the edge counts both. Thread 2 takes them the other way
  // round, so both edges belong to a cycle and are red.
  EXPECT_NE(dot.find("\"0xa\" -> \"0xb\" [label=\"tid 1 ×2\", color=red"), std::string::npos) << dot;
  EXPECT_NE(dot.find("\"0xb\" -> \"0xa\" [label=\"tid 2 ×1\", color=red"), std::string::npos) << dot;
  // The closing bracket directly after the label shows that this edge has no colour: nobody takes
  // c while holding d.
  EXPECT_NE(dot.find("\"0xc\" -> \"0xd\" [label=\"tid 3 ×1\"];"), std::string::npos) << dot;
}

// Names as a context gives them: lock 0xa is forks[1], 0xb a name with a
// quote (free text in every output), thread 1 philosopher-1, thread 2 has
// no name, and the model's thread 1000002 is the kernel's tid 2 reused.
ProcessNames philosopher_names() {
  ProcessNames names;
  names.context = "/tmp/lock.info.77.context";
  names.program = "/usr/bin/dine";
  names.command_line = std::vector<std::string>{"dine", "-n", "2"};
  names.parent_pid = 1;
  names.locks[0xa] = LockName{"forks[1]", "forks", 40, "/usr/bin/dine", "dine.c:12"};
  names.locks[0xb] = LockName{"say \"hi\"", std::nullopt, 0x40, "/usr/bin/dine", std::nullopt};
  names.threads[1] = ThreadName{1, "philosopher-1", 1};
  names.threads[2] = ThreadName{2, "", 1};
  // The key is the model's id for the thread, while the value holds the kernel's tid 2 and the
  // instance 2. It is shown as worker (2#2), so it cannot be mistaken for the first thread with
  // tid 2.
  names.threads[1000002] = ThreadName{2, "worker", 2};
  return names;
}

TEST(NamedText, LocksAndThreadsReadAsTheirNamesWithTheAddressOrTidBeside) {
  ProcessNames names = philosopher_names();
  Style plain;
  struct {
    std::vector<std::string> trace;
    std::string summary;
  } cases[] = {
      {kDeadlocked, "DEADLOCK: threads philosopher-1 (1) and 2 wait for each other on say \"hi\" (0xb) and "
                    "forks[1] (0xa)"},
      {{"1|a|100|1000002", "1|a|110|1000002"},
       "DEADLOCK: thread worker (2#2) waits for forks[1] (0xa), which it already holds"},
      {{"1|a|1|1", "1|b|2|1", "0|b|3|1", "0|a|4|1", "1|b|5|2", "1|a|6|2", "0|a|7|2", "0|b|8|2"},
       "POTENTIAL DEADLOCK: threads philosopher-1 (1) and 2 take forks[1] (0xa) and say \"hi\" (0xb) in "
       "opposite orders"},
  };
  for (const auto& c : cases) {
    auto a = analyse_lines(c.trace);
    std::string text = deadlock_text(a->info, a->model, a->findings, plain, names);
    EXPECT_EQ(text.substr(0, text.find('\n')), c.summary);
  }
  auto a = analyse_lines(kDeadlocked);
  // The first line was checked above; the same names must also appear in the details and in the
  // table of the end state.
  std::string details = deadlock_text(a->info, a->model, a->findings, plain, names);
  EXPECT_NE(details.find("    thread philosopher-1 (1) waits for say \"hi\" (0xb) (held by thread 2), "),
            std::string::npos)
      << details;
  // Thread 2 took b at 105 and the trace ends at 140, hence 35 ns. Having no name, it is shown by
  // its tid alone.
  EXPECT_NE(details.find("    philosopher-1 (1)  forks[1] (0xa)  say \"hi\" (0xb) (held by 2 for 35 ns)  "),
            std::string::npos)
      << details;
  auto cycle = analyse_lines({"1|a|1|1", "1|b|2|1", "0|b|3|1", "0|a|4|1", "1|b|5|1000002", "1|a|6|1000002",
                              "0|a|7|1000002", "0|b|8|1000002"});
  std::string edges = deadlock_text(cycle->info, cycle->model, cycle->findings, plain, names);
  // The cycle is written closed, with the first lock repeated at the end. Each edge then gets a
  // line of its own with the thread that made it.
  EXPECT_NE(edges.find("  #1  forks[1] (0xa) -> say \"hi\" (0xb) -> forks[1] (0xa)\n"), std::string::npos) << edges;
  EXPECT_NE(edges.find("      say \"hi\" (0xb) -> forks[1] (0xa)  worker (2#2)      "), std::string::npos) << edges;
}

TEST(NamedText, ContentionTablesGainANameColumnOnlyWhenAShownLockHasAName) {
  auto a = analyse_lines(kContended);
  ProcessNames names = philosopher_names();
  // With only b named, the cases below turn on whether b is among the locks shown.
  ProcessNames only_b = names;
  only_b.locks.erase(0xa);
  ProcessNames unnamed_locks = names;
  unnamed_locks.locks.clear();
  // The struct holds references. The ProcessNames{} in the first row is a temporary, but brace
  // initialization binds it to the member directly, which keeps it alive as long as the array. In
  // the third row, a top of 1 by wait leaves only a, which has no name here.
  struct {
    const char* what;
    const ProcessNames& names;
    ReportOptions options;
    const char* header;
  } cases[] = {
      {"no context", ProcessNames{}, {}, "  LOCK  REQUESTS"},
      {"context without lock names", unnamed_locks, {}, "  LOCK  REQUESTS"},
      {"the named lock not shown", only_b, {LockSort::wait, 1}, "  LOCK  REQUESTS"},
      {"a named lock shown", only_b, {}, "  LOCK  NAME      REQUESTS"},
  };
  for (const auto& c : cases) {
    std::string text = contention_text(a->info, a->model, a->stats, c.options, Style{}, c.names);
    // The newline in front ties the header to the start of a line. In the last row, NAME is padded
    // to the 8 columns of say "hi" plus the gap of two.
    EXPECT_NE(text.find(std::string("\n") + c.header), std::string::npos) << c.what << "\n" << text;
  }
  std::string text = contention_text(a->info, a->model, a->stats, {}, Style{}, names);
  EXPECT_EQ(text.substr(0, text.find('\n')),
            "most contended lock forks[1] (0xa): waited 100 ns of 100 ns in all (100%), 1 contended acquisition");
  EXPECT_NE(text.find("\n  0xa   forks[1]    "), std::string::npos) << text;
  EXPECT_NE(text.find("\n  philosopher-1 (1)  "), std::string::npos) << text;
  // Held locks are set apart by commas once names may hold spaces.
  auto holding = analyse_lines({"1|a|1|1", "1|b|2|1", "1|c|3|1"});
  // Thread 1 has a and b; c is its last request, which it may still be waiting for. The newline in
  // the expected text shows that c is not listed as held.
  std::string held = contention_text(holding->info, holding->model, holding->stats, {}, Style{}, names);
  EXPECT_NE(held.find("forks[1] (0xa), say \"hi\" (0xb)\n"), std::string::npos) << held;
}

TEST(NamedText, WithoutNamesTheTextIsAsBefore) {
  // The same reports with an empty set of names and with none at all; the
  // tests above pin that text down.
  for (const auto& trace : {kDeadlocked, kContended}) {
    auto a = analyse_lines(trace);
    EXPECT_EQ(deadlock_text(a->info, a->model, a->findings, Style{}, ProcessNames{}),
              deadlock_text(a->info, a->model, a->findings, Style{}));
    EXPECT_EQ(contention_text(a->info, a->model, a->stats, {}, Style{}, ProcessNames{}),
              contention_text(a->info, a->model, a->stats, {}, Style{}));
  }
}

TEST(NamedJson, NamingFieldsAreNullOrEmptyWithoutContext) {
  auto a = analyse_lines(kDeadlocked);
  for (const ordered_json& j : {contention_json(a->info, a->model, a->stats, {}), deadlock_json(a->info, a->model, a->findings)}) {
    for (const char* field : {"program", "command_line", "parent_pid", "forked_from", "unplaced_tid", "context"})
      EXPECT_TRUE(j[field].is_null()) << field;
    // These two are empty objects and not null, so that a reader can look up a name without first
    // asking whether there was a context.
    EXPECT_EQ(j["thread_names"], ordered_json::object());
    EXPECT_EQ(j["lock_names"], ordered_json::object());
  }
}

TEST(NamedJson, NamesOfLocksAndThreadsAndTheRealTidOfAReusedOne) {
  ProcessNames names = philosopher_names();
  names.forked_from = 1;
  // The reused thread asks for b twice without a release, so it also turns up below as a
  // self-deadlock.
  auto a = analyse_lines({"1|a|100|1", "0|a|110|1", "1|b|120|1000002", "1|b|130|1000002"});
  ordered_json report = contention_json(a->info, a->model, a->stats, {}, names);
  EXPECT_EQ(report["program"], "/usr/bin/dine");
  EXPECT_EQ(report["command_line"], (ordered_json{"dine", "-n", "2"}));
  EXPECT_EQ(report["parent_pid"], 1);
  EXPECT_EQ(report["forked_from"], 1);
  EXPECT_EQ(report["context"], "/tmp/lock.info.77.context");
  // The reused tid has the key 2#2, so it would not collide with an entry for the first thread 2.
  EXPECT_EQ(report["thread_names"].dump(), R"({"1":"philosopher-1","2#2":"worker"})");
  EXPECT_EQ(report["lock_names"]["0xa"].dump(),
            R"({"name":"forks[1]","symbol":"forks","offset":40,"module":"/usr/bin/dine","declared_at":"dine.c:12"})");
  EXPECT_TRUE(report["lock_names"]["0xb"]["symbol"].is_null());
  EXPECT_TRUE(report["lock_names"]["0xb"]["declared_at"].is_null());
  const ordered_json& threads = report["thread_stats"];
  ASSERT_EQ(threads.size(), 2u);
  // Thread 1's entry has the same keys as without names: the instance is added only where a tid
  // was reused.
  EXPECT_EQ(keys(threads[0]), (Keys{"tid", "requests", "wait_ns", "hold_ns", "held_at_end", "wait_at_least",
                                    "cond_sleep_ns", "hold_at_least"}));
  EXPECT_EQ(threads[1]["tid"], 2);
  EXPECT_EQ(threads[1]["instance"], 2);
  // It stands right behind the tid that it qualifies.
  EXPECT_EQ(keys(threads[1])[1], "instance");

  ordered_json check = deadlock_json(a->info, a->model, a->findings, names);
  EXPECT_EQ(check["self_deadlocks"][0]["tid"], 2);
  EXPECT_EQ(check["self_deadlocks"][0]["instance"], 2);
  EXPECT_EQ(check["end_state"][1]["tid"], 2);
  EXPECT_EQ(check["end_state"][1]["instance"], 2);
  EXPECT_EQ(check["lock_names"], report["lock_names"]);

  auto stuck = analyse_lines({"1|a|100|1", "1|b|105|1000002", "1|b|110|1", "1|a|115|1000002"});
  const ordered_json d = deadlock_json(stuck->info, stuck->model, stuck->findings, names)["deadlocks"].at(0);
  EXPECT_EQ(d["threads"], (ordered_json{1, 2}));
  // Here the first instance is given too, because the list runs parallel to threads and each place
  // needs a value.
  EXPECT_EQ(d["instances"], (ordered_json{1, 2}));
  const ordered_json cycle =
      deadlock_json(stuck->info, stuck->model, stuck->findings, names)["potential_deadlocks"].at(0);
  // The first edge is thread 1's, from a to b; the second is the reused thread's, from b to a.
  EXPECT_EQ(cycle["edges"][1]["tid"], 2);
  EXPECT_EQ(cycle["edges"][1]["instance"], 2);
}

TEST(NamedExports, TimelineTracksAndGraphNodesCarryTheNames) {
  ProcessNames names = philosopher_names();
  ordered_json j = ordered_json::parse(chrome_of(kContended, {}, names));  // a quote in a name stays valid JSON
  std::set<std::string> track_names;
  for (const auto& n : events_named(j, "M", "thread_name")) track_names.insert(n["args"]["name"].get<std::string>());
  // Thread 2 has an entry with an empty name, which must read as if it had none.
  EXPECT_EQ(track_names, (std::set<std::string>{"philosopher-1 (1)", "tid 2", "forks[1] (0xa)", "say \"hi\" (0xb)"}));
  EXPECT_EQ(events_named(j, "X", "wait forks[1] (0xa)").size(), 1u);
  // Thread 1 holds a and later b, one slice each.
  EXPECT_EQ(events_named(j, "X", "held by philosopher-1 (1)").size(), 2u);
  ordered_json end = ordered_json::parse(chrome_of(kDeadlocked, 1100, names));
  EXPECT_EQ(events_named(end, "i", "end: ")[0]["name"], "end: holds forks[1] (0xa), waits for say \"hi\" (0xb)");

  auto a = analyse_lines({"1|a|1|1", "1|b|2|1", "0|b|3|1", "0|a|4|1", "1|b|5|1000002", "1|a|6|1000002",
                          "0|a|7|1000002", "0|b|8|1000002", "1|c|9|2", "1|a|10|2", "0|a|11|2", "0|c|12|2"});
  std::string dot = dot_export(a->order, a->model, a->findings.order, names);
  // In the DOT text this is a backslash and an n, which Graphviz draws as a line break between
  // name and address. The quotes in 0xb's name need a backslash of their own, or they would end
  // the label early.
  EXPECT_NE(dot.find("  \"0xa\" [label=\"forks[1]\\n0xa\"];\n"), std::string::npos) << dot;
  EXPECT_NE(dot.find("  \"0xb\" [label=\"say \\\"hi\\\"\\n0xb\"];\n"), std::string::npos) << dot;
  EXPECT_EQ(dot.find("\"0xc\" [label"), std::string::npos) << dot;  // no name: the address alone
  EXPECT_NE(dot.find("\"0xa\" -> \"0xb\" [label=\"philosopher-1 (1) ×1\", color=red"), std::string::npos) << dot;
  EXPECT_NE(dot.find("\"0xb\" -> \"0xa\" [label=\"worker (2#2) ×1\", color=red"), std::string::npos) << dot;
  // Thread 2 takes a under c, and nobody takes c under a. The edge is in no cycle, so the bracket
  // closes right after the label.
  EXPECT_NE(dot.find("\"0xc\" -> \"0xa\" [label=\"tid 2 ×1\"]"), std::string::npos) << dot;
}

// Names are the system's bytes: a symbol or a thread named in bytes that are
// not UTF-8 comes out in the JSON reports as U+FFFD and in the timeline's
// labels escaped as the text shows them; every JSON stays valid.
TEST(NamedExports, NamesThatAreNotUtf8LeaveEveryJsonValid) {
  ProcessNames names = philosopher_names();
  // The byte 0xff occurs nowhere in valid UTF-8, while 0xc3 below starts a two-byte character
  // whose second byte is missing.
  names.locks[0xa].name = "forks\xff";
  names.threads[1].name = "philo\xc3";  // a sequence cut short
  // Backslash, x and two digits as plain characters: the labels are escaped before they become
  // JSON, so they no longer hold a bad byte.
  std::string lock = "forks\\xff", thread = "philo\\xc3";
  ordered_json chrome;
  ASSERT_NO_THROW(chrome = ordered_json::parse(chrome_of(kContended, {}, names)));
  std::set<std::string> track_names;
  for (const auto& n : events_named(chrome, "M", "thread_name")) track_names.insert(n["args"]["name"].get<std::string>());
  EXPECT_TRUE(track_names.contains(lock + " (0xa)") && track_names.contains(thread + " (1)"));
  EXPECT_EQ(events_named(chrome, "X", "wait " + lock + " (0xa)").size(), 1u);
  EXPECT_EQ(events_named(chrome, "X", "held by " + thread + " (1)").size(), 2u);

  // These three bytes are U+FFFD, the replacement character, which takes the place of the bad byte
  // in the reports.
  lock = "forks\xef\xbf\xbd";
  thread = "philo\xef\xbf\xbd";
  auto a = analyse_lines(kContended);
  ordered_json report;
  // nlohmann's dump() throws by default on strings that are not UTF-8, so the report is written
  // with json_text() and then parsed again to show that the result is valid.
  ASSERT_NO_THROW(report = ordered_json::parse(json_text(contention_json(a->info, a->model, a->stats, {}, names), 2)));
  EXPECT_EQ(report["thread_names"]["1"], thread);
  EXPECT_EQ(report["lock_names"]["0xa"]["name"], lock);
}

// What the kernel said of a deadlock, in the manual's key order (tools and
// people read the evidence and frames as written).
TEST(ConfirmationJson, EvidenceAndFramesKeepTheDocumentedKeyOrder) {
  ConfirmedDeadlock d;
  d.pid = 7;
  d.threads = {7};
  d.locks = {0xa};
  // One optional field is left empty here, and still all six keys are expected below: an unknown
  // value must not make its key disappear.
  d.verdict.evidence.push_back(ThreadEvidence{7, WaiterState::futex_wait, 0xa, 7, std::nullopt, false});
  d.stacks.threads.push_back(ThreadStack{7, {StackFrame{0x1234, "relock", "host.c", 12, "/opt/host", 0x234}}, ""});
  const ordered_json j = confirmation_json(d);
  EXPECT_EQ(keys(j), (Keys{"confirmed", "evidence", "stacks"}));
  EXPECT_EQ(keys(j["evidence"].at(0)), (Keys{"tid", "state", "futex", "owner", "lock_kind", "parked_after_pi_deadlock"}));
  // The stacks form an object with the tid as a string for its key, not a list in the order of the
  // threads.
  EXPECT_EQ(keys(j["stacks"]["7"].at(0)), (Keys{"address", "function", "file", "line", "module", "module_offset"}));
}

}  // namespace
}  // namespace derodu::testing
