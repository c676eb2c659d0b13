// What the program is started with so that the tracing library loads first:
// where that library is, and the environment that preloads it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "run/launch_error.hpp"

namespace derodu {

inline constexpr std::string_view kLibraryName = "libderodu_dodidod.so";

// The library to preload: `override_path` when given (it must exist), else the
// one next to this executable, else the one in the installed library folder.
// Returns an absolute path; throws LaunchError naming where it looked.
std::string find_library(const std::string& override_path);
// The candidates for an executable in `exe_dir`, in the order they are tried.
std::vector<std::string> library_candidates(const std::string& exe_dir);

// LD_PRELOAD for the program: the library first, then whatever it inherited.
std::string compose_preload(const std::string& library, const char* inherited);

// Throws LaunchError when LD_PRELOAD cannot carry the library's path.
void check_preloadable(const std::string& library);

// How the library writes its lines (DERODU_WRITER): stored into a shared
// mapping of the trace, or written with write(2), the library's own default.
enum class TraceWriter { mapped, flushed };
std::string_view writer_name(TraceWriter writer);

// This process's environment with `library` (check_preloadable's) preloaded,
// DERODU_WRITER set to `writer` and, unless empty, DERODU_TRACE_DIR set to
// `trace_dir`.
std::vector<std::string> preload_environment(const std::string& library, const std::string& trace_dir,
                                             TraceWriter writer = TraceWriter::mapped);

}  // namespace derodu
