/*
 * Builds paths below a proc root and reads what lies there, taking into account that a process may
 * vanish meanwhile. File contents come in through read_small_file_or_error(); read_small_file()
 * drops its error, and read_number_file() parses the text that is left. Nothing is kept between
 * calls.
 */
#include "base/proc_files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

namespace derodu {
namespace {

std::optional<pid_t> parse_entry_number(std::string_view text) {
  pid_t number = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
  // The whole name must be a number: "12a" stops before its end, "self" does not parse, and "-1"
  // parses but is refused.
  if (ec != std::errc() || end != text.data() + text.size() || number < 0) return std::nullopt;
  return number;
}

}  // namespace

std::string proc_path(std::string_view root, pid_t pid, std::string_view file) {
  std::string path(root);
  path += '/';
  path += std::to_string(pid);
  if (!file.empty()) (path += '/') += file;
  return path;
}

std::string task_path(std::string_view root, pid_t pid, pid_t tid, std::string_view file) {
  std::string path = proc_path(root, pid, "task/" + std::to_string(tid));
  if (!file.empty()) (path += '/') += file;
  return path;
}

SmallFile read_small_file_or_error(const std::string& path) {
  SmallFile file;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {{}, errno};
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    // Text read before the error stays beside the errno, so a caller that needs the whole file
    // must look at `error` too.
    if (got < 0) file.error = errno;
    if (got <= 0) break;
    file.text.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return file;
}

std::string read_small_file(const std::string& path) {
  SmallFile file = read_small_file_or_error(path);
  // A read cut short keeps what it got, as the callers always had it.
  return std::move(file.text);
}

std::optional<long> read_number_file(const std::string& path) {
  const std::string whole = read_small_file(path);
  std::string_view text = whole;
  // For blank text find_first_not_of() gives npos; min() turns that into the full length, as
  // removing more than there is would be undefined.
  text.remove_prefix(std::min(text.find_first_not_of(" \t\n"), text.size()));
  const auto end = text.find_first_of(" \t\n");
  // Only the first word counts: "1 2" gives 1.
  if (end != std::string_view::npos) text = text.substr(0, end);
  long number = 0;
  const auto [at, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
  if (ec != std::errc() || at != text.data() + text.size() || text.empty()) return std::nullopt;
  return number;
}

std::vector<pid_t> numbered_entries(const std::string& folder) {
  std::vector<pid_t> numbers;
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return numbers;
  while (const dirent* entry = ::readdir(dir))
    if (auto number = parse_entry_number(entry->d_name)) numbers.push_back(*number);
  ::closedir(dir);
  std::sort(numbers.begin(), numbers.end());
  return numbers;
}

}  // namespace derodu
