/* Cost of one pthread_mutex_lock + pthread_mutex_unlock pair, as a host sees it.
 *
 *   lock_bench [--threads N] [--mode private|shared] [--seconds S] [--max-pairs P]
 *              [--hold-ns H]
 *
 * private: every thread locks a mutex of its own (on its own cache line), so
 *          the figure is the bare call cost plus whatever a preloaded tracer adds.
 * shared:  all threads hammer one mutex, so waiting is part of the figure.
 *
 * Each thread runs until S seconds have passed or it has done P pairs, whichever
 * comes first; the cap keeps a traced run (two flushed lines per pair) from
 * filling the disk. The calls must go through the dynamic linker, so this must
 * never be linked statically or built with the lock calls inlined away.
 *
 * --hold-ns H: every critical section lasts about H ns (a spin on the TSC), and
 * its true length, from the lock's return to the unlock's call, is measured
 * inside and printed as hold_ns (the mean over all sections), to set beside
 * the mean hold a tracer's record shows. The TSC is calibrated against
 * CLOCK_MONOTONIC over the whole run, so it must be invariant (constant_tsc,
 * nonstop_tsc); elsewhere than x86 the section reads CLOCK_MONOTONIC instead.
 *
 * Prints one line of key=value pairs; ns_per_pair is each thread's elapsed time
 * divided by its own pair count, averaged over the threads.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>
#if defined(__x86_64__) || defined(__i386__)
#include <x86intrin.h>
#endif

/* Checking the clock on every pair would add its own cost to the figure. */
enum { CLOCK_CHECK_EVERY = 256 };
enum { CALIBRATION_NS = 20000000 };

struct padded_mutex {
    pthread_mutex_t m;
    char pad[128 - sizeof(pthread_mutex_t) % 128];
};

struct worker {
    pthread_t thread;
    pthread_mutex_t *mutex;
    uint64_t pairs;
    int64_t elapsed_ns;
    uint64_t held_ticks; /* the sum of the critical sections' true lengths */
};

/* A moment read on both clocks, to calibrate one against the other. */
struct clock_pair {
    int64_t ns;
    uint64_t ticks;
};

static pthread_barrier_t start_line;
static int64_t budget_ns;
static uint64_t max_pairs;
static uint64_t hold_ticks; /* 0: no work inside the section */

static int64_t now_ns(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
}

/* rdtscp waits for the instructions before it (the lock's return), so a
 * section's start is not read early. */
static uint64_t ticks(void)
{
#if defined(__x86_64__) || defined(__i386__)
    unsigned int core;
    return __rdtscp(&core);
#else
    return (uint64_t)now_ns();
#endif
}

static struct clock_pair clock_pair_now(void)
{
    struct clock_pair p = {now_ns(), ticks()};
    return p;
}

static double ticks_per_ns(struct clock_pair from, struct clock_pair to)
{
    return (double)(to.ticks - from.ticks) / (double)(to.ns - from.ns);
}

/* Spins inside the section until it has lasted hold_ticks and returns its
 * length; the last read is its end, just before the unlock is called. */
static uint64_t hold_section(void)
{
    uint64_t start = ticks();
    uint64_t now;
    do
        now = ticks();
    while (now - start < hold_ticks);
    return now - start;
}

static void *run(void *arg)
{
    struct worker *w = arg;
    pthread_mutex_t *m = w->mutex;
    uint64_t pairs = 0;
    uint64_t held_ticks = 0; /* kept here: the workers share cache lines */

    pthread_barrier_wait(&start_line);
    int64_t start = now_ns();
    int64_t deadline = start + budget_ns;
    int64_t now = start;
    while (pairs < max_pairs) {
        /* Two loops, so that the bare pair's figure pays no test for a hold. */
        if (hold_ticks) {
            for (int i = 0; i < CLOCK_CHECK_EVERY && pairs < max_pairs; ++i, ++pairs) {
                pthread_mutex_lock(m);
                held_ticks += hold_section();
                pthread_mutex_unlock(m);
            }
        } else {
            for (int i = 0; i < CLOCK_CHECK_EVERY && pairs < max_pairs; ++i, ++pairs) {
                pthread_mutex_lock(m);
                pthread_mutex_unlock(m);
            }
        }
        now = now_ns();
        if (now >= deadline)
            break;
    }
    w->pairs = pairs;
    w->held_ticks = held_ticks;
    w->elapsed_ns = now - start;
    return NULL;
}

