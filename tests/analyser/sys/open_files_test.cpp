// "Does process P have file F open?": by the file, whatever name it is asked by.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "run/run_traces.hpp"
#include "sys/open_files.hpp"
#include "scratch_dir.hpp"

namespace derodu {
namespace {

namespace fs = std::filesystem;

// A child that holds `path` open until the test ends.
class FileHeldOpen : public ::testing::Test {
 protected:
  void SetUp() override {
    std::ofstream(dir_ + "/held") << "held\n";
    std::ofstream(dir_ + "/other") << "other\n";
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(release_), 0);
    child_ = ::fork();
    ASSERT_GE(child_, 0);
    if (child_ == 0) {
      ::close(release_[1]);  // so that the test's close is the end of its input
      const int fd = ::open((dir_ + "/held").c_str(), O_RDONLY);
      char byte = fd >= 0 ? 'y' : 'n';
      if (::write(ready[1], &byte, 1) != 1 || ::read(release_[0], &byte, 1) < 0) ::_exit(1);
      ::_exit(0);  // at the end of the input: the test closed it
    }
    ::close(ready[1]);
    ::close(release_[0]);
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);
    ASSERT_EQ(byte, 'y');
  }
  void TearDown() override {
    ::close(release_[1]);
    if (child_ > 0) ::waitpid(child_, nullptr, 0);
  }
  ScratchDir scratch_{"open-files"};
  std::string dir_ = scratch_.path();
  pid_t child_ = -1;
  int release_[2] = {-1, -1};
};

TEST_F(FileHeldOpen, IsFoundByTheFileItselfUnderAnyOfItsNames) {
  fs::create_hard_link(dir_ + "/held", dir_ + "/hard link");
  fs::create_directory_symlink(dir_, dir_ + "/folder link");
  struct Row {
    std::string path;
    bool open;
  };
  const std::vector<Row> rows{
      {dir_ + "/held", true},
      {dir_ + "/hard link", true},           // its link shows the name it was opened by
      {dir_ + "/folder link/held", true},    // a folder reached through a symbolic link
      {dir_ + "/other", false},
      {dir_ + "/missing", false},
  };
  for (const Row& row : rows) {
    const auto file = identity_of(row.path);
    EXPECT_EQ(file && has_file_open(child_, *file), row.open) << row.path;
    EXPECT_EQ(open_in_live_process(row.path, ::getpid()), row.open) << row.path;
  }
}

TEST_F(FileHeldOpen, AnotherFileNowAtItsPathIsNotTheOneOpen) {
  ASSERT_EQ(std::rename((dir_ + "/held").c_str(), (dir_ + "/moved").c_str()), 0);
  std::ofstream(dir_ + "/held") << "a new file\n";
  EXPECT_FALSE(open_in_live_process(dir_ + "/held", ::getpid()));
  EXPECT_TRUE(open_in_live_process(dir_ + "/moved", ::getpid()));
}

// An empty trace still being written under another of its names stays.
TEST_F(FileHeldOpen, AnEmptyTraceHeldOpenUnderAnotherNameIsNotRemoved) {
  std::ofstream(dir_ + "/held", std::ios::trunc).close();
  fs::create_hard_link(dir_ + "/held", dir_ + "/lock.info.12");
  TidyResult tidy = remove_empty_traces({RecordedTrace{dir_ + "/lock.info.12", 12, "prog", {}, 0}}, ::getpid());
  EXPECT_EQ(tidy.removed, 0u);
  EXPECT_TRUE(fs::exists(dir_ + "/lock.info.12"));
}

}  // namespace
}  // namespace derodu
