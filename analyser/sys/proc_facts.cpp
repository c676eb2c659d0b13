/*
 * Reads the procfs texts of a process or thread and turns them into values, with nullopt or an
 * empty list when a text is not there. task() finds the process of a thread and leaves the rest to
 * task_of(); file_mappings() parses the maps and asks the caller's BuildIds for the id of each
 * file. That lookup tries the map_files entry, then the path, and both end in build_id_of_fd().
 * What outlasts a call is the BuildIds cache and the two constants boot_ticks_to_realtime_ns()
 * takes at its first call.
 */
#include "sys/proc_facts.hpp"

#include <elfutils/libdwelf.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <libelf.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>

#include <charconv>

#include "base/clock.hpp"
#include "base/named_files.hpp"
#include "base/text_style.hpp"
#include "sys/proc_stat.hpp"
#include "sys/process_tree.hpp"

namespace derodu {
namespace {

std::string trim_line_feed(std::string text) {
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// The mapped file itself: the kernel resolves map_files/ to it even when its
// path now holds another file, or a FIFO (root, or a user who may ptrace
// the process, may open it).
std::optional<std::string> read_mapped_build_id(const std::string& proc_dir, const Mapping& m) {
  // The entries of map_files are symbolic links named by the range in bare hex, such as
  // "7f00-8000", so the last link has to be followed here.
  const int fd = open_regular_file(fmt::format("{}/map_files/{:x}-{:x}", proc_dir, m.start, m.end), LastLink::follow);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> id = build_id_of_fd(fd);
  ::close(fd);
  return id;
}

// The file at the mapping's path, when it is still the mapped one.
std::optional<std::string> read_build_id(const std::string& path, const Mapping& m) {
  int fd = open_regular_file(path);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> id;
  struct stat st {};
  // The check is made on the open descriptor, so the file compared is the file read even if the
  // path is replaced in between. The device is put in the form maps uses: major 253, minor 1 gives
  // "fd:01".
  bool same = ::fstat(fd, &st) == 0 && st.st_ino == m.inode &&
              fmt::format("{:02x}:{:02x}", major(st.st_dev), minor(st.st_dev)) == m.device;
  if (same) id = build_id_of_fd(fd);
  ::close(fd);
  return id;
}

}  // namespace

// The descriptor stays the caller's to close: elf_end() releases only the libelf handle.
// elf_version() has to come before elf_begin(), which fails without it.
std::optional<std::string> build_id_of_fd(int fd) {
  ::elf_version(EV_CURRENT);
  Elf* elf = ::elf_begin(fd, ELF_C_READ_MMAP, nullptr);
  if (elf == nullptr) return std::nullopt;
  std::optional<std::string> id;
  const void* bits = nullptr;
  ssize_t length = ::dwelf_elf_gnu_build_id(elf, &bits);
  // `bits` points into data that the handle owns, so it is turned into text before elf_end(). A
  // length of 0 (no build-id) or -1 (an error) leaves the result empty.
  if (length > 0) id = hex_bytes(static_cast<const unsigned char*>(bits), static_cast<std::size_t>(length));
  ::elf_end(elf);
  return id;
}

std::optional<pid_t> parse_status_tgid(std::string_view status) {
  const auto field = status_field(status, "Tgid");
  if (!field) return std::nullopt;
  const std::string_view rest = *field;
  pid_t tgid = 0;
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), tgid);
  // Text after the digits is tolerated, but no digits at all, an overflow, or a number that is not
  // positive gives nullopt.
  if (ec != std::errc() || end == rest.data() || tgid <= 0) return std::nullopt;
  return tgid;
}

std::optional<std::uint64_t> parse_start_ticks(std::string_view stat) {
  const auto fields = ProcStat::parse(stat);
  return fields ? fields->unsigned_field(ProcStat::kStartTime) : std::nullopt;
}

std::vector<std::string> parse_cmdline(std::string_view text) {
  std::vector<std::string> words;
  while (!text.empty()) {
    // Without a closing NUL the last word runs to the end of the text. An empty argument is kept
    // as a word: "a\0\0b\0" gives "a", "" and "b".
    auto nul = std::min(text.find('\0'), text.size());
    words.emplace_back(text.substr(0, nul));
    text.remove_prefix(std::min(nul + 1, text.size()));
  }
  return words;
}

std::int64_t boot_ticks_to_realtime_ns(std::uint64_t ticks) {
  static const long per_second = ::sysconf(_SC_CLK_TCK);
  // Whole seconds and the remainder are scaled apart, because ticks times a billion would overflow
  // 64 bits after some 9.2 billion ticks. At 100 ticks a second, 12345 ticks are 123 s plus 45 *
  // 10^9 / 100 = 450000000 ns.
  auto since_boot = static_cast<std::int64_t>(ticks / per_second) * kNsPerSecond +
                    static_cast<std::int64_t>(ticks % per_second) * kNsPerSecond / per_second;
  // Taken once: read anew each time, the offset jitters by some ns, and the
  // same thread would seem to start at another time.
  static const std::int64_t boot_to_realtime = clock_ns(CLOCK_REALTIME) - clock_ns(CLOCK_BOOTTIME);
  return since_boot + boot_to_realtime;
}

