// A host program for the library's tests: each scenario does some locking and
// prints on stdout, one "key=value" per line, what it knows (addresses,
// thread ids, clock readings, statuses) so that the test can compare that
// with the trace the library wrote.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static long long now_ns(void) {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return (long long)ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

static int tid(void) { return (int)syscall(SYS_gettid); }

static void say(const char *key, long long value) {
    printf("%s=%lld\n", key, value);
    fflush(stdout);
}

static void say_ptr(const char *key, const volatile void *p) {
    printf("%s=%lx\n", key, (unsigned long)p);
    fflush(stdout);
}

static void call_hook(const char *name) {
    void (*hook)(void) = (void (*)(void))dlsym(RTLD_DEFAULT, name);
    if (!hook) {
        fprintf(stderr, "no hook %s\n", name);
        exit(99);
    }
    hook();
}

// Mutex and spin lock, lock then unlock, with the clock read around them.
static int basic(void) {
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    pthread_spinlock_t spin;
    pthread_spin_init(&spin, PTHREAD_PROCESS_PRIVATE);
    say("tid", tid());
    say_ptr("mutex", &mutex);
    say_ptr("spin", &spin);
    say("before", now_ns());
    say("r0", pthread_mutex_lock(&mutex));
    say("r1", pthread_mutex_unlock(&mutex));
    say("r2", pthread_spin_lock(&spin));
    say("r3", pthread_spin_unlock(&spin));
    say("after", now_ns());
    return 0;
}

static pthread_mutex_t errorcheck_mutex;

static void *unlock_not_owned(void *arg) {
    say("tid_other", tid());
    say("status_non_owner_unlock", pthread_mutex_unlock(&errorcheck_mutex));
    return arg;
}

// Error statuses of the real functions pass through; recursive depth counts.
static int statuses(void) {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ERRORCHECK);
    pthread_mutex_init(&errorcheck_mutex, &attr);
    say("tid", tid());
    say_ptr("errorcheck", &errorcheck_mutex);
    say("status_lock", pthread_mutex_lock(&errorcheck_mutex));
    say("status_relock", pthread_mutex_lock(&errorcheck_mutex));
    pthread_t thread;
    pthread_create(&thread, 0, unlock_not_owned, 0);
    pthread_join(thread, 0);
    say("status_unlock", pthread_mutex_unlock(&errorcheck_mutex));

    pthread_mutex_t recursive;
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(&recursive, &attr);
    say_ptr("recursive", &recursive);
    say("status_rec_lock1", pthread_mutex_lock(&recursive));
    say("status_rec_lock2", pthread_mutex_lock(&recursive));
    say("status_rec_unlock1", pthread_mutex_unlock(&recursive));
    say("status_rec_unlock2", pthread_mutex_unlock(&recursive));
    return 0;
}

// Try-lock and timed lock are not traced; their unlocks are.
static int trylock(void) {
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    pthread_spinlock_t spin;
    pthread_spin_init(&spin, PTHREAD_PROCESS_PRIVATE);
    say_ptr("mutex", &mutex);
    say_ptr("spin", &spin);
    say("status_trylock", pthread_mutex_trylock(&mutex));
    say("status_unlock1", pthread_mutex_unlock(&mutex));
    struct timespec deadline = {0, 0};
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += 5;
    say("status_timedlock", pthread_mutex_timedlock(&mutex, &deadline));
    say("status_unlock2", pthread_mutex_unlock(&mutex));
    say("status_spin_trylock", pthread_spin_trylock(&spin));
    say("status_spin_unlock", pthread_spin_unlock(&spin));
    return 0;
}

static pthread_mutex_t held = PTHREAD_MUTEX_INITIALIZER;

static void *block_on_held(void *arg) {
    say("tid_blocked", tid());
    pthread_mutex_lock(&held);
    return arg;
}

