/*
 * Reports how long threads waited for and held locks, as JSON for programs and as text for
 * readers. Both forms read the same model and statistics and take lock order and row limit from
 * the options through shared helpers. The text opens with a one-sentence verdict, then gives trace
 * facts, a lock table, a thread table and notes that explain the marks used. Durations that
 * include a wait or hold still open at the end are flagged as lower bounds, and the verdict avoids
 * denying contention where the trace cannot settle it.
 */
#include "report/contention_report.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <numeric>
#include <optional>

#include "base/text_style.hpp"
#include "report/names_json.hpp"
#include "report/run_end_report.hpp"
#include "report/site_report.hpp"
#include "report/trace_info_report.hpp"
#include "report/tracer_share_report.hpp"
#include "report/wait_stacks_report.hpp"

namespace derodu {
namespace {

// What --sort orders locks and threads by, worst first; `address` leaves the
// order to the tie-break.
template <typename Stats>
std::uint64_t sort_key(const Stats& s, LockSort sort) {
  // Serves lock and thread statistics alike, since both have these three fields. For address each
  // key is 0, so every comparison ties and the caller's own tie-break decides the whole order.
  switch (sort) {
    case LockSort::wait: return s.wait_total;
    case LockSort::hold: return s.hold_total;
    case LockSort::requests: return s.requests;
    case LockSort::address: return 0;
  }
  return 0;
}

std::vector<LockId> locks_in_order(const LockModel& model, const ContentionStats& stats, LockSort sort) {
  std::vector<LockId> ids(model.lock_count());
  std::iota(ids.begin(), ids.end(), LockId{0});
  auto key = [&](LockId id) { return sort_key(stats.lock(id), sort); };
  // The address tie-break matters because std::sort does not keep equal elements in place: without
  // it, locks with equal waits could come out in an arbitrary order. Waits of 50, 90 and 50 at
  // 0x30, 0x20 and 0x10 give 0x20, 0x10, 0x30. The site block and the lock table each call this
  // and rely on getting the same order.
  std::sort(ids.begin(), ids.end(), [&](LockId a, LockId b) {
    std::uint64_t ka = key(a), kb = key(b);
    if (ka != kb) return ka > kb;  // worst first
    return model.address(a) < model.address(b);
  });
  return ids;
}

// Sorts by the real tid and instance through thread_before, since the model's own ids may differ
// from the tids a reader knows.
std::vector<ThreadId> threads_by_tid(const LockModel& model, const ProcessNames& names) {
  std::vector<ThreadId> ids(model.thread_count());
  std::iota(ids.begin(), ids.end(), ThreadId{0});
  std::sort(ids.begin(), ids.end(),
            [&](ThreadId a, ThreadId b) { return names.thread_before(model.tid(a), model.tid(b)); });
  return ids;
}

// The thread table follows --sort too: worst first, ties (and `address`) by tid.
std::vector<ThreadId> threads_in_order(const LockModel& model, const ContentionStats& stats, LockSort sort,
                                       const ProcessNames& names) {
  std::vector<ThreadId> ids = threads_by_tid(model, names);
  auto key = [&](ThreadId id) { return sort_key(stats.thread(id), sort); };
  // The sort must be stable: the ids arrive in tid order, and equal keys have to keep it. Under
  // the address order all keys are 0 and the tid order stays whole.
  std::stable_sort(ids.begin(), ids.end(), [&](ThreadId a, ThreadId b) { return key(a) > key(b); });
  return ids;
}

// Joins the locks held on record with the one, if there is one, that the statistics credit to the
// thread from the lock's memory. Sorting by address makes the list independent of the order in
// which they were taken.
std::vector<std::uint64_t> held_addresses(const LockModel& model, const ContentionStats& stats, ThreadId t) {
  std::vector<std::uint64_t> addresses;
  for (const HeldLock& h : model.thread(t).held) addresses.push_back(model.address(h.lock));
  if (auto l = stats.thread(t).held_per_memory) addresses.push_back(model.address(*l));
  std::sort(addresses.begin(), addresses.end());
  return addresses;
}

// A top of 0 means no limit. With 12 rows a top of 5 gives 5, and with 3 rows it gives 3, so the
// result never exceeds the total and is fit for a resize or a loop bound.
std::size_t shown(std::size_t total, std::size_t top) { return top == 0 ? total : std::min(total, top); }

// An ordered_json keeps keys in the order they are added, so the output reads total, mean, max.
nlohmann::ordered_json duration_json(std::uint64_t total, std::uint64_t mean, std::uint64_t max) {
  nlohmann::ordered_json j;
  j["total"] = total;
  j["mean"] = mean;
  j["max"] = max;
  return j;
}

std::string percent(std::uint64_t part, std::uint64_t whole) {
  // Avoids a division by zero when nothing was waited for, which can happen with a wait still open
  // at the end.
  if (whole == 0) return "0%";
  return fmt::format("{:.0f}%", 100.0 * static_cast<double>(part) / static_cast<double>(whole));
}

}  // namespace


// Builds on the object from trace_info_json and adds to it. The sort and top options shape only
// lock_stats here: thread_stats lists all threads by tid, so a reader of the JSON must not expect
// it to match the text's thread table.
nlohmann::ordered_json contention_json(const TraceInfo& info, const LockModel& model,
                                       const ContentionStats& stats, const ReportOptions& options,
                                       const ProcessNames& names, const SiteStats* sites) {
  nlohmann::ordered_json j = trace_info_json(info, names);
  auto locks = locks_in_order(model, stats, options.sort);
  locks.resize(shown(locks.size(), options.top));
  nlohmann::ordered_json lock_list = nlohmann::ordered_json::array();
  for (LockId id : locks) {
    LockStats s = stats.lock(id);
    nlohmann::ordered_json l;
    l["address"] = format_address(model.address(id));
    l["requests"] = s.requests;
    l["releases"] = s.releases;
    l["untracked_releases"] = s.untracked_releases;
    l["threads"] = s.threads;
    l["contended"] = s.contended;
    l["overtaken"] = s.overtaken;
    l["wait_ns"] = duration_json(s.wait_total, s.wait_mean(), s.wait_max);
    l["hold_ns"] = duration_json(s.hold_total, s.hold_mean(), s.hold_max);
    l["open_waits"] = s.open_waits;
    l["wait_at_least"] = s.wait_at_least();
    l["condvar_mutex"] = s.condvar_mutex;
    l["silent_releases"] = s.silent_releases;
    l["unmeasured_holds"] = s.unmeasured_holds;
    l["cond_sleeps"] = s.cond_sleeps;
    l["cond_sleep_ns"] = duration_json(s.cond_sleep_total, s.cond_sleep_mean(), s.cond_sleep_max);
    // The key is left out, not set to null or an empty list, when no site statistics were
    // gathered.
    if (sites != nullptr) l["sites"] = lock_sites_json(*sites, id, names);
    l["wait_stacks"] = wait_stacks_json(names, model.address(id));
    l["holder_stacks"] = holder_stacks_json(names, model.address(id));
    l["open_holds"] = s.open_holds;
    l["hold_at_least"] = s.hold_at_least();
    lock_list.push_back(std::move(l));
  }
  j["lock_stats"] = std::move(lock_list);
  nlohmann::ordered_json thread_list = nlohmann::ordered_json::array();
  for (ThreadId t : threads_by_tid(model, names)) {
    ThreadStats s = stats.thread(t);
    nlohmann::ordered_json e;
    add_tid(e, names, model.tid(t));
    e["requests"] = s.requests;
    e["wait_ns"] = s.wait_total;
    e["hold_ns"] = s.hold_total;
    nlohmann::ordered_json held = nlohmann::ordered_json::array();
    // These are plain addresses without names, so they can be matched against the address field in
    // lock_stats.
    for (std::uint64_t a : held_addresses(model, stats, t)) held.push_back(format_address(a));
    e["held_at_end"] = std::move(held);
    e["wait_at_least"] = s.wait_at_least;
    e["cond_sleep_ns"] = s.cond_sleep_total;
    e["hold_at_least"] = s.hold_at_least;
    thread_list.push_back(std::move(e));
  }
  j["thread_stats"] = std::move(thread_list);
  j["tracer_share"] = tracer_share_json(model, stats, names);
  j["run_end"] = run_end_json(model, names);
  return j;
}

namespace {

// Where the most waiting was; a lock with a thread still waiting at the end
// comes before one without, at equal waits.
LockId worst_lock(const LockModel& model, const ContentionStats& stats) {
  // Needs at least one lock, since id 0 is returned even from an empty model. contention_summary
  // calls it only after finding a wait, which implies a lock.
  LockId worst = 0;
  for (LockId id = 1; id < model.lock_count(); ++id) {
    LockStats a = stats.lock(id), b = stats.lock(worst);
    // Pairs compare the wait first and the open waits second: (100, 1) beats (100, 0), but (101,
    // 0) beats both. The strict comparison leaves the lowest id in place on a full tie.
    if (std::pair(a.wait_total, a.open_waits) > std::pair(b.wait_total, b.open_waits)) worst = id;
  }
  return worst;
}

std::string at_least(bool bound, std::uint64_t ns) {
  return (bound ? "at least " : "") + format_duration(ns);
}

std::string no_contention(const LockModel& model, const ContentionStats& stats) {
  // Condition-variable sleeps are not lock waits, but a reader may have seen the threads blocked,
  // so the verdict says how many were left out.
  std::uint64_t sleeps = 0;
  for (LockId id = 0; id < model.lock_count(); ++id) sleeps += stats.lock(id).cond_sleeps;
  std::string text = "no lock contention: no thread waited for a lock";
  if (sleeps > 0) text += fmt::format(" ({} not counted)", count_of(sleeps, "condition-variable sleep"));
  return text;
}

// A lock that several threads' last lines request while no thread holds it
// on record: one of them may hold it, and then the others wait, which no
// line can show. A condition-variable mutex's requesters may all sleep on
// the condition instead, and a lock whose memory, read after every request,
// was free has no waiter.
struct UnsettledAsk {
  LockId lock = 0;
  std::uint32_t threads = 0;
};

// Returns the lock with the most such requesters, the lowest id on a tie, or nullopt when no lock
// qualifies. contention_summary uses it only when no wait was found.
std::optional<UnsettledAsk> unsettled_ask(const LockModel& model, const ContentionStats& stats) {
  std::optional<UnsettledAsk> most;
  for (LockId id = 0; id < model.lock_count(); ++id) {
    const LockState& lk = model.lock(id);
    // A single open request proves nothing, as that thread may simply own the lock; with two, at
    // most one can. A holder on record is a case the model can judge by itself, so it is skipped
    // too.
    if (lk.open_requests < 2 || lk.holders > 0 || stats.lock(id).condvar_mutex) continue;
    // An owner tid of 0 means the lock's memory was free when it was read. That rules out waiters
    // only for requests made by then: read at 500, requests at 400 and 450 are settled and the
    // lock is skipped, but one at 600 came later and keeps it in.
    if (const MemoryOwner* m = model.memory_owner(id); m != nullptr && m->tid == 0) {
      bool after_every_request = true;
      for (ThreadId t = 0; t < model.thread_count(); ++t)
        if (const auto& r = model.thread(t).open; r && r->lock == id && r->ts > m->seen_ts) after_every_request = false;
      if (after_every_request) continue;
    }
    if (!most || lk.open_requests > most->threads) most = UnsettledAsk{id, lk.open_requests};
  }
  return most;
}

}  // namespace

// Ends in one of three ways: no contention, threads that may be waiting in a way the trace cannot
// show, or the worst lock with its share of the total wait. The test for a lower bound matters as
// much as the total, since a wait still open at the end can measure zero.
std::string contention_summary(const LockModel& model, const ContentionStats& stats,
                               const ProcessNames& names) {
  std::uint64_t total = 0;
  bool bound = false;
  for (LockId id = 0; id < model.lock_count(); ++id) {
    // Saturating addition holds the sum at its maximum; a wrapped sum could come out small, or
    // even zero, and read as no contention.
    total = saturating_add(total, stats.lock(id).wait_total);
    bound |= stats.lock(id).wait_at_least();
  }
  // A thread still waiting at the end is contention, however short its wait.
  if (total == 0 && !bound) {
    // Never "no contention" while threads may wait: say what the trace cannot tell.
    if (auto ask = unsettled_ask(model, stats))
      return fmt::format("no wait measured, but {} still ask for {} at the end: one of them may hold it and the "
                         "others wait for it, which the trace cannot tell",
                         count_of(ask->threads, "thread", "threads"), names.lock_label(model.address(ask->lock)));
    return no_contention(model, stats);
  }
  LockId worst = worst_lock(model, stats);
  LockStats s = stats.lock(worst);
  // The two lower-bound marks are separate: the worst lock's own wait may be exact while another
  // lock's open wait makes the total a minimum. A wait of 300 out of 400 gives 75%.
  std::string text = fmt::format("most contended lock {}: waited {} of {} in all ({})",
                                 names.lock_label(model.address(worst)), at_least(s.wait_at_least(), s.wait_total),
                                 at_least(bound, total), percent(s.wait_total, total));
  // A lock whose only waits are still open has no acquisition to count.
  if (s.contended > 0 || s.open_waits == 0) text += ", " + count_of(s.contended, "contended acquisition");
  if (s.open_waits > 0)
    text += fmt::format(", {} still waiting at the end", count_of(s.open_waits, "thread"));
  return text;
}

namespace {

// Records which marks the shown lock rows use. render_lock_table fills it, and the caller keeps it
// until the tables are out, so that render_notes explains only what appeared.
struct LockTableNotes {
  bool condvar = false;
  bool untracked = false;
  bool at_least = false;
};

// "≥" marks a figure that counts a wait or hold still open at the end: a lower bound.
std::string wait_cell(bool bound, std::uint64_t ns) { return (bound ? "≥" : "") + format_duration(ns); }

std::string condvar_note(const LockStats& s) {
  // The empty string stands for a blank NOTE cell, as other rows may need the column. Silent
  // releases are mentioned only when there were some; the sleeps and their total time are given
  // even at zero.
  if (!s.condvar_mutex) return "";
  std::string note = "cond-var: ";
  if (s.silent_releases > 0) note += count_of(s.silent_releases, "silent release") + ", ";
  return note + fmt::format("{}, {}", count_of(s.cond_sleeps, "sleep"), format_duration(s.cond_sleep_total));
}

// `name`: the NAME column's cell, or nullopt when the table has no such column.
std::vector<std::string> lock_row(const LockModel& model, LockId id, const LockStats& s,
                                  const std::optional<std::string>& name) {
  // The wait and hold bounds are independent, and each marks all three of its figures, since the
  // open wait or hold counts in the mean and the maximum as well as the total.
  bool b = s.wait_at_least(), h = s.hold_at_least();
  std::vector<std::string> row{format_address(model.address(id))};
  if (name) row.push_back(*name);
  std::vector<std::string> figures{
      std::to_string(s.requests),    std::to_string(s.releases),    std::to_string(s.untracked_releases),
      std::to_string(s.threads),     std::to_string(s.contended),   std::to_string(s.overtaken),
      wait_cell(b, s.wait_total),    wait_cell(b, s.wait_mean()),   wait_cell(b, s.wait_max),
      wait_cell(h, s.hold_total),    wait_cell(h, s.hold_mean()),   wait_cell(h, s.hold_max),
      condvar_note(s)};
  // The cells must follow the header order in render_lock_table: address, the optional name, the
  // figures, and the note last. The note cell is there even when the table has no such column, and
  // the caller cuts it off.
  row.insert(row.end(), figures.begin(), figures.end());
  return row;
}

// The NAME column only when a lock shown has a name, or sites that stand for
// one: without context or sites the table is as before.
bool any_named(const std::vector<LockId>& locks, std::size_t rows, const LockModel& model, const ProcessNames& names) {
  // Looks only at the rows that will be shown, so a named lock hidden by the top limit does not
  // open a column of dashes.
  for (std::size_t i = 0; i < rows; ++i)
    if (names.lock_name(model.address(locks[i])) != nullptr || names.lock_sites.contains(model.address(locks[i])))
      return true;
  return false;
}

std::optional<std::string> name_cell(const LockModel& model, LockId id, const ProcessNames& names, bool column) {
  // Nullopt means no column at all, while "-" is a cell in a column that other rows need. Mixing
  // them up would shift the figures by one column. A lock's own name wins over the phrase made
  // from its sites.
  if (!column) return std::nullopt;
  const LockName* n = names.lock_name(model.address(id));
  if (n != nullptr) return printable(n->name);
  std::string phrase = names.lock_sites_phrase(model.address(id));
  return phrase.empty() ? "-" : phrase;
}

// Goes over the rows twice, because the table fixes its columns when it is built: the first pass
// finds out which notes are needed, the second adds the cells.
LockTableNotes render_lock_table(std::string& out, const LockModel& model, const ContentionStats& stats,
                                 const ReportOptions& options, const Style& style, const ProcessNames& names) {
  auto locks = locks_in_order(model, stats, options.sort);
  std::size_t rows = shown(locks.size(), options.top);
  LockTableNotes notes;
  for (std::size_t i = 0; i < rows; ++i) {
    LockStats s = stats.lock(locks[i]);
    notes.condvar |= s.condvar_mutex;
    notes.untracked |= s.untracked_releases > 0;
    notes.at_least |= s.wait_at_least() || s.hold_at_least();
  }
  std::vector<std::string> headers{"LOCK",       "REQUESTS", "RELEASES", "UNTRACKED",  "THREADS",
                                   "CONTENDED",  "OVERTAKEN", "WAIT TOTAL", "MEAN",     "MAX",
                                   "HOLD TOTAL", "MEAN",      "MAX"};
  std::vector<Align> aligns(headers.size(), Align::right);
  aligns[0] = Align::left;
  bool name_column = any_named(locks, rows, model, names);
  if (name_column) {
    // Headers and alignments must grow together and at the same index, and index 1 is where
    // lock_row puts the name.
    headers.insert(headers.begin() + 1, "NAME");
    aligns.insert(aligns.begin() + 1, Align::left);
  }
  if (notes.condvar) {  // the column only when it says something
    headers.push_back("NOTE");
    aligns.push_back(Align::left);
  }
  Table table(headers, aligns);
  for (std::size_t i = 0; i < rows; ++i) {
    std::vector<std::string> row =
        lock_row(model, locks[i], stats.lock(locks[i]), name_cell(model, locks[i], names, name_column));
    // Drops the trailing note cell when there is no NOTE column. Without names or notes there are
    // 13 headers and 14 cells, so the last one goes; with the column the sizes already agree.
    row.resize(headers.size());
    table.add_row(row);
  }
  out += '\n';
  table.render(out, style);
  // Cannot wrap, as shown never returns more than the total. With 12 locks and a top of 5 the line
  // reports 7 more.
  std::size_t hidden = locks.size() - rows;
  if (hidden > 0) out += fmt::format("  ({} more {}; --top 0 shows all)\n", hidden, plural(hidden, "lock"));
  return notes;
}

void render_thread_table(std::string& out, const LockModel& model, const ContentionStats& stats,
                         const ReportOptions& options, const Style& style, const ProcessNames& names) {
  // Uses the same sort and top options as the lock table, but applies them to each thread's own
  // totals.
  std::vector<ThreadId> threads = threads_in_order(model, stats, options.sort, names);
  std::size_t rows = shown(threads.size(), options.top);
  // Names read best left-aligned; bare tids keep today's right-aligned column.
  Table table({"THREAD", "REQUESTS", "WAIT TOTAL", "HOLD TOTAL", "HELD AT END"},
              {names.empty() ? Align::right : Align::left, Align::right, Align::right, Align::right, Align::left});
  // A name may hold spaces: with names, held locks are set apart by commas.
  std::string_view separator = names.empty() ? " " : ", ";
  for (std::size_t i = 0; i < rows; ++i) {
    ThreadStats s = stats.thread(threads[i]);
    std::string held;
    // Held locks are listed by address. The separator goes before each one but the first, and a
    // thread that holds none shows "-" instead of a blank cell.
    for (std::uint64_t a : held_addresses(model, stats, threads[i]))
      held += (held.empty() ? "" : std::string(separator)) + names.lock_label(a);
    table.add_row({names.thread_label(model.tid(threads[i])), std::to_string(s.requests),
                   wait_cell(s.wait_at_least, s.wait_total), wait_cell(s.hold_at_least, s.hold_total),
                   held.empty() ? "-" : held});
  }
  out += '\n';
  table.render(out, style);
  std::size_t hidden = threads.size() - rows;
  if (hidden > 0) out += fmt::format("  ({} more {}; --top 0 shows all)\n", hidden, plural(hidden, "thread"));
}

// Each explanation appears only when its flag was set by a shown lock row. The closing remark on
// timing cost is printed every time, since it applies to all the durations.
void render_notes(std::string& out, const LockTableNotes& notes, const Style& style) {
  out += '\n';
  if (notes.condvar)
    out += "  cond-var: a mutex used with a condition variable, whose wait drops and retakes it without a\n"
           "    line. Silent releases: another thread took the lock while this one held it on record.\n"
           "    Sleeps: requests overtaken while the lock was idle, time spent in pthread_cond_wait: not in\n"
           "    the wait figures. Holds that such a wait ended or retook are not in the hold figures.\n";
  if (notes.at_least)
    out += "  ≥: at least: a thread still waited for or held this lock at the end, and its wait or hold\n"
           "    to the end is counted.\n";
  if (notes.untracked)
    out += "  UNTRACKED: releases with no request on record (try-lock or timed lock, which leave no\n"
           "    line, or an unlock without a lock).\n";
  out += style.dim(
             "  Times are measured from the tracer's lines and include its own cost per line (about\n"
             "  0.1 µs mapped, a few µs flushed): short holds are upper bounds.") +
         "\n";
}

}  // namespace

void render_contention_tables(std::string& out, const LockModel& model, const ContentionStats& stats,
                              const ReportOptions& options, const Style& style, const ProcessNames& names,
                              const SiteStats* sites) {
  LockTableNotes notes = render_lock_table(out, model, stats, options, style, names);
  if (sites != nullptr) {
    // Works out the same order and cut as the lock table, so that the site blocks follow its rows
    // one for one.
    std::vector<LockId> locks = locks_in_order(model, stats, options.sort);
    locks.resize(shown(locks.size(), options.top));
    render_site_block(out, model, *sites, locks, style, names);
  }
  render_thread_table(out, model, stats, options, style, names);
  render_wait_stacks(out, model, stats, names);
  // The notes wait until the tables and wait stacks are out, because the lower-bound mark appears
  // in the thread table too.
  render_notes(out, notes, style);
  render_tracer_share(out, model, stats, names);
}

std::string contention_text(const TraceInfo& info, const LockModel& model, const ContentionStats& stats,
                            const ReportOptions& options, const Style& style, const ProcessNames& names,
                            const SiteStats* sites) {
  // Only the verdict is bold and comes first, so the answer can be read without the tables. The
  // text of run_end_text is added with no newline after it, so it has to end its own lines.
  std::string out = style.bold(contention_summary(model, stats, names)) + "\n";
  out += trace_info_line(info, names) + "\n" + run_end_text(model, names);
  render_contention_tables(out, model, stats, options, style, names, sites);
  return out;
}

}  // namespace derodu
