/* Dinner of five philosophers, in two courses, to show what derodu finds.
 *
 *   1. Soup: everyone serves themselves from one pot, twenty times each,
 *      holding the pot's mutex for a millisecond: one hot, contended lock.
 *   2. Main course: everyone picks up the left fork, waits until all have
 *      one, then reaches for the right fork, which the neighbour holds.
 *      Nobody ever eats: a five-thread deadlock, for real.
 *
 * The program then hangs for good; run it under derodu, which catches the
 * deadlock as it happens, shows where each philosopher is stuck, and ends it:
 *
 *     derodu run -- ./philosophers
 */
#define _GNU_SOURCE
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

enum { PHILOSOPHERS = 5, SERVINGS = 20 };

static pthread_mutex_t pot = PTHREAD_MUTEX_INITIALIZER;
static pthread_mutex_t forks[PHILOSOPHERS];
/* Barriers are not traced: they only line the philosophers up. */
static pthread_barrier_t all_seated, soup_done, main_course, all_have_left_fork;

static void serve(void)
{
	struct timespec ladle = { 0, 1000 * 1000 };
	pthread_mutex_lock(&pot);
	nanosleep(&ladle, NULL);
	pthread_mutex_unlock(&pot);
}

static void *philosopher(void *arg)
{
	int i = (int)(long)arg;
	pthread_mutex_t *left = &forks[i], *right = &forks[(i + 1) % PHILOSOPHERS];

	char name[16];
	snprintf(name, sizeof name, "philosopher-%d", i);
	pthread_setname_np(pthread_self(), name); /* derodu names threads by this */

	pthread_barrier_wait(&all_seated);
	for (int s = 0; s < SERVINGS; s++)
		serve();
	if (pthread_barrier_wait(&soup_done) == PTHREAD_BARRIER_SERIAL_THREAD)
		printf("course 2: everyone picks up the left fork, then the right one\n");
	pthread_barrier_wait(&main_course);

	pthread_mutex_lock(left);
	printf("philosopher-%d holds forks[%d], reaches for forks[%d]\n", i, i, (i + 1) % PHILOSOPHERS);
	pthread_barrier_wait(&all_have_left_fork);
	pthread_mutex_lock(right); /* held by the neighbour, who waits too */

	printf("philosopher %d eats (this never happens)\n", i);
	pthread_mutex_unlock(right);
	pthread_mutex_unlock(left);
	return NULL;
}

int main(void)
{
	pthread_t threads[PHILOSOPHERS];

	setvbuf(stdout, NULL, _IOLBF, 0);
	printf("dinner for %d, pid %d\n", PHILOSOPHERS, getpid());
	for (int i = 0; i < PHILOSOPHERS; i++)
		pthread_mutex_init(&forks[i], NULL);
	pthread_barrier_init(&all_seated, NULL, PHILOSOPHERS);
	pthread_barrier_init(&soup_done, NULL, PHILOSOPHERS);
	pthread_barrier_init(&main_course, NULL, PHILOSOPHERS);
	pthread_barrier_init(&all_have_left_fork, NULL, PHILOSOPHERS);

	printf("course 1: everyone serves soup %d times from the one pot\n", SERVINGS);
	for (long i = 0; i < PHILOSOPHERS; i++)
		if (pthread_create(&threads[i], NULL, philosopher, (void *)i) != 0) {
			perror("pthread_create");
			return 1;
		}
	for (int i = 0; i < PHILOSOPHERS; i++)
		pthread_join(threads[i], NULL);
	return 0;
}
