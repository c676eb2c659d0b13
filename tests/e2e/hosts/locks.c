/* Host for the lock-model scenarios: one mode per scenario, chosen by the
 * first argument. Each mode prints the addresses of its locks ("@lock NAME
 * ADDR") and the kernel ids of its threads ("@tid NAME TID") so the driver
 * can match them against what derodu reports. */
#include "host.h"

#include <semaphore.h>

static pthread_mutex_t A = PTHREAD_MUTEX_INITIALIZER;
static pthread_mutex_t B = PTHREAD_MUTEX_INITIALIZER;
static pthread_mutex_t C = PTHREAD_MUTEX_INITIALIZER;
static pthread_mutex_t G = PTHREAD_MUTEX_INITIALIZER;
static pthread_barrier_t barrier;

static void lock(pthread_mutex_t *m) { check(pthread_mutex_lock(m), "pthread_mutex_lock"); }
static void unlock(pthread_mutex_t *m) { check(pthread_mutex_unlock(m), "pthread_mutex_unlock"); }

static void say_locks(void)
{
	say("@pid %d", getpid());
	say("@lock A %p", (void *)&A);
	say("@lock B %p", (void *)&B);
	say("@lock C %p", (void *)&C);
	say("@lock G %p", (void *)&G);
}

struct pair {
	const char *name;
	pthread_mutex_t *first, *second;
	pthread_mutex_t *gate; /* taken around the pair when non-null */
	int rounds;
};

static pthread_t spawn(void *(*fn)(void *), void *arg)
{
	pthread_t t;
	check(pthread_create(&t, NULL, fn, arg), "pthread_create");
	return t;
}

static void join(pthread_t t) { check(pthread_join(t, NULL), "pthread_join"); }

/* --- AB-BA that really deadlocks: the barrier makes sure each thread holds
 * its first lock before either asks for its second. */
static void *deadlock_thread(void *p)
{
	struct pair *a = p;
	lock(a->first);
	say("@tid %s %d", a->name, gettid());
	pthread_barrier_wait(&barrier);
	lock(a->second);
	unreachable(a->name);
	return NULL;
}

static int mode_abba_deadlock(void)
{
	struct pair p1 = { "T1", &A, &B, NULL, 1 }, p2 = { "T2", &B, &A, NULL, 1 };
	check(pthread_barrier_init(&barrier, NULL, 2), "pthread_barrier_init");
	pthread_t t1 = spawn(deadlock_thread, &p1), t2 = spawn(deadlock_thread, &p2);
	join(t1);
	join(t2);
	unreachable("main");
	return 0;
}

/* --- AB-BA in the open, with or without a gate lock around each pair. */
static void *pair_thread(void *p)
{
	struct pair *a = p;
	say("@tid %s %d", a->name, gettid());
	for (int i = 0; i < a->rounds; i++) {
		if (a->gate)
			lock(a->gate);
		lock(a->first);
		lock(a->second);
		unlock(a->second);
		unlock(a->first);
		if (a->gate)
			unlock(a->gate);
	}
	return NULL;
}

/* Two threads, one after the other: the inversion never bites in this run
 * but can in another, so it must be reported as a potential deadlock. */
static int mode_abba_serial(void)
{
	struct pair p1 = { "T1", &A, &B, NULL, 3 }, p2 = { "T2", &B, &A, NULL, 3 };
	join(spawn(pair_thread, &p1));
	join(spawn(pair_thread, &p2));
	return 0;
}

/* Two threads at once, but always under G: the order cannot deadlock. */
static int mode_abba_gate(void)
{
	struct pair p1 = { "T1", &A, &B, &G, 50 }, p2 = { "T2", &B, &A, &G, 50 };
	pthread_t t1 = spawn(pair_thread, &p1), t2 = spawn(pair_thread, &p2);
	join(t1);
	join(t2);
	return 0;
}

/* One thread takes both orders: an inversion within one thread. */
static int mode_one_thread(void)
{
	struct pair p1 = { "T1", &A, &B, NULL, 2 }, p2 = { "T1", &B, &A, NULL, 2 };
	say("@tid T1 %d", gettid());
	pair_thread(&p1);
	pair_thread(&p2);
	return 0;
}

/* --- A default (non-recursive) mutex requested twice by its holder. */
static int mode_self(void)
{
	say("@tid T1 %d", gettid());
	lock(&A);
	lock(&A);
	unreachable("main");
	return 0;
}

/* --- A recursive mutex three deep, with another lock taken inside it: it
 * must end fully released, with no self edge and no deadlock. */
