/* Locks in every kind of storage a C program has: globals, statics,
 * function-local statics, arrays (of structs, two-dimensional), struct
 * members, a shared library loaded at start and a plugin opened late with
 * dlopen; and on the heap and the stack, which have no static name. Named
 * threads take a lock too. Usage: names_host PLUGIN [fork]: with "fork", a
 * child forked at the end (it does not exec, so it writes into this trace)
 * takes two of the locks and tells them as "@child PID" then "@lock" lines. */
#include "names_host.h"

#include <dlfcn.h>
#include <sys/wait.h>

pthread_mutex_t stats_lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_mutex_t cache_lock = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t slots[8];
struct pool {
	int size;
	pthread_mutex_t mu;
} pool;
struct row {
	long id;
	pthread_mutex_t mu;
	char tag[4];
} rows[4];
pthread_spinlock_t grid[3][2];
/* Its last elements lie past the file's last page, in the anonymous mapping
 * that holds the rest of .bss. */
pthread_mutex_t table[600];

pthread_mutex_t *shared_lock_of_library(void);
pthread_mutex_t *registry_lock(int i);
extern char __executable_start;

static pthread_mutex_t *counter(void)
{
	static pthread_mutex_t counter_lock = PTHREAD_MUTEX_INITIALIZER;
	return &counter_lock;
}

#define GLOBAL(lock, symbol, expression) tell_lock(lock, #symbol, &symbol, 0, expression)

/* The child takes its locks in the order opposite to its parent's, and
 * lives until the driver has seen `derodu run` record it. */
static void fork_child(void)
{
	pthread_mutex_lock(&pool.mu);
	pthread_mutex_lock(&rows[3].mu);
	pthread_mutex_unlock(&rows[3].mu);
	pthread_mutex_unlock(&pool.mu);
	fflush(stdout);
	pid_t child = fork();
	if (child == 0) {
		printf("@child %d\n", (int)getpid());
		pthread_mutex_lock(&rows[3].mu);
		pthread_mutex_lock(&pool.mu);
		pthread_mutex_unlock(&pool.mu);
		pthread_mutex_unlock(&rows[3].mu);
		GLOBAL(&rows[3].mu, rows, "rows[3].mu");
		GLOBAL(&pool.mu, pool, "pool.mu");
		await_driver("child");
		_exit(0);
	}
	int status = 0;
	waitpid(child, &status, 0);
}

int main(int argc, char **argv)
{
	if (argc < 2) {
		fprintf(stderr, "usage: names_host PLUGIN [fork]\n");
		return 2;
	}
	struct named_threads threads;
	start_named_threads(&threads, &stats_lock);
	printf("@start %p\n", (void *)&__executable_start);

	take_mutex(&stats_lock);
	GLOBAL(&stats_lock, stats_lock, "stats_lock");
	take_mutex(&cache_lock);
	tell_lock(&cache_lock, "cache_lock", &cache_lock, 1, "cache_lock");
	take_mutex(&slots[5]);
	GLOBAL(&slots[5], slots, "slots[5]");
	take_mutex(&pool.mu);
	GLOBAL(&pool.mu, pool, "pool.mu");
	take_mutex(&rows[3].mu);
	GLOBAL(&rows[3].mu, rows, "rows[3].mu");
	take_spin(&grid[2][1]);
	GLOBAL(&grid[2][1], grid, "grid[2][1]");
	take_mutex(&table[599]);
	GLOBAL(&table[599], table, "table[599]");
	take_mutex(counter());
	tell_lock(counter(), "counter_lock", counter(), 1, "counter_lock in counter()");
	take_mutex(shared_lock_of_library());
	tell_lock(shared_lock_of_library(), "shared_lock", shared_lock_of_library(), 0, "shared_lock");
	take_mutex(registry_lock(2));
	tell_lock(registry_lock(2), "registry", NULL, 0, "registry.locks[2]");

	pthread_mutex_t *on_heap = malloc(sizeof *on_heap);
	pthread_mutex_init(on_heap, NULL);
	take_mutex(on_heap);
	tell_lock(on_heap, "-", NULL, 0, "heap");
	pthread_mutex_t on_stack;
	pthread_mutex_init(&on_stack, NULL);
	take_mutex(&on_stack);
	tell_lock(&on_stack, "-", NULL, 0, "stack");

	/* Opened late: after the program's first mappings were recorded. */
	await_driver("maps");
	void *plugin = dlopen(argv[1], RTLD_NOW);
	if (plugin == NULL) {
		fprintf(stderr, "%s\n", dlerror());
		return 1;
	}
	pthread_mutex_t *(*plugin_lock)(int) = (pthread_mutex_t * (*)(int)) dlsym(plugin, "plugin_lock");
	take_mutex(plugin_lock(3));
	tell_lock(plugin_lock(3), "plugin_locks", plugin_lock(0), 0, "plugin_locks[3]");

	if (argc > 2 && strcmp(argv[2], "fork") == 0)
		fork_child();
	ready_then_wait(&threads);
	free(on_heap);
	return 0;
}
