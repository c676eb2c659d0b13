/* Host for what `derodu run` does to a process: its exit status, its
 * standard streams, its environment, and the processes it starts. Every mode
 * takes and drops a mutex first so that it leaves a trace. */
#include "host.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>

static pthread_mutex_t M = PTHREAD_MUTEX_INITIALIZER;

static void touch_lock(void)
{
	check(pthread_mutex_lock(&M), "pthread_mutex_lock");
	check(pthread_mutex_unlock(&M), "pthread_mutex_unlock");
}

static int mode_exit(char **args)
{
	say("@pid %d", getpid());
	touch_lock();
	return atoi(args[0]);
}

static int mode_signal(char **args)
{
	int sig = atoi(args[0]);
	say("@pid %d", getpid());
	touch_lock();
	signal(sig, SIG_DFL);
	raise(sig);
	return 97; /* the signal did not kill us */
}

/* Copies standard input to standard output unchanged, a chunk at a time
 * under the lock, and says on standard error how many bytes it copied. */
static int mode_echo(char **args)
{
	(void)args;
	char buf[8192];
	long long total = 0;
	fprintf(stderr, "@pid %d\n", getpid()); /* standard output is the data's */
	for (;;) {
		ssize_t n = read(0, buf, sizeof buf);
		if (n < 0 && errno == EINTR)
			continue;
		if (n < 0)
			die("read");
		if (n == 0)
			break;
		check(pthread_mutex_lock(&M), "pthread_mutex_lock");
		for (ssize_t off = 0; off < n;) {
			ssize_t w = write(1, buf + off, (size_t)(n - off));
			if (w < 0 && errno == EINTR)
				continue;
			if (w < 0)
				die("write");
			off += w;
		}
		check(pthread_mutex_unlock(&M), "pthread_mutex_unlock");
		total += n;
	}
	fprintf(stderr, "@echoed %lld\n", total);
	return 0;
}

/* Reports the preload list and the writer it was given and which preloaded
 * libraries are really in the process: the tracer (by its load hook) and the
 * test marker. */
static int mode_env(char **args)
{
	(void)args;
	const char *preload = getenv("LD_PRELOAD");
	touch_lock();
	say("@pid %d", getpid());
	say("@preload %s", preload ? preload : "");
	say("@writer %s", getenv("DERODU_WRITER") ? getenv("DERODU_WRITER") : "(unset)");
	say("@tracer %s", dlsym(RTLD_DEFAULT, "funcBeforeMain") ? "yes" : "no");
	say("@marker %s", dlsym(RTLD_DEFAULT, "e2e_marker") ? "yes" : "no");
	return 0;
}

static pid_t wait_child(pid_t pid)
{
	int status;
	while (waitpid(pid, &status, 0) < 0)
		if (errno != EINTR)
			die("waitpid");
	if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
		fprintf(stderr, "host: child %d failed (status %#x)\n", (int)pid, status);
		exit(96);
	}
	return pid;
}

static pthread_mutex_t child_lock = PTHREAD_MUTEX_INITIALIZER;

/* A forked child (no exec) keeps the parent's trace stream: its lines land
 * in the parent's file under the child's own tid. */
static int mode_fork(char **args)
{
	(void)args;
	say("@pid %d", getpid());
	say("@tid parent %d", gettid());
	say("@lock M %p", (void *)&M);
	say("@lock child %p", (void *)&child_lock);
	touch_lock();
	pid_t pid = fork();
	if (pid < 0)
		die("fork");
	if (pid == 0) {
		say("@tid child %d", gettid());
		for (int i = 0; i < 3; i++) {
			check(pthread_mutex_lock(&child_lock), "pthread_mutex_lock");
			check(pthread_mutex_unlock(&child_lock), "pthread_mutex_unlock");
		}
		exit(0);
	}
	wait_child(pid);
	touch_lock();
	return 0;
}

/* Forks N children at once that each take and drop the child lock a few
 * times and exit at once; the parent itself never locks. Each child is a
 * process of its own: no contention between them can be real. */
