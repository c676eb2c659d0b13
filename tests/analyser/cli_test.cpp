// The command line as scripts use it: exit statuses and the JSON envelope.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <gnu/libc-version.h>

#include <cstdlib>
#include <fstream>

#include <nlohmann/json.hpp>

#include "cli.hpp"

namespace derodu {
namespace {

struct Outcome {
  int status;
  std::string out;
  std::string err;
};

// Runs the command line inside the test process through run_cli and collects what it printed. The
// pointers in argv point into the strings of args, so args must not change after the loop that
// fills argv.
Outcome derodu(std::vector<std::string> args) {
  args.insert(args.begin(), "derodu");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  int status = run_cli(static_cast<int>(argv.size()), argv.data());
  std::string out = ::testing::internal::GetCapturedStdout();
  return {status, out, ::testing::internal::GetCapturedStderr()};
}

// Any library that can be preloaded harmlessly: the C library, by its path
// (found through a function that no sanitizer intercepts).
std::string libc_path() {
  Dl_info info{};
  ::dladdr(reinterpret_cast<void*>(&::gnu_get_libc_version), &info);
  return info.dli_fname;
}

class Cli : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/derodu-cli-XXXXXX";
    // mkdtemp overwrites the six X's in place, so tmpl has to be a writable array and holds the
    // real name only after this call.
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    clean_ = write("lock.info.11", "1|a|1|1\n0|a|2|1\n");
    // Lines ending in 1 take a and then b; lines ending in 2 take b and then a. The two groups do
    // not overlap in time (1 to 4, then 5 to 8), so the deadlock follows from the lock order
    // alone.
    inverted_ = write("lock.info.12", "1|a|1|1\n1|b|2|1\n0|b|3|1\n0|a|4|1\n1|b|5|2\n1|a|6|2\n0|a|7|2\n0|b|8|2\n");
    with_bad_line_ = write("lock.info.13", "1|a|1|1\nnot a line\n0|a|2|1\n");
  }
  void TearDown() override { std::system(("rm -rf " + dir_).c_str()); }
  std::string write(const std::string& name, const std::string& text) {
    std::string path = dir_ + "/" + name;
    std::ofstream(path) << text;
    return path;
  }
  std::string dir_, clean_, inverted_, with_bad_line_;
};

TEST_F(Cli, CheckExitsZeroOneOrTwo) {
  EXPECT_EQ(derodu({"check", clean_}).status, 0);
  // One trace with a finding is enough for status 1, even beside a clean one. Status 2 below
  // stands for a missing file, an unknown option or no trace at all.
  EXPECT_EQ(derodu({"check", clean_, inverted_}).status, 1);
  Outcome missing = derodu({"check", dir_ + "/lock.info.99"});
  EXPECT_EQ(missing.status, 2);
  EXPECT_EQ(missing.err, "derodu: " + dir_ + "/lock.info.99: cannot open: No such file or directory\n");
  EXPECT_EQ(derodu({"check", "--bogus", clean_}).status, 2);
  EXPECT_EQ(derodu({"check"}).status, 2);
}

TEST_F(Cli, JsonHoldsOneProcessPerTraceInArgumentOrder) {
  // The trace of pid 12 is given before that of pid 11, so output sorted by pid or by name would
  // fail here. For the same inverted trace, report exits 0 and check exits 1.
  Outcome r = derodu({"report", "--json", inverted_, clean_});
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
  EXPECT_NE(r.err.find(with_bad_line_ + ":2: malformed line skipped"), std::string::npos) << r.err;
  auto j = nlohmann::json::parse(r.out);
  // The two good lines around the bad one still count as two events.
  EXPECT_EQ(j["processes"][0]["malformed_lines"], 1);
  EXPECT_EQ(j["processes"][0]["events"], 2);
}

TEST_F(Cli, TextGoesWithoutColourIntoAPipe) {
  Outcome r = derodu({"check", inverted_});
  // rfind from position 0 can match only at the start, so this tests a prefix. The escape byte
  // looked for below begins a terminal colour sequence.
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
  EXPECT_NO_THROW(nlohmann::json::parse(std::ifstream(json)));
  EXPECT_EQ(derodu({"export", "--format", "svg", clean_}).status, 2);
}

TEST_F(Cli, RunPassesTheProgramsOptionsAndStatusThrough) {
  // The program's own options stay its own, with or without "--".
  Outcome r = derodu({"run", "--no-report", "--lib", libc_path(), "--", "/bin/sh", "-c", "exit 7"});
  EXPECT_EQ(r.status, 7) << r.err;
  // sh takes the word after its -c script as $0, so --timeout leaves the 6 alone as long as run
  // hands it on.
  r = derodu({"run", "--lib", libc_path(), "--no-report", "/bin/sh", "-c", "exit 6", "--timeout"});
  EXPECT_EQ(r.status, 6) << r.err;
  // 127 is also what a shell returns for a command it cannot find.
  EXPECT_EQ(derodu({"run", "--lib", libc_path(), "--", "/nonexistent/program"}).status, 127);
  EXPECT_EQ(derodu({"run", "--no-report"}).status, 2);
}

TEST_F(Cli, VersionAndHelpExitZero) {
  Outcome v = derodu({"--version"});
  EXPECT_EQ(v.status, 0);
  EXPECT_EQ(v.out.rfind("derodu ", 0), 0u);
  for (const char* cmd : {"run", "report", "check", "export"}) EXPECT_EQ(derodu({cmd, "--help"}).status, 0) << cmd;
}

}  // namespace
}  // namespace derodu
