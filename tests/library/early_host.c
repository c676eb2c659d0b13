// Linked with early_lib or early_race_lib: prints the address their
// constructor locked, then locks once more from main.
#include <pthread.h>
#include <stdio.h>

void *early_mutex_address(void);

int main(void) {
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    printf("early=%lx\nmain=%lx\n", (unsigned long)early_mutex_address(), (unsigned long)&mutex);
    fflush(stdout);
    pthread_mutex_lock(&mutex);
    pthread_mutex_unlock(&mutex);
    return 0;
}
