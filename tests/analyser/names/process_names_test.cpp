// A process's names from a context: the trace's process and a forked child
// split out of its file, and the context read from a live process's /proc.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <filesystem>
#include <semaphore>
#include <thread>

#include "context/live_context.hpp"
#include "names/context_names.hpp"
#include "sys/process_tree.hpp"
#include "trace_fixture.hpp"
#include "scratch_dir.hpp"

// A lock in this program's static storage, named from its own debug information.
pthread_mutex_t process_names_test_lock = PTHREAD_MUTEX_INITIALIZER;

namespace derodu::testing {
namespace {

std::uint64_t address_of(const void* p) { return reinterpret_cast<std::uint64_t>(p); }

std::string hex(std::uint64_t a) {
  char text[32];
  std::snprintf(text, sizeof text, "%llx", static_cast<unsigned long long>(a));
  return text;
}

// A trace of pid 100's threads taking this program's lock and a heap one.
std::unique_ptr<Analysed> trace_of_locks(const void* heap) {
  return analyse_lines({"1|" + hex(address_of(&process_names_test_lock)) + "|10|100",
                        "0|" + hex(address_of(&process_names_test_lock)) + "|11|100",
                        "1|" + hex(address_of(heap)) + "|12|100", "0|" + hex(address_of(heap)) + "|13|100"});
}

RunContext context_with_own_mappings() {
  RunContext context;
  context.path = "/tmp/lock.info.100.context";
  context.pid = 100;
  context.parent_pid = 99;
  context.program = "/usr/bin/prog";
  context.command_line = std::vector<std::string>{"prog", "-x"};
  context.children = {{200, 150, 5}};
  context.mappings[100] = parse_proc_maps(read_small_file("/proc/self/maps"));
  return context;
}

TEST(NamesFromContext, TheTracesProcessAndAForkedChildOfIt) {
  auto heap = std::make_unique<pthread_mutex_t>();
  auto a = trace_of_locks(heap.get());
  const RunContext context = context_with_own_mappings();
  const std::uint64_t lock = address_of(&process_names_test_lock);
  struct {
    std::int32_t pid;
    std::optional<std::vector<std::string>> command_line;
    std::optional<std::int32_t> parent_pid, forked_from;
  } cases[] = {
      {100, std::vector<std::string>{"prog", "-x"}, 99, std::nullopt},
      // A child runs its parent's program (and, not seen apart, has its
      // parent's mappings); its parent is the one the context saw fork it.
      {200, std::nullopt, 150, 100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pid);
    ProcessNames names = names_from_context(context, c.pid, a->model, {{100, ThreadName{100, "main", 1}}});
    EXPECT_EQ(names.context, context.path);
    EXPECT_EQ(names.program, "/usr/bin/prog");
    EXPECT_EQ(names.command_line, c.command_line);
    EXPECT_EQ(names.parent_pid, c.parent_pid);
    EXPECT_EQ(names.forked_from, c.forked_from);
    EXPECT_EQ(names.thread_label(100), "main (100)");
    ASSERT_EQ(names.locks.size(), 1u);  // the heap lock has no name
    EXPECT_EQ(names.locks.at(lock).name, "process_names_test_lock");
    EXPECT_EQ(names.lock_label(lock), "process_names_test_lock (" + format_address(lock) + ")");
    EXPECT_FALSE(names.empty());
  }
}

TEST(NamesFromContext, ThreadLabelsOfKnownUnnamedAndReusedThreads) {
  ProcessNames names;
  names.threads = {{7, ThreadName{7, "worker", 1}}, {8, ThreadName{8, "", 1}}, {1007, ThreadName{7, "worker", 2}}};
  struct {
    std::int32_t key;
    const char* label;
    std::int32_t real_tid;
    std::uint32_t instance;
  } cases[] = {{7, "worker (7)", 7, 1}, {8, "8", 8, 1}, {1007, "worker (7#2)", 7, 2}, {9, "9", 9, 1}};
  for (const auto& c : cases) {
    EXPECT_EQ(names.thread_label(c.key), c.label);
    EXPECT_EQ(names.real_tid(c.key), c.real_tid);
    EXPECT_EQ(names.instance(c.key), c.instance);
  }
  EXPECT_TRUE(names.thread_before(7, 1007));
  EXPECT_TRUE(names.thread_before(1007, 8));
}

// The trace's name holds this process's pid; the process has the file open.
class LiveTrace : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = (dir_ / ("lock.info." + std::to_string(::getpid()))).string();
    fd_ = ::open(path_.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd_, 0);
  }
  void TearDown() override {
    if (fd_ >= 0) ::close(fd_);
  }
  ScratchDir scratch_{"names"};
  std::filesystem::path dir_ = scratch_.path();
  std::string path_;
  int fd_ = -1;
};