static int mode_fork_many(char **args)
{
	int n = atoi(args[0]);
	say("@pid %d", getpid());
	say("@lock child %p", (void *)&child_lock);
	for (int i = 0; i < n; i++) {
		pid_t pid = fork();
		if (pid < 0)
			die("fork");
		if (pid == 0) {
			for (int j = 0; j < 4; j++) {
				check(pthread_mutex_lock(&child_lock), "pthread_mutex_lock");
				check(pthread_mutex_unlock(&child_lock), "pthread_mutex_unlock");
			}
			_exit(0);
		}
	}
	for (int i = 0; i < n; i++)
		if (wait(NULL) < 0)
			die("wait");
	return 0;
}

static void pass_turn(int to, int from)
{
	char c = 't';
	if (write(to, &c, 1) != 1 || read(from, &c, 1) != 1)
		die("pipe");
}

/* Two forked children, each with its own copy of the child lock, take turns
 * through pipes so that their lines interleave as contention would: A locks,
 * B locks, A unlocks, B unlocks. In one process B would have waited for A. */
static int mode_fork_pair(char **args)
{
	(void)args;
	int a_to_b[2], b_to_a[2];
	if (pipe(a_to_b) != 0 || pipe(b_to_a) != 0)
		die("pipe");
	say("@pid %d", getpid());
	say("@lock child %p", (void *)&child_lock);
	pid_t a = fork();
	if (a < 0)
		die("fork");
	if (a == 0) {
		check(pthread_mutex_lock(&child_lock), "pthread_mutex_lock");
		pass_turn(a_to_b[1], b_to_a[0]);
		check(pthread_mutex_unlock(&child_lock), "pthread_mutex_unlock");
		pass_turn(a_to_b[1], b_to_a[0]);
		_exit(0);
	}
	pid_t b = fork();
	if (b < 0)
		die("fork");
	if (b == 0) {
		char c;
		if (read(a_to_b[0], &c, 1) != 1)
			die("pipe");
		check(pthread_mutex_lock(&child_lock), "pthread_mutex_lock");
		pass_turn(b_to_a[1], a_to_b[0]);
		check(pthread_mutex_unlock(&child_lock), "pthread_mutex_unlock");
		if (write(b_to_a[1], &c, 1) != 1)
			die("pipe");
		_exit(0);
	}
	say("@tid a %d", (int)a);
	say("@tid b %d", (int)b);
	wait_child(a);
	wait_child(b);
	return 0;
}

/* A forked child that execs this program again in mode "child": the new
 * image loads the tracer afresh and writes a trace file of its own. */
static int mode_exec(char **args)
{
	(void)args;
	say("@pid %d", getpid());
	touch_lock();
	pid_t pid = fork();
	if (pid < 0)
		die("fork");
	if (pid == 0) {
		execl("/proc/self/exe", "process", "child", (char *)NULL);
		die("execl");
	}
	say("@child_pid %d", (int)pid);
	wait_child(pid);
	touch_lock();
	return 0;
}

static int mode_child(char **args)
{
	(void)args;
	say("@exec_pid %d", getpid());
	touch_lock();
	/* Long enough for the run to place its trace before the parent reaps it. */
	sleep_ns(100 * 1000000L);
	touch_lock();
	return 0;
}

/* Waits to be interrupted. Says first whether SIGINT and SIGQUIT reach it
 * with their default action: a launcher that ignores them for itself must
 * not hand that on to the program. The alarm keeps a broken launcher from
 * hanging the test. */
static int mode_interrupt(char **args)
{
	(void)args;
	struct sigaction sa;
	say("@pid %d", getpid());
	touch_lock();
	sigaction(SIGINT, NULL, &sa);
	say("@sigint %s", sa.sa_handler == SIG_IGN ? "ignored" : "default");
	sigaction(SIGQUIT, NULL, &sa);
	say("@sigquit %s", sa.sa_handler == SIG_IGN ? "ignored" : "default");
	alarm(30);
	say("@ready");
	for (;;)
		pause();
	return 0;
}

/* Writes PATH.partial, as a program writes its output before renaming it
 * into place, and waits. On SIGTERM it removes the half-written file (taking
 * the mutex on the way, so that the trace goes on after the signal) and dies
 * of the signal, as a well-behaved program does. */
