/*
 * Turns the kernel's wrapping last-pid counter into a position that grows, and counts from two
 * positions how often one pid came up between them. The constructor takes the first reading; each
 * look() compares a new one with the reading kept in last_, and a lower value means another round.
 * handed_out() reads no file: it works on two results of look() and pid_max_ alone.
 */
#include "sys/pid_cursor.hpp"

#include <cassert>
#include <charconv>
#include <string_view>

namespace derodu {
namespace {

std::optional<std::uint64_t> number_in(const std::string& text) {
  std::string_view digits(text);
  while (!digits.empty() && (digits.back() == '\n' || digits.back() == ' ')) digits.remove_suffix(1);
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (digits.empty() || ec != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

}  // namespace

PidCursor::PidCursor(std::string proc_root) : root_(std::move(proc_root)) {
  pid_max_ = number_in(read_small_file(root_ + "/sys/kernel/pid_max")).value_or(0);
  if (pid_max_ != 0) last_ = number_in(read_small_file(root_ + "/sys/kernel/ns_last_pid")).value_or(0);
}

std::optional<std::uint64_t> PidCursor::look() {
  if (pid_max_ == 0) return std::nullopt;
  std::optional<std::uint64_t> now = number_in(read_small_file(root_ + "/sys/kernel/ns_last_pid"));
  // A reading at or above pid_max_ would overlap the positions of the next round, so it is refused
  // and last_ and rounds_ stay as they were.
  if (!now || *now >= pid_max_) return std::nullopt;
  if (*now < last_) ++rounds_;  // it went round: pid_max, then from the bottom again
  last_ = *now;
  return rounds_ * pid_max_ + last_;
}

std::uint64_t PidCursor::handed_out(pid_t pid, std::uint64_t from, std::uint64_t to) const {
  assert(from <= to && pid > 0);
  // With no pid_max_ there is nothing to divide by; the largest count stands for "may have changed
  // hands".
  if (pid_max_ == 0) return UINT64_MAX;
  const auto p = static_cast<std::uint64_t>(pid);
  // The positions pid holds, k * pid_max + pid, in (from, to].
  auto up_to = [&](std::uint64_t x) { return x < p ? 0 : (x - p) / pid_max_ + 1; };
  // With pid_max 100 and pid 7, from 95 to 210: up_to(210) is 203 / 100 + 1 = 3 and up_to(95) is
  // 88 / 100 + 1 = 1, so 2 times, at 107 and 207.
  return up_to(to) - up_to(from);
}

}  // namespace derodu