static int mode_recursive(void)
{
	pthread_mutexattr_t attr;
	static pthread_mutex_t R;
	check(pthread_mutexattr_init(&attr), "pthread_mutexattr_init");
	check(pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE), "settype");
	check(pthread_mutex_init(&R, &attr), "pthread_mutex_init");
	say("@lock R %p", (void *)&R);
	say("@tid T1 %d", gettid());
	for (int i = 0; i < 3; i++)
		lock(&R);
	lock(&A);
	unlock(&A);
	for (int i = 0; i < 3; i++)
		unlock(&R);
	return 0;
}

/* --- A hang that is not a deadlock: T1 holds A and sleeps for ever, T2
 * waits for A. T1 takes and drops C after A so the trace shows it surely
 * holds A (it wrote a line after its request). */
static void *stuck_holder(void *p)
{
	(void)p;
	say("@tid T1 %d", gettid());
	lock(&A);
	lock(&C);
	unlock(&C);
	pthread_barrier_wait(&barrier);
	for (;;)
		pause();
	return NULL;
}

static void *stuck_waiter(void *p)
{
	(void)p;
	say("@tid T2 %d", gettid());
	pthread_barrier_wait(&barrier);
	lock(&A);
	unreachable("T2");
	return NULL;
}

static int mode_stuck(void)
{
	check(pthread_barrier_init(&barrier, NULL, 2), "pthread_barrier_init");
	pthread_t t1 = spawn(stuck_holder, NULL), t2 = spawn(stuck_waiter, NULL);
	join(t1);
	join(t2);
	unreachable("main");
	return 0;
}

/* --- Condition variable: the consumer's wait drops and retakes its mutex
 * without a trace line, so its acquisition looks contended and overtaken
 * (the producer asked for the mutex after the consumer did). */
static pthread_cond_t cond = PTHREAD_COND_INITIALIZER;
static sem_t waiting;
static int ready;
enum { COND_ROUNDS = 5 };

static void *consumer(void *p)
{
	(void)p;
	say("@tid consumer %d", gettid());
	for (int i = 0; i < COND_ROUNDS; i++) {
		lock(&A);
		sem_post(&waiting); /* the producer asks for A only after we did */
		while (!ready)
			check(pthread_cond_wait(&cond, &A), "pthread_cond_wait");
		ready = 0;
		unlock(&A);
	}
	return NULL;
}

static int mode_condvar(void)
{
	if (sem_init(&waiting, 0, 0) != 0)
		die("sem_init");
	pthread_t t = spawn(consumer, NULL);
	for (int i = 0; i < COND_ROUNDS; i++) {
		while (sem_wait(&waiting) != 0) {
		}
		lock(&A);
		ready = 1;
		check(pthread_cond_signal(&cond), "pthread_cond_signal");
		unlock(&A);
	}
	join(t);
	return 0;
}

/* --- A try-lock leaves no request line, so its unlock is untracked. */
static int mode_trylock(void)
{
	say("@tid T1 %d", gettid());
	check(pthread_mutex_trylock(&A), "pthread_mutex_trylock");
	unlock(&A);
	lock(&A);
	unlock(&A);
	return 0;
}

/* --- Spin locks are traced like mutexes. */
static pthread_spinlock_t spin;
enum { SPIN_ROUNDS = 100 };

static void *spin_thread(void *p)
{
	(void)p;
	say("@tid spinner %d", gettid());
	for (int i = 0; i < SPIN_ROUNDS; i++) {
		check(pthread_spin_lock(&spin), "pthread_spin_lock");
		check(pthread_spin_unlock(&spin), "pthread_spin_unlock");
	}
	return NULL;
}

static int mode_spin(void)
{
	check(pthread_spin_init(&spin, PTHREAD_PROCESS_PRIVATE), "pthread_spin_init");
	say("@lock S %p", (void *)&spin);
	pthread_t t1 = spawn(spin_thread, NULL), t2 = spawn(spin_thread, NULL);
	join(t1);
	join(t2);
	return 0;
}

/* --- A hot lock with a known hold time: HOT_THREADS threads, each holding
 * A HOT_ROUNDS times for HOT_HOLD_NS, all started together. */
enum { HOT_THREADS = 4, HOT_ROUNDS = 50 };
static const long HOT_HOLD_NS = 2 * 1000 * 1000;

static void *hot_thread(void *p)
{
	(void)p;
	say("@tid worker %d", gettid());
	pthread_barrier_wait(&barrier);
	for (int i = 0; i < HOT_ROUNDS; i++) {
		lock(&A);
		sleep_ns(HOT_HOLD_NS);
		unlock(&A);
	}
	return NULL;
}

