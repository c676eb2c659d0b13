/*
 * Lists the cycles of a directed graph, each from its smallest vertex. enumerate_cycles() moves
 * the start upwards, has components() split the vertices that remain, and passes over starts that
 * lie on no cycle there. CircuitSearch then walks depth first from the start and reports its path
 * whenever an edge leads back. One search object serves all the starts, so its limits apply to the
 * whole run.
 */
#include "model/cycles.hpp"

#include <algorithm>

namespace derodu {
namespace {

constexpr std::uint32_t kUnset = 0xffffffffu;

// Strongly connected components (Tarjan, iterative) of the subgraph of the
// vertices >= `first`. Returns component ids (kUnset below `first`).
std::vector<std::uint32_t> components(const Adjacency& g, std::uint32_t first) {
  const std::size_t n = g.size();
  std::vector<std::uint32_t> index(n, kUnset), low(n, 0), comp(n, kUnset);
  std::vector<bool> on_stack(n, false);
  std::vector<std::uint32_t> stack;
  struct Frame {
    std::uint32_t v;
    std::size_t next;
  };
  std::vector<Frame> frames;
  std::uint32_t counter = 0, comp_count = 0;
  for (std::uint32_t root = first; root < n; ++root) {
    if (index[root] != kUnset) continue;
    frames.push_back({root, 0});
    index[root] = low[root] = counter++;
    stack.push_back(root);
    on_stack[root] = true;
    while (!frames.empty()) {
      Frame& f = frames.back();
      if (f.next < g[f.v].size()) {
        // Advanced before the push below, which may move the frames and leave `f` dangling.
        std::uint32_t w = g[f.v][f.next++];
        if (w < first) continue;
        if (index[w] == kUnset) {
          index[w] = low[w] = counter++;
          stack.push_back(w);
          on_stack[w] = true;
          frames.push_back({w, 0});
        } else if (on_stack[w]) {
          // Only vertices still on the stack count: one that already has its component cannot
          // reach back to this path, and would merge separate components.
          low[f.v] = std::min(low[f.v], index[w]);
        }
        continue;
      }
      std::uint32_t v = f.v;
      frames.pop_back();
      // Passes the finished child's low to its parent, as the return from a recursive call would.
      if (!frames.empty()) low[frames.back().v] = std::min(low[frames.back().v], low[v]);
      // Nothing in v's subtree reaches above v, so v and all that is stacked over it form one
      // component. With edges 0->1, 1->0 and 1->2, vertex 2 closes component 0, then 0 and 1 close
      // component 1.
      if (low[v] == index[v]) {
        std::uint32_t w;
        do {
          w = stack.back();
          stack.pop_back();
          on_stack[w] = false;
          comp[w] = comp_count;
        } while (w != v);
        ++comp_count;
      }
    }
  }
  return comp;
}

class CircuitSearch {
 public:
  CircuitSearch(const Adjacency& g, const CycleSearchLimits& limits,
                const std::function<bool(std::span<const std::uint32_t>)>& visit)
      : g_(g), limits_(limits), visit_(visit), blocked_(g.size(), false), blocked_by_(g.size()) {}

  // Cycles through `s` whose other vertices are larger and in s's component
  // of the subgraph of vertices >= s (`comp`).
  void search_from(std::uint32_t s, const std::vector<std::uint32_t>& comp) {
    comp_ = &comp;
    // Resets only what the last search touched, which spares a pass over the whole graph for each
    // start.
    for (std::uint32_t v : touched_) {
      blocked_[v] = false;
      blocked_by_[v].clear();
    }
    touched_.clear();
    s_ = s;
    path_.assign(1, s);
    frames_.assign(1, Frame{s, 0, false});
    block(s);
    while (!frames_.empty() && !result.capped) step();
  }

  CycleSearchResult result;

 private:
  struct Frame {
    std::uint32_t v;
    std::size_t next;
    bool found;
  };

  // Smaller vertices have had their own searches, and a vertex outside the component of s_ cannot
  // lead back to it.
  bool allowed(std::uint32_t w) const { return w >= s_ && (*comp_)[w] == (*comp_)[s_]; }
  void block(std::uint32_t v) {
    blocked_[v] = true;
    touched_.push_back(v);
  }

