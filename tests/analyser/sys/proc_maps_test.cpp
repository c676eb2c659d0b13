// The /proc/PID/maps parser.
#include <gtest/gtest.h>

#include "sys/proc_maps.hpp"

namespace derodu {
namespace {

TEST(ProcMaps, ReadsEveryFieldAndPathsWithSpaces) {
  const auto mappings = parse_proc_maps(
      "55d0c1a00000-55d0c1a01000 r--p 00000000 fd:01 1048612                    /usr/bin/my server\n"
      "55d0c1a02000-55d0c1a04000 rw-p 00002000 fd:01 1048612                    /usr/bin/my server\n"
      "55d0c1a04000-55d0c1a09000 rw-p 00000000 00:00 0 \n"
      "55d0c2000000-55d0c2021000 rw-p 00000000 00:00 0                          [heap]\n"
      "not a mapping\n"
      "7ffd1000-7ffd2000 rw-p zz 00:00 0 [stack]\n"
      "7ffd3000-7ffd4000 r-xp 00000000 00:00 0");
  // Seven lines go in and five come out: the one that is no mapping and the one whose offset, zz,
  // is not hex are dropped without ending the parse.
  ASSERT_EQ(mappings.size(), 5u);
  EXPECT_EQ(mappings[0].start, 0x55d0c1a00000u);
  EXPECT_EQ(mappings[0].end, 0x55d0c1a01000u);
  EXPECT_EQ(mappings[0].permissions, "r--p");
  EXPECT_EQ(mappings[0].device, "fd:01");
  EXPECT_EQ(mappings[0].inode, 1048612u);
  EXPECT_EQ(mappings[0].path, "/usr/bin/my server");
  EXPECT_TRUE(mappings[0].file_backed());
  EXPECT_EQ(mappings[1].file_offset, 0x2000u);
  // Only a space follows the inode on this line, and it must not end up in the path.
  EXPECT_EQ(mappings[2].path, "");
  EXPECT_FALSE(mappings[2].file_backed());
  EXPECT_EQ(mappings[3].path, "[heap]");
  // A path alone does not make a mapping file-backed: [heap] has one, but its inode is 0.
  EXPECT_FALSE(mappings[3].file_backed());
  // Index 4 is the seventh line, as dropped lines leave no gap.
  EXPECT_EQ(mappings[4].start, 0x7ffd3000u);  // the last line needs no newline
  EXPECT_FALSE(mappings[0].build_id);
}

}  // namespace
}  // namespace derodu
