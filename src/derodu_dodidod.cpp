// derodu_dodidod: a preloadable lock tracer.
//
// Takes the place of pthread_mutex_lock/unlock and pthread_spin_lock/unlock,
// writes one flushed line per call ("event|address|ns|tid") to
// /tmp/lock.info.<pid> (standard error while no file is open) and forwards
// the call to the next definition.
//
// This file runs inside every lock call of a foreign host, so it stays
// C-like: no exceptions, no RTTI, no C++ runtime, no allocation of its own,
// and nothing on the record path takes a lock through the four names above.

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdio_ext.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#define DERODU_EXPORT extern "C" __attribute__((visibility("default")))

DERODU_EXPORT void funcBeforeMain(void);
DERODU_EXPORT void funcAfterMain(void);

// The trace file's stream; null while none is open.
static FILE *fp;

// Protects the host from a use after close: records in flight on the stream
// that fp held when they started, so the finaliser knows when it may close it.
static int writers_in_flight;

// Protects the host from stack overflow by recursion: set while this thread
// is inside the library's own stdio work, whose allocator may lock through us.
static __thread int inside_tracer __attribute__((tls_model("initial-exec")));

// Protects the host from a malloc inside its allocator's own lock: the trace
// stream's buffer exists before the stream is first written.
static char stream_buffer[BUFSIZ];

// Set when the finaliser had to leave a stream open: that stream may still
// be using stream_buffer, so a later stream must not share it.
static int stream_buffer_abandoned;

// The real lock functions, looked up once by the initialiser: a lookup takes
// the dynamic loader's lock, and a lock call made while another thread holds
// that lock (inside dlopen, waiting for the very mutex this call releases)
// would otherwise deadlock the host. Calls that arrive before the initialiser
// look the function up themselves and store it for everyone.
static void *real_mutex_lock, *real_mutex_unlock, *real_spin_lock, *real_spin_unlock;
// Set once the initialiser has looked up all four: from then on a function
// that was not found stays not found, and nothing looks anything up again.
static int lookups_done;

// Picks the trace stream; while it is the file, the caller counts as a writer
// in flight until it hands the stream back.
static FILE *take_trace_stream(void) {
    __atomic_add_fetch(&writers_in_flight, 1, __ATOMIC_SEQ_CST);
    FILE *stream = __atomic_load_n(&fp, __ATOMIC_SEQ_CST);
    if (stream) return stream;
    __atomic_sub_fetch(&writers_in_flight, 1, __ATOMIC_SEQ_CST);
    return stderr;
}

static void give_back_trace_stream(FILE *stream) {
    if (stream != stderr) __atomic_sub_fetch(&writers_in_flight, 1, __ATOMIC_SEQ_CST);
}

// Protects the host's files from our lines: the host closed the trace's
// descriptor (daemons close everything above 2), and the number may be given
// to a file of its own. The stream is never written, flushed or closed on that
// number again; records then go where they go while no file is open.
static void abandon_trace_stream(FILE *stream) {
    FILE *expected = stream;
    if (!__atomic_compare_exchange_n(&fp, &expected, (FILE *)0, 0, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) return;
    flockfile(stream);
    // glibc writes and closes through this field, at exit too: -1 makes every
    // later write or close of this stream fail harmlessly.
    stream->_fileno = -1;
    __fpurge(stream);
    funlockfile(stream);
    // The dead stream keeps stream_buffer; a later stream must not share it.
    stream_buffer_abandoned = 1;
}

static void record(int event, unsigned long address, long long timestamp, int tid) {
    int cancel_state;
    // Protects the host from a lock held for ever: no cancellation is acted
    // on between the release record and the real unlock.
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &cancel_state);
    inside_tracer = 1;
    FILE *stream = take_trace_stream();
    fprintf(stream, "%d|%lx|%lld|%d\n", event, address, timestamp, tid);
    give_back_trace_stream(stream);
    stream = take_trace_stream();
    int descriptor_gone = fflush(stream) == EOF && errno == EBADF && stream != stderr;
    give_back_trace_stream(stream);
    if (descriptor_gone) {
        abandon_trace_stream(stream);
        // This line never reached the file: it follows the no-file rule too.
        fprintf(stderr, "%d|%lx|%lld|%d\n", event, address, timestamp, tid);
        fflush(stderr);
    }
    inside_tracer = 0;
    pthread_setcancelstate(cancel_state, &cancel_state);
}

static void *real_function(void **slot, const char *name) {
    void *function = __atomic_load_n(slot, __ATOMIC_ACQUIRE);
    if (function || __atomic_load_n(&lookups_done, __ATOMIC_ACQUIRE)) return function;
    function = dlsym(RTLD_NEXT, name);
    if (function) __atomic_store_n(slot, function, __ATOMIC_RELEASE);
    return function;
}