  void step() {
    Frame& f = frames_.back();
    if (f.next < g_[f.v].size()) {
      std::uint32_t w = g_[f.v][f.next++];
      if (++steps_ > limits_.max_steps) {
        result.capped = true;
        return;
      }
      if (!allowed(w)) return;
      if (w == s_) {
        f.found = true;
        // A cycle that `visit` declines is not counted. Reaching max_cycles sets capped even if no
        // further cycle exists.
        if (visit_(path_) && ++result.counted >= limits_.max_cycles) result.capped = true;
      } else if (!blocked_[w]) {
        block(w);
        path_.push_back(w);
        frames_.push_back(Frame{w, 0, false});
      }
      return;
    }
    Frame done = f;
    frames_.pop_back();
    path_.pop_back();
    if (done.found) {
      unblock(done.v);
    } else {
      // No way back to the start was found through this vertex, so it stays blocked until one of
      // its successors is unblocked; each successor's list records that.
      for (std::uint32_t w : g_[done.v]) {
        if (!allowed(w)) continue;
        auto& list = blocked_by_[w];
        touched_.push_back(w);
        if (std::find(list.begin(), list.end(), done.v) == list.end()) list.push_back(done.v);
      }
    }
    // The cycle ran through the whole path, so the parent must be unblocked too when it finishes.
    if (!frames_.empty() && done.found) frames_.back().found = true;
  }

  void unblock(std::uint32_t u) {
    std::vector<std::uint32_t> work{u};
    blocked_[u] = false;
    while (!work.empty()) {
      std::uint32_t v = work.back();
      work.pop_back();
      for (std::uint32_t w : blocked_by_[v]) {
        if (blocked_[w]) {
          // Cleared before the push, so a vertex enters the work list once and loops among the
          // lists end.
          blocked_[w] = false;
          work.push_back(w);
        }
      }
      blocked_by_[v].clear();
    }
  }

  const Adjacency& g_;
  const std::vector<std::uint32_t>* comp_ = nullptr;
  const CycleSearchLimits& limits_;
  const std::function<bool(std::span<const std::uint32_t>)>& visit_;
  std::vector<bool> blocked_;
  std::vector<std::vector<std::uint32_t>> blocked_by_;
  std::vector<std::uint32_t> touched_;
  std::vector<std::uint32_t> path_;
  std::vector<Frame> frames_;
  std::uint32_t s_ = 0;

 public:
  std::uint64_t steps_ = 0;
};

}  // namespace

CycleSearchResult enumerate_cycles(const Adjacency& graph, const CycleSearchLimits& limits,
                                   const std::function<bool(std::span<const std::uint32_t>)>& visit) {
  // Johnson: the least vertex of a non-trivial component of the subgraph of
  // vertices >= s starts the next search, so every search finds a cycle and
  // the work stays linear in the number of cycles found.
  CircuitSearch search(graph, limits, visit);
  const auto n = static_cast<std::uint32_t>(graph.size());
  for (std::uint32_t s = 0; s < n && !search.result.capped; ++s) {
    std::vector<std::uint32_t> comp = components(graph, s);
    // Charges the component pass to the step limit, or many starts with short searches could
    // exceed it unnoticed.
    search.steps_ += n - s;
    std::vector<std::uint32_t> comp_size(n, 0);
    // Starts at s because smaller vertices have kUnset as their component, which is no valid
    // index.
    for (std::uint32_t v = s; v < n; ++v) ++comp_size[comp[v]];
    while (s < n) {
      // A vertex alone in its component lies on a cycle only through an edge to itself.
      bool self_loop = std::find(graph[s].begin(), graph[s].end(), s) != graph[s].end();
      if (comp_size[comp[s]] > 1 || self_loop) break;
      // Dropping a vertex that is alone in its component changes no other component, so `comp`
      // stays right for the larger s.
      ++s;
    }
    if (s == n) break;
    search.search_from(s, comp);
    if (search.steps_ > limits.max_steps) search.result.capped = true;
  }
  return search.result;
}

}  // namespace derodu
