/* Shared helpers of the end-to-end host programs.
 *
 * Hosts tell the driver what it needs to know (lock addresses, thread ids,
 * pids) on standard output as lines starting with '@', flushed at once so
 * that they survive a SIGKILL from `derodu run --timeout`. */
#ifndef E2E_HOST_H
#define E2E_HOST_H

#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif
#include <errno.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static inline void say(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
static inline void say(const char *fmt, ...)
{
	va_list ap;
	/* One line at a time even when threads say things at once. */
	flockfile(stdout);
	va_start(ap, fmt);
	vfprintf(stdout, fmt, ap);
	va_end(ap);
	fputc('\n', stdout);
	fflush(stdout);
	funlockfile(stdout);
}

static inline void die(const char *what)
{
	fprintf(stderr, "host: %s: %s\n", what, strerror(errno));
	exit(99);
}

/* pthread calls report errors by return value, not errno. */
static inline void check(int rc, const char *what)
{
	if (rc != 0) {
		errno = rc;
		die(what);
	}
}

static inline void sleep_ns(long ns)
{
	struct timespec ts = { ns / 1000000000L, ns % 1000000000L };
	while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
	}
}

/* A thread that must never get past its lock call: if it does, the host is
 * broken, not the tracer, so say so loudly. */
static inline void unreachable(const char *where)
{
	fprintf(stderr, "host: %s: got past a lock that should block for ever\n", where);
	exit(98);
}

#endif
