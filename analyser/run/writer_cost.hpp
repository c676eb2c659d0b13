// What one line of the tracing library costs the thread that writes it, on
// this machine and with the writer the run uses: a tiny host (derodu itself,
// exec'd with the library preloaded) times a few thousand lock and unlock
// calls of its own, set against the same calls untraced. A few ms, taken
// once the program has ended, so that the program's start never waits for it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "context/run_context.hpp"
#include "run/preload.hpp"

namespace derodu {

// The argument that makes derodu the measuring host instead of the command line.
inline constexpr std::string_view kWriterCostHostArgument = "--derodu-writer-cost-host";

// The host's body: prints "NS PAIRS", the best batch's time and its pairs.
int writer_cost_host();

// Runs the host with `library` preloaded and `writer`; nullopt when it could
// not be run or did not answer within a second.
std::optional<WriterCostFact> measure_writer_cost(const std::string& library, TraceWriter writer);

}  // namespace derodu
