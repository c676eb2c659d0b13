// The lock-order graph for Graphviz: each edge labelled with its threads and
// counts, the edges of potential deadlocks in red.
#pragma once

#include <string>

#include "model/lock_order.hpp"
#include "names/process_names.hpp"

namespace derodu {

std::string dot_export(const LockOrderGraph& graph, const LockModel& model, const LockOrderFindings& findings,
                       const ProcessNames& names = {});

}  // namespace derodu