TEST_F(LiveTrace, TheProcessWritingTheTraceTellsItsThreadsProgramAndMappings) {
  std::binary_semaphore named(0), done(0);
  std::int32_t worker_tid = 0;
  std::thread worker([&] {
    pthread_setname_np(pthread_self(), "names-worker");
    worker_tid = static_cast<std::int32_t>(::gettid());
    named.release();
    done.acquire();
  });
  named.acquire();
  std::optional<RunContext> context = context_from_live_process(path_);
  done.release();
  worker.join();
  ASSERT_TRUE(context.has_value());
  EXPECT_EQ(context->path, "/proc/" + std::to_string(::getpid()));
  EXPECT_EQ(context->pid, ::getpid());
  EXPECT_EQ(context->parent_pid, ::getppid());
  EXPECT_EQ(context->program, std::filesystem::canonical("/proc/self/exe").string());
  ASSERT_TRUE(context->command_line.has_value());
  EXPECT_FALSE(context->command_line->empty());
  std::map<std::int32_t, ThreadName> threads = thread_names_by_tid(*context, context->pid);
  ASSERT_TRUE(threads.count(worker_tid));
  EXPECT_EQ(threads.at(worker_tid).name, "names-worker");
  EXPECT_TRUE(threads.count(::getpid()));  // the main thread
  // Every mapping is a file's, with the build-id of the file as mapped.
  const std::vector<Mapping>& maps = context->mappings.at(context->pid);
  ASSERT_FALSE(maps.empty());
  bool own = false;
  for (const Mapping& m : maps) {
    EXPECT_TRUE(m.file_backed()) << m.path;
    if (m.path == *context->program) own = m.build_id.has_value();
  }
  EXPECT_TRUE(own) << "no build-id for the program's own mappings";
  auto heap = std::make_unique<pthread_mutex_t>();
  auto a = trace_of_locks(heap.get());
  ProcessNames names = names_from_context(*context, context->pid, a->model, threads);
  EXPECT_EQ(names.lock_name(address_of(&process_names_test_lock))->name, "process_names_test_lock");
  EXPECT_TRUE(names.warnings.empty());
}

TEST_F(LiveTrace, NoContextUnlessThisVeryFileIsOpenInAProcessOfThatPid) {
  // A copy of the trace: the same name elsewhere, which the process does not have open.
  const std::string copy = (dir_ / "copy").string();
  std::filesystem::create_directories(copy);
  const std::string copied = copy + "/lock.info." + std::to_string(::getpid());
  std::filesystem::copy_file(path_, copied);
  EXPECT_FALSE(context_from_live_process(copied).has_value());
  // A name without a pid, and a pid with no process.
  const std::string no_pid = (dir_ / "lock.info.x").string();
  std::filesystem::copy_file(path_, no_pid);
  EXPECT_FALSE(context_from_live_process(no_pid).has_value());
  EXPECT_FALSE(context_from_live_process("/nonexistent/lock.info.1").has_value());
  // The file itself once closed.
  ::close(fd_);
  fd_ = -1;
  EXPECT_FALSE(context_from_live_process(path_).has_value());
}

}  // namespace
}  // namespace derodu::testing
