/*
 * Gets a program ready to be executed: finds its file along a search path, sets variables in an
 * environment, and holds the argument arrays that execve needs. The constructor builds every
 * array, including those for a run through the shell, so that exec has nothing left to allocate
 * and suits a child just forked. Errors are errno values, with 0 for success.
 */
#include "run/exec_plan.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

namespace derodu {
namespace {

// What execve would answer for `path`, short of running it.
int exec_error(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return errno;
  // A directory can pass the X_OK test, so the file type is tested too.
  if (!S_ISREG(st.st_mode) || ::access(path.c_str(), X_OK) != 0) return EACCES;
  return 0;
}

// The pointers lead into the strings themselves, so the vector must stay alive and unchanged while
// they are used. The null at the end is what execve stops at.
std::vector<char*> pointers_to(std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  for (std::string& s : strings) pointers.push_back(s.data());
  pointers.push_back(nullptr);
  return pointers;
}

}  // namespace

ResolvedProgram resolve_program(const std::string& name, const char* search_path) {
  if (name.empty()) return {"", ENOENT};
  if (name.find('/') != std::string::npos) return {name, 0};  // execve says what is wrong with it
  std::string_view dirs = search_path ? search_path : "/bin:/usr/bin";
  int error = ENOENT;
  for (;;) {
    auto colon = dirs.find(':');
    std::string_view dir = dirs.substr(0, colon);
    // An empty element means the current directory: "/a::/b" tries /a/NAME, NAME and /b/NAME, in
    // that order.
    std::string candidate = dir.empty() ? name : std::string(dir) + "/" + name;
    int e = exec_error(candidate);
    if (e == 0) return {candidate, 0};
    if (e == EACCES) error = EACCES;  // as execvp: go on looking, and say so if nothing better turns up
    // Must come before the prefix is removed: without a colon, colon + 1 wraps to 0 and the loop
    // would not end.
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return {"", error};
}

std::vector<std::string> environment_with(std::vector<std::string> env, std::string_view name,
                                          const std::string& value) {
  std::string prefix = std::string(name) + "=";
  std::vector<std::string> out;
  bool placed = false;
  for (std::string& entry : env) {
    // The prefix includes the "=", so a longer name that starts the same is kept. The first match
    // is replaced in its place and later duplicates are dropped, which leaves one entry for the
    // name.
    if (!entry.starts_with(prefix)) {
      out.push_back(std::move(entry));
    } else if (!placed) {
      out.push_back(prefix + value);
      placed = true;
    }
  }
  if (!placed) out.push_back(prefix + value);
  return out;
}

std::vector<std::string> environment_with_preload(char* const* env, const std::string& preload) {
  std::vector<std::string> entries;
  for (char* const* e = env; e != nullptr && *e != nullptr; ++e) entries.emplace_back(*e);
  // `preload` becomes the whole value; one already in env is replaced, not extended.
  return environment_with(std::move(entries), "LD_PRELOAD", preload);
}

ExecPlan::ExecPlan(std::string path, std::vector<std::string> args, std::vector<std::string> env)
    : path_(std::move(path)), args_(std::move(args)), env_(std::move(env)) {
  // Taken from the members, after the strings were moved in: pointers into the parameters could
  // dangle, as short strings are stored inside the string object.
  argv_ = pointers_to(args_);
  envp_ = pointers_to(env_);
  shell_argv_ = {shell_.data(), path_.data()};
  // The shell gets the file's path in place of the program's own argv[0]: {"prog", "-v"} becomes
  // shell, path, "-v", null. With no arguments, argv_ is just its null, which must be kept.
  shell_argv_.insert(shell_argv_.end(), argv_.begin() + (args_.empty() ? 0 : 1), argv_.end());
}

int ExecPlan::exec() const noexcept {
  ::execve(path_.c_str(), argv_.data(), envp_.data());
  // execve returns only on failure. ENOEXEC means a file without a format the kernel knows, such
  // as a script without a "#!" line, which the shell is then asked to run, as execvp does.
  if (errno != ENOEXEC) return errno;
  ::execve(shell_.c_str(), shell_argv_.data(), envp_.data());
  return errno;
}

}  // namespace derodu
