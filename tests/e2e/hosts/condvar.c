/* Host for mutexes used with condition variables, and a plain hot mutex to
 * tell them from. A condition wait drops and retakes its mutex inside the C
 * library, without a trace line, so these are what the analyser must not
 * mistake for contention. Modes:
 *   broadcast  four waiters on one condition, a broadcast after 2 s
 *   pool       four workers taking jobs from a queue that a producer fills
 *   idle       the pool's jobs, then the program ends while its workers sleep
 *   hot        eight threads on one plain mutex, short holds, no condition */
#include "host.h"

#include <semaphore.h>

static pthread_mutex_t L = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t cond = PTHREAD_COND_INITIALIZER;

static void lock(pthread_mutex_t *m) { check(pthread_mutex_lock(m), "pthread_mutex_lock"); }
static void unlock(pthread_mutex_t *m) { check(pthread_mutex_unlock(m), "pthread_mutex_unlock"); }
static void wait_on(pthread_cond_t *c, pthread_mutex_t *m) { check(pthread_cond_wait(c, m), "pthread_cond_wait"); }

static pthread_t spawn(void *(*fn)(void *), void *arg)
{
	pthread_t t;
	check(pthread_create(&t, NULL, fn, arg), "pthread_create");
	return t;
}

static void join(pthread_t t) { check(pthread_join(t, NULL), "pthread_join"); }

/* --- broadcast */
enum { WAITERS = 4 };
static int ready;
static sem_t waiting;

static void *waiter(void *p)
{
	(void)p;
	say("@tid waiter %d", gettid());
	lock(&L);
	sem_post(&waiting); /* untraced: tells main this thread holds L */
	while (!ready)
		wait_on(&cond, &L);
	unlock(&L);
	return NULL;
}

static int mode_broadcast(void)
{
	pthread_t t[WAITERS];
	if (sem_init(&waiting, 0, 0) != 0)
		die("sem_init");
	for (int i = 0; i < WAITERS; i++)
		t[i] = spawn(waiter, NULL);
	for (int i = 0; i < WAITERS; i++)
		while (sem_wait(&waiting) != 0) {
		}
	sleep_ns(2000L * 1000 * 1000);
	lock(&L);
	ready = 1;
	check(pthread_cond_broadcast(&cond), "pthread_cond_broadcast");
	unlock(&L);
	for (int i = 0; i < WAITERS; i++)
		join(t[i]);
	return 0;
}

/* --- pool: a producer adds JOBS jobs one by one, 2 ms apart, then one stop
 * mark per worker; each worker takes a job and works 1 ms outside the lock. */
enum { WORKERS = 4, JOBS = 40, QUEUE = JOBS + WORKERS };
static int queue[QUEUE], head, tail;
static int asleep; /* workers in the wait on the empty queue, under L */

static void *worker(void *p)
{
	(void)p;
	say("@tid worker %d", gettid());
	for (;;) {
		lock(&L);
		while (head == tail) {
			asleep++;
			wait_on(&cond, &L);
			asleep--;
		}
		int job = queue[head++];
		unlock(&L);
		if (job < 0)
			return NULL;
		sleep_ns(1000L * 1000);
	}
}

static void push(int job)
{
	lock(&L);
	queue[tail++] = job;
	check(pthread_cond_signal(&cond), "pthread_cond_signal");
	unlock(&L);
}

static int mode_pool(void)
{
	pthread_t t[WORKERS];
	for (int i = 0; i < WORKERS; i++)
		t[i] = spawn(worker, NULL);
	sleep_ns(50L * 1000 * 1000); /* the workers wait on an empty queue first */
	for (int i = 0; i < JOBS; i++) {
		push(i);
		sleep_ns(2L * 1000 * 1000);
	}
	for (int i = 0; i < WORKERS; i++)
		push(-1);
	for (int i = 0; i < WORKERS; i++)
		join(t[i]);
	return 0;
}

/* --- idle: as the pool, but no stop mark: once every worker sleeps on the
 * empty queue, the program ends with them asleep in the condition wait. */
static int mode_idle(void)
{
	for (int i = 0; i < WORKERS; i++)
		spawn(worker, NULL);
	sleep_ns(50L * 1000 * 1000);
	for (int i = 0; i < JOBS; i++) {
		push(i);
		sleep_ns(2L * 1000 * 1000);
	}
	for (int all = 0; !all; sleep_ns(1000L * 1000)) {
		lock(&L);
		all = asleep == WORKERS && head == tail;
		unlock(&L);
	}
	return 0;
}

/* --- hot: a plain mutex, many short holds by many threads at once. */
enum { HOT_THREADS = 8, HOT_ROUNDS = 2000 };
static pthread_barrier_t start;
static volatile unsigned long counter;

static void *hot_thread(void *p)
{
	(void)p;
	say("@tid hot %d", gettid());
	pthread_barrier_wait(&start);
	for (int i = 0; i < HOT_ROUNDS; i++) {
		lock(&L);
		for (int k = 0; k < 200; k++)
			counter++;
		unlock(&L);
	}
	return NULL;
}

static int mode_hot(void)
{
	pthread_t t[HOT_THREADS];
	check(pthread_barrier_init(&start, NULL, HOT_THREADS), "pthread_barrier_init");
	for (int i = 0; i < HOT_THREADS; i++)
		t[i] = spawn(hot_thread, NULL);
	for (int i = 0; i < HOT_THREADS; i++)
		join(t[i]);
	return 0;
}

static const struct {
	const char *name;
	int (*run)(void);
} modes[] = {
	{ "broadcast", mode_broadcast },
	{ "pool", mode_pool },
	{ "idle", mode_idle },
	{ "hot", mode_hot },
};

int main(int argc, char **argv)
{
	for (size_t i = 0; argc == 2 && i < sizeof modes / sizeof modes[0]; i++) {
		if (strcmp(argv[1], modes[i].name) == 0) {
			say("@pid %d", getpid());
			say("@lock L %p", (void *)&L);
			return modes[i].run();
		}
	}
	fprintf(stderr, "usage: %s broadcast|pool|idle|hot\n", argv[0]);
	return 2;
}
