// Where the content of a mapped writer's file ends: the trace's first zero
// byte at a line start, the sites file's last record with an address.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <initializer_list>
#include <optional>
#include <string>

#include "trace/trace_content.hpp"
#include "scratch_dir.hpp"

namespace derodu {
namespace {

// Writes made-up contents to a scratch file, lets a function examine them through a read-only
// descriptor and compares the offset it returns with the expected one. Both tests loop over a
// table of cases and go through `of`; a result without a value means that no such end was found.
// The sites test builds its input byte by byte with the small helpers above it.
class ContentEnd : public ::testing::Test {
 protected:
  // What `find` says of a file holding `bytes`.
  template <typename Find>
  std::optional<std::uint64_t> of(const std::string& bytes, Find find) {
    const std::string path = scratch_.path() + "/file";
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the file is opened for reading; trunc drops the bytes of the previous case.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    const int fd = ::open(path.c_str(), O_RDONLY);
    EXPECT_GE(fd, 0);
    const std::optional<std::uint64_t> end = find(fd);
    ::close(fd);
    return end;
  }
  ScratchDir scratch_{"content"};
};

std::string zeros(std::size_t n) { return std::string(n, '\0'); }

TEST_F(ContentEnd, ATraceEndsAtItsFirstZeroByteAtALineStart) {
  // Sixteen bytes, so a zero tail right after them is expected to start at offset 16. In the case
  // across blocks, 65535 x's and a line feed fill the first 64 KiB, and the first zero is at
  // offset 65536.
  const std::string lines = "1|a|1|1\n0|a|2|1\n";
  struct Case {
    const char* what;
    std::string bytes;
    std::optional<std::uint64_t> end;
  } cases[] = {
      {"a normal end", lines, std::nullopt},
      {"empty", "", std::nullopt},
      {"a zero tail", lines + zeros(1 << 17), lines.size()},
      {"zeros only", zeros(4096), 0},
      {"a gap before later lines", lines + zeros(8) + "1|b|3|2\n" + zeros(100), lines.size()},
      {"a zero inside a line", "1|a|1|1\n0|a" + zeros(100), std::nullopt},
      {"a zero tail across blocks", std::string((1 << 16) - 1, 'x') + "\n" + zeros(10), 1u << 16},
  };
  for (const Case& c : cases) EXPECT_EQ(of(c.bytes, trace_content_bytes), c.end) << c.what;
}

std::string u64s(std::initializer_list<std::uint64_t> values) {
  std::string bytes;
  // Least significant byte first: 0x803 becomes 03 08 and six zero bytes.
  for (std::uint64_t value : values)
    for (int i = 0; i < 8; ++i) bytes += static_cast<char>(value >> (8 * i) & 0xff);
  return bytes;
}

std::string record(std::uint64_t offset, std::uint64_t address) { return u64s({offset, address}); }

TEST_F(ContentEnd, ASitesFileEndsAfterItsLastRecordWithAnAddress) {
  constexpr std::uint64_t kDevice = 0x803, kInode = 4242;
  // The expected ends follow from a header of 32 bytes and records of 16: two records end at 64,
  // three at 80.
  const std::string header = std::string(kSitesMagic) + u64s({kDevice, kInode});
  const std::string two = record(0, 0x401000) + record(8, 0x401010);
  struct Case {
    const char* what;
    std::string bytes;
    std::optional<std::uint64_t> end;
  } cases[] = {
      {"a normal end", header + two, std::nullopt},
      {"a zero tail", header + two + zeros(1 << 17), 64},
      {"an unused record before a last one", header + record(0, 0x401000) + record(8, 0) + record(16, 0x401020) +
                                                 zeros(32), 80},
      {"no record used", header + zeros(64), 32},
      {"the header alone", header, std::nullopt},
      {"another trace's", std::string(kSitesMagic) + u64s({kDevice, kInode + 1}) + two + zeros(64), std::nullopt},
      {"no sites header", "1|a|1|1\n" + zeros(64), std::nullopt},
  };
  auto find = [&](int fd) { return sites_content_bytes(fd, kDevice, kInode); };
  for (const Case& c : cases) EXPECT_EQ(of(c.bytes, find), c.end) << c.what;
}

}  // namespace
}  // namespace derodu
