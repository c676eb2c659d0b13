// The program's exec, prepared in full before fork: the forked child may only
// call async-signal-safe functions (derodu's other threads may hold the
// allocator's locks at the fork), so it finds every array ready.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace derodu {

struct ResolvedProgram {
  std::string path;  // empty when not found
  int error = 0;     // ENOENT: nowhere; EACCES: found, but not executable
};

// execvp's search: a name that holds '/' is taken as it is; otherwise the
// first executable DIR/NAME along `search_path` (PATH: "/bin:/usr/bin" when
// unset; an empty entry is the current directory).
ResolvedProgram resolve_program(const std::string& name, const char* search_path);

// The environment `env` (NAME=VALUE strings, null-terminated) with LD_PRELOAD
// set to `preload`: in place of the first LD_PRELOAD, later ones dropped.
std::vector<std::string> environment_with_preload(char* const* env, const std::string& preload);
// `env` with NAME set to `value` the same way.
std::vector<std::string> environment_with(std::vector<std::string> env, std::string_view name,
                                          const std::string& value);

class ExecPlan {
 public:
  ExecPlan(std::string path, std::vector<std::string> args, std::vector<std::string> env);
  // The arrays point into the strings: the plan stays where it was built.
  ExecPlan(const ExecPlan&) = delete;
  ExecPlan& operator=(const ExecPlan&) = delete;

  // In the forked child: execve, then, for a file the kernel cannot run
  // (ENOEXEC), /bin/sh with the file as its script, as execvp does. Returns
  // errno when both failed; async-signal-safe.
  int exec() const noexcept;

  const std::string& path() const { return path_; }
  const std::vector<char*>& argv() const { return argv_; }
  const std::vector<char*>& shell_argv() const { return shell_argv_; }
  const std::vector<char*>& envp() const { return envp_; }

 private:
  std::string path_;
  std::string shell_ = "/bin/sh";
  std::vector<std::string> args_, env_;
  std::vector<char*> argv_, shell_argv_, envp_;
};

}  // namespace derodu
