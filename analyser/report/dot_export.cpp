/*
 * Turns the lock-order graph into Graphviz text in two stages. dot_graph resolves ids to
 * addresses, orders nodes and edges, escapes names and marks the edges to colour; the writers then
 * only put that data into lines. dot_text wraps one graph in the common frame, while dot_cluster
 * makes a block that dot_document wraps together with others. Both use append_lines, with an empty
 * prefix for the lone graph.
 */
#include "report/dot_export.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "base/text_style.hpp"

namespace derodu {
namespace {

// Threads beyond this number are summed up in a last line of the label, to keep the drawing
// readable.
constexpr std::size_t kThreadsInLabel = 6;

// Inside a DOT string: quotes and backslashes escaped (names are free text).
std::string dot_escaped(std::string_view s) {
  // Must run on the names before a label is put together: the line breaks in labels are a
  // backslash and an n, and escaping those again would print them literally.
  std::string out;
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

// "tid 4311" without a name, "philosopher-1 (4311)" with one.
std::string thread_text(const ProcessNames& names, std::int32_t tid) {
  return dot_escaped((names.thread_named(tid) ? "" : "tid ") + names.thread_label(tid));
}

// Sorts pointers, leaving the graph's own uses in their order. The busiest threads come first and
// ties follow the thread order; with 8 uses the label shows 6 lines and then "+2 more threads".
std::string edge_label(const OrderEdge& e, const LockModel& model, const ProcessNames& names) {
  std::vector<const EdgeUse*> uses;
  for (const EdgeUse& u : e.uses) uses.push_back(&u);
  std::sort(uses.begin(), uses.end(), [&](const EdgeUse* a, const EdgeUse* b) {
    if (a->count != b->count) return a->count > b->count;
    return names.thread_before(model.tid(a->thread), model.tid(b->thread));
  });
  std::string label;
  for (std::size_t i = 0; i < uses.size() && i < kThreadsInLabel; ++i)
    label += fmt::format("{}{} ×{}", i ? "\\n" : "", thread_text(names, model.tid(uses[i]->thread)), uses[i]->count);
  if (uses.size() > kThreadsInLabel) label += fmt::format("\\n+{} more threads", uses.size() - kThreadsInLabel);
  return label;
}

// Leaves the brace of the digraph open; dot_text and dot_document each add the closing one.
constexpr std::string_view kFrame =
    "digraph lock_order {\n  node [shape=box, fontname=\"monospace\"];\n  edge [fontname=\"monospace\", fontsize=10];\n";
// Starts with a comma because it is appended after the label inside the edge's attribute brackets.
constexpr std::string_view kRed = ", color=red, fontcolor=red, penwidth=2";

// The node and edge lines, indented by `indent`, their ids after `prefix`.
void append_lines(std::string& out, const DotGraph& graph, std::string_view indent, std::string_view prefix) {
  for (const DotGraph::Node& n : graph.named)
    out += fmt::format("{}\"{}{}\" [label=\"{}\\n{}\"];\n", indent, prefix, n.id, n.label, n.id);
  for (const DotGraph::Edge& e : graph.edges)
    out += fmt::format("{}\"{}{}\" -> \"{}{}\" [label=\"{}\"{}];\n", indent, prefix, e.from, prefix, e.to, e.label,
                       e.potential_deadlock ? kRed : "");
}

}  // namespace

DotGraph dot_graph(const LockOrderGraph& graph, const LockModel& model, const LockOrderFindings& findings,
                   const ProcessNames& names) {
  // An edge shared by several cycles is stored once. Inversions within one thread are not
  // included, so their edges keep the default colour.
  std::set<std::pair<LockId, LockId>> red;
  for (const LockCycle& c : findings.potential_deadlocks)
    for (const EdgeEvidence& e : c.edges) red.insert({e.from, e.to});

  std::vector<const OrderEdge*> edges;
  for (const OrderEdge& e : graph.edges()) edges.push_back(&e);
  // Ordered by address instead of by lock id, so the output does not depend on how the model
  // numbered the locks.
  std::sort(edges.begin(), edges.end(), [&](const OrderEdge* a, const OrderEdge* b) {
    if (model.address(a->from) != model.address(b->from)) return model.address(a->from) < model.address(b->from);
    return model.address(a->to) < model.address(b->to);
  });

  DotGraph out;
  // A named lock's node shows its name over its address; nodes stay keyed by address.
  std::set<std::uint64_t> nodes;
  for (const OrderEdge* e : edges) nodes.insert({model.address(e->from), model.address(e->to)});
  for (std::uint64_t a : nodes)
    if (const LockName* n = names.lock_name(a)) out.named.push_back({format_address(a), dot_escaped(printable(n->name))});
  for (const OrderEdge* e : edges)
    out.edges.push_back({format_address(model.address(e->from)), format_address(model.address(e->to)),
                         edge_label(*e, model, names), red.count({e->from, e->to}) > 0});
  return out;
}

std::string dot_text(const DotGraph& graph) {
  std::string out(kFrame);
  append_lines(out, graph, "  ", "");
  return out + "}\n";
}

std::string dot_document(const std::string& clusters) { return std::string(kFrame) + clusters + "}\n"; }

std::string dot_cluster(const DotGraph& graph, std::string_view id, std::string_view label) {
  const std::string prefix = fmt::format("{}:", id);
  // Graphviz draws a box around a subgraph only when its name starts with "cluster".
  std::string out = fmt::format("  subgraph \"cluster_{}\" {{\n    label=\"{}\";\n", id, dot_escaped(label));
  // Unnamed nodes first, in the order of their ids as text.
  std::set<std::string, std::less<>> named, unnamed;
  for (const DotGraph::Node& n : graph.named) named.insert(n.id);
  for (const DotGraph::Edge& e : graph.edges)
    for (const std::string* end : {&e.from, &e.to})
      if (!named.contains(*end)) unnamed.insert(*end);
  // Without a label Graphviz would show the node's id, and here that includes the prefix.
  for (const std::string& node : unnamed) out += fmt::format("    \"{}{}\" [label=\"{}\"];\n", prefix, node, node);
  append_lines(out, graph, "    ", prefix);
  return out + "  }\n";
}

}  // namespace derodu
