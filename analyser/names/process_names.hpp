// The names of one process's locks and threads, and what the run knew of the
// process itself, as every output (text, JSON, timeline, graph) shows them.
// Empty (no context) means each output is exactly as without names.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "context/wait_stacks.hpp"
#include "context/run_context.hpp"
#include "model/lock_model.hpp"
#include "names/lock_names.hpp"
#include "names/site_names.hpp"

namespace derodu {

struct ThreadName {
  std::int32_t tid = 0;        // the kernel's tid
  std::string name;            // comm; empty when unknown
  std::uint32_t instance = 1;  // > 1: the tid's n-th thread in this run (the kernel reused it)
};

// "4311", or "4311#2" for a reused tid's second thread.
std::string thread_id_text(const ThreadName& thread);

struct ProcessNames {
  // Only locks in a file-backed mapping that could be named.
  std::map<std::uint64_t, LockName> locks;
  // Key: the tid as the lock model knows it (a reused tid's later threads
  // get a key of their own; see ThreadName::instance).
  std::map<std::int32_t, ThreadName> threads;
  // The call sites of the process's lines, by return address: those that
  // its mappings place in a module.
  std::map<std::uint64_t, SiteName> sites;
  // Per lock address, the sites that requested it, worst first (as
  // SiteStats orders them; site 0 left out): a lock without a name is known
  // by them. Empty for a trace without sites.
  std::map<std::uint64_t, std::vector<std::uint64_t>> lock_sites;
  // The trace has sites: the outputs say where each thing was done.
  bool with_sites = false;
  // The stacks of long waits that the run sampled, per lock address.
  WaitStacks wait_stacks;
  std::optional<std::string> program;
  std::optional<std::vector<std::string>> command_line;
  std::optional<std::int32_t> parent_pid;
  std::optional<std::int32_t> forked_from;  // a forked child split out of its parent's file
  std::optional<std::int32_t> unplaced_tid;  // a tid that the context places in no process, read alone
  std::optional<std::string> context;       // the context file used
  // How the run ended for the trace's own process, as its context recorded
  // it (none while it runs, and for a forked child or a tid read apart), and
  // the deadlocks that the run's watch had the kernel confirm in the process.
  std::optional<ProcessEndFact> run_end;
  std::vector<DeadlockFact> confirmed_deadlocks;
  std::vector<std::string> warnings;        // one line each (a rebuilt binary, ...)
  // tracer-share: what a line of the writer cost, as the run measured it (the context's writer_cost).
  std::optional<std::uint64_t> tracer_ns_per_line;

  // No context at all: every output as without names.
  bool empty() const { return !context && locks.empty() && threads.empty(); }
  // Labels for text, DOT and the timeline, their names printable():
  // "forks[1] (0x5630e1286148)", or "0x5630e1286148" without a name.
  std::string lock_label(std::uint64_t address) const;
  const LockName* lock_name(std::uint64_t address) const;
  // "Cache::get (cache.cc:42)" (see site_label), or the bare address when
  // the site could not be named.
  std::string site_text(std::uint64_t site) const;
  // "the lock taken in Cache::get (cache.cc:42) and 2 other places"; empty
  // when the lock has no site.
  std::string lock_sites_phrase(std::uint64_t address) const;
  // "philosopher-1 (4311)", "4311" without a name; a reused tid's later
  // thread "worker (4311#2)".
  std::string thread_label(std::int32_t model_tid) const;
  // Whether the thread's name is known (its label is then more than its tid).
  bool thread_named(std::int32_t model_tid) const;
  // The kernel's tid behind the model's key.
  std::int32_t real_tid(std::int32_t model_tid) const;
  // 1 unless the kernel reused the tid during the run.
  std::uint32_t instance(std::int32_t model_tid) const;
  // The order threads are listed in: by kernel tid, then by instance.
  bool thread_before(std::int32_t model_a, std::int32_t model_b) const;
};

// The addresses of the model's locks from id `from` on (locks get ids in the
// order first seen).
std::vector<std::uint64_t> lock_addresses(const LockModel& model, LockId from = 0);

}  // namespace derodu
