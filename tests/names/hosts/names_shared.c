/* A shared library the naming host is linked with: loaded at start. Its
 * locks are reached through functions, so that they stay in the library
 * (a program that names a library's variable gets a copy of its own). */
#include <pthread.h>

pthread_mutex_t shared_lock = PTHREAD_MUTEX_INITIALIZER;
struct registry {
	int count;
	pthread_mutex_t locks[3];
} registry;

pthread_mutex_t *shared_lock_of_library(void)
{
	return &shared_lock;
}

pthread_mutex_t *registry_lock(int i)
{
	return &registry.locks[i];
}
