// derodu_dodidod: a preloadable lock tracer.
//
// Takes the place of pthread_mutex_lock/unlock and pthread_spin_lock/unlock,
// writes one flushed line per call ("event|address|ns|tid") to
// /tmp/lock.info.<pid>, or $DERODU_TRACE_DIR/lock.info.<pid> (standard error
// while no file is open), and forwards the call to the next definition.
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
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#define DERODU_EXPORT extern "C" __attribute__((visibility("default")))

DERODU_EXPORT void funcBeforeMain(void);
DERODU_EXPORT void funcAfterMain(void);

// The trace file's stream; null while none is open.
static FILE *fp;

// Where the trace file goes, chosen once by the first initialiser.
static char trace_path[4096];

// What the trace file may still take. It lives in a page shared with forked
// children, who write into the same file: the sum of everyone's lines must
// stay under the file-size limit, past which the kernel kills the writer.
struct trace_budget {
    unsigned long long claimed;  // bytes of every line that claimed room
    unsigned long long limit;    // RLIMIT_FSIZE when the file was made; 0 once a write failed
    int said_full, said_lost;    // each said once for the file, on standard error
};
static struct trace_budget *budget;
static struct trace_budget budget_if_no_page;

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

// Writes `text` to standard error as the host's own diagnostics would go.
static void say(const char *text, size_t length) {
    while (length > 0) {
        ssize_t written = write(STDERR_FILENO, text, length);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return;
        text += written;
        length -= (size_t)written;
    }
}

static const char *error_text(int error) {
    switch (error) {
    case ENOSPC: return "no space left on device";
    case EDQUOT: return "disk quota exceeded";
    case EFBIG: return "file too large";
    case EIO: return "input/output error";
    case EROFS: return "read-only file system";
    default: return "write error";
    }
}

static void say_trace_full(struct trace_budget *b, unsigned long long limit) {
    if (__atomic_exchange_n(&b->said_full, 1, __ATOMIC_RELAXED)) return;
    char text[sizeof trace_path + 160];
    int length = snprintf(text, sizeof text,
                          "derodu_dodidod: the trace is full: %s has reached the file-size limit of %llu bytes "
                          "(ulimit -f); later lock calls are not recorded\n", trace_path, limit);
    if (length > 0) say(text, (size_t)length < sizeof text ? (size_t)length : sizeof text - 1);
}

static void say_lines_lost(struct trace_budget *b, int error) {
    if (__atomic_exchange_n(&b->said_lost, 1, __ATOMIC_RELAXED)) return;
    char text[sizeof trace_path + 160];
    int length = snprintf(text, sizeof text,
                          "derodu_dodidod: trace lines are being lost: writing %s failed (%s); later lock calls "
                          "are not recorded\n", trace_path, error_text(error));
    if (length > 0) say(text, (size_t)length < sizeof text ? (size_t)length : sizeof text - 1);
}

// Claims room for a line of `length` bytes in the trace file. Room once
// refused is refused for good, so that the trace is a whole prefix of the
// run, never a run with lines missing from its middle.
static int claim_room(size_t length) {
    struct trace_budget *b = __atomic_load_n(&budget, __ATOMIC_ACQUIRE);
    unsigned long long limit = __atomic_load_n(&b->limit, __ATOMIC_RELAXED);
    unsigned long long claimed = __atomic_add_fetch(&b->claimed, length, __ATOMIC_RELAXED);
    if (claimed <= limit) return 1;
    if (limit > 0) say_trace_full(b, limit);
    return 0;
}

// A write failed: no later line may follow a lost one in the file.
static void stop_trace(int error) {
    struct trace_budget *b = __atomic_load_n(&budget, __ATOMIC_ACQUIRE);
    __atomic_store_n(&b->limit, 0ULL, __ATOMIC_RELAXED);
    say_lines_lost(b, error);
}

// Cuts off what a failed write left of its line at the file's end (a full
// disk takes part of a line), so that the trace still ends with a whole one.
static void drop_torn_tail(int fd) {
    char tail[64];  // more than the longest line
    off_t end = lseek(fd, 0, SEEK_END);
    if (end <= 0) return;
    off_t from = end > (off_t)sizeof tail ? end - (off_t)sizeof tail : 0;
    ssize_t kept = pread(fd, tail, (size_t)(end - from), from);
    if (kept <= 0 || tail[kept - 1] == '\n') return;
    while (kept > 0 && tail[kept - 1] != '\n') --kept;
    if (kept > 0 || from == 0) (void)!ftruncate(fd, from + kept);
}

// Writes one line to the trace file, whole or not at all; returns the
// error of a write that failed, 0 otherwise.
static int write_line(FILE *stream, const char *line, size_t length) {
    flockfile(stream);
    // Under the stream's lock, so that the buffer holds this line alone and
    // a failed flush loses it and nothing else.
    // An unbuffered stream (after an abandoned one) fails in the fwrite itself.
    int failed = fwrite_unlocked(line, 1, length, stream) != length || fflush_unlocked(stream) == EOF;
    int error = failed ? (errno ? errno : EIO) : 0;
    // Nothing of a failed line may reach the file with a later one.
    if (error) __fpurge(stream);
    if (error && error != EBADF) drop_torn_tail(fileno_unlocked(stream));
    funlockfile(stream);
    return error;
}

