/*
 * Writes a lock-order graph as DOT text. The cycles judged to be potential deadlocks are first
 * flattened into a set of directed lock pairs, and each edge is then looked up there to choose its
 * colour. Nodes are not declared on their own, so a lock without an edge does not appear.
 */
#include "dot_export.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "text_style.hpp"

namespace derodu {
namespace {

constexpr std::size_t kThreadsInLabel = 6;

// Busiest threads come first, ties go to the lower tid, and the rest are only counted: nine uses
// give six entries and "+3 more threads". The doubled backslash puts a literal \n into the label,
// which Graphviz itself turns into a line break.
std::string edge_label(const OrderEdge& e, const LockModel& model) {
  std::vector<const EdgeUse*> uses;
  for (const EdgeUse& u : e.uses) uses.push_back(&u);
  std::sort(uses.begin(), uses.end(), [&](const EdgeUse* a, const EdgeUse* b) {
    if (a->count != b->count) return a->count > b->count;
    return model.tid(a->thread) < model.tid(b->thread);
  });
  std::string label;
  for (std::size_t i = 0; i < uses.size() && i < kThreadsInLabel; ++i)
    label += fmt::format("{}tid {} ×{}", i ? "\\n" : "", model.tid(uses[i]->thread), uses[i]->count);
  if (uses.size() > kThreadsInLabel) label += fmt::format("\\n+{} more threads", uses.size() - kThreadsInLabel);
  return label;
}

}  // namespace

std::string dot_export(const LockOrderGraph& graph, const LockModel& model, const LockOrderFindings& findings,
                       const ProcessNames& names) {
  (void)names;
  std::set<std::pair<LockId, LockId>> red;
  for (const LockCycle& c : findings.potential_deadlocks)
    for (const EdgeEvidence& e : c.edges) red.insert({e.from, e.to});

  // Edges are written by lock address, source before target, rather than in the graph's own order.
  std::vector<const OrderEdge*> edges;
  for (const OrderEdge& e : graph.edges()) edges.push_back(&e);
  std::sort(edges.begin(), edges.end(), [&](const OrderEdge* a, const OrderEdge* b) {
    if (model.address(a->from) != model.address(b->from)) return model.address(a->from) < model.address(b->from);
    return model.address(a->to) < model.address(b->to);
  });

  std::string out = "digraph lock_order {\n  node [shape=box, fontname=\"monospace\"];\n  edge [fontname=\"monospace\", fontsize=10];\n";
  for (const OrderEdge* e : edges) {
    bool is_red = red.count({e->from, e->to}) > 0;
    out += fmt::format("  \"{}\" -> \"{}\" [label=\"{}\"{}];\n", format_address(model.address(e->from)),
                       format_address(model.address(e->to)), edge_label(*e, model),
                       is_red ? ", color=red, fontcolor=red, penwidth=2" : "");
  }
  out += "}\n";
  return out;
}

}  // namespace derodu
