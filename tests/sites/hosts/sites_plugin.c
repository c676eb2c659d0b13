/* A plugin that the sites host opens once it has run: its lock call's site
 * lies in this module, which was not mapped at the start. */
#include <pthread.h>

__attribute__((noinline)) void plugin_take(pthread_mutex_t *m)
{
	pthread_mutex_lock(m);
	pthread_mutex_unlock(m);
}