// Appends `value` in decimal (with its sign) or, with `hex`, in lowercase
// hexadecimal: what printf's %lld and %lx write.
static char *put_number(char *at, unsigned long long value, int negative, int hex) {
    char digits[24];
    int count = 0;
    unsigned base = hex ? 16 : 10;
    do {
        digits[count++] = "0123456789abcdef"[value % base];
        value /= base;
    } while (value);
    if (negative) *at++ = '-';
    while (count) *at++ = digits[--count];
    return at;
}

static char *put_signed(char *at, long long value) {
    unsigned long long magnitude = value < 0 ? 0ULL - (unsigned long long)value : (unsigned long long)value;
    return put_number(at, magnitude, value < 0, 0);
}

// The line "%d|%lx|%lld|%d\n", without printf's machinery on every call.
static size_t format_line(char *line, int event, unsigned long address, long long timestamp, int tid) {
    char *at = put_signed(line, event);
    *at++ = '|';
    at = put_number(at, address, 0, 1);
    *at++ = '|';
    at = put_signed(at, timestamp);
    *at++ = '|';
    at = put_signed(at, tid);
    *at++ = '\n';
    return (size_t)(at - line);
}

static void record(int event, unsigned long address, long long timestamp, int tid) {
    int cancel_state;
    // Protects the host from a lock held for ever: no cancellation is acted
    // on between the release record and the real unlock.
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &cancel_state);
    inside_tracer = 1;
    char line[64];  // the longest line is 52 bytes
    size_t length = format_line(line, event, address, timestamp, tid);
    FILE *stream = take_trace_stream();
    if (stream == stderr) {
        fwrite(line, 1, length, stderr);
        fflush(stderr);
        give_back_trace_stream(stream);
    } else {
        int error = claim_room(length) ? write_line(stream, line, length) : 0;
        give_back_trace_stream(stream);
        if (error == EBADF) {
            abandon_trace_stream(stream);
            // This line never reached the file: it follows the no-file rule too.
            fwrite(line, 1, length, stderr);
            fflush(stderr);
        } else if (error) {
            stop_trace(error);
        }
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

// A fresh budget for a new trace file: the file-size limit is read once, here.
static void start_budget(void) {
    struct rlimit limit;
    unsigned long long bytes = (unsigned long long)RLIM_INFINITY;
    if (getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) bytes = limit.rlim_cur;
    // A page of its own for each file: children forked before a new file
    // was made still write into the old one, against the old page.
    void *page = mmap(0, sizeof(struct trace_budget), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    struct trace_budget *b = page == MAP_FAILED ? &budget_if_no_page : (struct trace_budget *)page;
    b->claimed = 0;
    b->limit = bytes;
    b->said_full = b->said_lost = 0;
    __atomic_store_n(&budget, b, __ATOMIC_RELEASE);
}

// The trace file's path, from DERODU_TRACE_DIR when set and not empty.
static void choose_trace_path(void) {
    const char *folder = secure_getenv("DERODU_TRACE_DIR");
    if (folder && *folder) {
        int length = snprintf(trace_path, sizeof trace_path, "%s/lock.info.%d", folder, getpid());
        if (length > 0 && (size_t)length < sizeof trace_path) return;
        static const char too_long[] = "derodu_dodidod: DERODU_TRACE_DIR is too long; the trace goes to /tmp\n";
        say(too_long, sizeof too_long - 1);
    }
    snprintf(trace_path, sizeof trace_path, "/tmp/lock.info.%d", getpid());
}

// The pid in the path is this process's: a forked child that calls the
// initialiser again, or an exec'd program, writes its own.
static void update_trace_path(void) {
    char *name = strrchr(trace_path, '/');
    snprintf(name, sizeof trace_path - (size_t)(name - trace_path), "/lock.info.%d", getpid());
}

// Removes a stale entry at the trace path only when it is this user's own and
// no directory: another user's file, or anything planted, stays, and the
// exclusive creation below then fails.
static void remove_own_stale_entry(const char *path) {
    struct stat entry;
    if (lstat(path, &entry) != 0 || S_ISDIR(entry.st_mode) || entry.st_uid != geteuid()) return;
    unlink(path);
}

// The trace file, created anew: exclusive creation, so a planted symlink is
// never followed; close on exec, so the host's exec'd programs do not
// inherit it.
static FILE *create_trace_file(const char *path) {
    // Readable too, so that a line torn by a full disk can be found and cut off.
    int fd = open(path, O_RDWR | O_CREAT | O_EXCL | O_TRUNC | O_CLOEXEC, 0666);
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
        choose_trace_path();
    } else {
        update_trace_path();
    }
    remove_own_stale_entry(trace_path);
    FILE *stream = create_trace_file(trace_path);
    if (stream) {
        if (stream_buffer_abandoned)
            setvbuf(stream, 0, _IONBF, 0);
        else
            setvbuf(stream, stream_buffer, _IOFBF, sizeof stream_buffer);
        start_budget();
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
