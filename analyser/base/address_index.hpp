// Lookup by address in a table of [start, start + size) entries sorted by
// start: the module indexes of symbols and of variables.
#pragma once

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <vector>

namespace derodu {

// The entry whose range holds `address`, or null. Entries are sorted by
// `start`, one per start.
template <typename Entry>
const Entry* entry_holding(const std::vector<Entry>& sorted, std::uint64_t address) {
  auto after = std::upper_bound(sorted.begin(), sorted.end(), address,
                                [](std::uint64_t wanted, const Entry& entry) { return wanted < entry.start; });
  if (after == sorted.begin()) return nullptr;
  const Entry& entry = *std::prev(after);
  return address - entry.start < entry.size ? &entry : nullptr;
}

}  // namespace derodu
