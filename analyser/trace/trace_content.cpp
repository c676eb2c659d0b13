/*
 * Finds where the real content of a trace or its sites file ends, before a tail of zeros. The
 * trace is scanned forward, since its first zero byte decides; the sites file is scanned backward,
 * since its last stored record does. Both use positioned reads, which leave the descriptor's
 * offset alone. nullopt covers both "nothing to cut" and "cannot tell", so a caller should leave
 * the file as it is.
 */
#include "trace/trace_content.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace derodu {
namespace {

constexpr std::size_t kBlock = 1 << 16;
// Keeps records whole within a block: 65536 / 16 = 4096 of them.
static_assert(kBlock % kSiteRecordBytes == 0);

std::optional<std::uint64_t> size_of(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

// Reads exactly `size` bytes at `at`, or fails.
bool read_at(int fd, char* into, std::size_t size, std::uint64_t at) {
  while (size > 0) {
    const ssize_t got = ::pread(fd, into, size, static_cast<off_t>(at));
    if (got < 0 && errno == EINTR) continue;
    // Zero bytes read means the file ends before the range does, which fails like an error.
    if (got <= 0) return false;
    into += got;
    size -= static_cast<std::size_t>(got);
    at += static_cast<std::uint64_t>(got);
  }
  return true;
}

std::uint64_t little_endian_u64(const char* bytes) {
  std::uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = value << 8 | static_cast<unsigned char>(bytes[i]);
  return value;
}

}  // namespace

std::optional<std::uint64_t> trace_content_bytes(int fd) {
  const std::optional<std::uint64_t> size = size_of(fd);
  char last = 0;
  // A file that ends in a line has no zero tail: nothing else need be read.
  if (!size || *size == 0 || !read_at(fd, &last, 1, *size - 1) || last != '\0') return std::nullopt;
  std::vector<char> block(kBlock);
  // Carried from block to block, so a zero at offset 65536 is still judged by the byte at 65535.
  char before = '\n';  // the byte before the block: the start of the file is a line start
  for (std::uint64_t at = 0; at < *size; at += kBlock) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kBlock, *size - at));
    if (!read_at(fd, block.data(), n, at)) return std::nullopt;
    if (const void* zero = std::memchr(block.data(), '\0', n)) {
      const auto offset = static_cast<std::size_t>(static_cast<const char*>(zero) - block.data());
      const char previous = offset == 0 ? before : block[offset - 1];
      // Only the first zero counts: "0|a|1|2\n" followed by zeros gives 8, while a zero after any
      // other byte gives up.
      if (previous != '\n') return std::nullopt;
      return at + offset;
    }
    before = block[n - 1];
  }
  return std::nullopt;
}

std::optional<std::uint64_t> sites_content_bytes(int fd, std::uint64_t trace_device, std::uint64_t trace_inode) {
  const std::optional<std::uint64_t> size = size_of(fd);
  char header[kSitesHeaderBytes];
  if (!size || *size < sizeof header || !read_at(fd, header, sizeof header, 0) ||
      std::string_view(header, kSitesMagic.size()) != kSitesMagic ||
      little_endian_u64(header + 16) != trace_device || little_endian_u64(header + 24) != trace_inode)
    return std::nullopt;
  // The division drops a partial record at the end: 72 bytes hold (72 - 32) / 16 = 2 records.
  const std::uint64_t records = (*size - sizeof header) / kSiteRecordBytes;
  std::vector<char> block(kBlock);
  // From the end back: the zero tail is at most one growth step long.
  for (std::uint64_t end = records; end > 0;) {
    // With 5000 records the first pass covers 904 to 4999, the second 0 to 903.
    const std::uint64_t first = end - std::min<std::uint64_t>(end, kBlock / kSiteRecordBytes);
    const auto n = static_cast<std::size_t>((end - first) * kSiteRecordBytes);
    if (!read_at(fd, block.data(), n, sizeof header + first * kSiteRecordBytes)) return std::nullopt;
    for (std::uint64_t i = end; i > first; --i) {
      const char* record = block.data() + (i - 1 - first) * kSiteRecordBytes;
      // The address is the record's second number; a record without one is skipped whatever its
      // offset says.
      if (little_endian_u64(record + 8) == 0) continue;
      // i is one past the record's index, so a last stored record at index 2 gives 32 + 3 * 16 =
      // 80.
      const std::uint64_t content = sizeof header + i * kSiteRecordBytes;
      return content == *size ? std::nullopt : std::optional(content);
    }
    end = first;
  }
  return sizeof header == *size ? std::nullopt : std::optional<std::uint64_t>(sizeof header);
}

}  // namespace derodu
