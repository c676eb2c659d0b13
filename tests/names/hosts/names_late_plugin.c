/* A plugin the naming host opens with dlopen once it has run a while. */
#include <pthread.h>

pthread_mutex_t plugin_locks[4];

pthread_mutex_t *plugin_lock(int i)
{
	return &plugin_locks[i];
}
