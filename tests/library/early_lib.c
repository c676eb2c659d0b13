// A library initialised before the tracer: its constructor locks before the
// tracer's constructor has opened the trace file.
#include <pthread.h>

static pthread_mutex_t early_mutex = PTHREAD_MUTEX_INITIALIZER;

__attribute__((constructor)) static void lock_early(void) {
    pthread_mutex_lock(&early_mutex);
    pthread_mutex_unlock(&early_mutex);
}

void *early_mutex_address(void) { return &early_mutex; }
