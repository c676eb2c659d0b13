// Locks in the kinds of static storage only C++ has: namespaces, the
// anonymous namespace, class static members (a two-dimensional array among
// them), function-local statics of free and member functions, members of
// array elements; named threads take a lock too.
#include <mutex>

#include "names_host.h"

namespace net {
pthread_mutex_t conn_mutex = PTHREAD_MUTEX_INITIALIZER;
namespace detail {
std::mutex pool_mutex;
}
}  // namespace net

namespace {
pthread_mutex_t hidden_lock = PTHREAD_MUTEX_INITIALIZER;
}

class Logger {
 public:
  static std::mutex mutex_;
  static pthread_spinlock_t spins_[2][3];
  pthread_mutex_t* write_lock();
};
std::mutex Logger::mutex_;
pthread_spinlock_t Logger::spins_[2][3];

pthread_mutex_t* Logger::write_lock() {
  // One object serves every call, so main gets the same address whether it locks the mutex or
  // reports it.
  static pthread_mutex_t log_lock = PTHREAD_MUTEX_INITIALIZER;
  return &log_lock;
}

std::mutex* next_id_lock() {
  static std::mutex counter_lock;
  return &counter_lock;
}

struct Shard {
  int hits;
  std::mutex mu;
};
Shard shards[4];

template <typename Lock>
void take(Lock* lock) {
  lock->lock();
  lock->unlock();
}

int main() {
  named_threads threads;
  // Returns only after both threads have taken conn_mutex and printed their names, so those lines
  // precede the first @lock line.
  start_named_threads(&threads, &net::conn_mutex);
  take_mutex(&net::conn_mutex);
  tell_lock(&net::conn_mutex, "net::conn_mutex", &net::conn_mutex, 0, "net::conn_mutex");
  take(&net::detail::pool_mutex);
  tell_lock(&net::detail::pool_mutex, "net::detail::pool_mutex", &net::detail::pool_mutex, 0,
            "net::detail::pool_mutex");
  take_mutex(&hidden_lock);
  // Internal linkage keeps this symbol out of the dynamic table, hence LOCAL is 1.
  tell_lock(&hidden_lock, "anonymous::hidden_lock", &hidden_lock, 1, "(anonymous namespace)::hidden_lock");
  take(&Logger::mutex_);
  tell_lock(&Logger::mutex_, "Logger::mutex_", &Logger::mutex_, 0, "Logger::mutex_");
  take_spin(&Logger::spins_[1][2]);
  // The holder is the whole array, so the offset covers 1 * 3 + 2 = 5 elements: 20 bytes with a
  // 4-byte spin lock.
  tell_lock(&Logger::spins_[1][2], "Logger::spins_", &Logger::spins_, 0, "Logger::spins_[1][2]");
  Logger logger;
  take_mutex(logger.write_lock());
  tell_lock(logger.write_lock(), "Logger::write_lock()::log_lock", logger.write_lock(), 1,
            "log_lock in Logger::write_lock()");
  take(next_id_lock());
  tell_lock(next_id_lock(), "next_id_lock()::counter_lock", next_id_lock(), 1, "counter_lock in next_id_lock()");
  take(&shards[2].mu);
  // The offset spans two whole shards plus the offset of mu: 2 * 48 + 8 = 104 if std::mutex takes
  // 40 bytes aligned to 8.
  tell_lock(&shards[2].mu, "shards", &shards, 0, "shards[2].mu");
  auto* on_heap = new std::mutex;
  take(on_heap);
  tell_lock(on_heap, "-", nullptr, 0, "heap");
  // Blocks until standard input closes, then joins the threads. The heap mutex must stay allocated
  // until then, so that its reported address remains valid.
  ready_then_wait(&threads);
  delete on_heap;
  return 0;
}