// One thread holds a mutex for ever, another waits on it; the test kills us.
static int blocked(void) {
    say_ptr("mutex", &held);
    say("tid_holder", tid());
    pthread_mutex_lock(&held);
    pthread_t thread;
    pthread_create(&thread, 0, block_on_held, 0);
    pthread_join(thread, 0);
    return 0;
}

// The real function crashes on a null pointer; its record is out first.
static int null_lock(void) {
    say("tid", tid());
    pthread_mutex_t *volatile null_mutex = 0;
    return pthread_mutex_lock(null_mutex);
}

static int errno_kept(void) {
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    // With the trace on standard error and standard error closed, the
    // record's write fails with EBADF.
    call_hook("funcAfterMain");
    close(2);
    errno = 1234;
    int status = pthread_mutex_lock(&mutex);
    say("errno_after_lock", errno);
    errno = 4321;
    status |= pthread_mutex_unlock(&mutex);
    say("errno_after_unlock", errno);
    say("status", status);
    return 0;
}

static pthread_mutex_t cancel_mutex = PTHREAD_MUTEX_INITIALIZER;
static atomic_int cancel_requested;

static void *unlock_with_cancel_pending(void *arg) {
    pthread_mutex_lock(&cancel_mutex);
    while (!atomic_load(&cancel_requested)) {
    }
    pthread_mutex_unlock(&cancel_mutex);
    say("returned_from_unlock", 1);
    pthread_testcancel();
    return arg;
}

// A cancellation pending during the release record must wait until the
// mutex is really released, and then still be acted on.
static int cancel(void) {
    pthread_t thread;
    pthread_create(&thread, 0, unlock_with_cancel_pending, 0);
    while (pthread_mutex_trylock(&cancel_mutex) == 0) pthread_mutex_unlock(&cancel_mutex);
    pthread_cancel(thread);
    atomic_store(&cancel_requested, 1);
    void *result = 0;
    pthread_join(thread, &result);
    say("thread_cancelled", result == PTHREAD_CANCELED);
    say("trylock_after", pthread_mutex_trylock(&cancel_mutex));
    return 0;
}

static pthread_mutex_t shared_mutex = PTHREAD_MUTEX_INITIALIZER;
static atomic_int stop_workers;

static void *lock_loop(void *arg) {
    while (!atomic_load_explicit(&stop_workers, memory_order_relaxed)) {
        pthread_mutex_lock(&shared_mutex);
        pthread_mutex_unlock(&shared_mutex);
    }
    return arg;
}

static void start_lockers(int count) {
    pthread_t thread;
    for (int i = 0; i < count; ++i) pthread_create(&thread, 0, lock_loop, 0);
}

// Threads keep locking while main returns and the library shuts down;
// with "close-early", main shuts the library down itself and goes on for a
// while, which widens the window in which a writer could meet a closed stream.
static int exit_race(int close_early) {
    start_lockers(8);
    struct timespec pause = {0, 5 * 1000000};
    nanosleep(&pause, 0);
    if (close_early) {
        call_hook("funcAfterMain");
        nanosleep(&pause, 0);
    }
    return 0;
}

static pthread_mutex_t child_mutex = PTHREAD_MUTEX_INITIALIZER;

// Every fourth child forks a grandchild of its own, which records and exits.
static int with_grandchildren;

static void lock_child_mutex_and_exit(void) {
    pthread_mutex_lock(&child_mutex);
    pthread_mutex_unlock(&child_mutex);
    exit(0);
}

// Forks `count` times; each child records and exits.
static void *fork_children(void *count) {
    for (long i = 0; i < (long)count; ++i) {
        long long started = now_ns();
        pid_t pid = fork();
        if (pid == 0) {
            if (with_grandchildren && i % 4 == 0) {
                pid_t grandchild = fork();
                if (grandchild == 0) lock_child_mutex_and_exit();
                int status = 0;
                waitpid(grandchild, &status, 0);
                printf("grandchild=%d status=%d\n", grandchild, status);
            }
            lock_child_mutex_and_exit();
        }
        int status = 0;
        waitpid(pid, &status, 0);
        // One printf per child: whole lines even with two forking threads.
        printf("child=%d status=%d ms=%lld\n", pid, status, (now_ns() - started) / 1000000);
    }
    return 0;
}