static volatile sig_atomic_t terminated;

static void on_term(int sig)
{
	(void)sig;
	terminated = 1;
}

static int mode_term_cleanup(char **args)
{
	char partial[4096];
	snprintf(partial, sizeof partial, "%s.partial", args[0]);
	struct sigaction sa;
	memset(&sa, 0, sizeof sa);
	sa.sa_handler = on_term;
	sigaction(SIGTERM, &sa, NULL);
	say("@pid %d", getpid());
	FILE *out = fopen(partial, "w");
	if (out == NULL)
		die("fopen");
	fputs("half of the output\n", out);
	fflush(out);
	touch_lock();
	alarm(30);
	say("@ready");
	while (!terminated)
		pause();
	touch_lock();
	fclose(out);
	unlink(partial);
	say("@cleaned");
	signal(SIGTERM, SIG_DFL);
	raise(SIGTERM);
	return 97;
}

/* Ignores SIGTERM: only SIGKILL ends it (or the alarm, should the launcher
 * never send it). With "child", a child that ignores SIGTERM stays behind
 * while the program itself dies of SIGTERM. */
static int mode_term_ignore(char **args)
{
	say("@pid %d", getpid());
	touch_lock();
	alarm(30);
	if (strcmp(args[0], "child") == 0) {
		pid_t pid = fork();
		if (pid < 0)
			die("fork");
		if (pid == 0) {
			signal(SIGTERM, SIG_IGN);
			alarm(30); /* a fork does not inherit the alarm */
			say("@child_pid %d", getpid());
			for (;;)
				pause();
		}
	} else {
		signal(SIGTERM, SIG_IGN);
	}
	say("@ready");
	for (;;)
		pause();
	return 0;
}

/* Maps its own executable N times, each a file-backed mapping of its own,
 * so that the run's context of it is large and its trace small; it ends once
 * its context holds 8 KiB or more, or after 20 s. */
static int mode_map_many(char **args)
{
	int n = atoi(args[0]);
	int fd = open("/proc/self/exe", O_RDONLY);
	if (fd < 0)
		die("open /proc/self/exe");
	for (int i = 0; i < n; i++)
		if (mmap(NULL, 4096, PROT_READ, MAP_PRIVATE, fd, 0) == MAP_FAILED)
			die("mmap");
	say("@pid %d", getpid());
	touch_lock();
	const char *dir = getenv("DERODU_TRACE_DIR");
	char context[4096];
	snprintf(context, sizeof context, "%s/lock.info.%d.context", dir && *dir ? dir : "/tmp", getpid());
	struct stat st;
	for (int waited_ms = 0; waited_ms < 20000; waited_ms += 10) {
		if (stat(context, &st) == 0 && st.st_size >= 8192)
			break;
		sleep_ns(10 * 1000000L);
	}
	touch_lock();
	return 0;
}

static const struct {
	const char *name;
	int nargs;
	int (*run)(char **);
} modes[] = {
	{ "exit", 1, mode_exit },
	{ "signal", 1, mode_signal },
	{ "echo", 0, mode_echo },
	{ "env", 0, mode_env },
	{ "fork", 0, mode_fork },
	{ "fork-many", 1, mode_fork_many },
	{ "map-many", 1, mode_map_many },
	{ "fork-pair", 0, mode_fork_pair },
	{ "exec", 0, mode_exec },
	{ "child", 0, mode_child },
	{ "interrupt", 0, mode_interrupt },
	{ "term-cleanup", 1, mode_term_cleanup },
	{ "term-ignore", 1, mode_term_ignore },
};

int main(int argc, char **argv)
{
	for (size_t i = 0; argc >= 2 && i < sizeof modes / sizeof modes[0]; i++)
		if (strcmp(argv[1], modes[i].name) == 0 && argc - 2 == modes[i].nargs)
			return modes[i].run(argv + 2);
	fprintf(stderr, "usage: %s MODE [ARG]\nmodes: exit N, signal N, echo, env, fork, fork-many N, map-many N, fork-pair, exec,\n"
		"       child, interrupt, term-cleanup PATH, term-ignore self|child\n",
		argv[0]);
	return 2;
}
