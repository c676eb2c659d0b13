// Elementary cycles of a directed graph (Johnson's algorithm, iterative so
// that long paths cannot exhaust the stack), with caps on the count and work.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

namespace derodu {

using Adjacency = std::vector<std::vector<std::uint32_t>>;

struct CycleSearchLimits {
  std::size_t max_cycles = 1000;
  std::uint64_t max_steps = 50'000'000;  // edge visits; guards against dense graphs
};

struct CycleSearchResult {
  std::size_t counted = 0;
  bool capped = false;  // stopped by a limit: more cycles may exist
};

// Calls `visit` once per elementary cycle, which starts at its smallest vertex
// (vertices are visited in index order, so give smaller indices to what should
// come first). `visit` returns whether the cycle counts against max_cycles.
CycleSearchResult enumerate_cycles(const Adjacency& graph, const CycleSearchLimits& limits,
                                   const std::function<bool(std::span<const std::uint32_t>)>& visit);

}  // namespace derodu