// Fork repeatedly while other threads record; with two forkers, two threads
// fork at the same time.
static int fork_stress(int children, int forkers, int grandchildren) {
    with_grandchildren = grandchildren;
    say_ptr("mutex", &shared_mutex);
    // Nothing buffered for a child to write again when it exits.
    setvbuf(stdout, 0, _IONBF, 0);
    start_lockers(4);
    say_ptr("child_mutex", &child_mutex);
    fflush(stdout);
    pthread_t threads[2];
    for (int i = 0; i < forkers; ++i) pthread_create(&threads[i], 0, fork_children, (void *)(long)(children / forkers));
    for (int i = 0; i < forkers; ++i) pthread_join(threads[i], 0);
    fflush(stdout);
    atomic_store(&stop_workers, 1);
    return 0;
}

static atomic_int forks_done;

static void *fork_quickly(void *count) {
    for (long i = 0; i < (long)count; ++i) {
        pid_t pid = fork();
        if (pid == 0) _exit(0);
        waitpid(pid, 0, 0);
    }
    atomic_store(&forks_done, 1);
    return 0;
}

// One thread forks while another flushes every stream and takes a mutex, as
// a program that logs and spawns does (exit() flushes every stream too).
static int fork_beside_fflush(void) {
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    pthread_t forker;
    pthread_create(&forker, 0, fork_quickly, (void *)500L);
    long rounds = 0;
    while (!atomic_load(&forks_done)) {
        fflush(NULL);
        pthread_mutex_lock(&mutex);
        pthread_mutex_unlock(&mutex);
        ++rounds;
    }
    pthread_join(forker, 0);
    say("rounds", rounds);
    return 0;
}

// Exported (the host is linked with -rdynamic) for the plugin's constructor.
pthread_mutex_t plugin_gate = PTHREAD_MUTEX_INITIALIZER;

static void *load_plugin(void *path) {
    say("tid_loader", tid());
    say("loaded", dlopen((const char *)path, RTLD_NOW) != 0);
    return 0;
}

// A thread loads a plugin whose constructor waits for plugin_gate while the
// loader's lock is held; this thread holds the gate, then releases it.
static int dlopen_waits(const char *plugin) {
    say_ptr("mutex", &plugin_gate);
    say("tid", tid());
    pthread_mutex_lock(&plugin_gate);
    pthread_t loader;
    pthread_create(&loader, 0, load_plugin, (void *)plugin);
    struct timespec pause = {0, 300 * 1000000};
    nanosleep(&pause, 0);  // the loader is now inside dlopen, waiting for the gate
    pthread_mutex_unlock(&plugin_gate);
    pthread_join(loader, 0);
    say("done", 1);
    return 0;
}

static int lock_and_unlock(pthread_mutex_t *mutex) {
    return pthread_mutex_lock(mutex) | pthread_mutex_unlock(mutex);
}

// The descriptor whose link is this process's trace file (not its .sites
// companion), or -1.
static int find_trace_fd(void) {
    const char *folder = getenv("DERODU_TRACE_DIR");
    char path[4200], link[64], target[4200];
    snprintf(path, sizeof path, "%s/lock.info.%d", folder && *folder ? folder : "/tmp", getpid());
    long open_max = sysconf(_SC_OPEN_MAX);
    for (int fd = 3; fd < 65536 && fd < open_max; ++fd) {
        snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
        ssize_t n = readlink(link, target, sizeof target - 1);
        if (n > 0 && (target[n] = 0, !strcmp(target, path))) return fd;
    }
    return -1;
}

static void close_all_above_stderr(void) {
    long open_max = sysconf(_SC_OPEN_MAX);
    for (long fd = 3; fd < open_max; ++fd) close((int)fd);
}

