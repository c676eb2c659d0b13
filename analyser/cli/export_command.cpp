// `derodu export`: the timeline (chrome) or the lock-order graph (dot) of one trace.
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "cli/cli_common.hpp"
#include "cli/command.hpp"
#include "report/process_exports.hpp"

namespace derodu {
namespace {

// Writes one trace as a dot graph, built in memory from a single read, or as a chrome timeline,
// streamed after a first read. The entry made by export_command settles which trace is meant and
// refuses a piped chrome input before cmd_export reads anything. Both formats write through
// OutputFile, whose close must come last because it reports failed writes.
struct ExportArgs {
  std::string trace;
  std::string format;
  std::string output;
  bool no_context = false;
};

struct OutputFile {
  std::FILE* file = stdout;
  std::string path;
  explicit OutputFile(const std::string& p) : path(p) {
    if (p.empty() || p == "-") return;
    file = std::fopen(p.c_str(), "w");
    if (file == nullptr) throw CommandError(fmt::format("{}: cannot write: {}", p, std::strerror(errno)));
  }
  // The error flag is read first, since fclose destroys the stream; closing or flushing can itself
  // fail, as on a full disk. Clearing file before the throw keeps the destructor from closing it
  // twice. Call it once: a second call would pass null to ferror.
  void close() {
    bool failed = std::ferror(file) != 0;
    if (file != stdout) failed |= std::fclose(file) != 0;
    else failed |= std::fflush(file) != 0;
    file = nullptr;
    if (failed) throw CommandError(fmt::format("{}: write failed", path.empty() ? "standard output" : path));
  }
  // Closes the file only when an exception skipped close().
  ~OutputFile() {
    if (file != nullptr && file != stdout) std::fclose(file);
  }
};

int cmd_export(const ExportArgs& args) {
  Warnings warn;
  const std::optional<RunContext> context = context_for(args.trace, args.no_context, warn);
  const RunContext* facts = context ? &*context : nullptr;
  // Everything but dot is taken as chrome, which relies on the IsMember check at parsing.
  if (args.format == "dot") {
    auto processes = read_trace_and_warn(command_request(args.trace, facts, kDeadlocks, args.no_context), warn);
    // Opened after the read, because "w" empties an existing file: a trace that cannot be read
    // leaves the old output intact.
    OutputFile out(args.output);
    std::string dot = dot_export_processes(processes);
    // A short write sets the stream's error flag, which close() turns into a CommandError.
    std::fwrite(dot.data(), 1, dot.size(), out.file);
    out.close();
    return 0;
  }
  // A first pass finds the origin, which the streamed timeline needs before
  // its first event, and the condition-variable mutexes, whose sleeps it
  // draws apart from waits.
  auto first = read_trace_and_warn(command_request(args.trace, facts, kContention, args.no_context), warn);
  OutputFile out(args.output);
  chrome_export_processes(out.file, args.trace, facts, first);
  out.close();
  return 0;
}

// True for `< trace`, false for a pipe or when fstat fails.
bool standard_input_is_a_file() {
  struct stat st {};
  return ::fstat(STDIN_FILENO, &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

Command export_command(CLI::App& app) {
  auto a = std::make_shared<ExportArgs>();
  auto* exp = app.add_subcommand("export", "write a timeline (chrome) or the lock-order graph (dot)");
  exp->add_option("--format", a->format, "chrome: Trace Event Format JSON; dot: Graphviz")
      ->required()
      ->check(CLI::IsMember({"chrome", "dot"}));
  exp->add_option("-o,--output", a->output, "write to FILE instead of standard output");
  add_no_context(exp, a->no_context);
  add_trace(exp, a->trace, "trace file, - for standard input (chrome: only when it is a file)");
  return {exp, [a](std::vector<std::string>) {
            a->trace = trace_named_by(a->trace);
            // The timeline reads its trace twice: first for the earliest time.
            if (a->format == "chrome" && a->trace == kStandardInput && !standard_input_is_a_file())
              throw CommandError("export: --format chrome reads its trace twice, which standard input can do only "
                                 "when it is a file: save the trace to a file first");
            return cmd_export(*a);
          }};
}

}  // namespace derodu
