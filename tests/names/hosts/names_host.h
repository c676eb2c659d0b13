/* Shared pieces of the naming hosts.
 *
 * A host takes each of its locks once, then tells the driver on standard
 * output, one "@" line each, flushed at once:
 *   @lock ADDRESS SYMBOL OFFSET LOCAL EXPRESSION
 *     EXPRESSION: what a debugger prints for the lock ("rows[3].mu");
 *     SYMBOL, OFFSET: the ELF symbol holding it and the offset in it
 *     ("-" for heap and stack); LOCAL: 1 for a symbol only .symtab has;
 *   @thread TID NAME
 *   @pid PID
 *   @start ADDRESS   (the program's link-time base as it is loaded)
 *   @await STEP      (then it waits for a line on standard input)
 *   @ready           (then it waits for standard input to close). */
#ifndef NAMES_HOST_H
#define NAMES_HOST_H

#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif
#include <pthread.h>
#include <semaphore.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#ifdef __cplusplus
extern "C" {
#endif

static inline void tell_lock(const volatile void *lock, const char *symbol, const volatile void *holder, int local,
			     const char *expression)
{
	printf("@lock %p %s %ld %d %s\n", (const void *)lock, symbol,
	       holder ? (long)((const volatile char *)lock - (const volatile char *)holder) : 0L, local, expression);
	fflush(stdout);
}

/* Each lock is taken once, so that the trace has it. */
static inline void take_mutex(pthread_mutex_t *m)
{
	pthread_mutex_lock(m);
	pthread_mutex_unlock(m);
}

static inline void take_spin(pthread_spinlock_t *s)
{
	pthread_spin_init(s, PTHREAD_PROCESS_PRIVATE);
	pthread_spin_lock(s);
	pthread_spin_unlock(s);
}

static inline void tell_thread(void)
{
	char name[32] = "";
	pthread_getname_np(pthread_self(), name, sizeof name);
	printf("@thread %d %s\n", (int)gettid(), name);
	fflush(stdout);
}

/* Named threads, each naming itself and taking `lock`, alive until the host
 * ends: a live process's threads are named from /proc while they run. */
struct named_threads {
	pthread_t threads[2];
	const char *names[2];
	sem_t told, done;
	pthread_mutex_t *lock;
	int next;
};

static inline void *named_thread(void *arg)
{
	struct named_threads *t = (struct named_threads *)arg;
	pthread_setname_np(pthread_self(), t->names[__atomic_fetch_add(&t->next, 1, __ATOMIC_SEQ_CST)]);
	take_mutex(t->lock);
	tell_thread();
	sem_post(&t->told);
	while (sem_wait(&t->done) != 0) {
	}
	return NULL;
}

static inline void start_named_threads(struct named_threads *t, pthread_mutex_t *lock)
{
	printf("@pid %d\n", (int)getpid());
	t->names[0] = "philosopher-1";
	t->names[1] = "philosopher-2";
	t->next = 0;
	sem_init(&t->told, 0, 0);
	sem_init(&t->done, 0, 0);
	t->lock = lock;
	for (int i = 0; i < 2; ++i)
		pthread_create(&t->threads[i], NULL, named_thread, t);
	for (int i = 0; i < 2; ++i)
		while (sem_wait(&t->told) != 0) {
		}
}

/* "@ready", then wait for the driver to close standard input. */
/* Tells the driver "@await STEP" and waits for its answer, a line on
 * standard input: the driver answers once what the step needs has happened
 * (under `derodu run`, once the run has recorded what came before), never
 * after a guessed time. A byte at a time: a forked child shares the input. */
static inline void await_driver(const char *step)
{
	printf("@await %s\n", step);
	fflush(stdout);
	char c;
	while (read(STDIN_FILENO, &c, 1) == 1 && c != '\n') {
	}
}

static inline void ready_then_wait(struct named_threads *t)
{
	tell_thread();
	printf("@ready\n");
	fflush(stdout);
	char buffer[64];
	while (fread(buffer, 1, sizeof buffer, stdin) > 0) {
	}
	for (int i = 0; i < 2; ++i)
		sem_post(&t->done);
	for (int i = 0; i < 2; ++i)
		pthread_join(t->threads[i], NULL);
}

#ifdef __cplusplus
}
#endif

#endif
