// A library initialised before the tracer whose constructor starts two
// threads that lock at the same moment, so that both race to make the first
// lock call of the process; it joins them before it returns.
#include <pthread.h>
#include <stdatomic.h>

enum { ROUNDS = 200 };

static pthread_mutex_t early_mutex = PTHREAD_MUTEX_INITIALIZER;
static atomic_int ready;

static void *lock_at_once(void *arg) {
    // A spin, not a barrier: nothing before the first lock call but this.
    atomic_fetch_add(&ready, 1);
    while (atomic_load(&ready) < 2) {
    }
    for (int round = 0; round < ROUNDS; ++round) {
        pthread_mutex_lock(&early_mutex);
        pthread_mutex_unlock(&early_mutex);
    }
    return arg;
}

__attribute__((constructor)) static void race_early(void) {
    pthread_t threads[2];
    for (int i = 0; i < 2; ++i) pthread_create(&threads[i], 0, lock_at_once, 0);
    for (int i = 0; i < 2; ++i) pthread_join(threads[i], 0);
}

void *early_mutex_address(void) { return &early_mutex; }
