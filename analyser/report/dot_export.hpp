// The lock-order graph for Graphviz: each edge labelled with its threads and
// counts, the edges of potential deadlocks in red. Built once as data, then
// written alone or as one cluster of a graph of several processes.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "model/lock_order.hpp"
#include "names/process_names.hpp"

namespace derodu {

// One process's graph, its text already escaped for DOT strings. Nodes are
// keyed by the lock's address; only those with a name have a node line.
struct DotGraph {
  struct Node {
    std::string id;     // the lock's address
    std::string label;  // its name
  };
  struct Edge {
    std::string from, to;  // ids
    std::string label;     // its threads and counts
    bool potential_deadlock = false;
  };
  std::vector<Node> named;  // by address
  std::vector<Edge> edges;  // by from, then to address
};

DotGraph dot_graph(const LockOrderGraph& graph, const LockModel& model, const LockOrderFindings& findings,
                   const ProcessNames& names = {});

// The graph as a document of its own.
std::string dot_text(const DotGraph& graph);
// Several graphs in one document: each a cluster (dot_cluster) of it.
std::string dot_document(const std::string& clusters);
// The graph as a cluster labelled `label`, its node ids prefixed by `id` and
// a colon, so that the same address in two processes is two nodes; a node
// without a name gets its address as its label.
std::string dot_cluster(const DotGraph& graph, std::string_view id, std::string_view label);

// What the single process's export writes.
inline std::string dot_export(const LockOrderGraph& graph, const LockModel& model,
                              const LockOrderFindings& findings, const ProcessNames& names = {}) {
  return dot_text(dot_graph(graph, model, findings, names));
}

}  // namespace derodu
