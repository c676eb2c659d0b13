// A layer using an outside library it does not link.
#pragma once
#include <CLI/CLI.hpp>
#include <fmt/format.h>
#include "base/a.hpp"
