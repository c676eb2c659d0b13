/* Dining philosophers that always finish, in two fork orders:
 *   naive:   everyone takes the left fork, then the right one. That order
 *            can deadlock; here a waiter (a semaphore, which the tracer does
 *            not see) seats at most four at once, so this run finishes, but
 *            the lock order has a five-thread cycle.
 *   ordered: everyone takes the lower-numbered fork first, so the order has
 *            no cycle at all.
 * Prints "@fork I ADDR" and "@tid I TID" for philosopher I, whose left fork
 * is I and right fork is (I+1) mod N. */
#include "host.h"

#include <semaphore.h>

enum { N = 5, MEALS = 20 };

static pthread_mutex_t forks[N];
static sem_t seats;
static int naive;

static void *philosopher(void *p)
{
	int i = (int)(long)p;
	int left = i, right = (i + 1) % N;
	int first = left, second = right;
	if (!naive && first > second) {
		first = right;
		second = left;
	}
	say("@tid %d %d", i, gettid());
	for (int meal = 0; meal < MEALS; meal++) {
		if (naive)
			while (sem_wait(&seats) != 0) {
			}
		check(pthread_mutex_lock(&forks[first]), "pthread_mutex_lock");
		check(pthread_mutex_lock(&forks[second]), "pthread_mutex_lock");
		sleep_ns(100 * 1000);
		check(pthread_mutex_unlock(&forks[second]), "pthread_mutex_unlock");
		check(pthread_mutex_unlock(&forks[first]), "pthread_mutex_unlock");
		if (naive)
			sem_post(&seats);
	}
	return NULL;
}

int main(int argc, char **argv)
{
	if (argc != 2 || (strcmp(argv[1], "naive") != 0 && strcmp(argv[1], "ordered") != 0)) {
		fprintf(stderr, "usage: %s naive|ordered\n", argv[0]);
		return 2;
	}
	naive = strcmp(argv[1], "naive") == 0;
	if (sem_init(&seats, 0, N - 1) != 0)
		die("sem_init");
	say("@pid %d", getpid());
	for (int i = 0; i < N; i++) {
		check(pthread_mutex_init(&forks[i], NULL), "pthread_mutex_init");
		say("@fork %d %p", i, (void *)&forks[i]);
	}
	pthread_t t[N];
	for (long i = 0; i < N; i++)
		check(pthread_create(&t[i], NULL, philosopher, (void *)i), "pthread_create");
	for (int i = 0; i < N; i++)
		check(pthread_join(t[i], NULL), "pthread_join");
	return 0;
}
