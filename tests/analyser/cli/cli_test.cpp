// The command line as scripts use it: exit statuses and the JSON envelope.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <gnu/libc-version.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>

#include <nlohmann/json.hpp>

#include "cli_outcome.hpp"
#include "scratch_dir.hpp"

namespace derodu {
namespace {

// Any library that can be preloaded harmlessly: the C library, by its path
// (found through a function that no sanitizer intercepts).
std::string libc_path() {
  // dladdr looks up which loaded object holds the given address and fills in that object's path.
  // The function lives in the C library, so the path is the one this very process has loaded,
  // which makes it fit for the --lib option of `run`.
  Dl_info info{};
  ::dladdr(reinterpret_cast<void*>(&::gnu_get_libc_version), &info);
  return info.dli_fname;
}

// Runs `body` with standard input reading `text` from a pipe (or, with
// `as_file`, from a file), then restores standard input.
Outcome with_stdin(const std::string& text, const std::function<Outcome()>& body, const std::string& as_file = "") {
  // A duplicate keeps the original standard input open while descriptor 0 is pointed elsewhere;
  // the last dup2 puts it back, so later tests find it unchanged.
  int saved = ::dup(STDIN_FILENO);
  int source = -1;
  if (as_file.empty()) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    // All the text is written before `body` starts reading, on the same thread: a text larger than
    // the pipe's buffer would block here for good. The write end is then closed, as a reader would
    // otherwise wait for more instead of seeing end of file.
    EXPECT_EQ(::write(fds[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));  // fits a pipe
    ::close(fds[1]);
    source = fds[0];
  } else {
    // The temporary stream is destroyed at the end of this statement, which flushes the text to
    // disk before the file is opened for reading.
    std::ofstream(as_file) << text;
    source = ::open(as_file.c_str(), O_RDONLY);
  }
  ::dup2(source, STDIN_FILENO);
  ::close(source);
  Outcome result = body();
  ::dup2(saved, STDIN_FILENO);
  ::close(saved);
  return result;
}

// True only if the first line feed is also the last character: "x\n" passes, while "x", "x\ny\n"
// and the empty string fail.
bool one_line(const std::string& text) { return !text.empty() && text.find('\n') == text.size() - 1; }

// The tids of the text report's thread table, in their order.
std::vector<int> thread_table(const std::string& report) {
  // Skips everything up to the table's header, then takes the leading number of each row.
  std::vector<int> tids;
  std::istringstream in(report);
  bool inside = false;
  for (std::string line; std::getline(in, line);) {
    if (line.find("THREAD  REQUESTS") != std::string::npos) {
      inside = true;
    } else if (inside) {
      std::istringstream words(line);
      int tid = 0;
      // The first line after the header that doesn't start with a number, blank or text, ends the
      // table, so numbers in later sections aren't taken for tids.
      if (!(words >> tid)) break;
      tids.push_back(tid);
    }
  }
  return tids;
}

// Gives each test three small traces on disk: one without a finding, one with a lock order
// inversion and one with a line that can't be parsed.
class Cli : public ::testing::Test {
 protected:
  void SetUp() override {
    // A trace line is 1 (taken) or 0 (released), the lock's address in hex, the time in ns and the
    // tid. The number ending the file name is the pid the reports show.
    clean_ = write("lock.info.11", "1|a|1|1\n0|a|2|1\n");
    // Thread 1 takes a then b, thread 2 takes b then a. Thread 1 is done at 4 and thread 2 starts
    // at 5, so they never really block each other: the finding comes from the order alone.
    inverted_ = write("lock.info.12", "1|a|1|1\n1|b|2|1\n0|b|3|1\n0|a|4|1\n1|b|5|2\n1|a|6|2\n0|a|7|2\n0|b|8|2\n");
    with_bad_line_ = write("lock.info.13", "1|a|1|1\nnot a line\n0|a|2|1\n");
  }
  std::string write(const std::string& name, const std::string& text) {
    std::string path = dir_ + "/" + name;
    std::ofstream(path) << text;
    return path;
  }
  // Must stay declared before dir_: members are initialised in declaration order, and dir_ gets
  // its value from this one.
  ScratchDir scratch_{"cli"};
  std::string dir_ = scratch_.path();
  std::string clean_, inverted_, with_bad_line_;
};

TEST_F(Cli, CheckExitsZeroOneOrTwo) {
  EXPECT_EQ(derodu({"check", clean_}).status, 0);
  // One trace with a potential deadlock is enough for status 1, even beside a clean one. Status 2
  // is kept for requests that can't be carried out: an unreadable trace, an unknown option or no
  // trace at all.
  EXPECT_EQ(derodu({"check", clean_, inverted_}).status, 1);
  Outcome missing = derodu({"check", dir_ + "/lock.info.99"});
  EXPECT_EQ(missing.status, 2);
  EXPECT_EQ(missing.err, "derodu: " + dir_ + "/lock.info.99: cannot open: No such file or directory\n");
  EXPECT_EQ(derodu({"check", "--bogus", clean_}).status, 2);
  EXPECT_EQ(derodu({"check"}).status, 2);
}

TEST_F(Cli, JsonHoldsOneProcessPerTraceInArgumentOrder) {
  Outcome r = derodu({"report", "--json", inverted_, clean_});
  // `report` exits 0 although this trace holds a potential deadlock; only `check`, below, turns
  // the finding into status 1.
  ASSERT_EQ(r.status, 0) << r.err;
  auto j = nlohmann::json::parse(r.out);
  ASSERT_EQ(j["processes"].size(), 2u);
  EXPECT_EQ(j["processes"][0]["pid"], 12);
  EXPECT_EQ(j["processes"][1]["file"], clean_);
  Outcome c = derodu({"check", "--json", inverted_});
  EXPECT_EQ(c.status, 1);
  EXPECT_EQ(nlohmann::json::parse(c.out)["processes"][0]["potential_deadlocks"].size(), 1u);
}

TEST_F(Cli, MalformedLinesAreNamedOnStandardErrorAndTheRestIsUsed) {
  Outcome r = derodu({"report", "--json", with_bad_line_});
  EXPECT_EQ(r.status, 0);
  // Lines are counted from 1, so the bad second line is named as 2. The two good lines around it
  // are still counted as events.
  EXPECT_NE(r.err.find(with_bad_line_ + ":2: malformed line skipped"), std::string::npos) << r.err;
  auto j = nlohmann::json::parse(r.out);
  EXPECT_EQ(j["processes"][0]["malformed_lines"], 1);
  EXPECT_EQ(j["processes"][0]["events"], 2);
}

TEST_F(Cli, TextGoesWithoutColourIntoAPipe) {
  Outcome r = derodu({"check", inverted_});
  // rfind with position 0 can match only at the start, so this asks whether the output begins with
  // the finding.
  EXPECT_EQ(r.out.rfind("POTENTIAL DEADLOCK: threads 1 and 2", 0), 0u) << r.out;
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos);
}

TEST_F(Cli, ExportWritesTheFileItIsGiven) {
  std::string dot = dir_ + "/order.dot";
  EXPECT_EQ(derodu({"export", "--format", "dot", "-o", dot, inverted_}).status, 0);
  std::ifstream in(dot);
  std::string first;
  std::getline(in, first);
  EXPECT_EQ(first, "digraph lock_order {");
  std::string json = dir_ + "/timeline.json";
  EXPECT_EQ(derodu({"export", "--format", "chrome", "-o", json, clean_}).status, 0);
  // The parser throws on text that isn't valid JSON, so this checks that the file is complete
  // without fixing its contents.
  EXPECT_NO_THROW(nlohmann::json::parse(std::ifstream(json)));
  EXPECT_EQ(derodu({"export", "--format", "svg", clean_}).status, 2);
}

TEST_F(Cli, RunPassesTheProgramsOptionsAndStatusThrough) {
  // The program's own options stay its own, with or without "--".
  Outcome r = derodu({"run", "--no-report", "--lib", libc_path(), "--", "/bin/sh", "-c", "exit 7"});
  EXPECT_EQ(r.status, 7) << r.err;
  // Here --timeout comes after the program, so it must reach the shell as a plain argument. Taken
  // as an option of `run`, it would lack its value and the status would not be 6.
  r = derodu({"run", "--lib", libc_path(), "--no-report", "/bin/sh", "-c", "exit 6", "--timeout"});
  EXPECT_EQ(r.status, 6) << r.err;
  // 127 is the status shells give for a command that isn't found; 2 stays the status for wrong
  // usage, such as no program at all.
  EXPECT_EQ(derodu({"run", "--lib", libc_path(), "--", "/nonexistent/program"}).status, 127);
  EXPECT_EQ(derodu({"run", "--no-report"}).status, 2);
}

TEST_F(Cli, RunRefusesTimesThatAreNoDuration) {
  struct Row {
    std::vector<std::string> options;
    std::string message;  // after "derodu: run: "
  };
  // 1e300 fits a double and fails the upper limit, while 1e400 is beyond a double's range and
  // fails already in parsing, hence the two messages. Zero is refused for --timeout but allowed
  // for --kill-after, whose bound is "at least 0".
  for (const Row& row : std::vector<Row>{
           {{"--timeout", "inf"}, "--timeout: 'inf' is not a finite number of seconds"},
           {{"--timeout", "nan"}, "--timeout: 'nan' is not a finite number of seconds"},
           {{"--timeout", "1e300"}, "--timeout: must be at most 1000000000 s (got 1e300)"},
           {{"--timeout", "1e400"}, "--timeout: '1e400' is out of range (at most 1000000000 s)"},
           {{"--timeout", "0"}, "--timeout: must be more than 0 s (got 0)"},
           {{"--timeout", "-1"}, "--timeout: must be more than 0 s (got -1)"},
           {{"--timeout=2s"}, "--timeout: '2s' is not a number of seconds"},
           {{"--timeout", "1", "--kill-after", "-1"}, "--kill-after: must be at least 0 s (got -1)"},
           {{"--timeout", "1", "--kill-after", "inf"}, "--kill-after: 'inf' is not a finite number of seconds"},
           {{"--kill-after", "1"}, "--kill-after: only with --timeout"},
       }) {
    std::vector<std::string> args{"run", "--lib", libc_path()};
    args.insert(args.end(), row.options.begin(), row.options.end());
    args.insert(args.end(), {"--", "/bin/sh", "-c", "echo ran"});
    Outcome r = derodu(args);
    EXPECT_EQ(r.status, 2) << row.message;
    EXPECT_EQ(r.err, "derodu: run: " + row.message + "\n");
    // The script would print "ran", so empty output shows that the options were refused before
    // anything was started.
    EXPECT_EQ(r.out, "") << "the program ran";
  }
}

TEST_F(Cli, RunSaysWhichSignalEndedTheProgram) {
  // Each `wait` keeps its shell from exec'ing into the sleep, so the count of processes holds in any sh.
  struct Row {
    std::vector<std::string> options;
    std::string script;
    int status;
    std::string message;
  };
  // The status is 128 plus the signal that ended the shell itself. An ignored signal stays ignored
  // in child processes, so `trap ''` shields the sleep too. In the last row the others are the
  // subshell, its sleep and the outer sleep: three get SIGTERM, the first two ignore it and are
  // killed, yet the outer shell died of SIGTERM and sets the status.
  for (const Row& row : std::vector<Row>{
           {{"--timeout", "0.2"}, "sleep 30 & wait", 128 + SIGTERM,
            "/bin/sh still running after 0.2 s: stopped it and its 1 other process with SIGTERM\n"},
           {{"--timeout", "0.2", "--kill-after", "0.3"}, "trap '' TERM; sleep 30 & wait", 128 + SIGKILL,
            "/bin/sh still running after 0.2 s: killed it and its 1 other process with SIGKILL after SIGTERM was "
            "ignored for 0.3 s\n"},
           {{"--timeout", "0.2", "--kill-after", "0"}, "sleep 30 & wait", 128 + SIGKILL,
            "/bin/sh still running after 0.2 s: killed it and its 1 other process with SIGKILL\n"},
           {{"--timeout", "0.2", "--kill-after", "0.3"}, "(trap '' TERM; sleep 30 & wait) & sleep 30 & wait",
            128 + SIGTERM,
            "/bin/sh still running after 0.2 s: stopped it and its 3 other processes with SIGTERM; killed 2 "
            "processes with SIGKILL after SIGTERM was ignored for 0.3 s\n"},
       }) {
    std::vector<std::string> args{"run", "--no-report", "--lib", libc_path()};
    args.insert(args.end(), row.options.begin(), row.options.end());
    args.insert(args.end(), {"--", "/bin/sh", "-c", row.script});
    Outcome r = derodu(args);
    EXPECT_EQ(r.status, row.status) << row.script;
    EXPECT_NE(r.err.find("derodu: " + row.message), std::string::npos) << r.err;
  }
  // The shell exits at once and leaves its sleep behind, which is the one process still running
  // when `run` finishes.
  Outcome r = derodu({"run", "--no-report", "--lib", libc_path(), "--", "/bin/sh", "-c", "sleep 0.5 &"});
  EXPECT_NE(r.err.find("derodu: 1 process started by the program is still running; its trace may grow\n"),
            std::string::npos) << r.err;
}

TEST_F(Cli, TopRefusesANegativeCount) {
  for (const char* top : {"-1", "--top=-1", "x"}) {
    std::vector<std::string> args{"report"};
    // Covers both spellings, the value joined with "=" and as a word of its own, where "-1" must
    // be read as the value and not as another option.
    if (std::string(top).starts_with("--")) args.push_back(top);
    else args.insert(args.end(), {"--top", top});
    args.push_back(clean_);
    Outcome r = derodu(args);
    EXPECT_EQ(r.status, 2) << top;
    EXPECT_TRUE(one_line(r.err)) << r.err;
    EXPECT_NE(r.err.find("--top: must be a whole number, 0 or more"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(Cli, SortOrdersTheThreadTableToo) {
  // T1 holds a for 100 ns, T2 waits 80 ns of it, T3 makes three requests of b.
  std::string trace = write("lock.info.14",
                            "1|a|0|1\n1|b|5|3\n0|b|6|3\n1|b|7|3\n0|b|8|3\n1|b|9|3\n0|b|10|3\n"
                            "1|a|20|2\n0|a|100|1\n0|a|101|2\n");
  // Waits are 0, 80 and 0 ns, holds 100, 1 and 3 ns, requests 1, 1 and 3 for threads 1, 2 and 3.
  // Equal values fall back to the lower tid first, as does sorting by address, which means nothing
  // for a thread.
  for (const auto& [sort, want] : std::vector<std::pair<std::string, std::vector<int>>>{
           {"wait", {2, 1, 3}}, {"hold", {1, 3, 2}}, {"requests", {3, 1, 2}}, {"address", {1, 2, 3}}}) {
    Outcome r = derodu({"report", "--sort", sort, trace});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(thread_table(r.out), want) << sort << "\n" << r.out;
  }
}

TEST_F(Cli, CountsReadInTheSingularForOne) {
  // The trace has two locks and two threads, so a limit of 1 leaves exactly one of each unshown.
  Outcome r = derodu({"report", "--top", "1", inverted_});
  EXPECT_NE(r.out.find("(1 more lock; --top 0 shows all)"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("(1 more thread; --top 0 shows all)"), std::string::npos) << r.out;
}

TEST_F(Cli, DashReadsATraceFromStandardInput) {
  const std::string text = "1|a|1|1\n1|b|2|1\n0|b|3|1\n0|a|4|1\n1|b|5|2\n1|a|6|2\n0|a|7|2\n0|b|8|2\n";
  Outcome r = with_stdin(text, [&] { return derodu({"report", "--json", "-"}); });
  ASSERT_EQ(r.status, 0) << r.err;
  auto p = nlohmann::json::parse(r.out)["processes"][0];
  // Standard input has no file name to take a pid from, so the field is null.
  EXPECT_TRUE(p["pid"].is_null());
  EXPECT_EQ(p["events"], 8);
  // The clean trace alone gives 0, so status 1 shows that standard input was read along with the
  // named file.
  EXPECT_EQ(with_stdin(text, [&] { return derodu({"check", clean_, "-"}); }).status, 1);
  Outcome dot = with_stdin(text, [&] { return derodu({"export", "--format", "dot", "-"}); });
  EXPECT_EQ(dot.out.rfind("digraph lock_order {", 0), 0u) << dot.err;

  // A pipe can be read once: the timeline, which reads twice, needs a file.
  Outcome twice = with_stdin(text, [&] { return derodu({"report", "-", "-"}); });
  EXPECT_EQ(twice.status, 2);
  EXPECT_EQ(twice.err, "derodu: standard input (-) can be read only once\n");
  Outcome chrome = with_stdin(text, [&] { return derodu({"export", "--format", "chrome", "-"}); });
  EXPECT_EQ(chrome.status, 2);
  EXPECT_TRUE(one_line(chrome.err)) << chrome.err;
  // The same command succeeds once standard input is a regular file, which can be read from the
  // start again.
  chrome = with_stdin(text, [&] { return derodu({"export", "--format", "chrome", "-"}); }, dir_ + "/stdin");
  EXPECT_EQ(chrome.status, 0) << chrome.err;
  EXPECT_NO_THROW(nlohmann::json::parse(chrome.out));
}

TEST_F(Cli, VersionAndHelpExitZero) {
  Outcome v = derodu({"--version"});
  EXPECT_EQ(v.status, 0);
  EXPECT_EQ(v.out.rfind("derodu ", 0), 0u);
  for (const char* cmd : {"run", "report", "check", "export"}) EXPECT_EQ(derodu({cmd, "--help"}).status, 0) << cmd;
}

}  // namespace
}  // namespace derodu
