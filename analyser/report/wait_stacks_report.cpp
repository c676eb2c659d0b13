/*
 * Shows where threads stood during long waits for a lock, and where its holder stood meanwhile.
 * The stacks are looked up by lock address in ProcessNames and put worst first, for the JSON and
 * the text alike. The JSON gives all stacks and frames of the lock asked for. The text ranks the
 * locks by their total wait in ContentionStats, then cuts locks, stacks and frames to a few and
 * says how many it left out.
 */
#include "report/wait_stacks_report.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "base/text_style.hpp"

namespace derodu {
namespace {

constexpr std::size_t kLocksShown = 3;
constexpr std::size_t kStacksShown = 3;
// From the first frame in the program's own code: the lock call's frames
// inside the C library and the tracer are the same in every stack.
constexpr std::size_t kFramesShown = 6;

nlohmann::ordered_json stacks_json(const std::vector<SampledStack>& stacks) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  // The entries point to the sampled stacks, so those must outlive the loop; the frames are copied
  // into the JSON.
  for (const SampledStack* s : worst_first(stacks)) {
    nlohmann::ordered_json frames = nlohmann::ordered_json::array();
    for (const StackFrame& f : s->frames) frames.push_back(f);
    list.push_back({{"frames", std::move(frames)}, {"samples", s->samples}, {"wait_ns", s->wait_ns}});
  }
  return list;
}

const LockStacks* stacks_of(const ProcessNames& names, std::uint64_t lock) {
  const auto found = names.wait_stacks.find(lock);
  // Points into the map that names holds. Null means that the lock has no stacks, which the JSON
  // functions turn into an empty array.
  return found == names.wait_stacks.end() ? nullptr : &found->second;
}

void render_frames(std::string& out, const std::vector<StackFrame>& frames) {
  // Without a frame of the program's own, start at the innermost. With 12 frames and the first
  // program frame at index 3, indexes 3 to 8 are shown and "3 more frames" follow; the three
  // skipped at the start are not counted.
  const std::size_t first = first_program_frame(frames).value_or(0);
  const std::size_t last = std::min(frames.size(), first + kFramesShown);
  for (std::size_t i = first; i < last; ++i) out += fmt::format("        {}\n", frame_label(frames[i]));
  if (last < frames.size()) out += fmt::format("        ... {} more frames\n", frames.size() - last);
}

// `whose` opens each stack's line, so that waiters and holders share this code: it is empty for
// waiters.
void render_stacks(std::string& out, const std::vector<SampledStack>& stacks, std::string_view whose) {
  const auto sorted = worst_first(stacks);
  const std::size_t shown = std::min(sorted.size(), kStacksShown);
  for (std::size_t i = 0; i < shown; ++i) {
    out += fmt::format("    {}{}, waited at least {}:\n", whose, count_of(sorted[i]->samples, "wait"),
                       format_duration(sorted[i]->wait_ns));
    render_frames(out, sorted[i]->frames);
  }
  if (shown < sorted.size()) out += fmt::format("    ({} more {})\n", sorted.size() - shown, plural(sorted.size() - shown, "stack"));
}

std::uint64_t samples_of(const std::vector<SampledStack>& stacks) {
  std::uint64_t samples = 0;
  // Counts waits, not distinct stacks: two stacks seen 4 times and once make 5.
  for (const SampledStack& s : stacks) samples += s.samples;
  return samples;
}

}  // namespace

nlohmann::ordered_json wait_stacks_json(const ProcessNames& names, std::uint64_t lock) {
  const LockStacks* stacks = stacks_of(names, lock);
  return stacks ? stacks_json(stacks->waiters) : nlohmann::ordered_json::array();
}

nlohmann::ordered_json holder_stacks_json(const ProcessNames& names, std::uint64_t lock) {
  const LockStacks* stacks = stacks_of(names, lock);
  return stacks ? stacks_json(stacks->holders) : nlohmann::ordered_json::array();
}

void render_wait_stacks(std::string& out, const LockModel& model, const ContentionStats& stats,
                        const ProcessNames& names) {
  // The wait total comes first in the pair, so that the plain sort ranks by it; equal totals fall
  // back to the address, the higher first.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> locks;  // (wait total, address)
  for (const auto& [address, stacks] : names.wait_stacks) {
    const auto id = model.find_lock(address);
    // A lock needs to be known to the model, for its wait total, and to have waiter stacks: one
    // with holder stacks alone is not listed.
    if (id && !stacks.waiters.empty()) locks.emplace_back(stats.lock(*id).wait_total, address);
  }
  if (locks.empty()) return;
  std::sort(locks.begin(), locks.end(), std::greater<>());
  out += "\nWhere the long waits stood (stacks sampled while the run watched):\n";
  for (std::size_t i = 0; i < std::min(locks.size(), kLocksShown); ++i) {
    // at() finds each of them, since the addresses were taken from this same map.
    const LockStacks& stacks = names.wait_stacks.at(locks[i].second);
    out += fmt::format("  {}: {} sampled\n", names.lock_label(locks[i].second),
                       count_of(samples_of(stacks.waiters), "wait"));
    render_stacks(out, stacks.waiters, "");
    // Prints nothing when no holder was sampled.
    render_stacks(out, stacks.holders, "its holder, during ");
  }
  if (locks.size() > kLocksShown)
    out += fmt::format("  ({} more {} with stacks; the JSON report has them all)\n", locks.size() - kLocksShown,
                       plural(locks.size() - kLocksShown, "lock"));
}

}  // namespace derodu
