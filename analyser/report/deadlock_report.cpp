/*
 * Turns the findings on one trace into JSON, a one-line verdict, or a full text report; it formats
 * what the model and the findings hold and detects nothing itself. Locks and threads travel as
 * model ids and become addresses, tids or names only at the moment of writing. The JSON side goes
 * through addr and add_tid, while the text side goes through Labels, so both can be changed apart.
 * deadlock_text puts the summary first, then the info line and the run's end, then the details,
 * which finish with the table of what each thread held at the end.
 */
#include "report/deadlock_report.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "report/trace_info_report.hpp"
#include "report/names_json.hpp"
#include "report/run_end_report.hpp"
#include "report/site_report.hpp"

namespace derodu {
namespace {

using nlohmann::ordered_json;

// The JSON names a lock by this text alone. It is the same format_address form that keys the
// "lock_names" object in names_json.cpp, so changing one without the other would stop a reader
// from joining them.
std::string addr(const LockModel& model, LockId id) { return format_address(model.address(id)); }

// How the text names the model's locks and threads: as names with the
// address or tid beside them, or as bare addresses and tids without context.
struct Labels {
  // Both members are references, so a Labels must not outlive the model and names it was made
  // from; the functions here make one as a local and pass it down.
  const LockModel& model;
  const ProcessNames& names;
  std::string lock(LockId l) const { return names.lock_label(model.address(l)); }
  std::string thread(ThreadId t) const { return names.thread_label(model.tid(t)); }
  // Between the locks of a list: a name may hold spaces.
  std::string_view separator() const { return names.empty() ? " " : ", "; }
};

// Starting from array() makes an empty list come out as [], where a default-constructed value
// would stay null.
ordered_json lock_list(const LockModel& model, const std::vector<LockId>& locks) {
  ordered_json j = ordered_json::array();
  for (LockId l : locks) j.push_back(addr(model, l));
  return j;
}

// Used for potential deadlocks and one-thread inversions alike, so both lists have the same shape.
// Each edge carries the evidence for it: the thread, trace line and time at which "to" was
// requested with "from" held.
ordered_json cycles_json(const LockModel& model, const std::vector<LockCycle>& cycles, const ProcessNames& names) {
  ordered_json list = ordered_json::array();
  for (const LockCycle& c : cycles) {
    ordered_json j;
    j["locks"] = lock_list(model, c.locks);
    ordered_json edges = ordered_json::array();
    for (const EdgeEvidence& e : c.edges) {
      ordered_json ej;
      ej["from"] = addr(model, e.from);
      ej["to"] = addr(model, e.to);
      add_tid(ej, names, model.tid(e.thread));
      ej["line"] = e.line;
      ej["timestamp_ns"] = e.ts;
      // Without sites in the trace the two keys are left out rather than set to null, so their
      // presence tells a reader that the trace had sites.
      if (names.with_sites) {
        ej["site"] = site_json(e.site, names);
        ej["held_site"] = site_json(e.held_site, names);
      }
      edges.push_back(std::move(ej));
    }
    j["edges"] = std::move(edges);
    list.push_back(std::move(j));
  }
  return list;
}

// Who holds what the thread waits for, since when, and whether the lock's
// memory rather than a line says so; and whether the memory said that it
// holds the lock of its last request.
void add_holder_json(ordered_json& e, const LockModel& model, const ProcessNames& names, const EndState& end,
                     const ThreadEnd& te) {
  // Holders are written under the kernel's tid, not the model's, which can differ when a tid was
  // reused. A thread that nobody blocks gets an empty array.
  ordered_json holders = ordered_json::array();
  for (ThreadId h : te.blocked_by) holders.push_back(names.real_tid(model.tid(h)));
  e["held_by"] = std::move(holders);
  // Measured from the moment the holder took the lock to the end of the trace; an empty
  // ordered_json is null, which stands for a start that is not known.
  e["holder_held_ns"] =
      te.holder_since ? ordered_json(clamped_duration(*te.holder_since, end.end_ts)) : ordered_json();
  e["holder_per_memory"] = te.holder_per_memory;
  e["acquired_per_memory"] = te.acquired_per_memory ? ordered_json(addr(model, *te.acquired_per_memory)) : ordered_json();
}

// Keeps the key in the entry with a null value when there is no lock, so each thread entry has the
// same keys.
ordered_json optional_lock(const LockModel& model, const std::optional<LockId>& l) {
  return l ? ordered_json(addr(model, *l)) : ordered_json(nullptr);
}

std::string thread_words(const Labels& labels, const std::vector<ThreadId>& threads) {
  std::vector<std::string> words;
  for (ThreadId t : threads) words.push_back(labels.thread(t));
  return join_words(words);
}

std::string lock_words(const Labels& labels, const std::vector<LockId>& locks) {
  std::vector<std::string> words;
  for (LockId l : locks) words.push_back(labels.lock(l));
  return join_words(words);
}

// The separator goes before each lock but the first, which the still empty text reveals. Two locks
// give "0x10 0x20" without names and "cache, queue" with them; no locks give an empty string.
std::string lock_list_text(const Labels& labels, const std::vector<LockId>& locks) {
  std::string text;
  for (LockId l : locks) text += (text.empty() ? "" : std::string(labels.separator())) + labels.lock(l);
  return text;
}

// Repeats the first lock at the end to show the cycle closed: locks A and B give "A -> B -> A".
// The cycle must have at least one lock, since front() of an empty vector is undefined.
std::string cycle_path(const Labels& labels, const LockCycle& c) {
  std::string path;
  for (LockId l : c.locks) path += labels.lock(l) + " -> ";
  return path + labels.lock(c.locks.front());
}

// One thread may have taken several edges of a cycle, so each is added once. The linear search is
// over the threads of a single cycle.
std::vector<ThreadId> cycle_threads(const Labels& labels, const LockCycle& c) {
  std::vector<ThreadId> threads;
  for (const EdgeEvidence& e : c.edges)
    if (std::find(threads.begin(), threads.end(), e.thread) == threads.end()) threads.push_back(e.thread);
  // Sorted in the names' own thread order, so that the wording does not depend on the edge at
  // which the cycle happens to start.
  std::sort(threads.begin(), threads.end(), [&](ThreadId a, ThreadId b) {
    return labels.names.thread_before(labels.model.tid(a), labels.model.tid(b));
  });
  return threads;
}

// The wording says how firm the duration is. For last_line the trace merely stops, so the wait may
// have gone on and is given as "at least". There is no default case, which lets a compiler that
// warns about switches point out a new EndCause.
std::string since(const EndState& end, std::uint64_t waited) {
  switch (end.cause) {
    case EndCause::killed: return fmt::format("{} (until killed)", format_duration(waited));
    case EndCause::exited: return fmt::format("{} (until it ended)", format_duration(waited));
    case EndCause::still_running: return fmt::format("{} so far (still running)", format_duration(waited));
    case EndCause::last_line: break;
  }
  return fmt::format("at least {}", format_duration(waited));
}

// ", requested in Cache::get (cache.cc:42)": where the thread's last request
// was made, for a trace with sites.
std::string requested_at(const Labels& labels, const EndState& end, ThreadId thread) {
  if (!labels.names.with_sites) return {};
  // Looks the thread up again because an EndDeadlock lists thread ids, while the request's site is
  // kept in ThreadEnd. A missing thread or a site of 0 yields an empty string, which the caller
  // can append as it is.
  auto te = std::find_if(end.threads.begin(), end.threads.end(), [&](const ThreadEnd& e) { return e.thread == thread; });
  if (te == end.threads.end() || te->request_site == 0) return {};
  const bool named = labels.names.sites.contains(te->request_site);
  return fmt::format(", requested {} {}", named ? "in" : "at", labels.names.site_text(te->request_site));
}

// Times are written as offsets from `origin`, for which the callers pass the model's first
// timestamp. Cycles are numbered from 1 within each call, so the two lists of the report are
// numbered separately.
void render_cycles(std::string& out, const Labels& labels, const std::vector<LockCycle>& cycles,
                   std::int64_t origin) {
  std::size_t n = 0;
  for (const LockCycle& c : cycles) {
    out += fmt::format("  #{}  {}\n", ++n, cycle_path(labels, c));
    std::vector<std::string> headers{"EDGE", "THREAD", "LINE", "AT", "HOLDING"};
    // The THREAD column is right-aligned while it holds bare tids, which are numbers, and
    // left-aligned once it holds names.
    std::vector<Align> aligns{Align::left, labels.names.empty() ? Align::right : Align::left, Align::right,
                              Align::right, Align::left};
    // Where the edge's second lock was requested while the first was held,
    // and where that first one had been taken.
    const bool sites = labels.names.with_sites;
    // Headers, alignments and the cells of every row must grow together: five columns without
    // sites, seven with them. The same flag guards the extra cells below.
    if (sites) {
      headers.insert(headers.end(), {"SECOND REQUESTED AT", "FIRST TAKEN AT"});
      aligns.insert(aligns.end(), {Align::left, Align::left});
    }
    Table t(headers, aligns);
    for (const EdgeEvidence& e : c.edges) {
      std::string holding = lock_list_text(labels, e.held);
      std::vector<std::string> row{labels.lock(e.from) + " -> " + labels.lock(e.to), labels.thread(e.thread),
                                   std::to_string(e.line), "+" + format_duration(clamped_duration(origin, e.ts)),
                                   holding};
      if (sites) row.insert(row.end(), {site_cell(e.site, labels.names), site_cell(e.held_site, labels.names)});
      t.add_row(row);
    }
    t.render(out, Style{}, "      ");
  }
}

// "held by B for 2.00 s", and how it is known when no line shows it.
std::string holder_words(const Labels& labels, const EndState& end, const ThreadEnd& te) {
  // Expects blocked_by to be non-empty; render_end_state takes the case of a wait without a
  // blocker before it calls this.
  std::string text = "held by " + thread_words(labels, te.blocked_by);
  if (te.holder_since) text += " for " + format_duration(clamped_duration(*te.holder_since, end.end_ts));
  if (te.holder_per_memory) text += ", as the lock's memory said";
  return text;
}

// Gives a row to each thread that holds a lock, waits for one or has an unresolved last request,
// and just counts the others. The headers, alignments and cells gain the site column under the
// same flag.
void render_end_state(std::string& out, const Labels& labels, const EndState& end, const Style& style) {
  const LockModel& model = labels.model;
  std::vector<std::string> headers{"THREAD", "HOLDS", "WAITS FOR", "SINCE"};
  std::vector<Align> aligns{labels.names.empty() ? Align::right : Align::left, Align::left, Align::left, Align::left};
  const bool sites = labels.names.with_sites;
  if (sites) {
    headers.push_back("REQUESTED AT");
    aligns.push_back(Align::left);
  }
  Table t(headers, aligns);
  std::size_t quiet = 0;
  for (const ThreadEnd& te : end.threads) {
    if (te.held.empty() && !te.waiting_for && !te.open_request) {
      ++quiet;
      continue;
    }
    std::string holds;
    for (LockId l : te.held) {
      // A lock in both lists is one where the trace cannot tell whether the thread still holds it
      // or relocked it and was refused, so the row says so instead of claiming a plain hold.
      bool ambiguous = std::find(te.held_or_refused.begin(), te.held_or_refused.end(), l) != te.held_or_refused.end();
      holds += (holds.empty() ? "" : std::string(labels.separator())) + labels.lock(l) +
               (ambiguous ? " (held, or relocked and refused)" : "");
    }
    // These defaults remain for a thread that holds locks and has no request open: "-" under WAITS
    // FOR and an empty SINCE.
    std::string waits = "-", when;
    // The order of the branches matters. A known wait comes first, and with no other thread
    // blocking it the lock is the thread's own. A condition wait also has an open request, so it
    // must be tested before the general open_request case, which would report it as "acquired or
    // waiting".
    if (te.waiting_for && te.blocked_by.empty()) {
      waits = labels.lock(*te.waiting_for) + " (already its own)";
      when = since(end, te.waited);
    } else if (te.waiting_for) {
      waits = labels.lock(*te.waiting_for) + " (" + holder_words(labels, end, te) + ")";
      when = since(end, te.waited);
    } else if (te.condition_wait) {
      // Reads open_request without testing it, so condition_wait may be set only together with an
      // open request.
      waits = "asleep in a condition wait on " + labels.lock(*te.open_request) + "'s condition";
      when = since(end, te.waited);
    } else if (te.open_request) {
      waits = labels.lock(*te.open_request) + "? (last request: acquired or waiting)";
      when = since(end, te.waited);
    }
    std::vector<std::string> row{labels.thread(te.thread), holds.empty() ? "-" : holds, waits, when};
    // The site belongs to the request, so a thread that merely holds locks gets "-". The JSON
    // applies the same test and writes null.
    if (sites) row.push_back(te.waiting_for || te.open_request ? site_cell(te.request_site, labels.names) : "-");
    t.add_row(row);
  }
  std::string when = end.cause == EndCause::killed   ? "when the program was killed"
                     : end.cause == EndCause::exited ? "when the program ended"
                     : end.cause == EndCause::still_running ? "now, the process still running"
                                                     : "at the last line of the trace";
  // With no rows there is neither a table nor a count of quiet threads, because the sentence
  // already covers them.
  if (t.rows() == 0) {
    out += fmt::format("\n  {}: no thread held or waited for a lock.\n", style.bold("End state"));
    return;
  }
  out += fmt::format("\n  {} ({}, +{} from the first line):\n", style.bold("End state"), when,
                     format_duration(clamped_duration(model.first_ts(), end.end_ts)));
  t.render(out, style, "    ");
  if (quiet > 0)
    out += fmt::format("    ({} held nothing and waited for nothing)\n", count_of(quiet, "other thread"));
}

}  // namespace

// ordered_json keeps insertion order, so the order of the assignments here is the order of the
// keys in the output. The findings are added to the object that trace_info_json returns.
ordered_json deadlock_json(const TraceInfo& info, const LockModel& model, const CheckFindings& f,
                           const ProcessNames& names) {
  ordered_json j = trace_info_json(info, names);
  j["potential_deadlocks"] = cycles_json(model, f.order.potential_deadlocks, names);
  j["one_thread_inversions"] = cycles_json(model, f.order.one_thread_inversions, names);
  ordered_json end = ordered_json::array();
  // Lists each thread of the end state, including those that hold and await nothing, which the
  // text table reduces to a count.
  for (const ThreadEnd& te : f.end.threads) {
    ordered_json e;
    add_tid(e, names, model.tid(te.thread));
    e["held"] = lock_list(model, te.held);
    e["waiting_for"] = optional_lock(model, te.waiting_for);
    e["open_request"] = optional_lock(model, te.open_request);
    e["held_or_refused"] = lock_list(model, te.held_or_refused);
    if (names.with_sites)
      e["request_site"] = te.waiting_for || te.open_request ? site_json(te.request_site, names) : ordered_json(nullptr);
    e["held_for_ns"] = te.held_for;  // each of "held": to the end, a lower bound
    // Null means that there was no request to wait on, which keeps that case apart from a wait of
    // 0 ns.
    e["waited_ns"] = te.open_request || te.waiting_for ? ordered_json(te.waited) : ordered_json(nullptr);
    // Not a flag: the value is the lock whose condition the thread sleeps on, taken from its open
    // request, or null.
    e["condition_wait"] = te.condition_wait ? optional_lock(model, te.open_request) : ordered_json(nullptr);
    add_holder_json(e, model, names, f.end, te);
    end.push_back(std::move(e));
  }
  j["end_state"] = std::move(end);
  ordered_json deadlocks = ordered_json::array();
  for (const EndDeadlock& d : f.end.deadlocks) {
    ordered_json e;
    ordered_json threads = ordered_json::array(), instances = ordered_json::array();
    // A single reused tid brings in the whole array, which keeps it parallel to "threads": tid
    // 4311 as instance 1 and tid 4312 as instance 2 give threads [4311, 4312] and instances [1,
    // 2].
    bool reused = false;
    for (ThreadId t : d.threads) {
      threads.push_back(names.real_tid(model.tid(t)));
      instances.push_back(names.instance(model.tid(t)));
      reused |= names.instance(model.tid(t)) > 1;
    }
    e["threads"] = std::move(threads);
    // As "instance" beside a "tid": only when a tid there was reused.
    if (reused) e["instances"] = std::move(instances);
    e["locks"] = lock_list(model, d.locks);
    e["waited_ns"] = d.waited;
    deadlocks.push_back(std::move(e));
  }
  j["deadlocks"] = std::move(deadlocks);
  ordered_json selfs = ordered_json::array();
  for (const SelfDeadlock& s : f.end.self_deadlocks) {
    ordered_json e;
    add_tid(e, names, model.tid(s.thread));
    e["lock"] = addr(model, s.lock);
    selfs.push_back(std::move(e));
  }
  j["self_deadlocks"] = std::move(selfs);
  // The capped flags let a reader tell a complete search from one that stopped early, after which
  // a short or empty list proves nothing.
  j["cycle_search_capped"] = f.order.cycle_cap_reached;
  j["cycles_examined"] = f.order.cycles_examined;
  j["deadlock_search_capped"] = f.end.cycle_cap_reached;
  j["run_end"] = run_end_json(model, names);
  return j;
}

// Picks the gravest finding and returns at once: a deadlock the trace ended in, then a
// self-deadlock, then a potential one. Only the first of that kind is described, and the rest are
// counted.
std::string deadlock_summary(const LockModel& model, const CheckFindings& f, const Style& style,
                             const ProcessNames& names) {
  Labels labels{model, names};
  // `n` includes the finding being described, so 3 gives " (and 2 more)" and 1 gives nothing.
  auto more = [](std::size_t n) { return n > 1 ? fmt::format(" (and {} more)", n - 1) : std::string(); };
  // Both kinds of real deadlock share this count: one between threads and two self-deadlocks give
  // "(and 2 more)" after the first.
  std::size_t ends = f.end.deadlocks.size() + f.end.self_deadlocks.size();
  if (!f.end.deadlocks.empty()) {
    const EndDeadlock& d = f.end.deadlocks.front();
    std::string what = d.threads.size() == 2 ? "wait for each other on" : "wait for each other in a cycle on";
    return style.red(fmt::format("DEADLOCK: threads {} {} {}{}", thread_words(labels, d.threads), what,
                                 lock_words(labels, d.locks), more(ends)));
  }
  if (!f.end.self_deadlocks.empty()) {
    const SelfDeadlock& s = f.end.self_deadlocks.front();
    return style.red(fmt::format("DEADLOCK: thread {} waits for {}, which it already holds{}",
                                 labels.thread(s.thread), labels.lock(s.lock), more(ends)));
  }
  if (!f.order.potential_deadlocks.empty()) {
    const LockCycle& c = f.order.potential_deadlocks.front();
    return style.yellow(fmt::format("POTENTIAL DEADLOCK: threads {} take {} {}{}",
                                    thread_words(labels, cycle_threads(labels, c)), lock_words(labels, c.locks),
                                    c.locks.size() == 2 ? "in opposite orders" : "in a cyclic order",
                                    more(f.order.potential_deadlocks.size())));
  }
  // Inversions within one thread do not change the verdict, since a single thread cannot block
  // itself by lock order; they are mentioned in brackets.
  std::string text = "no deadlock found";
  if (!f.order.one_thread_inversions.empty())
    text += fmt::format(" ({} lock-order inversion{} within one thread)", f.order.one_thread_inversions.size(),
                        f.order.one_thread_inversions.size() > 1 ? "s" : "");
  return style.green(text);
}

// Each section opens with a blank line and is left out when it has nothing to show, except the end
// state, which writes at least one sentence.
void render_deadlock_details(std::string& out, const LockModel& model, const CheckFindings& f,
                             const Style& style, const ProcessNames& names) {
  Labels labels{model, names};
  for (const EndDeadlock& d : f.end.deadlocks) {
    out += fmt::format("\n  {} at the end of the trace:\n", style.red("Deadlock"));
    for (std::size_t i = 0; i < d.threads.size(); ++i) {
      // The threads form a ring in which thread i waits for locks[i], held by the thread after it;
      // the modulo leads the last back to the first. With three threads, i = 2 gives (2 + 1) % 3 =
      // 0. threads, locks and waited are parallel and must have the same length.
      ThreadId next = d.threads[(i + 1) % d.threads.size()];
      out += fmt::format("    thread {} waits for {} (held by thread {}), {}{}\n", labels.thread(d.threads[i]),
                         labels.lock(d.locks[i]), labels.thread(next), since(f.end, d.waited[i]),
                         requested_at(labels, f.end, d.threads[i]));
    }
  }
  for (const SelfDeadlock& s : f.end.self_deadlocks)
    out += fmt::format("\n  {}: thread {} requested {} again while holding it, and wrote nothing more "
                       "({}); the lock is not known to be recursive\n",
                       style.red("Self-deadlock"), labels.thread(s.thread), labels.lock(s.lock),
                       since(f.end, s.waited));
  if (!f.order.potential_deadlocks.empty()) {
    out += fmt::format("\n  {} (lock-order cycles that distinct threads took, holding nothing in common):\n",
                       style.yellow("Potential deadlocks"));
    render_cycles(out, labels, f.order.potential_deadlocks, model.first_ts());
  }
  if (!f.order.one_thread_inversions.empty()) {
    out += "\n  Lock-order inversions within one thread (cannot deadlock in this run; can with more threads):\n";
    render_cycles(out, labels, f.order.one_thread_inversions, model.first_ts());
  }
  // The number given is of cycles examined, which need not match the number of cycles listed
  // above.
  if (f.order.cycle_cap_reached)
    out += fmt::format("\n  note: stopped looking for lock-order cycles after {}; more may exist.\n",
                       count_of(f.order.cycles_examined, "cycle"));
  if (f.end.cycle_cap_reached)
    out += fmt::format("\n  note: stopped looking for deadlocks at the end after {}; more may exist.\n",
                       count_of(f.end.deadlocks.size(), "deadlock"));
  render_end_state(out, labels, f.end, style);
}

std::string deadlock_text(const TraceInfo& info, const LockModel& model, const CheckFindings& f,
                          const Style& style, const ProcessNames& names) {
  std::string out = deadlock_summary(model, f, style, names) + "\n";
  out += trace_info_line(info, names) + "\n" + run_end_text(model, names);
  render_deadlock_details(out, model, f, style, names);
  return out;
}

}  // namespace derodu
