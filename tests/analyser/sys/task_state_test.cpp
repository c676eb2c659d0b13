// What a process's tasks say of it, read from a proc root of the test's own.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "sys/task_state.hpp"
#include "scratch_dir.hpp"

namespace derodu {
namespace {

namespace fs = std::filesystem;

class FakeProc : public ::testing::Test {
 protected:
  // Task 7 of process 7: its state letter, its flags and its pending signals.
  void task(char state, unsigned long flags, const std::string& pending) {
    const std::string dir = root_ + "/7/task/7";
    fs::create_directories(dir);
    std::ofstream(dir + "/stat") << "7 (a) b) " << state << " 1 7 7 0 -1 " << flags << " 291 0 0 0 0 0 0 0 20 0 1 0 9\n";
    std::ofstream(dir + "/status") << "Name:\ta) b\nState:\t" << state << "\nSigQ:\t0/63459\nSigPnd:\t" << pending
                                   << "\nShdPnd:\t0000000000000000\n";
  }
  ScratchDir scratch_{"task-state"};
  std::string root_ = scratch_.path();
};

TEST_F(FakeProc, AProcessLivesOnUntilEveryTaskIsAZombieExitingOrKilled) {
  struct Row {
    char state;
    unsigned long flags;
    std::string pending;
    bool alive;
  };
  for (const Row& row : std::vector<Row>{
           {'S', 0x400000, "0000000000000000", true},
           {'R', 0x400000, "0000000000004000", true},   // SIGTERM pending: it may handle it
           {'Z', 0x400000, "0000000000000000", false},
           {'S', 0x400004, "0000000000000000", false},  // PF_EXITING
           {'S', 0x400000, "0000000000000100", false},  // SIGKILL pending: exit_group() is taking it
       }) {
    task(row.state, row.flags, row.pending);
    EXPECT_EQ(process_alive(7, root_), row.alive) << row.state << " " << row.flags << " " << row.pending;
  }
  EXPECT_FALSE(process_alive(8, root_));
}

}  // namespace
}  // namespace derodu
