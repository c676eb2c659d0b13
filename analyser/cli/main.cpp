#include <string_view>

#include "cli/cli.hpp"
#include "run/writer_cost.hpp"

int main(int argc, char** argv) {
  // `derodu run` execs itself as the host that measures the writer's cost.
  if (argc == 2 && argv[1] == derodu::kWriterCostHostArgument) return derodu::writer_cost_host();
  return derodu::run_cli(argc, argv);
}
