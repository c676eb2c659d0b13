#include "watch/live_watch.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <cassert>
#include <utility>

#include "base/clock.hpp"
#include "base/proc_files.hpp"
#include "base/text_style.hpp"
#include "context/run_context.hpp"
#include "names/context_names.hpp"
#include "watch/deadlock_alert.hpp"
#include "watch/lock_owners.hpp"

namespace derodu {
namespace {

constexpr std::int64_t kSearchEvery = 100'000'000;  // ns
// At the timeout the program has stood still for long: a short look will do.
constexpr std::chrono::milliseconds kTimeoutWindow{300};
// A lock's owner is read from its memory once its oldest open request is
// this old (younger, it is most likely being locked this very moment), then
// at most once a second while no line settles it: a read of 20 bytes,
// plenty for a notice after seconds.
constexpr std::int64_t kOwnerLookAfter = 100'000'000;  // ns
constexpr std::int64_t kOwnerLookEvery = 1'000'000'000;  // ns

// The sampler's clock is CLOCK_MONOTONIC (base/clock.hpp), the clock of the loop's turns.
std::int64_t monotonic_ns_of(DeadlockSampler::Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

}  // namespace

LiveWatch::LiveWatch(WatchOptions options)
    : options_(std::move(options)), proc_(options_.proc_root), started_ns_(clock_ns(CLOCK_MONOTONIC)) {}

void LiveWatch::on_events(pid_t pid, const std::string& path, std::span<const TraceEvent> events) {
  auto& slot = traces_[pid];
  if (!slot) {
    slot = std::make_unique<LiveTrace>();
    slot->pid = pid;
    slot->path = path;
  }
  LiveTrace& t = *slot;
  t.model.apply(events);
  for (const TraceEvent& e : events) {
    if (e.tid != t.last_tid || t.last_count == nullptr) {
      t.last_tid = e.tid;
      t.last_count = &t.lines[e.tid];
    }
    ++*t.last_count;
  }
  t.changed = true;
}

void LiveWatch::on_restart(pid_t pid) {
  if (candidate_ && candidate_->trace->pid == pid) candidate_.reset();
  traces_.erase(pid);
  wait_stacks_.forget(pid);
}

WatchTurn LiveWatch::turn(std::int64_t now) {
  if (candidate_) {
    assert(traces_.contains(candidate_->trace->pid) && traces_.at(candidate_->trace->pid).get() == candidate_->trace);
    if (DeadlockSampler::Clock::now() >= candidate_->sampler->next_sample_at()) candidate_->sampler->sample();
    if (!candidate_->sampler->done()) return {false, monotonic_ns_of(candidate_->sampler->next_sample_at())};
    if (timeout_look_) {
      conclude_at_timeout();
      return {};
    }
    return {conclude(), next_turn_wanted(now)};
  }
  if (timeout_look_ || now < next_search_ns_) return {false, next_turn_wanted(now)};
  next_search_ns_ = now + kSearchEvery;
  for (auto& [pid, t] : traces_) {
    if (t->changed || t->recheck) search(*t, options_.deadlock_after);
    if (candidate_) break;
  }
  return {false, next_turn_wanted(now)};
}

std::optional<std::int64_t> LiveWatch::next_turn_wanted(std::int64_t now) const {
  if (candidate_) return monotonic_ns_of(candidate_->sampler->next_sample_at());
  if (timeout_look_) return std::nullopt;
  for (const auto& [pid, t] : traces_)
    if (t->changed || t->recheck) return std::max(now, next_search_ns_);
  return std::nullopt;
}

bool LiveWatch::ready_for_timeout(std::int64_t) {
  if (timeout_look_) return !candidate_;
  timeout_look_ = true;
  candidate_.reset();  // sampled anew over a short window: the timeout will not wait for a long one
  for (auto& [pid, t] : traces_)
    if (search(*t, std::min<std::chrono::nanoseconds>(kTimeoutWindow, options_.deadlock_after)); candidate_) break;
  return !candidate_;
}

void LiveWatch::conclude_at_timeout() {
  Candidate c = std::move(*candidate_);
  candidate_.reset();
  remember(c);
  if (c.sampler->verdict().verdict != Verdict::confirmed) return;
  confirm(c, "kill");
  say("derodu: the timeout ends it\n");
}

void LiveWatch::say(const std::string& text) const {
  if (says_) says_(text);
}

// The names the run has recorded for the process so far; none without
// context. The context's own warnings are left to the report, which reads
// the same file and says them once.
ProcessNames LiveWatch::names_of(LiveTrace& t, pid_t pid) {
  try {
    ContextLoad load = load_context(t.path);
    if (!load.context) return {};
    return names_from_context(*load.context, pid, t.model, thread_names_by_tid(*load.context, pid));
  } catch (const std::exception& e) {  // names are a help, never a reason to miss the deadlock
    if (!std::exchange(t.names_failure_told, true))
      say(fmt::format("derodu: pid {}: cannot name its threads and locks from {}: {}; they are shown by number\n",
                      pid, printable(context_path_for(t.path)), printable(e.what())));
    return {};
  }
}

void LiveWatch::name_sites_of(LiveTrace& t, pid_t pid, const std::vector<std::uint64_t>& sites,
                              ProcessNames& names) {
  if (std::all_of(sites.begin(), sites.end(), [](std::uint64_t s) { return s == 0; })) return;
  if (!t.site_namer) {
    struct stat st {};
    std::optional<uid_t> owner;
    if (::stat(proc_path(options_.proc_root, pid).c_str(), &st) == 0) owner = st.st_uid;
    BuildIds build_ids;
    t.site_namer = std::make_unique<SiteNamer>(proc_.file_mappings(pid, build_ids), owner);
  }
  try {
    for (auto& [address, name] : t.site_namer->name(sites).sites) names.sites.insert_or_assign(address, name);
  } catch (const std::exception&) {  // a site is a help: the alert shows its address instead
  }
}

void LiveWatch::search(LiveTrace& t, std::chrono::nanoseconds window) {
  look_at_owners(t, timeout_look_);
  EndState end = compute_end_state(t.model);
  t.changed = false;
  // An open request that no line settles may turn out, at a later look at
  // the lock's memory, to wait: a hang whose holder writes nothing.
  t.recheck = std::any_of(end.threads.begin(), end.threads.end(),
                          [](const ThreadEnd& e) { return e.waiting_for || e.open_request; }) ||
              !end.self_deadlocks.empty();
  if (timeout_look_)
    tell_waits_at_timeout(t, end);
  else
    tell_long_waits(t, end);
  wait_stacks_.look(t.pid, t.model, end);
  const auto request_site = [&](ThreadId th) {
    auto it = std::find_if(end.threads.begin(), end.threads.end(), [&](const ThreadEnd& e) { return e.thread == th; });
    return it == end.threads.end() ? std::uint64_t{0} : it->request_site;
  };
  for (const EndDeadlock& d : end.deadlocks) {
    std::vector<pid_t> threads;
    std::vector<std::uint64_t> locks, sites;
    for (ThreadId th : d.threads) threads.push_back(t.model.tid(th));
    for (ThreadId th : d.threads) sites.push_back(request_site(th));
    for (LockId l : d.locks) locks.push_back(t.model.address(l));
    if (start_candidate(t, std::move(threads), std::move(locks), std::move(sites), window)) return;
  }
  for (const SelfDeadlock& s : end.self_deadlocks)
    if (start_candidate(t, {t.model.tid(s.thread)}, {t.model.address(s.lock)}, {request_site(s.thread)}, window))
      return;
}

bool LiveWatch::start_candidate(LiveTrace& t, std::vector<pid_t> threads, std::vector<std::uint64_t> locks,
                                std::vector<std::uint64_t> request_sites, std::chrono::nanoseconds window) {
  if (t.confirmed_locks.contains(locks)) return false;
  // A forked child that did not exec writes into its parent's trace: the
  // threads say whose process it is.
  auto task = proc_.task(threads.front());
  if (!task) return false;
  std::vector<Waiter> waiters;
  for (std::size_t i = 0; i < threads.size(); ++i)
    waiters.push_back(Waiter{threads[i], locks[i], threads[(i + 1) % threads.size()]});
  std::set<std::uint64_t> traced;
  for (LockId l = 0; l < t.model.lock_count(); ++l) traced.insert(t.model.address(l));
  LiveTrace* trace = &t;
  LinesWritten lines = [trace](pid_t tid) {
    auto it = trace->lines.find(tid);
    return it == trace->lines.end() ? std::uint64_t{0} : it->second;
  };
  // Samples at the start, the middle and the end of the window: the threads
  // must have written nothing all that time.
  SamplingPlan plan{window, window / 2};
  candidate_ = Candidate{&t, task->tgid, std::move(threads), std::move(locks), std::move(request_sites),
                         std::make_unique<DeadlockSampler>(task->tgid, std::move(waiters), std::move(traced),
                                                           std::move(lines), plan)};
  return true;
}

void LiveWatch::look_at_owners(LiveTrace& t, bool now) {
  const std::vector<UnsettledLock> locks = unsettled_locks(t.model);
  if (locks.empty()) return;
  const std::int64_t monotonic = clock_ns(CLOCK_MONOTONIC), realtime = clock_ns(CLOCK_REALTIME);
  std::optional<std::set<std::uint64_t>> traced;
  for (const UnsettledLock& u : locks) {
    const std::uint64_t address = t.model.address(u.lock);
    LiveTrace::OwnerLook& look = t.owner_looks[address];
    const bool recent = look.looked_ns != 0 && monotonic - look.looked_ns < kOwnerLookEvery;
    if (!now && (realtime - u.oldest_request_ts < kOwnerLookAfter || recent)) continue;
    look.looked_ns = monotonic;
    // A forked child that did not exec writes into its parent's trace: the requester says whose memory it is.
    const auto task = proc_.task(u.requester);
    if (!task) continue;
    if (!traced) traced = traced_locks_of(t.model);
    const std::optional<pid_t> owner = mutex_owner_in_memory(task->tgid, address, *traced);
    if (!owner) continue;
    const LockOwnerFact fact{*owner, realtime};
    t.model.learn_owner(address, MemoryOwner{fact.tid, fact.seen_ns});
    // Told again only when it says more: another owner, or a request the last one told came before.
    if (look.told && look.told->tid == fact.tid && u.newest_request_ts <= look.told->seen_ns) continue;
    look.told = fact;
    if (owner_seen_) owner_seen_(t.pid, task->tgid, address, fact);
  }
}

void LiveWatch::tell_long_waits(LiveTrace& t, const EndState& end) {
  std::vector<OpenWait> waits =
      open_waits(end, clock_ns(CLOCK_REALTIME), static_cast<std::uint64_t>(options_.long_wait.count()));
  std::erase_if(waits, [&](const OpenWait& w) {
    return !t.long_waits_told.emplace(t.model.tid(w.waiter), w.request_line).second;
  });
  tell_waits(t, waits, "");
}

// A wait younger than the timeout's look is most likely a busy program's
// passing traffic, not what holds it up.
void LiveWatch::tell_waits_at_timeout(LiveTrace& t, const EndState& end) {
  const auto at_least = std::min<std::chrono::nanoseconds>(kTimeoutWindow, options_.long_wait);
  tell_waits(t, open_waits(end, clock_ns(CLOCK_REALTIME), static_cast<std::uint64_t>(at_least.count())),
             "at the timeout, ");
}

void LiveWatch::tell_waits(LiveTrace& t, const std::vector<OpenWait>& waits, std::string_view when) {
  if (waits.empty()) return;
  const ProcessNames names = names_of(t, t.pid);
  ProcessStacks stacks;
  if (options_.stacks != StacksWanted::none) {
    const auto task = proc_.task(t.model.tid(waits.front().waiter));
    stacks = take_stacks(task ? task->tgid : t.pid, StackRequest{open_wait_tids(t.model, waits, names)});
  }
  std::string out;
  for (const OpenWait& w : waits) {
    out += fmt::format("derodu: {}pid {}: {}, with no deadlock (a hang on I/O or a lost wake-up?)\n", when, t.pid,
                       open_wait_words(t.model, w, names));
    if (options_.stacks != StacksWanted::none) out += open_wait_stacks(t.model, w, stacks, names);
  }
  say(out);
}

const KernelVerdict* LiveWatch::last_verdict(pid_t pid, std::vector<std::uint64_t> locks) const {
  std::sort(locks.begin(), locks.end());
  auto it = last_verdicts_.find({pid, locks});
  return it == last_verdicts_.end() ? nullptr : &it->second;
}

void LiveWatch::remember(const Candidate& c) {
  std::vector<std::uint64_t> locks = c.locks;
  std::sort(locks.begin(), locks.end());
  last_verdicts_[{c.pid, locks}] = c.sampler->verdict();
  learn_kinds(c);
}

// What the lock's memory said it is goes into the model (a recursive mutex
// relocked by its owner is then no self-deadlock, and not sampled again)
// and, the first time, to the context.
void LiveWatch::learn_kinds(const Candidate& c) {
  const std::vector<ThreadEvidence>& evidence = c.sampler->verdict().evidence;
  // The sampler keeps one piece of evidence per waiter, in the waiters' order.
  assert(evidence.empty() || evidence.size() == c.locks.size());
  for (std::size_t i = 0; i < evidence.size(); ++i) {
    if (!evidence[i].lock_kind) continue;
    LockModel& model = c.trace->model;
    const auto id = model.find_lock(c.locks[i]);
    if (!id || model.lock(*id).kind == *evidence[i].lock_kind) continue;
    model.learn_kind(c.locks[i], *evidence[i].lock_kind);
    c.trace->changed = true;
    if (kind_seen_) kind_seen_(c.trace->pid, c.pid, c.locks[i], *evidence[i].lock_kind);
  }
}

bool LiveWatch::conclude() {
  Candidate c = std::move(*candidate_);
  candidate_.reset();
  remember(c);
  if (c.sampler->verdict().verdict != Verdict::confirmed) return false;
  confirm(c, options_.on_deadlock == OnDeadlock::kill ? "kill" : "wait");
  if (options_.on_deadlock == OnDeadlock::kill) {
    say("derodu: killing the program and all it started (--on-deadlock kill)\n");
    return true;
  }
  say(fmt::format("derodu: the program is left as it stands (--on-deadlock wait): a debugger may attach to pid "
                  "{}; Ctrl-C ends it and the report follows\n",
                  c.pid));
  return false;
}

void LiveWatch::confirm(Candidate& c, std::string action) {
  ConfirmedDeadlock d;
  d.action = std::move(action);
  d.pid = c.pid;
  d.trace = c.trace->path;
  if (auto main = proc_.task_of(c.pid, c.pid)) d.command = main->name;
  d.threads = c.threads;
  d.locks = c.locks;
  d.request_sites = c.request_sites;
  d.after_ns = clock_ns(CLOCK_MONOTONIC) - started_ns_;
  d.verdict = c.sampler->verdict();
  if (deadlock_seen_)
    deadlock_seen_(c.trace->pid, {d.pid, {d.threads.begin(), d.threads.end()}, d.locks, clock_ns(CLOCK_REALTIME)});
  if (options_.stacks != StacksWanted::none) {
    StackRequest request;
    if (options_.stacks == StacksWanted::deadlocked) request.tids = c.threads;
    d.stacks = take_stacks(c.pid, request);
    d.stacks_taken = true;
  }
  c.trace->confirmed_locks.insert(c.locks);
  ProcessNames names = names_of(*c.trace, c.pid);
  name_sites_of(*c.trace, c.pid, d.request_sites, names);
  say(deadlock_alert_text(d, names));
  confirmed_.push_back(std::move(d));
}

}  // namespace derodu
