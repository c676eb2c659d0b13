/*
 * Describes the trace itself, from the same TraceInfo and ProcessNames, as the leading fields of a
 * JSON object and as one indented line of text. Unusual facts, such as a zero tail, are added only
 * when they are there.
 */
#include "report/trace_info_report.hpp"

#include <fmt/format.h>

#include "base/text_style.hpp"
#include "report/names_json.hpp"

namespace derodu {

nlohmann::ordered_json trace_info_json(const TraceInfo& info, const ProcessNames& names) {
  nlohmann::ordered_json j;
  j["file"] = info.file;
  j["pid"] = info.pid ? nlohmann::ordered_json(*info.pid) : nlohmann::ordered_json(nullptr);
  j["events"] = info.events;
  j["threads"] = info.threads;
  j["locks"] = info.locks;
  j["malformed_lines"] = info.read.malformed;
  // Left out when there is none, unlike malformed_lines, which is given even at 0.
  if (info.read.zero_tail_bytes > 0) j["zero_tail_bytes"] = info.read.zero_tail_bytes;
  j["span_ns"] = info.span;
  // Last, because ordered_json keeps the order of insertion: the trace's own fields come before
  // the naming fields.
  add_naming_fields(j, names);
  return j;
}

std::string trace_info_line(const TraceInfo& info, const ProcessNames& names) {
  std::string pid = info.pid ? fmt::format("pid {}", *info.pid) : std::string("pid unknown");
  // Both additions join the pid inside the parentheses: "pid 12, forked from 10: tid 15 is in no
  // process the context knows".
  if (names.forked_from) pid += fmt::format(", forked from {}", *names.forked_from);
  if (names.unplaced_tid) pid += fmt::format(": tid {} is in no process the context knows", *names.unplaced_tid);
  std::string line = fmt::format("  trace {} ({}): span {}, {}, {}, {}, {}", printable(info.file), pid,
                                 format_duration(info.span), count_of(info.events, "event"),
                                 count_of(info.threads, "thread"), count_of(info.locks, "lock"),
                                 count_of(info.read.malformed, "malformed line"));
  // Told apart from the malformed count, with the number of the line concerned.
  if (info.read.cut_short) line += fmt::format(", last line {} cut short", info.read.cut_short_line);
  // The mapped writer's file until its normal end truncates it.
  if (info.read.zero_tail_bytes > 0)
    line += fmt::format(", ends in a zero tail of {} (its process did not end normally)",
                        count_of(info.read.zero_tail_bytes, "byte"));
  return line;
}

}  // namespace derodu
