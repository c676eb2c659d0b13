// A plugin whose constructor waits for a mutex of the host that loads it
// (lock_host's plugin_gate), while the dynamic loader's lock is held.
#include <pthread.h>

extern pthread_mutex_t plugin_gate;

__attribute__((constructor)) static void wait_for_the_gate(void) {
    pthread_mutex_lock(&plugin_gate);
    pthread_mutex_unlock(&plugin_gate);
}
