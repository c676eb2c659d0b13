/*
 * Tells how a process ended and which deadlocks were confirmed, as one line of text or as a JSON
 * object. Both forms ask the same guard first, so they come out empty or null for the same input.
 * Each time is measured from the model's first timestamp; the JSON gives the recorded nanoseconds
 * beside it. The text names the first deadlock and counts the others, while the JSON lists them
 * all.
 */
#include "report/run_end_report.hpp"

#include <fmt/format.h>

#include <cstring>

#include "base/text_style.hpp"

namespace derodu {
namespace {

// Either one is enough: a deadlock on record without an end is still told.
bool anything_recorded(const ProcessNames& names) { return names.run_end || !names.confirmed_deadlocks.empty(); }

std::string at(const LockModel& model, std::int64_t ns) {
  return "+" + format_duration(clamped_duration(model.first_ts(), ns));
}

std::string signal_name(int signal) {
  // Null for a number without an abbreviation, as real-time signals have; those are told by
  // number. The abbreviation comes without its "SIG".
  const char* abbrev = sigabbrev_np(signal);
  return abbrev != nullptr ? fmt::format("SIG{}", abbrev) : fmt::format("signal {}", signal);
}

// "derodu killed the program (SIGKILL)", "the program exited with status 0".
std::string how_it_ended(const ProcessEndFact& end) {
  // The signal wins over the exit code, and with neither the status is empty, so it can be
  // appended as it is. These test whether a value is present, so an exit status of 0 is still
  // told.
  std::string status = end.signal      ? " (" + signal_name(*end.signal) + ")"
                       : end.exit_code ? fmt::format(" (exit status {})", *end.exit_code)
                                       : "";
  // killed_by goes before the plain signal: a run ended by derodu can carry a signal too, and
  // testing that first would blame the signal and lose who sent it.
  if (end.killed_by == "deadlock") return "derodu killed the program" + status;
  if (end.killed_by == "timeout") return "derodu's --timeout stopped the program" + status;
  if (end.killed_by) return fmt::format("derodu stopped the program ({}){}", printable(*end.killed_by), status);
  if (end.signal) return "the program was killed by " + signal_name(*end.signal);
  if (end.exit_code) return fmt::format("the program exited with status {}", *end.exit_code);
  return "the program ended";
}

std::string lock_labels(const ProcessNames& names, const DeadlockFact& d) {
  std::vector<std::string> words;
  for (std::uint64_t lock : d.locks) words.push_back(names.lock_label(lock));
  return join_words(words);
}

nlohmann::ordered_json deadlock_json(const LockModel& model, const DeadlockFact& d) {
  nlohmann::ordered_json j;
  j["threads"] = d.threads;
  nlohmann::ordered_json locks = nlohmann::ordered_json::array();
  for (std::uint64_t lock : d.locks) locks.push_back(format_address(lock));
  j["locks"] = std::move(locks);
  j["ns"] = d.ns;
  j["from_first_line_ns"] = clamped_duration(model.first_ts(), d.ns);
  return j;
}

template <typename T>
nlohmann::ordered_json or_null(const std::optional<T>& value) {
  return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

}  // namespace

std::string run_end_text(const LockModel& model, const ProcessNames& names) {
  if (!anything_recorded(names)) return "";
  std::string text = "  run: ";
  // The first: with --on-deadlock kill, the one that ended the run.
  if (!names.confirmed_deadlocks.empty()) {
    const DeadlockFact& d = names.confirmed_deadlocks.front();
    text += fmt::format("the kernel confirmed a deadlock on {} at {}", lock_labels(names, d), at(model, d.ns));
    // The one named above is not counted again: three deadlocks give "(and 2 more)".
    if (names.confirmed_deadlocks.size() > 1)
      text += fmt::format(" (and {} more)", names.confirmed_deadlocks.size() - 1);
    text += "; ";
  }
  if (names.run_end)
    text += fmt::format("{} at {}", how_it_ended(*names.run_end), at(model, names.run_end->ns));
  else
    text += "the run recorded no end";
  return text + " (from the trace's first line)\n";
}

nlohmann::ordered_json run_end_json(const LockModel& model, const ProcessNames& names) {
  if (!anything_recorded(names)) return nullptr;
  nlohmann::ordered_json j;
  const std::optional<ProcessEndFact>& end = names.run_end;
  // Without an end the keys below stay, each null, so a reader finds the same shape either way and
  // can tell the case by "ended".
  j["ended"] = end.has_value();
  j["exit_code"] = end ? or_null(end->exit_code) : nullptr;
  j["signal"] = end ? or_null(end->signal) : nullptr;
  j["killed_by"] = end ? or_null(end->killed_by) : nullptr;
  j["ns"] = end ? nlohmann::ordered_json(end->ns) : nullptr;
  j["from_first_line_ns"] = end ? nlohmann::ordered_json(clamped_duration(model.first_ts(), end->ns)) : nullptr;
  nlohmann::ordered_json deadlocks = nlohmann::ordered_json::array();
  for (const DeadlockFact& d : names.confirmed_deadlocks) deadlocks.push_back(deadlock_json(model, d));
  j["confirmed_deadlocks"] = std::move(deadlocks);
  return j;
}

}  // namespace derodu
