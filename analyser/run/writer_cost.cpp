#include "run/writer_cost.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <filesystem>
#include <system_error>
#include <vector>

#include "base/clock.hpp"

namespace derodu {
namespace {

constexpr std::uint64_t kPairs = 1000;  // per batch
constexpr int kBatches = 4;             // after one that warms the file's first pages
constexpr int kAnswerWithinMs = 1000;

// The best of the batches' times, in ns: the least disturbed by anything
// else on the machine.
std::uint64_t best_batch_ns() {
  pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
  std::uint64_t best = UINT64_MAX;
  for (int batch = 0; batch <= kBatches; ++batch) {
    const std::int64_t start = clock_ns(CLOCK_MONOTONIC);
    for (std::uint64_t i = 0; i < kPairs; ++i) {
      ::pthread_mutex_lock(&mutex);
      ::pthread_mutex_unlock(&mutex);
    }
    const auto took = static_cast<std::uint64_t>(clock_ns(CLOCK_MONOTONIC) - start);
    if (batch > 0) best = std::min(best, took);
  }
  return best;
}

// The host's answer, read within the time it has; nullopt without one.
std::optional<std::uint64_t> read_answer(int fd) {
  std::string text;
  const std::int64_t deadline = clock_ns(CLOCK_MONOTONIC) + kAnswerWithinMs * 1'000'000LL;
  for (;;) {
    const std::int64_t left = (deadline - clock_ns(CLOCK_MONOTONIC)) / 1'000'000;
    pollfd p{fd, POLLIN, 0};
    if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) return std::nullopt;
    char buf[64];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  unsigned long long ns = 0, pairs = 0;
  if (std::sscanf(text.c_str(), "%llu %llu", &ns, &pairs) != 2 || pairs != kPairs) return std::nullopt;
  return ns;
}

constexpr std::uint64_t kLines = 2 * kPairs * (kBatches + 1);
constexpr std::uint64_t kShortestLine = sizeof "1|0|0|1\n" - 1;

// Whether the library wrote the host's lines into `dir` (an executable that
// takes the lock calls itself, as a sanitizer's does, leaves them unseen).
bool traced_in(const std::string& dir) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec))
    if (entry.path().extension() != ".sites" && entry.file_size(ec) >= kLines * kShortestLine) return true;
  return false;
}

// Runs the host into `dir`; its best batch's time, if it gave one.
std::optional<std::uint64_t> run_host(const std::string& library, TraceWriter writer, const std::string& dir) {
  std::vector<std::string> env = preload_environment(library, dir, writer);
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string name = "derodu", argument(kWriterCostHostArgument);
  char* argv[] = {name.data(), argument.data(), nullptr};
  int answer[2];
  if (::pipe2(answer, O_CLOEXEC) != 0) return std::nullopt;
  const pid_t host = ::fork();
  if (host == 0) {  // async-signal-safe calls only from here on
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    ::dup2(null, STDIN_FILENO);
    ::dup2(answer[1], STDOUT_FILENO);
    ::dup2(null, STDERR_FILENO);  // the library's own notes are no answer
    ::execve("/proc/self/exe", argv, envp.data());
    ::_exit(127);
  }
  ::close(answer[1]);
  std::optional<std::uint64_t> ns = host > 0 ? read_answer(answer[0]) : std::nullopt;
  ::close(answer[0]);
  if (host > 0) {
    if (!ns) ::kill(host, SIGKILL);
    int status = 0;
    while (::waitpid(host, &status, 0) < 0 && errno == EINTR) {
    }
  }
  return ns;
}

}  // namespace

int writer_cost_host() {
  std::printf("%" PRIu64 " %" PRIu64 "\n", best_batch_ns(), kPairs);
  return std::fflush(stdout) == 0 ? 0 : 1;
}

std::optional<WriterCostFact> measure_writer_cost(const std::string& library, TraceWriter writer) {
  std::error_code ec;
  std::string dir = (std::filesystem::temp_directory_path(ec) / "derodu-cost.XXXXXX").string();
  if (ec || ::mkdtemp(dir.data()) == nullptr) return std::nullopt;
  std::optional<std::uint64_t> traced = run_host(library, writer, dir);
  if (traced && !traced_in(dir)) traced.reset();
  std::filesystem::remove_all(dir, ec);  // the host's trace and sites: this run's own
  if (!traced) return std::nullopt;
  const std::uint64_t untraced = best_batch_ns();
  WriterCostFact fact;
  fact.writer = std::string(writer_name(writer));
  fact.ns_per_line = std::max<std::uint64_t>(1, (*traced - std::min(*traced, untraced)) / (2 * kPairs));
  fact.lines = kLines;
  fact.seen_ns = clock_ns(CLOCK_REALTIME);
  return fact;
}

}  // namespace derodu
