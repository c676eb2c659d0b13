// The lock-order graph for Graphviz: each edge labelled with its threads and
// counts, the edges of potential deadlocks in red.
#pragma once

#include <string>

#include "lock_order.hpp"

namespace derodu {

std::string dot_export(const LockOrderGraph& graph, const LockModel& model, const LockOrderFindings& findings);

}  // namespace derodu
