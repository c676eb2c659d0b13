/* Host for what only the run's context can tell apart in a trace: a forked
 * child's lines in its parent's file, and a tid the kernel gives to a second
 * thread. Each thread whose lines matter stays alive a while after its first
 * line, so that `derodu run` sees it while it runs. */
#include "host.h"

#include <fcntl.h>
#include <sys/wait.h>

static pthread_mutex_t A = PTHREAD_MUTEX_INITIALIZER;
static pthread_mutex_t B = PTHREAD_MUTEX_INITIALIZER;

/* Long enough for the run to look a new thread up, on a busy machine too. */
static const long kSeen = 300 * 1000 * 1000L;
static const long kEvery = 20 * 1000 * 1000L;

static void lock_in_order(pthread_mutex_t *first, pthread_mutex_t *second)
{
	check(pthread_mutex_lock(first), "pthread_mutex_lock");
	check(pthread_mutex_lock(second), "pthread_mutex_lock");
	check(pthread_mutex_unlock(second), "pthread_mutex_unlock");
	check(pthread_mutex_unlock(first), "pthread_mutex_unlock");
}

/* The parent takes A then B; its forked child, which does not exec, B then A
 * into the same trace file. Merged, the two orders read as a potential
 * deadlock; they are two processes that share no lock. */
static int mode_fork_opposite(char **args)
{
	(void)args;
	say("@pid %d", getpid());
	say("@lock A %p", (void *)&A);
	say("@lock B %p", (void *)&B);
	lock_in_order(&A, &B);
	sleep_ns(kSeen);
	pid_t pid = fork();
	if (pid < 0)
		die("fork");
	if (pid == 0) {
		say("@child_pid %d", getpid());
		lock_in_order(&B, &A);
		sleep_ns(kSeen);
		exit(0);
	}
	int status;
	while (waitpid(pid, &status, 0) < 0)
		if (errno != EINTR)
			die("waitpid");
	return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 96;
}

struct reuse {
	const char *name;
	pid_t want; /* 0: any tid */
	pid_t got;
};

static void *reuse_thread(void *arg)
{
	struct reuse *r = arg;
	r->got = gettid();
	if (r->want != 0 && r->got != r->want)
		return NULL; /* not the tid wanted: leaves no line, the host tries again */
	pthread_setname_np(pthread_self(), r->name);
	/* A line every 20 ms: the run looks again at the threads it knows while
	 * their trace grows. */
	for (long slept = 0; slept < kSeen; slept += kEvery) {
		check(pthread_mutex_lock(&A), "pthread_mutex_lock");
		check(pthread_mutex_unlock(&A), "pthread_mutex_unlock");
		sleep_ns(kEvery);
	}
	return NULL;
}

static pid_t run_thread(struct reuse *r)
{
	pthread_t t;
	check(pthread_create(&t, NULL, reuse_thread, r), "pthread_create");
	check(pthread_join(t, NULL), "pthread_join");
	return r->got;
}

/* Makes the next pid the kernel hands out `next`, as a checkpoint/restore
 * tool does (root only). */
static int set_next_pid(pid_t next)
{
	int fd = open("/proc/sys/kernel/ns_last_pid", O_WRONLY | O_CLOEXEC);
	if (fd < 0)
		return -1;
	char text[32];
	int n = snprintf(text, sizeof text, "%d", next - 1);
	int ok = write(fd, text, (size_t)n) == n;
	close(fd);
	return ok ? 0 : -1;
}

/* Two threads, one after the other, with the same tid: the first ends, the
 * kernel is asked to give its tid to the next. "@reused no" when it could
 * not be done (not root, or other processes took the tid first). */
static int mode_reuse_tid(char **args)
{
	(void)args;
	say("@pid %d", getpid());
	say("@lock A %p", (void *)&A);
	struct reuse first = { "first", 0, 0 };
	pid_t tid = run_thread(&first);
	say("@tid first %d", tid);
	sleep_ns(50 * 1000 * 1000L); /* the second starts clock ticks after the first ended */
	for (int attempt = 0; attempt < 20; attempt++) {
		if (set_next_pid(tid) != 0)
			break;
		struct reuse second = { "second", tid, 0 };
		if (run_thread(&second) == tid) {
			say("@reused yes");
			return 0;
		}
	}
	say("@reused no");
	return 0;
}

/* A thread named `name`, which the run sees while it locks. */
static void *named_thread(void *name)
{
	pthread_setname_np(pthread_self(), name);
	for (long slept = 0; slept < kSeen; slept += kEvery) {
		check(pthread_mutex_lock(&A), "pthread_mutex_lock");
		check(pthread_mutex_unlock(&A), "pthread_mutex_unlock");
		sleep_ns(kEvery);
	}
	return NULL;
}

/* Its arguments are left unread: they are there to be shown. */
static int mode_escape_name(char **args)
{
	(void)args;
	say("@pid %d", getpid());
	pthread_t t;
	/* Made to clear the screen and retitle the terminal. */
	static char name[] = "\x1b[2J\x1b]2;PWN\x07";
	check(pthread_create(&t, NULL, named_thread, name), "pthread_create");
	check(pthread_join(t, NULL), "pthread_join");
	return 0;
}

/* A thread named NAME (at most 15 bytes); the host then exits with status
 * 3, a status of its own for the run to pass on. */
static int mode_named_thread(char **args)
{
	if (args[0] == NULL || strlen(args[0]) > 15) {
		fprintf(stderr, "named-thread: NAME of at most 15 bytes\n");
		return 2;
	}
	say("@pid %d", getpid());
	pthread_t t;
	check(pthread_create(&t, NULL, named_thread, args[0]), "pthread_create");
	check(pthread_join(t, NULL), "pthread_join");
	return 3;
}

static const struct {
	const char *name;
	int (*run)(char **);
	int args; /* at most, after the mode */
} modes[] = {
	{ "fork-opposite", mode_fork_opposite, 0 },
	{ "reuse-tid", mode_reuse_tid, 0 },
	{ "escape-name", mode_escape_name, 1 },
	{ "named-thread", mode_named_thread, 1 },
};

int main(int argc, char **argv)
{
	for (size_t i = 0; argc >= 2 && i < sizeof modes / sizeof modes[0]; i++)
		if (strcmp(argv[1], modes[i].name) == 0 && argc - 2 <= modes[i].args)
			return modes[i].run(argv + 2);
	fprintf(stderr, "usage: %s fork-opposite|reuse-tid|escape-name|named-thread [ARG]\n", argv[0]);
	return 2;
}
