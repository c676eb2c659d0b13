// A deadlock that the kernel confirmed in a live process, as the watch (or
// `check --live`) found it: who stands in it, the kernel's evidence and the
// stacks. Words and JSON for it are deadlock_alert.hpp's.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "watch/kernel_evidence.hpp"
#include "watch/thread_stacks.hpp"

namespace derodu {

struct ConfirmedDeadlock {
  pid_t pid = 0;       // the process that stands in it
  std::string trace;   // the trace file its lines are in
  std::string command; // empty when unknown
  // threads[i] waits for locks[i], which threads[i + 1] (cyclically) holds;
  // one thread and one lock for a thread relocking a mutex it holds.
  std::vector<pid_t> threads;
  std::vector<std::uint64_t> locks;
  // request_sites[i]: the call site of threads[i]'s last request (0: none known).
  std::vector<std::uint64_t> request_sites;
  std::int64_t after_ns = 0;  // from the start of the run to the confirmation
  KernelVerdict verdict;      // evidence per thread, in the order of `threads`
  ProcessStacks stacks;       // empty with --no-stacks
  bool stacks_taken = false;
  // What the run did then: "kill" (--on-deadlock kill, or the timeout), "wait"; empty outside a run.
  std::string action;
};

}  // namespace derodu
