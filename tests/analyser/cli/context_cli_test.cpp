// report, check and export read a trace with the context beside it: a forked
// child is a process of its own, a context file named stands for its trace,
// --no-context (or a context not to be trusted) gives exactly the output
// without one.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cli_outcome.hpp"
#include "scratch_dir.hpp"

namespace derodu {
namespace {

std::vector<int> pids_of(const std::string& json) {
  std::vector<int> pids;
  const auto parsed = nlohmann::json::parse(json);
  for (const auto& process : parsed["processes"]) pids.push_back(process["pid"].get<int>());
  return pids;
}

// The parent (pid 100) takes a then b, its forked child (pid 200) b then a:
// merged, a potential deadlock.
const std::string kForkedTrace =
    "1|a|10|100\n1|b|11|100\n0|b|12|100\n0|a|13|100\n1|b|20|200\n1|a|21|200\n0|a|22|200\n0|b|23|200\n";
const std::string kForkedContext =
    R"({"derodu_context": 1, "trace": "lock.info.100"})"
    "\n"
    R"({"process": {"pid": 100, "parent_pid": 1, "program": "/usr/bin/forker", "command_line": ["forker"], "seen_ns": 1}})"
    "\n"
    R"({"thread": {"tid": 100, "pid": 100, "name": "forker", "start_ns": 5, "seen_ns": 6}})"
    "\n"
    R"({"child": {"pid": 200, "parent_pid": 100, "seen_ns": 16}})"
    "\n"
    R"({"thread": {"tid": 200, "pid": 200, "name": "forker", "start_ns": 15, "seen_ns": 16}})"
    "\n";

class ContextCli : public ::testing::Test {
 protected:
  void SetUp() override {
    trace_ = dir_ + "/lock.info.100";
    context_ = trace_ + ".context";
    std::ofstream(trace_) << kForkedTrace;
  }
  void write_context(const std::string& text = kForkedContext, mode_t mode = 0600) {
    std::ofstream(context_) << text;
    ::chmod(context_.c_str(), mode);
  }
  ScratchDir scratch_{"context-cli"};
  std::string dir_ = scratch_.path();
  std::string trace_, context_;
};

TEST_F(ContextCli, AForkedChildIsItsOwnProcessWithNoPotentialDeadlock) {
  write_context();
  const Outcome check = derodu({"check", "--json", trace_});
  EXPECT_EQ(check.status, 0) << check.out;
  EXPECT_EQ(check.err, "");
  const auto json = nlohmann::json::parse(check.out);
  ASSERT_EQ(json["processes"].size(), 2u);
  for (const auto& process : json["processes"]) {
    EXPECT_EQ(process["file"], trace_);
    EXPECT_TRUE(process["potential_deadlocks"].empty());
    EXPECT_EQ(process["events"], 4);
    EXPECT_EQ(process["context"], context_);
  }
  EXPECT_EQ(json["processes"][0]["pid"], 100);
  EXPECT_EQ(json["processes"][0]["forked_from"], nullptr);
  EXPECT_EQ(json["processes"][1]["pid"], 200);
  EXPECT_EQ(json["processes"][1]["forked_from"], 100);

  const Outcome text = derodu({"check", trace_});
  EXPECT_EQ(text.status, 0);
  EXPECT_NE(text.out.find("(pid 200, forked from 100)"), std::string::npos) << text.out;
  EXPECT_EQ(text.out.find("POTENTIAL DEADLOCK"), std::string::npos) << text.out;
}

TEST_F(ContextCli, AContextOrSitesFileNamedStandsForItsTraceReadOnce) {
  write_context();
  const std::string sites = trace_ + ".sites";
  std::ofstream(sites) << std::string("derodu-sites 1\n") + std::string(33, '\0');
  struct Case {
    std::vector<std::string> args;
    std::vector<int> pids;
  };
  const Case cases[] = {
      {{context_}, {100, 200}},
      {{trace_, context_}, {100, 200}},
      {{context_, trace_}, {100, 200}},
      {{context_, context_}, {100, 200}},
      {{sites}, {100, 200}},
      {{trace_, context_, sites}, {100, 200}},  // a glob of the trace's folder
      {{"--no-context", context_}, {100}},
      {{trace_, trace_}, {100, 200, 100, 200}},  // a trace named twice is still two reports, as before
  };
  for (const auto& test : cases) {
    std::vector<std::string> args{"report", "--json"};
    args.insert(args.end(), test.args.begin(), test.args.end());
    SCOPED_TRACE(::testing::PrintToString(args));
    const Outcome r = derodu(args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(pids_of(r.out), test.pids);
  }
}

TEST_F(ContextCli, WithoutATrustedContextTheOutputIsExactlyAsWithoutOne) {
  const std::vector<std::vector<std::string>> commands{
      {"report"}, {"report", "--json"}, {"check"}, {"check", "--json"},
      {"export", "--format", "dot"}, {"export", "--format", "chrome"},
  };
  std::vector<Outcome> before;
  for (auto args : commands) {
    args.push_back(trace_);
    before.push_back(derodu(args));
  }
  struct Case {
    const char* what;
    mode_t mode;
    bool no_context;
    std::string warning;
  };
  const Case cases[] = {
      {"--no-context", 0600, true, ""},
      {"writable by others", 0602, false, "derodu: " + context_ + " is writable by others: ignored\n"},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.what);
    write_context(kForkedContext, test.mode);
    for (std::size_t i = 0; i < commands.size(); ++i) {
      auto args = commands[i];
      SCOPED_TRACE(::testing::PrintToString(args));
      if (test.no_context) args.push_back("--no-context");
      args.push_back(trace_);
      const Outcome after = derodu(args);
      EXPECT_EQ(after.status, before[i].status);
      EXPECT_EQ(after.out, before[i].out);
      EXPECT_EQ(after.err, before[i].err + test.warning);
    }
  }
}

TEST_F(ContextCli, TheExportsHoldEveryProcessApart) {
  write_context();
  const Outcome dot = derodu({"export", "--format", "dot", trace_});
  ASSERT_EQ(dot.status, 0) << dot.err;
  // The clusters and node ids are this command's; edge labels are the graph's own.
  const auto prefix = dot.out.substr(0, dot.out.find("  subgraph"));
  EXPECT_EQ(prefix, derodu({"export", "--format", "dot", "--no-context", trace_}).out.substr(0, prefix.size()));
  for (const char* line : {
           "  subgraph \"cluster_100\" {\n    label=\"forker (pid 100)\";\n"
           "    \"100:0xa\" [label=\"0xa\"];\n    \"100:0xb\" [label=\"0xb\"];\n    \"100:0xa\" -> \"100:0xb\" [",
           "  subgraph \"cluster_200\" {\n    label=\"forker (pid 200), forked from 100\";\n"
           "    \"200:0xa\" [label=\"0xa\"];\n    \"200:0xb\" [label=\"0xb\"];\n    \"200:0xb\" -> \"200:0xa\" [",
       })
    EXPECT_NE(dot.out.find(line), std::string::npos) << line << "\nin\n" << dot.out;
  EXPECT_TRUE(dot.out.ends_with("  }\n}\n"));

  const Outcome chrome = derodu({"export", "--format", "chrome", trace_});
  ASSERT_EQ(chrome.status, 0) << chrome.err;
  const auto events = nlohmann::json::parse(chrome.out)["traceEvents"];
  std::map<int, int> holds;  // pid -> hold slices
  for (const auto& e : events)
    if (e["ph"] == "X") ++holds[e["pid"].get<int>()];
  EXPECT_EQ(holds, (std::map<int, int>{{100, 2}, {200, 2}}));
  // One time axis: the child's first hold starts 10 ns after the parent's.
  double child_first = 1e9;
  for (const auto& e : events)
    if (e["ph"] == "X" && e["pid"] == 200) child_first = std::min(child_first, e["ts"].get<double>());
  EXPECT_DOUBLE_EQ(child_first, 0.010);
}

// The bytes of `text` that would act on a terminal: C0 but the line feed, DEL, C1.
std::string control_bytes(const std::string& text) {
  std::string found;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    const bool c1 = c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) < 0xa0;
    if ((c < 0x20 && c != '\n') || c == 0x7f || c1) found += fmt::format("\\x{:02x} at {}; ", c, i);
  }
  return found;
}

