// The one parser of a /proc/PID/stat (or /proc/PID/task/TID/stat) text:
// "PID (COMM) STATE PPID ...". The command name is the program's to choose
// and may hold spaces and parentheses, so it ends at the last ')'; the
// fields after it are numbered as proc(5) numbers them, from 3 (the state).
// And the one reader of a line of a /proc/PID/status text.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace derodu {

class ProcStat {
 public:
  // Field numbers of proc(5) that the analyser reads.
  static constexpr int kState = 3, kParent = 4, kFlags = 9, kChildMinorFaults = 11, kChildMajorFaults = 13,
                       kChildUserTime = 16, kChildSystemTime = 17, kStartTime = 22;

  // nullopt when `text` has no "(COMM)". The views point into `text`, which
  // must outlive the result.
  static std::optional<ProcStat> parse(std::string_view text);

  std::string_view comm() const { return comm_; }
  // The state letter (R, S, D, Z, X, ...); '?' when the field is missing.
  char state() const;
  // The unsigned decimal field `number` (kState < number <= kStartTime);
  // nullopt when it is missing or no such number.
  std::optional<std::uint64_t> unsigned_field(int number) const;

 private:
  static constexpr int kFirst = kState, kLast = kStartTime;
  std::string_view comm_;
  std::array<std::string_view, kLast - kFirst + 1> fields_{};  // empty when missing
};

// The value of the "KEY:" line of a /proc/PID/status text, without the
// blanks before it; nullopt without that line. Never the first line (Name):
// its value is the program's to choose.
std::optional<std::string_view> status_field(std::string_view status, std::string_view key);

}  // namespace derodu
