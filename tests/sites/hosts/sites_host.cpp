// Host for the call-site cases: each mode takes its locks from known code and
// tells the driver on standard output, one "@" line each:
//   @pid PID
//   @module PATH BASE   (where a module that takes locks is loaded)
//   @lock ADDRESS
//   @await STEP         (then it waits for a line on standard input)
#include <dlfcn.h>
#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <semaphore.h>
#include <string>

namespace {

void say_module(const void* code) {
  Dl_info info{};
  if (dladdr(code, &info) == 0 || info.dli_fname == nullptr) std::exit(3);
  char path[4096];
  const char* name = info.dli_fname;
  // The main program's own entry names no file: its path is /proc's.
  if (name[0] == '\0') {
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) std::exit(3);
    path[n] = '\0';
    name = path;
  }
  std::printf("@module %s %p\n", name, info.dli_fbase);
  std::fflush(stdout);
}

void say_lock(const void* lock) {
  std::printf("@lock %p\n", lock);
  std::fflush(stdout);
}

void await_step(const char* step) {
  std::printf("@await %s\n", step);
  std::fflush(stdout);
  char line[16];
  if (std::fgets(line, sizeof line, stdin) == nullptr) std::exit(4);
}

// --- heap: one lock, held long from one function, waited for from another ---

constexpr int kRounds = 3;
pthread_mutex_t* heap_lock;
sem_t holding, done_waiting;
pid_t waiter_tid;

// The number of request lines of `tid` for `lock` in this process's own
// trace: once the waiter's is there, a release comes after its request.
int request_lines(const void* lock, pid_t tid) {
  const char* dir = std::getenv("DERODU_TRACE_DIR");
  std::string path = std::string(dir && *dir ? dir : "/tmp") + "/lock.info." + std::to_string(getpid());
  char start[64], end[32];
  std::snprintf(start, sizeof start, "1|%lx|", reinterpret_cast<unsigned long>(lock));
  std::snprintf(end, sizeof end, "|%d", static_cast<int>(tid));
  FILE* f = std::fopen(path.c_str(), "r");
  if (f == nullptr) return 0;
  int n = 0;
  char line[128];
  while (std::fgets(line, sizeof line, f) != nullptr) {
    line[std::strcspn(line, "\n")] = '\0';
    const std::size_t length = std::strlen(line), tail = std::strlen(end);
    if (std::strncmp(line, start, std::strlen(start)) == 0 && length > tail &&
        std::strcmp(line + length - tail, end) == 0)
      ++n;
  }
  std::fclose(f);
  return n;
}

__attribute__((noinline)) void hold_for_a_while(pthread_mutex_t* m, int round) {
  pthread_mutex_lock(m);
  sem_post(&holding);
  while (request_lines(m, waiter_tid) < round + 1) usleep(1000);
  usleep(20000);  // the hold is at least this long
  pthread_mutex_unlock(m);
}

__attribute__((noinline)) void wait_for_it(pthread_mutex_t* m) {
  pthread_mutex_lock(m);
  pthread_mutex_unlock(m);
}

void* waiter(void*) {
  waiter_tid = gettid();
  for (int i = 0; i < kRounds; ++i) {
    sem_wait(&holding);
    wait_for_it(heap_lock);
    sem_post(&done_waiting);
  }
  return nullptr;
}

int mode_heap() {
  heap_lock = static_cast<pthread_mutex_t*>(std::malloc(sizeof(pthread_mutex_t)));
  pthread_mutex_init(heap_lock, nullptr);
  say_lock(heap_lock);
  sem_init(&holding, 0, 0);
  sem_init(&done_waiting, 0, 0);
  pthread_t t;
  pthread_create(&t, nullptr, waiter, nullptr);
  while (__atomic_load_n(&waiter_tid, __ATOMIC_SEQ_CST) == 0) usleep(1000);
  for (int i = 0; i < kRounds; ++i) {
    hold_for_a_while(heap_lock, i);
    sem_wait(&done_waiting);
  }
  pthread_join(t, nullptr);
  return 0;
}

// --- guard: a std::mutex member taken through std::lock_guard ---------------

struct Cache {
  std::mutex mu;
  int value = 0;
  __attribute__((noinline)) int get() {
    std::lock_guard<std::mutex> guard(mu);
    return value;
  }
};

int mode_guard() {
  Cache* cache = new Cache;
  say_lock(&cache->mu);
  int sum = 0;
  for (int i = 0; i < 4; ++i) sum += cache->get();
  delete cache;
  return sum;
}

// --- wrapper: the program's own lock function, called from two places -------

pthread_mutex_t wrapped = PTHREAD_MUTEX_INITIALIZER;

// As real wrappers do, it checks the result: no tail call, so the lock call
// returns into the wrapper.
extern "C" __attribute__((noinline)) void own_lock(pthread_mutex_t* m) {
  if (pthread_mutex_lock(m) != 0) std::abort();
}
extern "C" __attribute__((noinline)) void own_unlock(pthread_mutex_t* m) { pthread_mutex_unlock(m); }

__attribute__((noinline)) void first_caller() {
  own_lock(&wrapped);
  own_unlock(&wrapped);
}

__attribute__((noinline)) void second_caller() {
  for (int i = 0; i < 2; ++i) {
    own_lock(&wrapped);
    own_unlock(&wrapped);
  }
}

int mode_wrapper() {
  say_lock(&wrapped);
  first_caller();
  second_caller();
  return 0;
}

// --- plugin: a library opened after the start takes a lock ------------------

int mode_plugin(const char* plugin) {
  pthread_mutex_t own = PTHREAD_MUTEX_INITIALIZER;
  wait_for_it(&own);  // a line before the plugin comes
  void* handle = dlopen(plugin, RTLD_NOW);
  if (handle == nullptr) return 5;
  auto take = reinterpret_cast<void (*)(pthread_mutex_t*)>(dlsym(handle, "plugin_take"));
  if (take == nullptr) return 6;
  say_module(reinterpret_cast<const void*>(take));
  auto* lock = static_cast<pthread_mutex_t*>(std::malloc(sizeof(pthread_mutex_t)));
  pthread_mutex_init(lock, nullptr);
  say_lock(lock);
  take(lock);
  await_step("plugin");  // until the run has seen the plugin mapped
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::printf("@pid %d\n", static_cast<int>(getpid()));
  say_module(reinterpret_cast<const void*>(&mode_heap));
  // A program that ends within a few ms may end before the run has read its
  // mappings, and then nothing names its sites: each case waits for them.
  await_step("program");
  if (argc >= 2 && std::strcmp(argv[1], "heap") == 0) return mode_heap();
  if (argc >= 2 && std::strcmp(argv[1], "guard") == 0) return mode_guard();
  if (argc >= 2 && std::strcmp(argv[1], "wrapper") == 0) return mode_wrapper();
  if (argc >= 3 && std::strcmp(argv[1], "plugin") == 0) return mode_plugin(argv[2]);
  std::fprintf(stderr, "usage: %s heap|guard|wrapper|plugin PLUGIN\n", argv[0]);
  return 2;
}
