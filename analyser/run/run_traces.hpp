// Where `derodu run` has its traces written (a folder of the run's own), and
// what it does with them once the program has ended: cuts the zero tail off
// those of the mapped writer whose process did not end normally, removes
// those that hold no lock event (with their context and sites), and gathers
// those written to /tmp (by programs that cleared their environment) into
// the run's folder. A trace still open or mapped in a live process stays as
// and where it is.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "run/run_recorder.hpp"

namespace derodu {

// A live descendant of `ancestor` has `path` open or mapped.
bool open_in_live_process(const std::string& path, pid_t ancestor);

struct TrimResult {
  std::size_t trimmed = 0;  // files cut to their content
  std::vector<std::string> errors;
};

// Cuts each trace, and its sites file, to its content (see trace_content.hpp)
// when it is still the file that the run followed and no live descendant of
// `ancestor` has it open or mapped: its process, and any forked child that
// writes into it, have ended.
TrimResult trim_zero_tails(const std::vector<RecordedTrace>& traces, pid_t ancestor);

struct TidyResult {
  std::vector<RecordedTrace> kept;
  std::size_t removed = 0;  // empty traces removed, with their context
  std::vector<std::string> errors;
};

// Removes the traces that are empty files and no live descendant of
// `ancestor` holds open, with their context and sites; the rest are kept in
// their order.
TidyResult remove_empty_traces(std::vector<RecordedTrace> traces, pid_t ancestor);

struct RunDir {
  std::string path;        // absolute
  bool made_by_run = false;  // removed again if the run leaves it empty
};

// The run's folder: `dir` (--output) when given, made with mode 0700 when
// missing (its parents as well); an existing one must be a folder of this
// user that nobody else may write to, for anyone who can plant a file in it
// can steer what the run reads. Without `dir`, a new private folder under
// the temporary directory. Throws CommandError saying what is wrong.
RunDir prepare_run_dir(const std::string& dir);

// Removes the run's folder when the run made it and left nothing in it.
void remove_run_dir_if_empty(const RunDir& dir);

// For each pid whose trace slot DIR/lock.info.PID holds what the library
// will not remove (a folder, or another user's entry), one line saying what.
std::vector<std::string> blocked_trace_slots(const std::string& dir, const std::vector<pid_t>& pids);

struct GatherResult {
  std::vector<std::string> left_open;  // still open in a live process: not moved
  std::vector<std::string> errors;     // one line each
};

// Moves each trace not yet in `dir`, its context and its sites into it (a
// rename, or a copy and removal across file systems), never over a file
// already there; the traces' paths then name where they are.
GatherResult gather_traces(std::vector<RecordedTrace>& traces, const std::string& dir, pid_t ancestor);

}  // namespace derodu
