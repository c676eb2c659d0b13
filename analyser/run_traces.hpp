// What `derodu run` does with its traces once the program has ended: removes
// those that hold no lock event (with their context), and gathers the rest
// into a folder of the user's choosing. A trace still open in a live process
// stays where it is either way.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "run_recorder.hpp"

namespace derodu {

// The live descendants of `ancestor` that have `path` open.
bool open_in_live_process(const std::string& path, pid_t ancestor);

struct TidyResult {
  std::vector<RecordedTrace> kept;
  std::size_t removed = 0;  // empty traces removed, with their context
  std::vector<std::string> errors;
};

// Removes the traces that are empty files and no live descendant of
// `ancestor` holds open; the rest are kept in their order.
TidyResult remove_empty_traces(std::vector<RecordedTrace> traces, pid_t ancestor);

// Makes `dir` (and its parents) when missing; throws CommandError when it
// cannot, or is no folder.
void prepare_output_dir(const std::string& dir);

struct GatherResult {
  std::vector<std::string> left_open;  // still open in a live process: not moved
  std::vector<std::string> errors;     // one line each
};

// Moves each trace and its context into `dir` (a rename, or a copy and
// removal across file systems), never over a file already there; the
// traces' paths then name where they are.
GatherResult gather_traces(std::vector<RecordedTrace>& traces, const std::string& dir, pid_t ancestor);

}  // namespace derodu