static int mode_hot(void)
{
	pthread_t t[HOT_THREADS];
	check(pthread_barrier_init(&barrier, NULL, HOT_THREADS), "pthread_barrier_init");
	for (int i = 0; i < HOT_THREADS; i++)
		t[i] = spawn(hot_thread, NULL);
	for (int i = 0; i < HOT_THREADS; i++)
		join(t[i]);
	return 0;
}

/* --- Threads that do nothing but lock and unlock one lock, all started
 * together: every hold is empty, so whatever waits and holds the trace shows
 * are the tracer's own writes. */
enum { HAMMER_THREADS = 4, HAMMER_PAIRS = 5000 };

static void *hammer_thread(void *p)
{
	(void)p;
	pthread_barrier_wait(&barrier);
	for (int i = 0; i < HAMMER_PAIRS; i++) {
		lock(&A);
		unlock(&A);
	}
	return NULL;
}

static int mode_hammer(void)
{
	pthread_t t[HAMMER_THREADS];
	check(pthread_barrier_init(&barrier, NULL, HAMMER_THREADS), "pthread_barrier_init");
	for (int i = 0; i < HAMMER_THREADS; i++)
		t[i] = spawn(hammer_thread, NULL);
	for (int i = 0; i < HAMMER_THREADS; i++)
		join(t[i]);
	say("@pairs %d", HAMMER_THREADS * HAMMER_PAIRS);
	return 0;
}

/* --- Many short holds by one thread: a trace of about 1 MB. */
static int mode_churn(void)
{
	for (int i = 0; i < 10000; i++) {
		lock(&A);
		unlock(&A);
	}
	say("@done 1");
	return 0;
}

/* --- Threads whose order differs by each measure: T1 holds A long and
 * waits for nothing, T2 waits for A all that time and holds it briefly, T3
 * makes the most requests (on B, unshared). */
enum { UNEVEN_T3_ROUNDS = 3 };
static const long UNEVEN_LONG_NS = 40 * 1000 * 1000, UNEVEN_SHORT_NS = 2 * 1000 * 1000;
static sem_t a_taken;

static void *uneven_holder(void *p)
{
	(void)p;
	say("@tid T1 %d", gettid());
	lock(&A);
	sem_post(&a_taken);
	sleep_ns(UNEVEN_LONG_NS);
	unlock(&A);
	return NULL;
}

static void *uneven_waiter(void *p)
{
	(void)p;
	say("@tid T2 %d", gettid());
	while (sem_wait(&a_taken) != 0) {
	}
	lock(&A);
	unlock(&A);
	return NULL;
}

static void *uneven_requester(void *p)
{
	(void)p;
	say("@tid T3 %d", gettid());
	for (int i = 0; i < UNEVEN_T3_ROUNDS; i++) {
		lock(&B);
		sleep_ns(UNEVEN_SHORT_NS);
		unlock(&B);
	}
	return NULL;
}

static int mode_uneven(void)
{
	if (sem_init(&a_taken, 0, 0) != 0)
		die("sem_init");
	pthread_t t1 = spawn(uneven_holder, NULL), t2 = spawn(uneven_waiter, NULL);
	pthread_t t3 = spawn(uneven_requester, NULL);
	join(t1);
	join(t2);
	join(t3);
	return 0;
}

static const struct {
	const char *name;
	int (*run)(void);
} modes[] = {
	{ "abba-deadlock", mode_abba_deadlock },
	{ "abba-serial", mode_abba_serial },
	{ "abba-gate", mode_abba_gate },
	{ "one-thread", mode_one_thread },
	{ "self", mode_self },
	{ "recursive", mode_recursive },
	{ "stuck", mode_stuck },
	{ "condvar", mode_condvar },
	{ "trylock", mode_trylock },
	{ "spin", mode_spin },
	{ "hot", mode_hot },
	{ "churn", mode_churn },
	{ "hammer", mode_hammer },
	{ "uneven", mode_uneven },
};

int main(int argc, char **argv)
{
	for (size_t i = 0; argc == 2 && i < sizeof modes / sizeof modes[0]; i++) {
		if (strcmp(argv[1], modes[i].name) == 0) {
			say_locks();
			return modes[i].run();
		}
	}
	fprintf(stderr, "usage: %s MODE\nmodes:", argv[0]);
	for (size_t i = 0; i < sizeof modes / sizeof modes[0]; i++)
		fprintf(stderr, " %s", modes[i].name);
	fputc('\n', stderr);
	return 2;
}
