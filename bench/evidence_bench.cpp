// The cost of the live watch's two looks at a stuck process: one kernel
// sample (the state of each waiter from /proc, its lock's owner from the
// process's memory) and the stacks of its threads through libdwfl. A child
// of this program blocks N threads on one mutex its main thread holds; the
// figures are medians of RUNS runs. Run: build/bench/evidence_bench [RUNS]
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <thread>
#include <vector>

#include "watch/kernel_evidence.hpp"
#include "watch/thread_stacks.hpp"

namespace {

using Clock = std::chrono::steady_clock;

pthread_mutex_t gate = PTHREAD_MUTEX_INITIALIZER;

void* blocked_thread(void*) {
  pthread_mutex_lock(&gate);
  return nullptr;
}

// The child: `count` threads asleep on `gate`, their tids written to `out`.
[[noreturn]] void run_stuck_child(int count, int out) {
  pthread_mutex_lock(&gate);
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, 64 * 1024);
  for (int i = 0; i < count; ++i) {
    pthread_t thread;
    if (pthread_create(&thread, &attributes, blocked_thread, nullptr) != 0) _exit(1);
  }
  const char ready = 'r';
  (void)!write(out, &ready, 1);
  for (;;) pause();
}

struct StuckChild {
  pid_t pid = -1;
  std::vector<pid_t> waiters;

  explicit StuckChild(int count) {
    int ready[2];
    if (pipe(ready) != 0) std::exit(1);
    pid = fork();
    if (pid == 0) run_stuck_child(count, ready[1]);
    char byte;
    if (read(ready[0], &byte, 1) != 1) std::exit(1);
    close(ready[0]);
    close(ready[1]);
    for (pid_t tid = pid + 1; static_cast<int>(waiters.size()) < count && tid < pid + 10 * count + 100; ++tid)
      if (access(("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid)).c_str(), F_OK) == 0)
        waiters.push_back(tid);
    // Until every thread sleeps on the mutex.
    const derodu::Waiter probe{waiters.back(), reinterpret_cast<std::uint64_t>(&gate), pid};
    while (derodu::observe_waiter(pid, probe, {}).evidence.state != derodu::WaiterState::futex_wait)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~StuckChild() {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
};

template <typename Body>
double median_ms(int runs, Body body) {
  std::vector<double> times;
  for (int run = 0; run < runs; ++run) {
    const auto start = Clock::now();
    body();
    times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

void measure(int threads, int runs) {
  StuckChild child(threads);
  // The same lock's address in the child: it is a copy of this program.
  std::vector<derodu::Waiter> waiters;
  for (pid_t tid : child.waiters) waiters.push_back({tid, reinterpret_cast<std::uint64_t>(&gate), child.pid});
  const std::set<std::uint64_t> locks{reinterpret_cast<std::uint64_t>(&gate)};
  bool all_fit = true;
  const double sample = median_ms(runs, [&] {
    for (const auto& waiter : waiters)
      all_fit &= derodu::observe_waiter(child.pid, waiter, locks).fit == derodu::WaiterObservation::Fit::fits;
  });
  std::size_t taken = 0;
  const double stacks = median_ms(runs, [&] {
    taken = derodu::take_stacks(child.pid, {.tids = child.waiters, .budget = std::chrono::seconds(10)}).threads.size();
  });
  std::printf("%5d waiters: one sample %8.3f ms (%.1f us a waiter%s); stacks %8.1f ms (%zu taken, %.1f us a thread)\n",
              threads, sample, sample * 1000 / threads, all_fit ? "" : ", NOT ALL FIT", stacks, taken,
              stacks * 1000 / threads);
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  std::printf("median of %d runs\n", runs);
  for (int threads : {2, 10, 100, 1000}) measure(threads, runs);
}
