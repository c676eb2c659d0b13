// The live watch of `derodu run`: every trace of the run read as it grows
// into a lock model of its own; the model's end state searched for a
// wait-for cycle or a self-deadlock, at most every 100 ms and only while a
// trace has new lines or a candidate is being sampled; a candidate sampled
// by the kernel across --deadlock-after, one sample per turn, never waited
// for; a confirmed one's stacks taken and told at once. What it has to say
// goes to its caller (WatchSays), which prints it. All of it runs on the
// launcher's one thread (RunWatch::turn, the recorder's TraceObserver
// calls), so that attaching with ptrace never races a waitpid, and the
// watch needs no lock of its own.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "context/run_context.hpp"
#include "model/end_state.hpp"
#include "model/lock_model.hpp"
#include "names/process_names.hpp"
#include "names/site_names.hpp"
#include "run/run_watch.hpp"
#include "sys/proc_facts.hpp"
#include "watch/confirmed_deadlock.hpp"
#include "watch/kernel_evidence.hpp"
#include "watch/open_waits.hpp"
#include "watch/wait_stack_sampler.hpp"

namespace derodu {

enum class OnDeadlock { kill, wait };
enum class StacksWanted { deadlocked, all, none };

struct WatchOptions {
  std::chrono::nanoseconds deadlock_after = std::chrono::seconds(1);
  OnDeadlock on_deadlock = OnDeadlock::kill;
  StacksWanted stacks = StacksWanted::deadlocked;
  // A wait this long without a deadlock is told once (I/O, a lost wake-up),
  // with its holder and both stacks.
  std::chrono::nanoseconds long_wait = std::chrono::seconds(10);
  std::string proc_root = std::string(kProcRoot);
  WaitSampling wait_stacks;
};

// Told each lock's type the first time the watch reads it from the memory
// of process `pid` (whose lines are in the trace of `trace_pid`).
using LockKindSeen = std::function<void(pid_t trace_pid, pid_t pid, std::uint64_t lock, LockKind kind)>;
// Told a mutex's owner as the watch read it from its memory, when it says
// more than the last one told for that lock.
using LockOwnerSeen = std::function<void(pid_t trace_pid, pid_t pid, std::uint64_t lock, const LockOwnerFact& owner)>;
// Told what the watch has to say, at the moment it has it: whole lines,
// each ending in a line feed, in derodu's words ("derodu: ..."), meant for
// standard error.
using WatchSays = std::function<void(const std::string& text)>;
// Told each deadlock the kernel confirmed, at once (for the context of the
// trace of `trace_pid`).
using DeadlockSeen = std::function<void(pid_t trace_pid, const DeadlockFact& fact)>;

class LiveWatch final : public TraceObserver, public RunWatch {
 public:
  explicit LiveWatch(WatchOptions options);
  // Where the kinds go (the run's context files); none by default.
  void tell_lock_kinds(LockKindSeen seen) { kind_seen_ = std::move(seen); }
  // Where the owners go (the run's context files); none by default.
  void tell_lock_owners(LockOwnerSeen seen) { owner_seen_ = std::move(seen); }
  // Where its words go; none by default (they are dropped).
  void tell_messages(WatchSays says) { says_ = std::move(says); }
  // Where the looks at long waits go (the run's context files); none by default.
  void tell_wait_stacks(WaitStackTold told) { wait_stacks_.tell(std::move(told)); }
  // The run has ended: the last look at each long wait is told.
  void finish_wait_stacks() { wait_stacks_.finish(); }
  const WaitStackSampler& wait_stacks() const { return wait_stacks_; }
  // Where the confirmed deadlocks go (the run's context files); none by default.
  void tell_deadlocks(DeadlockSeen seen) { deadlock_seen_ = std::move(seen); }

  void on_events(pid_t pid, const std::string& path, std::span<const TraceEvent> events) override;
  void on_restart(pid_t pid) override;
  WatchTurn turn(std::int64_t now_monotonic_ns) override;
  // The first call drops the candidate being sampled and searches every
  // trace anew over a short window; the look is then taken in later turns.
  bool ready_for_timeout(std::int64_t now_monotonic_ns) override;

