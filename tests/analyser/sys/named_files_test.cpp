// Files that a trace, a context or /proc names: never waited for (a FIFO),
// read only when regular, and, for another user's context, opened with that
// user's access.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <latch>
#include <thread>

#include <fmt/format.h>

#include "base/named_files.hpp"
#include "names/lock_names.hpp"
#include "sys/proc_facts.hpp"
#include "sys/process_tree.hpp"
#include "scratch_dir.hpp"

namespace derodu {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr uid_t kNobody = 65534;

class NamedFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    ::chmod(dir_.c_str(), 0755);
  }

  std::string fifo(const std::string& name) {
    const std::string path = dir_ + "/" + name;
    EXPECT_EQ(::mkfifo(path.c_str(), 0644), 0) << path;
    return path;
  }

  ScratchDir scratch_{"named"};
  std::string dir_ = scratch_.path();
};

// Runs `call`. Opens of `fifo` that wait for a writer are let go after a
// long deadline by opening it for writing (as often as it is opened again),
// so that the fault fails the test instead of hanging it. True when `call`
// returned on its own.
bool returns_without_waiting_on(const std::string& fifo, const std::function<void()>& call) {
  std::atomic<bool> done{false}, released{false};
  std::thread watchdog([&] {
    const auto give_up = std::chrono::steady_clock::now() + 20s;
    while (!done && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(10ms);
    while (!done) {
      released = true;
      const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);  // succeeds only while a reader waits
      if (writer >= 0) ::close(writer);
      std::this_thread::sleep_for(10ms);
    }
  });
  call();
  done = true;
  watchdog.join();
  return !released;
}

TEST_F(NamedFiles, OnlyARegularFileIsOpened) {
  const std::string regular = dir_ + "/regular";
  ::close(::open(regular.c_str(), O_WRONLY | O_CREAT, 0600));
  const std::string link = dir_ + "/link";
  ASSERT_EQ(::symlink(regular.c_str(), link.c_str()), 0);
  const int fd = open_regular_file(regular);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0) << "reads wait again on a regular file";
  ::close(fd);
  const struct {
    std::string path;
    int error;
  } refused[] = {{fifo("fifo"), EINVAL}, {dir_, EINVAL}, {"/dev/null", EINVAL}, {link, ELOOP},
                 {"/proc/self/status", EINVAL}};
  for (const auto& r : refused) {
    errno = 0;
    EXPECT_EQ(open_regular_file(r.path), -1) << r.path;
    EXPECT_EQ(errno, r.error) << r.path;
  }
}

// A mapped file whose path now holds a FIFO (planted by the file's owner,
// "data (deleted)" after the file was replaced): the run reads the mapped
// file's build-id and never opens the FIFO for good.
TEST_F(NamedFiles, ABuildIdIsNeverWaitedForAtAFifo) {
  const std::string planted = fifo("data (deleted)");
  struct stat st {};
  ASSERT_EQ(::stat(planted.c_str(), &st), 0);
  const Mapping mapped{0x1000, 0x2000, "r--p", 0, fmt::format("{:02x}:{:02x}", major(st.st_dev), minor(st.st_dev)),
                       st.st_ino, planted, std::nullopt};
  BuildIds ids;
  std::optional<std::string> id = "unread";
  EXPECT_TRUE(returns_without_waiting_on(planted, [&] { id = ids.of("/proc/self", mapped); }));
  EXPECT_EQ(id, std::nullopt);
}

// The debug link names a file beside the module: its owner can put a FIFO
// there. The locks are named without its debug information.
TEST_F(NamedFiles, ADebugLinkToAFifoIsNeverWaitedFor) {
  const std::string original = fs::canonical(NAMES_FIXTURE_DEBUGLINK).string();
  const std::string copy = dir_ + "/program";
  fs::copy_file(original, copy);
  const std::string planted = fifo(fs::path(original).filename().string() + ".debug");
  std::vector<Mapping> mappings = parse_proc_maps(read_small_file("/proc/self/maps"));
  // The copy stands where a module of this process is, for the lookup alone.
  for (Mapping& m : mappings)
    if (m.file_backed() && m.file_offset == 0) {
      m.path = copy;
      break;
    }
  LockNames result;
  EXPECT_TRUE(returns_without_waiting_on(planted, [&] {
    LockNamer namer(mappings);
    result = namer.name({mappings.front().start});
  }));
}

TEST_F(NamedFiles, AnotherUsersAccessHoldsOnlyOnTheThreadThatTookIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to take another user's access";
  const std::string secret = dir_ + "/root-only";
  ::close(::open(secret.c_str(), O_WRONLY | O_CREAT, 0600));
  auto readable = [&] {
    const int fd = open_regular_file(secret);
    if (fd >= 0) ::close(fd);
    return fd >= 0;
  };
  std::latch taken(1), looked(1);
  bool as_nobody = true;
  std::thread other([&] {
    FileAccessOf access(kNobody);
    EXPECT_TRUE(access.ok());
    as_nobody = readable();
    taken.count_down();
    looked.wait();
  });
  taken.wait();
  EXPECT_TRUE(readable()) << "root's other threads keep root's access";
  looked.count_down();
  other.join();
  EXPECT_FALSE(as_nobody) << "a file only root may read was opened with another user's access";
  {
    FileAccessOf access(kNobody);
    EXPECT_FALSE(readable());
  }
  EXPECT_TRUE(readable()) << "root's access is back once the access ends";
  FileAccessOf own(0);
  EXPECT_TRUE(own.ok() && readable()) << "root's own files stay root's";
}

}  // namespace
}  // namespace derodu