static void usage(const char *prog)
{
    fprintf(stderr,
            "usage: %s [--threads N] [--mode private|shared] [--seconds S] [--max-pairs P]"
            " [--hold-ns H]\n",
            prog);
    exit(2);
}

static unsigned long long parse_number(const char *prog, const char *text)
{
    char *end;
    errno = 0;
    unsigned long long v = strtoull(text, &end, 10);
    if (errno || end == text || *end || v == 0)
        usage(prog);
    return v;
}

int main(int argc, char **argv)
{
    int threads = 1;
    int shared = 0;
    double seconds = 2.0;
    uint64_t hold_ns = 0;
    max_pairs = UINT64_MAX;

    for (int i = 1; i < argc; ++i) {
        const char *a = argv[i];
        if (i + 1 >= argc)
            usage(argv[0]);
        const char *v = argv[++i];
        if (!strcmp(a, "--threads")) {
            threads = (int)parse_number(argv[0], v);
        } else if (!strcmp(a, "--mode")) {
            if (!strcmp(v, "shared"))
                shared = 1;
            else if (strcmp(v, "private"))
                usage(argv[0]);
        } else if (!strcmp(a, "--seconds")) {
            char *end;
            seconds = strtod(v, &end);
            if (end == v || *end || !(seconds > 0))
                usage(argv[0]);
        } else if (!strcmp(a, "--max-pairs")) {
            max_pairs = parse_number(argv[0], v);
        } else if (!strcmp(a, "--hold-ns")) {
            hold_ns = parse_number(argv[0], v);
        } else {
            usage(argv[0]);
        }
    }
    budget_ns = (int64_t)(seconds * 1e9);

    /* A first rate, from a short spin, sets the section's length in ticks;
     * the figures use the rate over the whole run. */
    struct clock_pair run_start = clock_pair_now();
    if (hold_ns) {
        struct clock_pair p;
        do
            p = clock_pair_now();
        while (p.ns - run_start.ns < CALIBRATION_NS);
        hold_ticks = (uint64_t)((double)hold_ns * ticks_per_ns(run_start, p));
        if (hold_ticks == 0)
            hold_ticks = 1;
    }

    struct padded_mutex *mutexes = aligned_alloc(128, sizeof *mutexes * (size_t)threads);
    struct worker *workers = calloc((size_t)threads, sizeof *workers);
    if (!mutexes || !workers) {
        perror("lock_bench");
        return 1;
    }
    for (int i = 0; i < threads; ++i) {
        pthread_mutex_init(&mutexes[i].m, NULL);
        workers[i].mutex = &mutexes[shared ? 0 : i].m;
    }

    pthread_barrier_init(&start_line, NULL, (unsigned)threads);
    for (int i = 0; i < threads; ++i) {
        int err = pthread_create(&workers[i].thread, NULL, run, &workers[i]);
        if (err) {
            fprintf(stderr, "lock_bench: pthread_create: %s\n", strerror(err));
            return 1;
        }
    }

    uint64_t total_pairs = 0;
    uint64_t total_held_ticks = 0;
    int64_t longest_ns = 0;
    double ns_per_pair_sum = 0;
    for (int i = 0; i < threads; ++i) {
        pthread_join(workers[i].thread, NULL);
        total_pairs += workers[i].pairs;
        total_held_ticks += workers[i].held_ticks;
        if (workers[i].elapsed_ns > longest_ns)
            longest_ns = workers[i].elapsed_ns;
        ns_per_pair_sum += (double)workers[i].elapsed_ns / (double)workers[i].pairs;
    }

    printf("mode=%s threads=%d pairs=%llu seconds=%.3f ns_per_pair=%.1f mpairs_per_s=%.2f pid=%d",
           shared ? "shared" : "private", threads, (unsigned long long)total_pairs,
           (double)longest_ns / 1e9, ns_per_pair_sum / threads,
           (double)total_pairs / ((double)longest_ns / 1e3), (int)getpid());
    if (hold_ticks) {
        double rate = ticks_per_ns(run_start, clock_pair_now());
        printf(" hold_ns=%.1f ticks_per_ns=%.4f",
               (double)total_held_ticks / (double)total_pairs / rate, rate);
    }
    printf("\n");
    return 0;
}
