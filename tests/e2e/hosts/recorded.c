/* Host for what `derodu run` records beside a trace while the program runs:
 * named and renamed threads, a forked child that writes into the same file,
 * a library opened late, an exec in the same process, a context path that a
 * symbolic link holds. Each step waits long enough for the run's periodic
 * look (every 100 ms) to see it. */
#include "host.h"

#include <dlfcn.h>
#include <sys/wait.h>

static pthread_mutex_t M = PTHREAD_MUTEX_INITIALIZER;
static pthread_mutex_t W = PTHREAD_MUTEX_INITIALIZER;
static pthread_mutex_t C = PTHREAD_MUTEX_INITIALIZER;

static void touch(pthread_mutex_t *m)
{
	check(pthread_mutex_lock(m), "pthread_mutex_lock");
	check(pthread_mutex_unlock(m), "pthread_mutex_unlock");
}

static const long ms = 1000000L;

static void *worker(void *arg)
{
	(void)arg;
	check(pthread_setname_np(pthread_self(), "worker-1"), "pthread_setname_np");
	say("@tid worker %d", gettid());
	touch(&W);
	sleep_ns(250 * ms);
	check(pthread_setname_np(pthread_self(), "worker-renamed"), "pthread_setname_np");
	sleep_ns(300 * ms);
	touch(&W);
	return NULL;
}

static void wait_child(pid_t pid)
{
	int status;
	while (waitpid(pid, &status, 0) < 0)
		if (errno != EINTR)
			die("waitpid");
	if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
		exit(96);
}

/* Exits 3: the context's end says so. */
static int mode_context(char **args)
{
	check(pthread_setname_np(pthread_self(), "recorded-main"), "pthread_setname_np");
	say("@pid %d", getpid());
	touch(&M);
	pthread_t t;
	check(pthread_create(&t, NULL, worker, NULL), "pthread_create");
	pid_t child = fork();
	if (child < 0)
		die("fork");
	if (child == 0) {
		say("@tid child %d", gettid());
		touch(&C);
		sleep_ns(300 * ms);
		touch(&C);
		_exit(0);
	}
	say("@child_pid %d", (int)child);
	sleep_ns(200 * ms);
	void *plugin = dlopen(args[0], RTLD_NOW);
	if (plugin == NULL) {
		fprintf(stderr, "host: dlopen: %s\n", dlerror());
		exit(99);
	}
	say("@dlopen");
	sleep_ns(300 * ms);
	touch(&M);
	wait_child(child);
	check(pthread_join(t, NULL), "pthread_join");
	return 3;
}

/* Takes a lock, waits MS milliseconds, takes it again. */
static int mode_linger(char **args)
{
	say("@pid %d", getpid());
	touch(&M);
	sleep_ns(atol(args[0]) * ms);
	touch(&M);
	return 0;
}

/* Locks, then becomes "linger 150" in the same process: the library makes
 * the trace anew. */
static int mode_reexec(char **args)
{
	(void)args;
	say("@pid %d", getpid());
	touch(&M);
	sleep_ns(150 * ms);
	execl("/proc/self/exe", "recorded", "linger", "150", (char *)NULL);
	die("execl");
	return 99;
}

/* Forks a child that waits until a symbolic link to TARGET stands at its
 * future context path, then becomes "linger 100": its trace must still be
 * reported, and the link neither followed nor removed. */
static int mode_plant_link(char **args)
{
	int go[2];
	if (pipe(go) != 0)
		die("pipe");
	say("@pid %d", getpid());
	touch(&M);
	pid_t child = fork();
	if (child < 0)
		die("fork");
	if (child == 0) {
		char byte;
		close(go[1]);
		while (read(go[0], &byte, 1) < 0 && errno == EINTR) {
		}
		execl("/proc/self/exe", "recorded", "linger", "100", (char *)NULL);
		die("execl");
	}
	/* Beside the child's trace: in the run's folder, as the library puts it. */
	const char *folder = getenv("DERODU_TRACE_DIR");
	char link[512];
	snprintf(link, sizeof link, "%s/lock.info.%d.context", folder && *folder ? folder : "/tmp", (int)child);
	unlink(link); /* a stale one of an earlier process with this pid */
	if (symlink(args[0], link) != 0)
		die("symlink");
	say("@link %s", link);
	if (write(go[1], "g", 1) != 1)
		die("write");
	wait_child(child);
	return 0;
}

static const struct {
	const char *name;
	int nargs;
	int (*run)(char **);
} modes[] = {
	{ "context", 1, mode_context },
	{ "linger", 1, mode_linger },
	{ "reexec", 0, mode_reexec },
	{ "plant-link", 1, mode_plant_link },
};

int main(int argc, char **argv)
{
	for (size_t i = 0; argc >= 2 && i < sizeof modes / sizeof modes[0]; i++)
		if (strcmp(argv[1], modes[i].name) == 0 && argc - 2 == modes[i].nargs)
			return modes[i].run(argv + 2);
	fprintf(stderr, "usage: %s MODE [ARG]\nmodes: context PLUGIN, linger MS, reexec, plant-link TARGET\n", argv[0]);
	return 2;
}