template <typename Lock>
static int interpose(void **slot, const char *name, int event, Lock *lock) {
    // Protects the host's errno: the lookup and the record may change it.
    int saved_errno = errno;
    int (*real)(Lock *) = reinterpret_cast<int (*)(Lock *)>(real_function(slot, name));
    // Protects the caller from believing a lock was taken when nothing was done.
    if (!real) {
        errno = saved_errno;
        return ENOSYS;
    }
    if (!inside_tracer) {
        int tid = (int)syscall(SYS_gettid);
        struct timespec now;
        memset(&now, 0, sizeof now);
        clock_gettime(CLOCK_REALTIME, &now);
        record(event, (unsigned long)lock, (long long)now.tv_sec * 1000000000LL + now.tv_nsec, tid);
    }
    errno = saved_errno;
    return real(lock);
}

DERODU_EXPORT int pthread_mutex_lock(pthread_mutex_t *mutex) {
    return interpose(&real_mutex_lock, "pthread_mutex_lock", 1, mutex);
}

DERODU_EXPORT int pthread_mutex_unlock(pthread_mutex_t *mutex) {
    return interpose(&real_mutex_unlock, "pthread_mutex_unlock", 0, mutex);
}

DERODU_EXPORT int pthread_spin_lock(pthread_spinlock_t *lock) {
    return interpose(&real_spin_lock, "pthread_spin_lock", 1, lock);
}

DERODU_EXPORT int pthread_spin_unlock(pthread_spinlock_t *lock) {
    return interpose(&real_spin_unlock, "pthread_spin_unlock", 0, lock);
}

static void after_fork_in_child(void) {
    // The parent's writers do not exist here; the child must not wait for them.
    __atomic_store_n(&writers_in_flight, 0, __ATOMIC_SEQ_CST);
    // Another parent thread may have been half way through a line when the
    // process forked: the parent writes that line itself, so the child drops
    // its copy rather than tear or double it. The C library has already reset
    // the stream's lock in the child; nothing is held across fork, so a fork
    // beside fflush(NULL) cannot deadlock.
    FILE *stream = __atomic_load_n(&fp, __ATOMIC_SEQ_CST);
    if (stream) __fpurge(stream);
}

static void look_up_real_functions(void) {
    real_function(&real_mutex_lock, "pthread_mutex_lock");
    real_function(&real_mutex_unlock, "pthread_mutex_unlock");
    real_function(&real_spin_lock, "pthread_spin_lock");
    real_function(&real_spin_unlock, "pthread_spin_unlock");
    __atomic_store_n(&lookups_done, 1, __ATOMIC_RELEASE);
}

// Protects the host's own files: a high number is not the one the host gets
// next when it closes every descriptor and opens a file of its own. Just
// under the soft limit, at most 1023 (within reach of select()).
static int move_descriptor_high(int fd) {
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return fd;
    rlim_t top = limit.rlim_cur < 1024 ? limit.rlim_cur : 1024;
    for (int tries = 0; tries < 64 && top > (rlim_t)fd + 1; ++tries) {
        int high = fcntl(fd, F_DUPFD_CLOEXEC, (int)--top);
        if (high >= 0) {
            close(fd);
            return high;
        }
    }
    return fd;
}

// The trace file, created anew: exclusive creation, so a planted symlink is
// never followed; close on exec, so the host's exec'd programs do not
// inherit it.
static FILE *create_trace_file(const char *path) {
    int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return 0;
    fd = move_descriptor_high(fd);
    FILE *stream = fdopen(fd, "w");
    if (!stream) close(fd);
    return stream;
}

__attribute__((constructor)) void funcBeforeMain(void) {
    static int started_once;
    if (__atomic_load_n(&fp, __ATOMIC_SEQ_CST)) return;
    inside_tracer = 1;
    if (!started_once) {
        started_once = 1;
        look_up_real_functions();
        pthread_atfork(0, 0, after_fork_in_child);
    }
    char path[256];
    memset(path, 0, sizeof path);
    sprintf(path, "/tmp/lock.info.%d", getpid());
    unlink(path);
    FILE *stream = create_trace_file(path);
    if (stream) {
        if (stream_buffer_abandoned)
            setvbuf(stream, 0, _IONBF, 0);
        else
            setvbuf(stream, stream_buffer, _IOFBF, sizeof stream_buffer);
        __atomic_store_n(&fp, stream, __ATOMIC_SEQ_CST);
    }
    inside_tracer = 0;
}

__attribute__((destructor)) void funcAfterMain(void) {
    FILE *stream = __atomic_exchange_n(&fp, (FILE *)0, __ATOMIC_SEQ_CST);
    if (!stream) return;
    // Protects the host from a use after close: threads still writing to the
    // stream get up to 200 ms to finish; if they do not, the stream is left
    // open, which loses nothing since every record is flushed.
    for (int waited_ms = 0; __atomic_load_n(&writers_in_flight, __ATOMIC_SEQ_CST); ++waited_ms) {
        if (waited_ms == 200) {
            stream_buffer_abandoned = 1;
            return;
        }
        struct timespec one_ms = {0, 1000000};
        nanosleep(&one_ms, 0);
    }
    inside_tracer = 1;
    fclose(stream);
    inside_tracer = 0;
}
