// The one /proc/PID/stat parser, whose command name is the program's to choose.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "sys/proc_stat.hpp"

namespace derodu {
namespace {

TEST(ProcStat, TheNameEndsAtTheLastParenthesisAndMissingFieldsAreNone) {
  // Fields 3 to 22 of a real line: the state, the parent (4), the flags (9) and the start time (22).
  const std::string after = " 1 7 7 0 -1 4194560 291 0 0 0 5 9 0 0 20 0 1 0 123456 2666496 186";
  struct Row {
    std::string text;
    bool parsed;
    std::string comm;
    char state;
    std::optional<std::uint64_t> parent, flags, start;
  };
  for (const Row& row : std::vector<Row>{
           {"7 (sh) S" + after, true, "sh", 'S', 1, 4194560, 123456},
           {"7 (a) Z (b) R" + after, true, "a) Z (b", 'R', 1, 4194560, 123456},  // ") " inside the name
           {"7 (x y) Z" + after, true, "x y", 'Z', 1, 4194560, 123456},           // a zombie
           {"7 () S" + after + "\n", true, "", 'S', 1, 4194560, 123456},
           {"7 (sh) S 3 7 7 0 -1", true, "sh", 'S', 3, std::nullopt, std::nullopt},  // cut short
           {"7 (sh) S x", true, "sh", 'S', std::nullopt, std::nullopt, std::nullopt},
           {"7 (sh)", true, "sh", '?', std::nullopt, std::nullopt, std::nullopt},
           {"7 sh S 3", false, "", '?', std::nullopt, std::nullopt, std::nullopt},
           {"7 )sh( S 3", false, "", '?', std::nullopt, std::nullopt, std::nullopt},
           {"", false, "", '?', std::nullopt, std::nullopt, std::nullopt},
       }) {
    const auto stat = ProcStat::parse(row.text);
    ASSERT_EQ(stat.has_value(), row.parsed) << row.text;
    if (!stat) continue;
    EXPECT_EQ(stat->comm(), row.comm) << row.text;
    EXPECT_EQ(stat->state(), row.state) << row.text;
    EXPECT_EQ(stat->unsigned_field(ProcStat::kParent), row.parent) << row.text;
    EXPECT_EQ(stat->unsigned_field(ProcStat::kFlags), row.flags) << row.text;
    EXPECT_EQ(stat->unsigned_field(ProcStat::kStartTime), row.start) << row.text;
  }
}

}  // namespace
}  // namespace derodu
