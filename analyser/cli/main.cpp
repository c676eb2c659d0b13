#include "cli/cli.hpp"

int main(int argc, char** argv) { return derodu::run_cli(argc, argv); }
