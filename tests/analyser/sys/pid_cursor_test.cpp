/*
 * Counts how often a pid was handed out between two looks at a fake proc root's last pid. Looks
 * give positions that keep growing when pids wrap, so two of them bound a span.
 */
#include "sys/pid_cursor.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "scratch_dir.hpp"

namespace derodu {
namespace {

// A proc root whose allocator hands out pids below 1000.
struct FakeAllocator {
  ScratchDir dir{"pid-cursor"};
  FakeAllocator() {
    std::filesystem::create_directories(dir.path() + "/sys/kernel");
    dir.put("sys/kernel/pid_max", "1000\n");
    at(500);
  }
  void at(int last_pid) const { dir.put("sys/kernel/ns_last_pid", std::to_string(last_pid) + "\n"); }
};

TEST(PidCursor, CountsTheTimesAPidWasHandedOutAcrossRounds) {
  FakeAllocator fake;
  PidCursor cursor(fake.dir.path());
  const std::uint64_t start = cursor.look().value();
  fake.at(700);
  const std::uint64_t mid = cursor.look().value();
  fake.at(600);  // round again, past 999
  const std::uint64_t end = cursor.look().value();
  ASSERT_LT(start, mid);
  ASSERT_LT(mid, end);
  // A span leaves out its start and takes in its end: 500 counts 0 from start, 600 counts 1 up to
  // mid. 550 counts 2 up to end, once before 700 and once after the wrap.
  struct {
    int pid;
    std::uint64_t from, to, times;
  } cases[] = {{600, start, mid, 1}, {400, start, mid, 0}, {500, start, mid, 0} /* handed out before */,
               {550, start, end, 2}, {800, mid, end, 1},   {600, mid, end, 1},   {601, mid, end, 0}};
  for (const auto& c : cases) EXPECT_EQ(cursor.handed_out(c.pid, c.from, c.to), c.times) << c.pid;
}

// The root is empty, so look() has no last pid to read and gives none.
TEST(PidCursor, NoCursorWithoutTheKernelsWord) {
  ScratchDir empty("pid-cursor");
  PidCursor cursor(empty.path());
  EXPECT_EQ(cursor.look(), std::nullopt);
}

}  // namespace
}  // namespace derodu
