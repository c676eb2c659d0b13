#include "sys/debuginfo_lookup.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "base/named_files.hpp"
#include "base/text_style.hpp"
#include "sys/proc_facts.hpp"

namespace derodu {
namespace {

constexpr const char* kDebugRoot = "/usr/lib/debug";

std::optional<std::string> build_id_of(Dwfl_Module* module) {
  const unsigned char* bits = nullptr;
  GElf_Addr where = 0;
  const int length = dwfl_module_build_id(module, &bits, &where);
  if (length <= 0) return std::nullopt;
  return hex_bytes(bits, static_cast<std::size_t>(length));
}

// The CRC-32 that .gnu_debuglink carries, of the whole file.
std::optional<GElf_Word> crc32_of(int fd) {
  static const std::array<std::uint32_t, 256> table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t n = 0; n < 256; ++n) {
      std::uint32_t c = n;
      for (int k = 0; k < 8; ++k) c = c & 1 ? 0xedb88320u ^ (c >> 1) : c >> 1;
      t[n] = c;
    }
    return t;
  }();
  std::uint32_t crc = 0xffffffffu;
  char buffer[1 << 16];
  off_t at = 0;
  for (ssize_t got; (got = ::pread(fd, buffer, sizeof buffer, at)) != 0; at += got) {
    if (got < 0) return std::nullopt;
    for (ssize_t i = 0; i < got; ++i) crc = table[(crc ^ static_cast<unsigned char>(buffer[i])) & 0xff] ^ (crc >> 8);
  }
  return crc ^ 0xffffffffu;
}

struct Expected {
  std::optional<std::string> build_id;  // when the module has one, the only test
  std::optional<GElf_Word> crc;         // else the debug link's checksum, if any
};

bool matches(int fd, const Expected& expected) {
  if (expected.build_id) return build_id_of_fd(fd) == expected.build_id;
  return !expected.crc || crc32_of(fd) == expected.crc;
}

// The fd of the debug file at `path` when it is the module's; -1 otherwise.
int take(const std::string& path, const Expected& expected, char** found) {
  const int fd = open_regular_file(path);
  if (fd < 0) return -1;
  if (!matches(fd, expected)) {
    ::close(fd);
    return -1;
  }
  *found = ::strdup(path.c_str());
  return fd;
}

std::string folder_of(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

}  // namespace

int find_debuginfo_safely(Dwfl_Module* module, void**, const char*, Dwarf_Addr, const char* file_name,
                          const char* debuglink, GElf_Word debuglink_crc, char** debuginfo_file_name) {
  errno = 0;
  // libdwfl asks once more, with no checksum, for the dwz file that the debug
  // information names in .gnu_debugaltlink (shared by several modules, with
  // a build-id of its own): absolute, or beside the file that names it.
  if (debuglink != nullptr && debuglink_crc == 0) {
    if (debuglink[0] == '/') return take(debuglink, Expected{}, debuginfo_file_name);
    return file_name == nullptr ? -1
                                : take(fmt::format("{}/{}", folder_of(file_name), debuglink), Expected{},
                                       debuginfo_file_name);
  }
  Expected expected{build_id_of(module), std::nullopt};
  if (expected.build_id && expected.build_id->size() > 2) {
    const std::string& id = *expected.build_id;
    const int fd = take(fmt::format("{}/.build-id/{}/{}.debug", kDebugRoot, id.substr(0, 2), id.substr(2)), expected,
                        debuginfo_file_name);
    if (fd >= 0) return fd;
  }
  // A file name, never a path out of the searched folders.
  if (debuglink == nullptr || *debuglink == '\0' || std::strchr(debuglink, '/') != nullptr || file_name == nullptr)
    return -1;
  if (!expected.build_id) expected.crc = debuglink_crc;
  const std::string folder = folder_of(file_name);
  for (const std::string& candidate : {fmt::format("{}/{}", folder, debuglink), fmt::format("{}/.debug/{}", folder, debuglink),
                                       fmt::format("{}{}/{}", kDebugRoot, folder, debuglink)}) {
    if (candidate == file_name) continue;  // a link to the module itself
    const int fd = take(candidate, expected, debuginfo_file_name);
    if (fd >= 0) return fd;
  }
  return -1;
}

}  // namespace derodu