  const std::vector<ConfirmedDeadlock>& confirmed() const { return confirmed_; }
  // The kernel's last word on a deadlock of process `pid` on these locks
  // (any order); nullptr when it was never sampled.
  const KernelVerdict* last_verdict(pid_t pid, std::vector<std::uint64_t> locks) const;

 private:
  struct LiveTrace {
    pid_t pid = 0;
    std::string path;
    LockModel model;
    std::unordered_map<std::int32_t, std::uint64_t> lines;  // per tid
    std::int32_t last_tid = 0;
    // Into `lines` (last_tid's count): a node of an unordered_map stays
    // where it is until erased, and nothing is erased from `lines`.
    std::uint64_t* last_count = nullptr;
    bool changed = true;  // lines since the last search
    bool recheck = false;  // the last search saw waits, which the kernel may end without a line
    std::set<std::pair<std::int32_t, std::uint64_t>> long_waits_told;  // (tid, request line)
    // The watch's looks at the memory of locks that no line shows held, by address.
    struct OwnerLook {
      std::int64_t looked_ns = 0;  // monotonic clock
      std::optional<LockOwnerFact> told;
    };
    std::unordered_map<std::uint64_t, OwnerLook> owner_looks;
    std::set<std::vector<std::uint64_t>> confirmed_locks;
    bool names_failure_told = false;
    // Resolves the sites of the alerts through the process's mappings, each address once.
    std::unique_ptr<SiteNamer> site_namer;
  };
  struct Candidate {
    // Into traces_: on_restart drops the candidate before its trace.
    LiveTrace* trace = nullptr;
    pid_t pid = 0;  // the process whose threads they are
    std::vector<pid_t> threads;
    std::vector<std::uint64_t> locks;
    std::vector<std::uint64_t> request_sites;  // per thread
    std::unique_ptr<DeadlockSampler> sampler;
  };

  void search(LiveTrace& t, std::chrono::nanoseconds window);
  bool start_candidate(LiveTrace& t, std::vector<pid_t> threads, std::vector<std::uint64_t> locks,
                       std::vector<std::uint64_t> request_sites, std::chrono::nanoseconds window);
  // `names` gains the names of `sites`, read through process `pid`'s mappings.
  void name_sites_of(LiveTrace& t, pid_t pid, const std::vector<std::uint64_t>& sites, ProcessNames& names);
  // Reads the owner of each lock that only its memory can say is held;
  // `now`: at once, whatever the last look or the requests' age.
  void look_at_owners(LiveTrace& t, bool now);
  // The waits that have lasted `long_wait`, each told once, with the holder and both stacks.
  void tell_long_waits(LiveTrace& t, const EndState& end);
  // Every wait at the timeout, likewise.
  void tell_waits_at_timeout(LiveTrace& t, const EndState& end);
  void tell_waits(LiveTrace& t, const std::vector<OpenWait>& waits, std::string_view when);
  // True when the program must be killed.
  bool conclude();
  void conclude_at_timeout();
  std::optional<std::int64_t> next_turn_wanted(std::int64_t now) const;
  void say(const std::string& text) const;
  ProcessNames names_of(LiveTrace& t, pid_t pid);
  void remember(const Candidate& c);
  void learn_kinds(const Candidate& c);
  void confirm(Candidate& c, std::string action);

  WatchOptions options_;
  ProcFacts proc_;
  std::int64_t started_ns_ = 0;      // monotonic clock
  std::int64_t next_search_ns_ = 0;  // monotonic clock
  std::map<pid_t, std::unique_ptr<LiveTrace>> traces_;
  std::optional<Candidate> candidate_;
  std::vector<ConfirmedDeadlock> confirmed_;
  std::map<std::pair<pid_t, std::vector<std::uint64_t>>, KernelVerdict> last_verdicts_;  // locks sorted
  LockKindSeen kind_seen_;
  LockOwnerSeen owner_seen_;
  WatchSays says_;
  WaitStackSampler wait_stacks_{options_.wait_stacks, options_.proc_root};
  DeadlockSeen deadlock_seen_;
  bool timeout_look_ = false;  // the look at the timeout has begun; nothing is searched after it
};

}  // namespace derodu
