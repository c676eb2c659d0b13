// The stacks of chosen threads of a live process, taken as a debugger does:
// the threads are stopped together with ptrace (seized and interrupted, no
// stop signal, so that they run on even if derodu dies meanwhile), libdwfl
// unwinds each through .eh_frame (no frame pointers needed), and they are
// let go at once; termination signals wait until then. Each frame
// gets function, file and line where debug information exists (in the file
// or found the standard way, never fetched from the network), module and
// offset where not.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "sys/stack_frame.hpp"

namespace derodu {

struct ThreadStack {
  pid_t tid = 0;
  std::vector<StackFrame> frames;  // innermost first
  std::string note;                // why the stack is cut short; empty when whole
};

struct ProcessStacks {
  std::vector<ThreadStack> threads;      // those taken, by tid
  std::map<pid_t, std::string> not_done;  // asked for but not taken, with why (time budget, ended, refused)
  std::string failure;                   // the process as a whole could not be attached: why
};

// Frames of one process looked up before, kept by a caller that takes its
// stacks again and again: a frame found here is not looked up anew, so the
// debug information of its module (tens of ms to read for the C library's)
// is read once. take_stacks empties it when the process's code mappings change.
struct FrameCache {
  std::vector<std::tuple<std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t, std::string>> code;
  std::map<std::pair<std::uint64_t, bool>, std::vector<StackFrame>> frames;  // (pc, activation)
};

struct StackRequest {
  std::vector<pid_t> tids;  // empty: every thread of the process
  std::chrono::milliseconds budget{2000};
  int max_frames = 128;
  FrameCache* cache = nullptr;  // none: every frame looked up
  // False: frames in the C library, the dynamic linker and the tracer get
  // their function and module only, not file and line (nor inlined calls).
  bool library_lines = true;
};

ProcessStacks take_stacks(pid_t pid, const StackRequest& request);

// Why ptrace refused to attach to thread `tid` of `pid` with `error`, in
// words a user can act on (Yama's ptrace_scope, another tracer, another user).
std::string explain_ptrace_refusal(pid_t pid, pid_t tid, int error);

// Debug information is looked up on this machine only: forgets any
// debuginfod server named in the environment (DEBUGINFOD_URLS), for this
// process. take_stacks does it itself; a caller with threads may call it
// first, before they start, as it changes the environment.
void keep_debuginfo_local();

}  // namespace derodu
