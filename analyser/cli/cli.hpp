// The command line of `derodu`: run, report, check and export.
#pragma once

namespace derodu {

// Parses the arguments, runs the command and returns the process exit status.
int run_cli(int argc, char** argv);

}  // namespace derodu
