/*
 * Finds the tracing library and builds the environment that makes the program load it.
 * find_library settles on an override or the first readable candidate near the running executable,
 * and makes its path absolute. preload_environment puts that path ahead of an inherited preload,
 * then sets the library's own variables. It joins the strings unchecked, so check_preloadable has
 * to pass the path first, as launch does.
 */
#include "run/preload.hpp"

#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "run/exec_plan.hpp"

#ifndef DERODU_BIN_TO_LIB
#define DERODU_BIN_TO_LIB "../lib"
#endif

namespace derodu {
namespace {

std::string executable_dir() {
  char buf[PATH_MAX];
  // This process's own file: the kernel's /proc/self, whatever a test's proc root.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  // readlink adds no terminating null, so the returned length bounds the path. On failure the
  // candidates are relative to the current directory.
  if (n <= 0) return ".";
  std::string path(buf, static_cast<std::size_t>(n));
  auto slash = path.rfind('/');
  // For "/derodu" this gives an empty string, and the candidates still begin with "/".
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

std::string absolute(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return path;
  return buf;
}

}  // namespace

std::vector<std::string> library_candidates(const std::string& exe_dir) {
  // With "../lib", "/opt/bin" gives "/opt/bin/NAME", then "/opt/bin/../lib/NAME".
  return {exe_dir + "/" + std::string(kLibraryName),
          exe_dir + "/" + DERODU_BIN_TO_LIB + "/" + std::string(kLibraryName)};
}

std::string find_library(const std::string& override_path) {
  if (!override_path.empty()) {
    if (::access(override_path.c_str(), R_OK) != 0)
      throw LaunchError("--lib " + override_path + ": " + std::strerror(errno));
    return absolute(override_path);
  }
  auto candidates = library_candidates(executable_dir());
  for (const std::string& c : candidates)
    if (::access(c.c_str(), R_OK) == 0) return absolute(c);
  throw LaunchError("cannot find " + std::string(kLibraryName) + " (looked for " + candidates[0] + " and " +
                    candidates[1] + "); give its path with --lib PATH");
}

std::string compose_preload(const std::string& library, const char* inherited) {
  if (inherited == nullptr || inherited[0] == '\0') return library;
  return library + ":" + inherited;
}

void check_preloadable(const std::string& library) {
  // The dynamic loader splits LD_PRELOAD at both characters and has no way to escape them.
  if (library.find_first_of(": ") != std::string::npos)
    throw LaunchError("library path " + library + " holds ':' or a space, which LD_PRELOAD cannot carry");
}

std::string_view writer_name(TraceWriter writer) { return writer == TraceWriter::mapped ? "mapped" : "flushed"; }

std::vector<std::string> preload_environment(const std::string& library, const std::string& trace_dir,
                                             TraceWriter writer) {
  std::string preload = compose_preload(library, std::getenv("LD_PRELOAD"));
  std::vector<std::string> env = environment_with_preload(environ, preload);
  env = environment_with(std::move(env), "DERODU_WRITER", std::string(writer_name(writer)));
  if (!trace_dir.empty()) env = environment_with(std::move(env), "DERODU_TRACE_DIR", trace_dir);
  return env;
}

}  // namespace derodu
