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
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <sys/single_threaded.h>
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

// Protects fork children from torn or doubled lines: the stream locked across
// fork by the prepare handler, unlocked again by the parent and child handlers.
static FILE *stream_locked_for_fork;
static int fork_resets_stream_locks;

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
    fflush(stream);
    give_back_trace_stream(stream);
    inside_tracer = 0;
    pthread_setcancelstate(cancel_state, &cancel_state);
}

template <typename Lock>
static int interpose(const char *name, int event, Lock *lock) {
    // Protects the host's errno: the lookup and the record may change it.
    int saved_errno = errno;
    int (*real)(Lock *) = reinterpret_cast<int (*)(Lock *)>(dlsym(RTLD_NEXT, name));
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
    return interpose("pthread_mutex_lock", 1, mutex);
}

DERODU_EXPORT int pthread_mutex_unlock(pthread_mutex_t *mutex) {
    return interpose("pthread_mutex_unlock", 0, mutex);
}

DERODU_EXPORT int pthread_spin_lock(pthread_spinlock_t *lock) {
    return interpose("pthread_spin_lock", 1, lock);
}

DERODU_EXPORT int pthread_spin_unlock(pthread_spinlock_t *lock) {
    return interpose("pthread_spin_unlock", 0, lock);
}

static void before_fork(void) {
    FILE *stream = take_trace_stream();
    if (stream == stderr) {
        stream_locked_for_fork = 0;
        return;
    }
    flockfile(stream);
    fflush_unlocked(stream);
    stream_locked_for_fork = stream;
    // The C library resets every stream's lock in the child of a threaded
    // parent; unlocking it again there would leave it unbalanced.
    fork_resets_stream_locks = !__libc_single_threaded;
}

static void after_fork_in_parent(void) {
    if (!stream_locked_for_fork) return;
    funlockfile(stream_locked_for_fork);
    give_back_trace_stream(stream_locked_for_fork);
}

static void after_fork_in_child(void) {
    // The parent's writers do not exist here; the child must not wait for them.
    __atomic_store_n(&writers_in_flight, 0, __ATOMIC_SEQ_CST);
    if (stream_locked_for_fork && !fork_resets_stream_locks) funlockfile(stream_locked_for_fork);
}

__attribute__((constructor)) void funcBeforeMain(void) {
    static int fork_handlers_registered;
    if (__atomic_load_n(&fp, __ATOMIC_SEQ_CST)) return;
    inside_tracer = 1;
    if (!fork_handlers_registered) {
        fork_handlers_registered = 1;
        pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child);
    }
    char path[256];
    memset(path, 0, sizeof path);
    sprintf(path, "/tmp/lock.info.%d", getpid());
    unlink(path);
    // "x": exclusive creation, so a planted symlink is never followed.
    // "e": close on exec, so the host's exec'd programs do not inherit it.
    FILE *stream = fopen(path, "wxe");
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