// As a daemon does: close every descriptor above 2, then open a data file,
// which gets the lowest free number.
static int close_all(const char *data_path) {
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    say_ptr("mutex", &mutex);
    lock_and_unlock(&mutex);
    say("trace_fd", find_trace_fd());
    close_all_above_stderr();
    FILE *data = fopen(data_path, "w");
    if (!data) return 99;
    say("data_fd", fileno(data));
    fputs("host data 1\n", data);
    fflush(data);
    lock_and_unlock(&mutex);
    fputs("host data 2\n", data);
    fflush(data);
    lock_and_unlock(&mutex);
    return fclose(data);
}

// As a daemon that serves many files does: close every descriptor above 2,
// open `count` files in `folder`, each with its marker, and only then lock
// `rounds` times, so that a line written through a reused number lands in one.
static int close_then_open_many(const char *folder, int count, int rounds) {
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    say_ptr("mutex", &mutex);
    lock_and_unlock(&mutex);
    say("trace_fd", find_trace_fd());
    close_all_above_stderr();
    char path[4200], marker[32];
    int opened = 0;
    for (; opened < count; ++opened) {
        snprintf(path, sizeof path, "%s/%d", folder, opened);
        int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd < 0) break;
        int length = snprintf(marker, sizeof marker, "marker %d\n", opened);
        if (write(fd, marker, (size_t)length) != length) return 98;
    }
    say("opened", opened);
    for (int round = 0; round < rounds; ++round) lock_and_unlock(&mutex);
    return 0;
}

// Puts a file of the host's own on the trace's descriptor number, then
// locks `rounds` times: enough for a mapped trace to grow several times.
static int dup2_onto_trace(const char *data_path, int rounds) {
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    say_ptr("mutex", &mutex);
    lock_and_unlock(&mutex);
    int trace_fd = find_trace_fd();
    say("trace_fd", trace_fd);
    int fd = open(data_path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0 || trace_fd < 0) return 99;
    if (write(fd, "host data\n", 10) != 10 || dup2(fd, trace_fd) != trace_fd) return 98;
    for (int round = 0; round < rounds; ++round) lock_and_unlock(&mutex);
    return 0;
}

static pthread_mutex_t fork_mutex = PTHREAD_MUTEX_INITIALIZER;

static void *lock_once(void *arg) {
    pthread_mutex_lock(&fork_mutex);
    pthread_mutex_unlock(&fork_mutex);
    return arg;
}

// Says the forked child's pid and, once it has ended, its status.
static int wait_for_child(pid_t pid) {
    say("child", pid);
    int status = 0;
    waitpid(pid, &status, 0);
    say("child_status", status);
    return 0;
}

// Lock from a child process of a threaded parent, on two threads of the
// child: their lines go to the parent's file.
static int fork_child(void) {
    say_ptr("mutex", &fork_mutex);
    say("parent", getpid());
    pthread_t thread;
    pthread_create(&thread, 0, lock_once, 0);
    pthread_join(thread, 0);
    say("parent_thread", 1);
    pid_t pid = fork();
    if (pid == 0) {
        lock_once(0);
        pthread_create(&thread, 0, lock_once, 0);
        pthread_join(thread, 0);
        _exit(0);
    }
    return wait_for_child(pid);
}

static void *lock_often(void *arg) {
    for (int i = 0; i < 200; ++i) lock_once(arg);
    return arg;
}

// A child whose first lines come from two threads it starts at once, and
// only then from its main thread, which had locked in the parent: whoever
// comes first starts the child's file, and each line carries its own
// thread's id, never the parent's.
static int fork_child_threads(void) {
    say_ptr("mutex", &fork_mutex);
    lock_once(0);
    pid_t pid = fork();
    if (pid == 0) {
        pthread_t threads[2];
        for (int i = 0; i < 2; ++i) pthread_create(&threads[i], 0, lock_often, 0);
        for (int i = 0; i < 2; ++i) pthread_join(threads[i], 0);
        lock_once(0);
        _exit(0);
    }
    return wait_for_child(pid);
}