TEST_F(ContextCli, NamesAndPathsReachTheTextEscapedAndTheJsonExact) {
  // A thread and a program named to clear the screen and retitle the
  // terminal; a lock in a mapping whose path does the same.
  const std::string hostile = "\x1b[2J\x1b]2;PWN\x07";
  const std::string shown = "\\x1b[2J\\x1b]2;PWN\\x07";
  nlohmann::json thread = {{"thread", {{"tid", 100}, {"pid", 100}, {"name", hostile}, {"start_ns", 5}}}};
  // The trace's tid 200 as a second thread of the process: its lock order
  // against tid 100's puts both threads' names in the text.
  nlohmann::json second = {{"thread", {{"tid", 200}, {"pid", 100}, {"name", "second"}, {"start_ns", 5}}}};
  nlohmann::json process = {{"process", {{"pid", 100}, {"program", "/tmp/" + hostile}, {"command_line", {hostile}}}}};
  nlohmann::json maps = {{"maps", {{"pid", 100}, {"mappings", {{{"start", "0x0"}, {"end", "0x1000"}, {"perms", "rw-p"},
                                                              {"path", "/nonexistent/" + hostile + "\xc2\x9b"}}}}}}};
  write_context(R"({"derodu_context": 1, "trace": "lock.info.100"})" "\n" + process.dump() + "\n" + thread.dump() +
                "\n" + second.dump() + "\n" + maps.dump() + "\n");
  const std::vector<std::vector<std::string>> texts{
      {"report", trace_}, {"check", trace_}, {"export", "--format", "dot", trace_}};
  for (const auto& args : texts) {
    SCOPED_TRACE(args.front());
    const Outcome r = derodu(args);
    EXPECT_EQ(control_bytes(r.out), "") << r.out;
    EXPECT_EQ(control_bytes(r.err), "") << r.err;
    if (args.front() != "export") {
      EXPECT_NE(r.out.find(shown + " (100)"), std::string::npos) << r.out;
    }
  }
  const Outcome json = derodu({"report", "--json", trace_});
  ASSERT_EQ(json.status, 0) << json.err;
  const auto entry = nlohmann::json::parse(json.out)["processes"][0];
  EXPECT_EQ(entry["thread_names"]["100"], hostile);
  EXPECT_EQ(entry["program"], "/tmp/" + hostile);
  const Outcome chrome = derodu({"export", "--format", "chrome", trace_});
  ASSERT_EQ(chrome.status, 0) << chrome.err;
  EXPECT_TRUE(nlohmann::json::accept(chrome.out)) << chrome.out;
}

}  // namespace
}  // namespace derodu