std::optional<std::string> BuildIds::of(const std::string& proc_dir, const Mapping& m) {
  auto key = std::make_pair(m.device, m.inode);
  auto it = cache_.find(key);
  if (it == cache_.end()) {
    std::optional<std::string> id = read_mapped_build_id(proc_dir, m);
    // A lookup that found nothing is cached as well, so the same device and inode is not tried
    // again through this object, not even for another process.
    it = cache_.emplace(key, id ? id : read_build_id(m.path, m)).first;
  }
  return it->second;
}

std::optional<std::string> ProcFacts::program(pid_t pid) const {
  char buf[PATH_MAX];
  const std::string link = proc_path(root_, pid, "exe");
  ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
  // readlink() cuts a long target without saying so and adds no NUL. A completely filled buffer
  // may therefore hold half a path, and counts as no answer.
  if (n <= 0 || n == static_cast<ssize_t>(sizeof buf)) return std::nullopt;
  return std::string(buf, static_cast<std::size_t>(n));
}

std::optional<std::vector<std::string>> ProcFacts::command_line(pid_t pid) const {
  std::string text = read_small_file(proc_path(root_, pid, "cmdline"));
  if (text.empty()) return std::nullopt;  // gone, or a zombie
  return parse_cmdline(text);
}

std::optional<std::string> ProcFacts::trace_writer(pid_t pid) const {
  const std::string text = read_small_file(proc_path(root_, pid, "environ"));
  if (text.empty()) return std::nullopt;  // gone, a zombie, or not readable
  constexpr std::string_view kName = "DERODU_WRITER=";
  // Steps from entry to entry, so the name matches only at the start of one and not inside another
  // variable's value. The first match decides; with none, the answer is "flushed".
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = std::min(text.find('\0', at), text.size());
    const std::string_view entry(text.data() + at, end - at);
    // The library's rule: any value but "mapped" is the flushed writer.
    if (entry.starts_with(kName)) return entry.substr(kName.size()) == "mapped" ? "mapped" : "flushed";
    at = end + 1;
  }
  return "flushed";
}

std::optional<TaskFacts> ProcFacts::task(pid_t tid) const {
  // procfs opens /proc/TID for a thread that is not its process's main one too, although a listing
  // of /proc does not show it; its Tgid line names the process.
  auto tgid = parse_status_tgid(read_small_file(proc_path(root_, tid, "status")));
  if (!tgid) return std::nullopt;
  return task_of(*tgid, tid);
}

std::optional<TaskFacts> ProcFacts::task_of(pid_t tgid, pid_t tid) const {
  auto ticks = parse_start_ticks(read_small_file(task_path(root_, tgid, tid, "stat")));
  if (!ticks) return std::nullopt;
  // Only the start time decides whether the task is there: one that ends before comm is read still
  // gives a result, with whatever that read returns as its name.
  return TaskFacts{tgid, trim_line_feed(read_small_file(task_path(root_, tgid, tid, "comm"))),
                   boot_ticks_to_realtime_ns(*ticks)};
}

std::vector<Mapping> ProcFacts::file_mappings(pid_t pid, BuildIds& ids) const {
  std::vector<Mapping> kept;
  for (Mapping& m : parse_proc_maps(read_small_file(proc_path(root_, pid, "maps")))) {
    if (!m.file_backed()) continue;
    // A file usually has several mappings, one for each segment; they share device and inode, so
    // the cache in `ids` answers all but the first.
    m.build_id = ids.of(proc_path(root_, pid), m);
    kept.push_back(std::move(m));
  }
  return kept;
}

ProcFacts::Lineage ProcFacts::lineage(pid_t pid, pid_t ancestor) const {
  ProcessTree tree(root_);
  pid_t at = pid;
  // The limit counts restarts as well as steps up, so a chain that keeps changing, or loops, ends
  // as foreign instead of running on.
  for (int depth = 0; depth < 4096; ++depth) {
    auto entry = tree.entry(at);
    // A parent that ended between two reads gave its children to a
    // subreaper or to init: read the chain again from the start.
    if (!entry) {
      if (at == pid) return Lineage::vanished;
      at = pid;
      continue;
    }
    // Tested before the check for init, so that an `ancestor` of 1 can still be found. `pid`
    // itself is not compared: a process is not its own descendant.
    if (entry->parent == ancestor) return Lineage::descendant;
    if (entry->parent <= 1) return Lineage::foreign;
    at = entry->parent;
  }
  return Lineage::foreign;
}

}  // namespace derodu