// Lock, then replace the program image with the same host in "basic".
static int exec_again(const char *self) {
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    say_ptr("before_exec_mutex", &mutex);
    pthread_mutex_lock(&mutex);
    pthread_mutex_unlock(&mutex);
    execl(self, self, "basic", (char *)0);
    return 1;
}

// The hooks called by the host itself: open twice, close twice, reopen.
static int hooks(void) {
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    pthread_spinlock_t spin;
    pthread_spin_init(&spin, PTHREAD_PROCESS_PRIVATE);
    say_ptr("mutex", &mutex);
    say_ptr("spin", &spin);
    pthread_mutex_lock(&mutex);             // line 1, in the first file
    call_hook("funcBeforeMain");            // already open: nothing happens
    pthread_mutex_unlock(&mutex);           // line 2, same file
    call_hook("funcAfterMain");
    call_hook("funcAfterMain");             // already closed: nothing happens
    say("marker_stderr", 1);
    pthread_mutex_lock(&mutex);             // on standard error
    pthread_mutex_unlock(&mutex);
    call_hook("funcBeforeMain");            // a fresh file replaces the first
    pthread_spin_lock(&spin);               // the only line of the new file
    return 0;
}

// Not preloaded: load the library at run time, use it, unload it, fork.
static int dynamic_load(const char *library) {
    void *handle = dlopen(library, RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        fprintf(stderr, "%s\n", dlerror());
        return 99;
    }
    int (*lock)(pthread_mutex_t *) = (int (*)(pthread_mutex_t *))dlsym(handle, "pthread_mutex_lock");
    int (*unlock)(pthread_mutex_t *) = (int (*)(pthread_mutex_t *))dlsym(handle, "pthread_mutex_unlock");
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    say_ptr("mutex", &mutex);
    say("status_lock", lock(&mutex));
    say("trylock_while_held", pthread_mutex_trylock(&mutex));
    say("status_unlock", unlock(&mutex));
    say("dlclose", dlclose(handle));
    pid_t pid = fork();
    if (pid == 0) _exit(7);
    int status = 0;
    waitpid(pid, &status, 0);
    say("child_exit", WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    return 0;
}

// Two threads contend on one mutex, so that an allocator that locks through
// the traced functions is entered from inside the tracer.
static int contended(void) {
    pthread_t threads[2];
    for (int i = 0; i < 2; ++i) pthread_create(&threads[i], 0, lock_loop, 0);
    for (int round = 0; round < 2000; ++round) free(malloc(64 + round));
    atomic_store(&stop_workers, 1);
    for (int i = 0; i < 2; ++i) pthread_join(threads[i], 0);
    say("done", 1);
    return 0;
}

// `rounds` lock and unlock pairs on one mutex by the main thread of this
// process and of `children` forked children, which share its trace file
// under the flushed writer; with `children_exit`, they end with exit(), not
// _exit().
static int many(int rounds, int children, int children_exit) {
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    say_ptr("mutex", &mutex);
    for (int i = 0; i < children; ++i) {
        pid_t child = fork();
        if (child == 0) {
            for (int round = 0; round < rounds; ++round) {
                pthread_mutex_lock(&mutex);
                pthread_mutex_unlock(&mutex);
            }
            if (children_exit) exit(0);
            _exit(0);
        }
    }
    for (int round = 0; round < rounds; ++round) {
        pthread_mutex_lock(&mutex);
        pthread_mutex_unlock(&mutex);
    }
    for (int status; wait(&status) > 0;) say("child_status", status);
    say("done", 1);
    return 0;
}

// Two call sites of the lock functions, each in a function of its own, so
// that a recorded return address can be checked against the function's range.
static pthread_mutex_t first_site_mutex = PTHREAD_MUTEX_INITIALIZER, second_site_mutex = PTHREAD_MUTEX_INITIALIZER;

__attribute__((noinline)) void lock_at_first_site(int rounds) {
    for (int round = 0; round < rounds; ++round) {
        pthread_mutex_lock(&first_site_mutex);
        pthread_mutex_unlock(&first_site_mutex);
    }
}

__attribute__((noinline)) void lock_at_second_site(int rounds) {
    for (int round = 0; round < rounds; ++round) {
        pthread_mutex_lock(&second_site_mutex);
        pthread_mutex_unlock(&second_site_mutex);
    }
}

static int rounds_per_thread;

static void *lock_rounds(void *index) {
    if ((long)index % 2)
        lock_at_second_site(rounds_per_thread);
    else
        lock_at_first_site(rounds_per_thread);
    return 0;
}

// Four threads, two at each site, `rounds` pairs each; then the process ends
// as `end` says: return from main, exit, _exit or abort.
static int rounds_then_end(int rounds, const char *end) {
    say_ptr("first_mutex", &first_site_mutex);
    say_ptr("second_mutex", &second_site_mutex);
    say_ptr("first_site", (void *)lock_at_first_site);
    say_ptr("second_site", (void *)lock_at_second_site);
    rounds_per_thread = rounds;
    pthread_t threads[4];
    for (long i = 0; i < 4; ++i) pthread_create(&threads[i], 0, lock_rounds, (void *)i);
    for (int i = 0; i < 4; ++i) pthread_join(threads[i], 0);
    say("done", 1);
    if (!strcmp(end, "exit")) exit(0);
    if (!strcmp(end, "_exit")) _exit(0);
    if (!strcmp(end, "abort")) abort();
    return 0;
}

// `count` threads lock one mutex until the test kills the process.
static int lock_until_killed(int count) {
    say_ptr("mutex", &shared_mutex);
    start_lockers(count);
    pthread_exit(0);
}

// Pauses begun and ended by the signalled thread: counters, so that a
// waiter that misses a whole pause still sees it happened. A pause lasts
// 50 ms and until main releases it (at most 5 s), so that a slow machine
// cannot end it before main has looked.
static atomic_int pauses_begun, pauses_ended, pauses_released;

static void pause_a_while(int signal_number) {
    (void)signal_number;
    int pause_number = atomic_fetch_add(&pauses_begun, 1) + 1;
    struct timespec moment = {0, 1000000};
    for (int waited = 0; (waited < 50 || atomic_load(&pauses_released) < pause_number) && waited < 5000; ++waited)
        nanosleep(&moment, 0);
    atomic_fetch_add(&pauses_ended, 1);
}

// Whether this process's mapped trace has a line reserved and not stored:
// a zero byte at a line's start with a stored line after it.
static int line_pending(void) {
    const char *folder = getenv("DERODU_TRACE_DIR");
    char path[4200];
    snprintf(path, sizeof path, "%s/lock.info.%d", folder && *folder ? folder : "/tmp", getpid());
    int fd = open(path, O_RDONLY);
    struct stat file;
    if (fd < 0 || fstat(fd, &file) != 0 || file.st_size == 0) return 0;
    const char *data = mmap(0, (size_t)file.st_size, PROT_READ, MAP_SHARED, fd, 0);
    close(fd);
    if (data == MAP_FAILED) return 0;
    const char *end = data + file.st_size, *gap = memmem(data, (size_t)file.st_size, "\n", 2);
    int pending = 0;
    for (const char *at = gap ? gap + 1 : end; at < end && !pending; ++at) pending = *at != 0;
    munmap((void *)data, (size_t)file.st_size);
    return pending;
}

// The straggler locks only while armed, so that its lines stay few; it
// counts its pairs, so that main knows when it is busy.
static atomic_int straggler_armed, straggler_pairs;

static void *lock_while_armed(void *arg) {
    struct timespec moment = {0, 1000000};
    for (;;) {
        if (!atomic_load(&straggler_armed)) {
            nanosleep(&moment, 0);
            continue;
        }
        lock_and_unlock(&shared_mutex);
        atomic_fetch_add(&straggler_pairs, 1);
    }
    return arg;
}

// A thread stopped by a signal between the reservation of a line
// and its store, while main records megabytes more and returns: the end must
// wait for that line. Main signals the thread while it locks until it finds
// it stopped there (its line pending in the file), then returns at once.
static int straggler(void) {
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    say_ptr("mutex", &shared_mutex);
    say_ptr("main_mutex", &mutex);
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = pause_a_while;
    sigaction(SIGUSR1, &action, 0);
    pthread_t thread;
    pthread_create(&thread, 0, lock_while_armed, 0);
    int signals = 0, pending = 0;
    while (!pending && signals < 100) {
        while (atomic_load(&pauses_ended) < signals) {
        }
        int pairs = atomic_load(&straggler_pairs);
        atomic_store(&straggler_armed, 1);
        while (atomic_load(&straggler_pairs) < pairs + 100) {
        }
        pthread_kill(thread, SIGUSR1);
        ++signals;
        while (atomic_load(&pauses_begun) < signals) {
        }
        atomic_store(&straggler_armed, 0);
        for (int round = 0; round < 40000; ++round) lock_and_unlock(&mutex);
        // Found only while the thread is still paused.
        pending = atomic_load(&pauses_ended) < signals && line_pending();
        atomic_store(&pauses_released, signals);
    }
    say("signals", signals);
    say("pending", pending);
    return 0;
}

int main(int argc, char **argv) {
    const char *scenario = argc > 1 ? argv[1] : "";
    if (!strcmp(scenario, "basic")) return basic();
    if (!strcmp(scenario, "statuses")) return statuses();
    if (!strcmp(scenario, "trylock")) return trylock();
    if (!strcmp(scenario, "blocked")) return blocked();
    if (!strcmp(scenario, "null")) return null_lock();
    if (!strcmp(scenario, "errno")) return errno_kept();
    if (!strcmp(scenario, "cancel")) return cancel();
    if (!strcmp(scenario, "exit-race")) return exit_race(argc > 2 && !strcmp(argv[2], "close-early"));
    if (!strcmp(scenario, "fork-stress"))
        return fork_stress(argc > 2 ? atoi(argv[2]) : 100, argc > 3 ? atoi(argv[3]) : 1,
                           argc > 4 && !strcmp(argv[4], "grandchildren"));
    if (!strcmp(scenario, "fork-fflush")) return fork_beside_fflush();
    if (!strcmp(scenario, "dlopen-waits") && argc > 2) return dlopen_waits(argv[2]);
    if (!strcmp(scenario, "close-all") && argc > 2) return close_all(argv[2]);
    if (!strcmp(scenario, "fork-child")) return fork_child();
    if (!strcmp(scenario, "fork-child-threads")) return fork_child_threads();
    if (!strcmp(scenario, "exec")) return exec_again(argv[0]);
    if (!strcmp(scenario, "hooks")) return hooks();
    if (!strcmp(scenario, "dlopen") && argc > 2) return dynamic_load(argv[2]);
    if (!strcmp(scenario, "contended")) return contended();
    if (!strcmp(scenario, "many") && argc > 3)
        return many(atoi(argv[2]), atoi(argv[3]), argc > 4 && !strcmp(argv[4], "exit"));
    if (!strcmp(scenario, "close-many") && argc > 3)
        return close_then_open_many(argv[2], atoi(argv[3]), argc > 4 ? atoi(argv[4]) : atoi(argv[3]));
    if (!strcmp(scenario, "dup2") && argc > 3) return dup2_onto_trace(argv[2], atoi(argv[3]));
    if (!strcmp(scenario, "rounds") && argc > 2) return rounds_then_end(atoi(argv[2]), argc > 3 ? argv[3] : "return");
    if (!strcmp(scenario, "lock-until-killed") && argc > 2) return lock_until_killed(atoi(argv[2]));
    if (!strcmp(scenario, "straggler")) return straggler();
    fprintf(stderr, "usage: %s SCENARIO\n", argv[0]);
    return 2;
}
