// derodu_dodidod: a preloadable lock tracer.
//
// Takes the place of pthread_mutex_lock/unlock and pthread_spin_lock/unlock,
// writes one line per call ("event|address|ns|tid") to /tmp/lock.info.<pid>,
// or $DERODU_TRACE_DIR/lock.info.<pid> (standard error while no file is
// open), and forwards the call to the next definition.
//
// Two writers. The flushed one (the default) writes and flushes each line
// through a stream. The mapped one (DERODU_WRITER=mapped) stores each line
// into a shared mapping of the same file, which the page cache keeps as it
// keeps a written line, at a fraction of the cost; beside the trace it keeps
// the caller of each line in TRACE.sites.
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

// Appends `value` in decimal, with its sign: what printf's %lld writes. The
// compiler divides by the constant 10 without a division instruction, which
// would cost tens of cycles per digit.
static char *put_decimal(char *at, unsigned long long value, int negative) {
    char digits[24];
    int count = 0;
    do {
        digits[count++] = (char)('0' + value % 10);
        value /= 10;
    } while (value);
    if (negative) *at++ = '-';
    while (count) *at++ = digits[--count];
    return at;
}

static char *put_signed(char *at, long long value) {
    unsigned long long magnitude = value < 0 ? 0ULL - (unsigned long long)value : (unsigned long long)value;
    return put_decimal(at, magnitude, value < 0);
}

// Writes `value` as exactly nine digits, two at a time.
static char *put_nine_digits(char *at, unsigned value) {
    static const char pairs[] =
        "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
        "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
        "8081828384858687888990919293949596979899";
    at[8] = (char)('0' + value % 10);
    value /= 10;
    for (int i = 6; i >= 0; i -= 2) {
        memcpy(at + i, pairs + 2 * (value % 100), 2);
        value /= 100;
    }
    return at + 9;
}

// The seconds' digits of this thread's last line: they change once a second.
static __thread long long digits_second __attribute__((tls_model("initial-exec")));
static __thread char second_digits[20] __attribute__((tls_model("initial-exec")));
static __thread int second_digit_count __attribute__((tls_model("initial-exec")));

// The timestamp's digits, as %lld writes seconds * 10^9 + nanoseconds, from
// the clock's two parts: the seconds from this thread's cache, the
// nanoseconds padded to nine digits.
static char *put_timestamp(char *at, const struct timespec *now) {
    if (now->tv_sec <= 0 || now->tv_nsec < 0 || now->tv_nsec >= 1000000000L)
        return put_signed(at, (long long)now->tv_sec * 1000000000LL + now->tv_nsec);
    if (digits_second != now->tv_sec) {
        second_digit_count = (int)(put_signed(second_digits, now->tv_sec) - second_digits);
        digits_second = now->tv_sec;
    }
    memcpy(at, second_digits, (size_t)second_digit_count);
    return put_nine_digits(at + second_digit_count, (unsigned)now->tv_nsec);
}

// %lx, written in place from its last digit.
static char *put_hex(char *at, unsigned long long value) {
    int count = value ? (67 - __builtin_clzll(value)) / 4 : 1;
    for (int i = count - 1; i >= 0; --i) {
        at[i] = "0123456789abcdef"[value & 15];
        value >>= 4;
    }
    return at + count;
}

// The line "%d|%lx|%lld|%d\n", without printf's machinery on every call, in
// two parts: what is known before the clock is read, then the rest.
static char *format_line_start(char *line, int event, unsigned long address) {
    char *at = put_signed(line, event);
    *at++ = '|';
    at = put_hex(at, address);
    *at++ = '|';
    return at;
}

static size_t format_line_end(char *line, char *at, const struct timespec *now, const char *tid, size_t tid_length) {
    at = put_timestamp(at, now);
    *at++ = '|';
    memcpy(at, tid, tid_length);
    at[tid_length] = '\n';
    return (size_t)(at + tid_length + 1 - line);
}


static void write_to_stderr(const char *line, size_t length) {
    fwrite(line, 1, length, stderr);
    fflush(stderr);
}

// Before the constructor has run, a lock call may come from inside the
// host's allocator (another library's constructor), where making a stream,
// which allocates, would take the allocator's lock again: such a call opens
// the file's descriptor alone, and the lines go straight to it until the
// constructor makes the stream.
static int early_fd = -1;

// Writes a line straight to the early descriptor; 0 when there is none.
static int write_early_line(const char *line, size_t length) {
    __atomic_add_fetch(&writers_in_flight, 1, __ATOMIC_SEQ_CST);
    int fd = __atomic_load_n(&early_fd, __ATOMIC_SEQ_CST);
    if (fd >= 0 && claim_room(length)) {
        size_t done = 0;
        while (done < length) {
            ssize_t written = write(fd, line + done, length - done);
            if (written < 0 && errno == EINTR) continue;
            if (written <= 0) {
                int error = written < 0 ? errno : ENOSPC;
                if (error != EBADF) drop_torn_tail(fd);
                stop_trace(error);
                break;
            }
            done += (size_t)written;
        }
    }
    __atomic_sub_fetch(&writers_in_flight, 1, __ATOMIC_SEQ_CST);
    return fd >= 0;
}

static void record_flushed(const char *line, size_t length) {
    FILE *stream = take_trace_stream();
    if (stream == stderr) {
        give_back_trace_stream(stream);
        if (!write_early_line(line, length)) write_to_stderr(line, length);
        return;
    }
    int error = claim_room(length) ? write_line(stream, line, length) : 0;
    give_back_trace_stream(stream);
    if (error == EBADF) {
        abandon_trace_stream(stream);
        // This line never reached the file: it follows the no-file rule too.
        write_to_stderr(line, length);
    } else if (error) {
        stop_trace(error);
    }
}

// ---------------------------------------------------------------------------
// The mapped writer.
//
// A line's bytes are reserved with one atomic add on the file's end offset,
// then copied into a MAP_SHARED mapping of the file: the page cache holds the
// line from then on, whatever becomes of the process. The file grows in
// large prefaulted steps, so the common case makes no system call, takes no
// lock and allocates nothing.

// A file written through a mapping. It lives in a shared anonymous page, so
// that a forked child that could not start a file of its own goes on
// reserving from the same end as its parent, never over its lines.
struct mapped_file {
    unsigned long long end;           // bytes reserved (kOffset), writers in flight (kWriters), kClosed
    unsigned long long ready;         // bytes the file has, with their blocks: only grows
    unsigned long long prefaulted;    // bytes whose pages are made: a store there does not fault
    unsigned long long limit;         // never grown past: the file-size limit, the mapping's size
    unsigned long long content_end;   // the first byte of the first line not stored for lack of room
    int growing;                      // 1 while a writer grows the file
    int prefaulting;                  // 1 while a writer makes pages ahead
    int growth_error;                 // why the file could not grow; it is not tried again
    int fd;                           // only for growth; the mapping does not need it
    dev_t device;
    ino_t inode;
    char *base;
    unsigned long long mapped_bytes;
    char path[sizeof trace_path + 8];
};

// A trace and its sites, as one writer.
struct mapped_trace {
    struct mapped_file lines;
    struct mapped_file sites;
    int with_sites;
    pid_t owner;   // the process whose file it is: only it ends it
    int stopped;   // a file could not grow: nothing more is recorded
    int said_full;
};

// The end word: the bytes reserved, and (for the lines) the writers between
// their reservation and their store, counted by the same atomic add, so that
// the end knows when every reserved line is in. kClosed once the end came.
static const unsigned long long kClosed = 1ULL << 63;
static const unsigned long long kOneWriter = 1ULL << 48;
static const unsigned long long kWriters = 0x7fffULL << 48;
static const unsigned long long kOffset = kOneWriter - 1;
static const unsigned long long kNoContentEnd = ~0ULL;
static const unsigned long long kFirstStep = 1ULL << 20;
static const unsigned long long kLargestStep = 16ULL << 20;
static const unsigned long long kSmallestStep = 4ULL << 10;
// The sites file starts with a 32-byte header: this text, then the trace
// file's device and inode (a sites file left by another process at the same
// name is never taken for this trace's). Then come 16-byte records: the
// offset of a line's first byte in the trace, and the line's return address.
static const char kSitesMagic[16] = "derodu-sites 1\n";
static const unsigned long long kSitesHeaderBytes = 32, kSiteRecordBytes = 16;

// The mapped writer while it is open; null otherwise.
static struct mapped_trace *mapped;

// Which process this is, in a page that the kernel clears in a forked child
// (MADV_WIPEONFORK): a child sees `state` 0 at its first line, even when it
// locks before the fork handlers have run or _Fork made it, and starts a
// file of its own then; `pid` 0 tells each thread that its cached id is its
// parent's.
struct process_page {
    int state;  // kChildUnstarted in a child until its file is started
    int pid;    // this process's, once started
};
enum { kChildUnstarted = 0, kProcessStarted = 1, kChildStarting = 2 };
static struct process_page *process_page;
// Where the kernel cannot clear a page, the fork handler starts the child.
static struct process_page process_page_if_no_wipe;

static void start_own_trace_in_child(void);

static void make_process_page(void) {
    void *page = mmap(0, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (page != MAP_FAILED && madvise(page, 4096, MADV_WIPEONFORK) != 0) {
        munmap(page, 4096);
        page = MAP_FAILED;
    }
    process_page = page == MAP_FAILED ? &process_page_if_no_wipe : (struct process_page *)page;
    process_page->pid = getpid();
    __atomic_store_n(&process_page->state, kProcessStarted, __ATOMIC_RELEASE);
}

// Each thread's kernel id, read once, as the line writes it: a system call
// per line would cost more than the rest of the line.
static __thread int own_tid __attribute__((tls_model("initial-exec")));
static __thread int own_tid_pid __attribute__((tls_model("initial-exec")));
static __thread char own_tid_digits[12] __attribute__((tls_model("initial-exec")));
static __thread int own_tid_length __attribute__((tls_model("initial-exec")));

static char *put_signed(char *at, long long value);

static const char *current_tid_digits(size_t *length) {
    int pid = __atomic_load_n(&process_page->pid, __ATOMIC_RELAXED);
    if (!own_tid || own_tid_pid != pid) {
        own_tid = (int)syscall(SYS_gettid);
        own_tid_pid = pid;
        own_tid_length = (int)(put_signed(own_tid_digits, own_tid) - own_tid_digits);
    }
    *length = (size_t)own_tid_length;
    return own_tid_digits;
}

static const char *growth_error_text(int error) {
    if (error == EBADF) return "the program closed it or moved it away";
    return error_text(error);
}

static void say_mapped_trace_full(struct mapped_trace *t, const struct mapped_file *f, int error) {
    if (__atomic_exchange_n(&t->said_full, 1, __ATOMIC_RELAXED)) return;
    char text[sizeof f->path + 200];
    int length;
    if (error == EFBIG && f->limit < f->mapped_bytes)
        length = snprintf(text, sizeof text,
                          "derodu_dodidod: the trace is full: %s has reached the file-size limit of %llu bytes "
                          "(ulimit -f); later lock calls are not recorded\n", f->path, f->limit);
    else if (error == EFBIG)
        length = snprintf(text, sizeof text,
                          "derodu_dodidod: the trace is full: %s has reached the %llu bytes mapped for it; later "
                          "lock calls are not recorded\n", f->path, f->limit);
    else
        length = snprintf(text, sizeof text,
                          "derodu_dodidod: the trace is full: %s cannot grow (%s); later lock calls are not "
                          "recorded\n", f->path, growth_error_text(error));
    if (length > 0) say(text, (size_t)length < sizeof text ? (size_t)length : sizeof text - 1);
}

static void stop_mapped_trace(struct mapped_trace *t, const struct mapped_file *f, int error) {
    __atomic_store_n(&t->stopped, 1, __ATOMIC_RELEASE);
    say_mapped_trace_full(t, f, error);
}

// Protects the host's files: the host may have closed our descriptor and got
// its number for a file of its own (daemons close everything above 2). Growth
// only ever goes through a descriptor that is the file's, found anew by its
// path when the number no longer is.
static int file_descriptor_is_ours(int fd, const struct mapped_file *f) {
    struct stat now;
    return fd >= 0 && fstat(fd, &now) == 0 && now.st_dev == f->device && now.st_ino == f->inode;
}

static int move_descriptor_high(int fd);

static int own_descriptor(struct mapped_file *f) {
    if (file_descriptor_is_ours(f->fd, f)) return f->fd;
    int fd = open(f->path, O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return -1;
    if (!file_descriptor_is_ours(fd, f)) {
        close(fd);
        return -1;
    }
    // The old number is the host's now: it is neither closed nor used again.
    f->fd = move_descriptor_high(fd);
    return f->fd;
}

// Makes the pages of [from, to) ahead of the writers: the first store into
// a page of a shared file mapping is a page fault that costs microseconds.
// Another writer may already be storing there, so the pages are touched, if
// at all, by adding zero.
static void prefault_pages(struct mapped_file *f, unsigned long long from, unsigned long long to) {
    if (madvise(f->base + from, to - from, MADV_POPULATE_WRITE) == 0 || errno != EINVAL) return;
    // Kernels before 5.14.
    long page = sysconf(_SC_PAGESIZE);
    for (unsigned long long at = from; at < to; at += (unsigned long long)page)
        __atomic_fetch_or(f->base + at, (char)0, __ATOMIC_RELAXED);
}

// Makes `bytes` more of the file usable: its size and its blocks, so that no
// store meets a full disk (a store into a shared mapping that cannot get its
// block kills the process). Where blocks cannot be reserved ahead, the pages
// are made instead, which also takes the blocks. Returns the errno when it
// cannot.
static int extend_file(struct mapped_file *f, int fd, unsigned long long bytes) {
    unsigned long long ready = f->ready, target = ready + bytes;
    if (ftruncate(fd, (off_t)target) != 0) return errno;
    int error = 0;
    if (fallocate(fd, 0, (off_t)ready, (off_t)bytes) != 0) {
        error = errno;
        if ((error == EOPNOTSUPP || error == ENOSYS) &&
            madvise(f->base + ready, bytes, MADV_POPULATE_WRITE) == 0)
            error = 0;
        else if (error == EOPNOTSUPP || error == ENOSYS)
            error = errno == EFAULT ? ENOSPC : errno;
    }
    if (error) (void)!ftruncate(fd, (off_t)ready);
    return error;
}

// Grows the file by its next step (each step as large as the file, up to
// kLargestStep); on a full disk by whatever smaller step still fits.
static int grow_one_step(struct mapped_file *f, int *error) {
    unsigned long long ready = f->ready;
    unsigned long long step = ready < kFirstStep ? kFirstStep : ready > kLargestStep ? kLargestStep : ready;
    if (step > f->limit - ready) step = f->limit - ready;
    if (step == 0) {
        *error = EFBIG;
        return 0;
    }
    int fd = own_descriptor(f);
    if (fd < 0) {
        *error = EBADF;
        return 0;
    }
    for (;;) {
        *error = extend_file(f, fd, step);
        if (!*error) break;
        if ((*error != ENOSPC && *error != EDQUOT) || step <= kSmallestStep) return 0;
        step /= 2;
    }
    __atomic_store_n(&f->ready, ready + step, __ATOMIC_RELEASE);
    return 1;
}

static void wait_a_moment(void) {
    // Not sched_yield: a waiter of higher priority would never let the
    // thread it waits for run.
    struct timespec moment = {0, 50000};
    nanosleep(&moment, 0);
}

static int take_flag(int *flag) {
    int expected = 0;
    return __atomic_compare_exchange_n(flag, &expected, 1, 0, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED);
}

// One writer grows the file at a time; the others go on storing below the
// ready end meanwhile. Returns 0 once the file cannot grow.
static int try_to_grow(struct mapped_trace *t, struct mapped_file *f) {
    if (__atomic_load_n(&f->growth_error, __ATOMIC_ACQUIRE) || __atomic_load_n(&t->stopped, __ATOMIC_ACQUIRE))
        return 0;
    if (!take_flag(&f->growing)) return 1;
    int cancel_state, error = 0;
    // open() is a cancellation point; a thread cancelled here would leave
    // `growing` set and every writer waiting.
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &cancel_state);
    int grown = grow_one_step(f, &error);
    pthread_setcancelstate(cancel_state, &cancel_state);
    if (!grown) __atomic_store_n(&f->growth_error, error ? error : EIO, __ATOMIC_RELEASE);
    __atomic_store_n(&f->growing, 0, __ATOMIC_RELEASE);
    return grown;
}

static const unsigned long long kPrefaultChunk = 64ULL << 10;
static const unsigned long long kPrefaultAhead = 256ULL << 10;

// Keeps the made pages ahead of the writers, a small chunk at a time, so that
// no single lock call pays for many pages: about 20 us per 64 KiB here.
static void prefault_ahead(struct mapped_file *f, unsigned long long stop) {
    if (stop + kPrefaultAhead <= __atomic_load_n(&f->prefaulted, __ATOMIC_ACQUIRE) || !take_flag(&f->prefaulting))
        return;
    unsigned long long from = f->prefaulted;
    unsigned long long to = from + kPrefaultChunk;
    unsigned long long ready = __atomic_load_n(&f->ready, __ATOMIC_ACQUIRE);
    if (to > ready) to = ready;
    if (to > from) {
        prefault_pages(f, from, to);
        __atomic_store_n(&f->prefaulted, to, __ATOMIC_RELEASE);
    }
    __atomic_store_n(&f->prefaulting, 0, __ATOMIC_RELEASE);
}

// Room for `length` bytes at `*offset`: the place to store them, or null when
// the trace is closed (*offset is then kClosed) or cannot grow. `writer`:
// kOneWriter to count the caller in flight (it then calls writer_done), or 0.
static char *reserve(struct mapped_trace *t, struct mapped_file *f, size_t length, unsigned long long writer,
                     unsigned long long *offset) {
    unsigned long long word = __atomic_fetch_add(&f->end, length + writer, __ATOMIC_RELAXED);
    if (word & kClosed) {
        *offset = kClosed;
        return 0;
    }
    unsigned long long at = word & kOffset;
    unsigned long long stop = at + length;
    unsigned long long ready = __atomic_load_n(&f->ready, __ATOMIC_ACQUIRE);
    unsigned long long ahead = ready / 2 < kLargestStep / 2 ? ready / 2 : kLargestStep / 2;
    if (stop + ahead > ready && stop <= ready) try_to_grow(t, f);
    // Past the ready end: wait for the growth that another writer is making,
    // or make it; never store beyond the file's end.
    while (stop > __atomic_load_n(&f->ready, __ATOMIC_ACQUIRE)) {
        if (!try_to_grow(t, f)) {
            // Whatever comes after this line is lost too: the content ends here.
            unsigned long long seen = __atomic_load_n(&f->content_end, __ATOMIC_RELAXED);
            while (at < seen && !__atomic_compare_exchange_n(&f->content_end, &seen, at, 1, __ATOMIC_RELAXED,
                                                             __ATOMIC_RELAXED)) {
            }
            int error = __atomic_load_n(&f->growth_error, __ATOMIC_ACQUIRE);
            if (error) stop_mapped_trace(t, f, error);
            *offset = at;
            return 0;
        }
        if (__atomic_load_n(&f->growing, __ATOMIC_ACQUIRE)) wait_a_moment();
    }
    prefault_ahead(f, stop);
    *offset = at;
    return f->base + at;
}

static void writer_done(struct mapped_trace *t) {
    __atomic_fetch_sub(&t->lines.end, kOneWriter, __ATOMIC_RELEASE);
}

static void record_mapped(struct mapped_trace *t, const char *line, size_t length, void *site) {
    if (__atomic_load_n(&t->stopped, __ATOMIC_ACQUIRE)) return;
    unsigned long long offset;
    char *to = reserve(t, &t->lines, length, kOneWriter, &offset);
    if (!to) {
        writer_done(t);
        // The finaliser closed the file while this line was on its way.
        if (offset == kClosed) write_to_stderr(line, length);
        return;
    }
    if (t->with_sites) {
        unsigned long long slot_offset;
        char *slot = reserve(t, &t->sites, kSiteRecordBytes, 0, &slot_offset);
        if (slot) {
            // Stored before the line: a line that can be seen has its site.
            unsigned long long address = (unsigned long long)site;
            memcpy(slot, &offset, sizeof offset);
            __atomic_store_n((unsigned long long *)(slot + 8), address, __ATOMIC_RELEASE);
        }
    }
    // The first byte last: a line whose first byte is not zero is whole, for
    // a reader of the live file and in what a killed process leaves.
    memcpy(to + 1, line + 1, length - 1);
    __atomic_store_n(to, line[0], __ATOMIC_RELEASE);
    writer_done(t);
}

// ---------------------------------------------------------------------------

static void open_trace_for_early_call(void);

static void record(int event, unsigned long address, void *site) {
    char line[64];  // the longest line is 52 bytes
    struct timespec now;
    inside_tracer = 1;
    open_trace_for_early_call();
    struct mapped_trace *t = __atomic_load_n(&mapped, __ATOMIC_ACQUIRE);
    if (t) {
        if (__atomic_load_n(&process_page->state, __ATOMIC_ACQUIRE) != kProcessStarted) start_own_trace_in_child();
        // Read after the state: once started, this is the child's own.
        t = __atomic_load_n(&mapped, __ATOMIC_ACQUIRE);
    }
    if (t) {
        // No cancellation point and no system call here in the common case.
        // What is done between the clock's reading for a request and the
        // lock's taking, and between a release's call and its reading,
        // counts in the hold on record: a request reads the clock last, a
        // release first.
        memset(&now, 0, sizeof now);
        if (event == 0) clock_gettime(CLOCK_REALTIME, &now);
        size_t tid_length;
        const char *tid = current_tid_digits(&tid_length);
        char *rest = format_line_start(line, event, address);
        if (event != 0) clock_gettime(CLOCK_REALTIME, &now);
        record_mapped(t, line, format_line_end(line, rest, &now, tid, tid_length), site);
    } else {
        int tid = (int)syscall(SYS_gettid);
        memset(&now, 0, sizeof now);
        clock_gettime(CLOCK_REALTIME, &now);
        int cancel_state;
        // Protects the host from a lock held for ever: no cancellation is
        // acted on between the release record and the real unlock.
        pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &cancel_state);
        char tid_digits[16];
        size_t tid_length = (size_t)(put_signed(tid_digits, tid) - tid_digits);
        size_t length = format_line_end(line, format_line_start(line, event, address), &now, tid_digits, tid_length);
        record_flushed(line, length);
        pthread_setcancelstate(cancel_state, &cancel_state);
    }
    inside_tracer = 0;
}

static void *real_function(void **slot, const char *name) {
    void *function = __atomic_load_n(slot, __ATOMIC_ACQUIRE);
    if (function || __atomic_load_n(&lookups_done, __ATOMIC_ACQUIRE)) return function;
    function = dlsym(RTLD_NEXT, name);
    if (function) __atomic_store_n(slot, function, __ATOMIC_RELEASE);
    return function;
}

template <typename Lock>
static int interpose(void **slot, const char *name, int event, Lock *lock, void *site) {
    // Protects the host's errno: the lookup and the record may change it.
    int saved_errno = errno;
    int (*real)(Lock *) = reinterpret_cast<int (*)(Lock *)>(real_function(slot, name));
    // Protects the caller from believing a lock was taken when nothing was done.
    if (!real) {
        errno = saved_errno;
        return ENOSYS;
    }
    if (!inside_tracer) record(event, (unsigned long)lock, site);
    errno = saved_errno;
    return real(lock);
}

DERODU_EXPORT int pthread_mutex_lock(pthread_mutex_t *mutex) {
    return interpose(&real_mutex_lock, "pthread_mutex_lock", 1, mutex, __builtin_return_address(0));
}

DERODU_EXPORT int pthread_mutex_unlock(pthread_mutex_t *mutex) {
    return interpose(&real_mutex_unlock, "pthread_mutex_unlock", 0, mutex, __builtin_return_address(0));
}

DERODU_EXPORT int pthread_spin_lock(pthread_spinlock_t *lock) {
    return interpose(&real_spin_lock, "pthread_spin_lock", 1, lock, __builtin_return_address(0));
}

DERODU_EXPORT int pthread_spin_unlock(pthread_spinlock_t *lock) {
    return interpose(&real_spin_unlock, "pthread_spin_unlock", 0, lock, __builtin_return_address(0));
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
// under the soft limit, but at most 65535: the kernel's descriptor table,
// which every fork copies, grows to the highest number in use.
static int move_descriptor_high(int fd) {
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return fd;
    rlim_t top = limit.rlim_cur < 65536 ? limit.rlim_cur : 65536;
    for (int tries = 0; tries < 64 && top > (rlim_t)fd + 1; ++tries) {
        int high = fcntl(fd, F_DUPFD_CLOEXEC, (int)--top);
        if (high >= 0) {
            close(fd);
            return high;
        }
    }
    return fd;
}

static unsigned long long file_size_limit(void) {
    struct rlimit limit;
    if (getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) return limit.rlim_cur;
    return (unsigned long long)RLIM_INFINITY;
}

// A fresh budget for a new trace file: the file-size limit is read once, here.
static void start_budget(void) {
    unsigned long long bytes = file_size_limit();
    // A page of its own for each file: children forked before a new file
    // was made still write into the old one, against the old page.
    void *page = mmap(0, sizeof(struct trace_budget), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    struct trace_budget *b = page == MAP_FAILED ? &budget_if_no_page : (struct trace_budget *)page;
    b->claimed = 0;
    b->limit = bytes;
    b->said_full = b->said_lost = 0;
    __atomic_store_n(&budget, b, __ATOMIC_RELEASE);
}

// Writes "<folder>/lock.info.<pid>" by hand: a forked child of a threaded
// parent may make no call but system calls, so no printf here.
static void put_trace_name(char *name_at, size_t room, int pid) {
    static const char prefix[] = "/lock.info.";
    char name[sizeof prefix + 16];
    memcpy(name, prefix, sizeof prefix - 1);
    char *end = put_signed(name + sizeof prefix - 1, pid);
    *end = 0;
    size_t length = (size_t)(end - name) + 1;
    if (length <= room) memcpy(name_at, name, length);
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
    put_trace_name(name, sizeof trace_path - (size_t)(name - trace_path), getpid());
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
static int create_trace_file(const char *path) {
    // Readable too, so that a line torn by a full disk can be found and cut off.
    int fd = open(path, O_RDWR | O_CREAT | O_EXCL | O_TRUNC | O_CLOEXEC, 0666);
    return fd < 0 ? fd : move_descriptor_high(fd);
}

static int make_trace_stream(int fd) {
    FILE *stream = fdopen(fd, "w");
    if (!stream) return 0;
    if (stream_buffer_abandoned)
        setvbuf(stream, 0, _IONBF, 0);
    else
        setvbuf(stream, stream_buffer, _IOFBF, sizeof stream_buffer);
    __atomic_store_n(&fp, stream, __ATOMIC_SEQ_CST);
    return 1;
}

static void remove_stale_sites_file(void);

// `early`: from a lock call before the constructor, which may make no stream.
static void open_flushed_trace(int early) {
    remove_own_stale_entry(trace_path);
    remove_stale_sites_file();
    int fd = create_trace_file(trace_path);
    if (fd < 0) return;
    start_budget();
    if (early) {
        __atomic_store_n(&early_fd, fd, __ATOMIC_SEQ_CST);
    } else if (!make_trace_stream(fd)) {
        close(fd);
    }
}

// ---------------------------------------------------------------------------
// Opening and closing the mapped writer's files. Only system calls: a forked
// child opens its own here.

static const unsigned long long kMappingBytes = 64ULL << 30;
static const unsigned long long kSmallestMapping = 16ULL << 20;

// Creates `f->path` and maps far more address space than the file will need,
// so that the mapping never moves while writers store into it: growth only
// makes more of it usable.
static int open_mapped_file(struct mapped_file *f, unsigned long long first_bytes) {
    remove_own_stale_entry(f->path);
    // Mode 0600: the file records addresses that reveal the process's layout.
    int fd = open(f->path, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return 0;
    struct stat created;
    if (fstat(fd, &created) != 0) {
        close(fd);
        return 0;
    }
    f->fd = move_descriptor_high(fd);
    f->device = created.st_dev;
    f->inode = created.st_ino;
    unsigned long long size_limit = file_size_limit();
    f->limit = size_limit;
    for (unsigned long long bytes = kMappingBytes; bytes >= kSmallestMapping; bytes /= 2) {
        void *base = mmap(0, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_NORESERVE, f->fd, 0);
        if (base == MAP_FAILED) continue;
        f->base = (char *)base;
        f->mapped_bytes = bytes;
        if (f->limit > bytes) f->limit = bytes;
        break;
    }
    if (!f->base) {
        close(f->fd);
        unlink(f->path);
        return 0;
    }
    f->end = first_bytes;
    f->content_end = kNoContentEnd;
    return 1;
}

// The first pages, made at once: the first lines would otherwise fault.
static void prefault_start(struct mapped_file *f) {
    unsigned long long to = f->ready < kPrefaultAhead ? f->ready : kPrefaultAhead;
    prefault_pages(f, 0, to);
    f->prefaulted = to;
}

static void close_mapped_file(struct mapped_file *f) {
    if (f->fd >= 0 && file_descriptor_is_ours(f->fd, f)) close(f->fd);
    f->fd = -1;
}

static void unmap_mapped_file(struct mapped_file *f) {
    if (f->base) munmap(f->base, f->mapped_bytes);
    f->base = 0;
}

// Lets go of a parent's trace in a forked child. The page is shared with the
// parent, who still writes through it: only this process's mappings and
// descriptors go, and nothing in the page is changed.
static void forget_parents_trace(struct mapped_trace *t) {
    const struct mapped_file *files[2] = {&t->lines, t->with_sites ? &t->sites : 0};
    for (int i = 0; i < 2; ++i) {
        if (!files[i]) continue;
        if (file_descriptor_is_ours(files[i]->fd, files[i])) close(files[i]->fd);
        munmap(files[i]->base, files[i]->mapped_bytes);
    }
    munmap(t, sizeof *t);
}

// The sites file beside the trace; without it the trace is kept all the same.
static int sites_path_of(char *path, size_t room) {
    size_t length = strlen(trace_path);
    if (length + sizeof ".sites" > room) return 0;
    memcpy(path, trace_path, length);
    memcpy(path + length, ".sites", sizeof ".sites");
    return 1;
}

// A sites file that an earlier process of the same pid left must not stand
// beside this trace, whichever writer makes it.
static void remove_stale_sites_file(void) {
    char path[sizeof trace_path + 8];
    if (sites_path_of(path, sizeof path)) remove_own_stale_entry(path);
}

static int open_sites_file(struct mapped_trace *t) {
    if (!sites_path_of(t->sites.path, sizeof t->sites.path)) return 0;
    if (!open_mapped_file(&t->sites, kSitesHeaderBytes)) return 0;
    int error = 0;
    if (!grow_one_step(&t->sites, &error)) {
        close_mapped_file(&t->sites);
        unmap_mapped_file(&t->sites);
        unlink(t->sites.path);
        return 0;
    }
    prefault_start(&t->sites);
    unsigned long long identity[2] = {(unsigned long long)t->lines.device, (unsigned long long)t->lines.inode};
    memcpy(t->sites.base, kSitesMagic, sizeof kSitesMagic);
    memcpy(t->sites.base + sizeof kSitesMagic, identity, sizeof identity);
    return 1;
}

static struct mapped_trace *open_mapped_trace(int with_sites) {
    void *page = mmap(0, sizeof(struct mapped_trace), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (page == MAP_FAILED) return 0;
    struct mapped_trace *t = (struct mapped_trace *)page;
    t->lines.fd = t->sites.fd = -1;
    t->owner = getpid();
    memcpy(t->lines.path, trace_path, sizeof trace_path);
    if (!with_sites) remove_stale_sites_file();
    if (!open_mapped_file(&t->lines, 0)) {
        munmap(t, sizeof *t);
        return 0;
    }
    int error = 0;
    if (grow_one_step(&t->lines, &error))
        prefault_start(&t->lines);
    else
        stop_mapped_trace(t, &t->lines, error);
    t->with_sites = with_sites && !t->stopped && open_sites_file(t);
    return t;
}

static unsigned long long close_end(struct mapped_file *f) {
    return __atomic_fetch_or(&f->end, kClosed, __ATOMIC_ACQ_REL) & kOffset;
}

// Cuts the file to what its writers stored: the unused part of the last
// step goes, and so does a line that found no room.
static void truncate_mapped_file(struct mapped_file *f, unsigned long long end) {
    unsigned long long ready = __atomic_load_n(&f->ready, __ATOMIC_ACQUIRE);
    unsigned long long content_end = __atomic_load_n(&f->content_end, __ATOMIC_RELAXED);
    if (end > ready) end = ready;
    if (end > content_end) end = content_end;
    int fd = own_descriptor(f);
    if (fd >= 0) {
        (void)!ftruncate(fd, (off_t)end);
        return;
    }
    // The host's files hold every number the path could be reopened at.
    struct stat entry;
    if (stat(f->path, &entry) == 0 && entry.st_dev == f->device && entry.st_ino == f->inode)
        (void)!truncate(f->path, (off_t)end);
}

// Waits up to 200 ms for the writers between their reservation and their
// store (threads still locking while the process exits) and for a growth
// under way, which would extend the file after the cut. A line still not
// stored then stays a zero gap: cutting before it could make its late store
// fault.
static void wait_for_writers(struct mapped_trace *t) {
    for (int waited_ms = 0; waited_ms < 200; ++waited_ms) {
        int growing = __atomic_load_n(&t->lines.growing, __ATOMIC_ACQUIRE) ||
                      (t->with_sites && __atomic_load_n(&t->sites.growing, __ATOMIC_ACQUIRE));
        if (!growing && !(__atomic_load_n(&t->lines.end, __ATOMIC_ACQUIRE) & kWriters)) return;
        struct timespec one_ms = {0, 1000000};
        nanosleep(&one_ms, 0);
    }
}

// Lines still on their way store into the mapping below the cut, so it stays
// mapped: only the descriptors go.
static void close_mapped_trace(struct mapped_trace *t) {
    unsigned long long lines_end = close_end(&t->lines);
    wait_for_writers(t);
    truncate_mapped_file(&t->lines, lines_end);
    close_mapped_file(&t->lines);
    if (t->with_sites) {
        // Every site comes from a writer that reserved its line before the close.
        truncate_mapped_file(&t->sites, close_end(&t->sites));
        close_mapped_file(&t->sites);
    }
}

static int sites_wanted(void) {
    const char *sites = secure_getenv("DERODU_SITES");
    return !(sites && (strcmp(sites, "off") == 0 || strcmp(sites, "0") == 0));
}

static int mapped_writer_chosen(void) {
    const char *writer = secure_getenv("DERODU_WRITER");
    if (!writer || !*writer || strcmp(writer, "flushed") == 0) return 0;
    if (strcmp(writer, "mapped") == 0) return 1;
    static const char unknown[] = "derodu_dodidod: unknown DERODU_WRITER value; the flushed writer is used\n";
    say(unknown, sizeof unknown - 1);
    return 0;
}

// Chosen once, with the path: a process keeps its writer.
static int use_mapped_writer, record_sites;

// A forked child's own trace, in place of its parent's. Only system calls:
// a child of a threaded parent may make no other.
static void open_own_trace_in_child(void) {
    process_page->pid = getpid();
    struct mapped_trace *parents = __atomic_load_n(&mapped, __ATOMIC_ACQUIRE);
    if (!parents) return;
    // Failing a file of its own, the child goes on in its parent's file
    // through the shared end, whole lines among the parent's.
    update_trace_path();
    struct mapped_trace *own = open_mapped_trace(parents->with_sites);
    if (!own) return;
    __atomic_store_n(&mapped, own, __ATOMIC_RELEASE);
    // No thread of this process stores into the parent's mapping any more:
    // each reads `mapped` only after the state says the child has started.
    forget_parents_trace(parents);
}

// At a forked child's first line, by whichever of its threads comes first;
// the others wait for it.
static void start_own_trace_in_child(void) {
    int expected = kChildUnstarted;
    if (!__atomic_compare_exchange_n(&process_page->state, &expected, kChildStarting, 0, __ATOMIC_ACQ_REL,
                                     __ATOMIC_ACQUIRE)) {
        while (__atomic_load_n(&process_page->state, __ATOMIC_ACQUIRE) == kChildStarting) wait_a_moment();
        return;
    }
    open_own_trace_in_child();
    __atomic_store_n(&process_page->state, kProcessStarted, __ATOMIC_RELEASE);
}

static void after_fork_in_child(void) {
    // The parent's writers do not exist here; the child must not wait for them.
    __atomic_store_n(&writers_in_flight, 0, __ATOMIC_SEQ_CST);
    if (__atomic_load_n(&mapped, __ATOMIC_ACQUIRE)) {
        // Where the kernel clears the page, the child's first line starts its
        // file: a child that execs or exits before it locks (a shell's,
        // make's) pays nothing for a file it would not use.
        if (process_page == &process_page_if_no_wipe) open_own_trace_in_child();
        return;
    }
    // Another parent thread may have been half way through a line when the
    // process forked: the parent writes that line itself, so the child drops
    // its copy rather than tear or double it. The C library has already reset
    // the stream's lock in the child; nothing is held across fork, so a fork
    // beside fflush(NULL) cannot deadlock.
    FILE *stream = __atomic_load_n(&fp, __ATOMIC_SEQ_CST);
    if (stream) __fpurge(stream);
}

// ---------------------------------------------------------------------------
// When the trace is opened. The constructor opens it; a lock call that comes
// first (another library's constructor) opens it then, so that no trace
// line reaches the host's standard error before the constructor has run.

enum { kTraceUnopened, kTraceOpening, kTraceSettled, kTraceClosed };
static int trace_state = kTraceUnopened;

static void open_trace(int early) {
    static int started_once;
    if (!started_once) {
        started_once = 1;
        look_up_real_functions();
        pthread_atfork(0, 0, after_fork_in_child);
        choose_trace_path();
        use_mapped_writer = mapped_writer_chosen();
        record_sites = use_mapped_writer && sites_wanted();
        make_process_page();
    } else {
        update_trace_path();
    }
    if (!use_mapped_writer) {
        open_flushed_trace(early);
        return;
    }
    struct mapped_trace *t = open_mapped_trace(record_sites);
    if (t) __atomic_store_n(&mapped, t, __ATOMIC_RELEASE);
}

static void wait_while_opening(void) {
    while (__atomic_load_n(&trace_state, __ATOMIC_ACQUIRE) == kTraceOpening) wait_a_moment();
}

// Opens the trace unless another thread is doing so (then waits for it);
// `from` is the state in which this caller found it.
static void open_trace_from(int from, int early) {
    if (!__atomic_compare_exchange_n(&trace_state, &from, kTraceOpening, 0, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
        wait_while_opening();
        return;
    }
    open_trace(early);
    __atomic_store_n(&trace_state, kTraceSettled, __ATOMIC_RELEASE);
}

static void open_trace_for_early_call(void) {
    int state = __atomic_load_n(&trace_state, __ATOMIC_ACQUIRE);
    if (state == kTraceUnopened) open_trace_from(state, 1);
    else if (state == kTraceOpening) wait_while_opening();
}

static int trace_is_open(void) {
    return __atomic_load_n(&fp, __ATOMIC_SEQ_CST) || __atomic_load_n(&mapped, __ATOMIC_ACQUIRE) ||
           __atomic_load_n(&early_fd, __ATOMIC_SEQ_CST) >= 0;
}

__attribute__((constructor)) void funcBeforeMain(void) {
    int was_inside = inside_tracer;
    inside_tracer = 1;
    wait_while_opening();
    if (!trace_is_open())
        open_trace_from(__atomic_load_n(&trace_state, __ATOMIC_ACQUIRE), 0);
    else if (!__atomic_load_n(&fp, __ATOMIC_SEQ_CST) && early_fd >= 0)
        make_trace_stream(early_fd);
    inside_tracer = was_inside;
}

__attribute__((destructor)) void funcAfterMain(void) {
    __atomic_store_n(&trace_state, kTraceClosed, __ATOMIC_RELEASE);
    struct mapped_trace *t = __atomic_exchange_n(&mapped, (struct mapped_trace *)0, __ATOMIC_ACQ_REL);
    // A forked child that writes into its parent's file leaves it open.
    if (t && t->owner == getpid()) {
        inside_tracer = 1;
        close_mapped_trace(t);
        inside_tracer = 0;
    }
    FILE *stream = __atomic_exchange_n(&fp, (FILE *)0, __ATOMIC_SEQ_CST);
    int unwrapped_fd = __atomic_exchange_n(&early_fd, -1, __ATOMIC_SEQ_CST);
    if (!stream && unwrapped_fd < 0) return;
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
    if (stream)
        fclose(stream);
    else
        close(unwrapped_fd);
    inside_tracer = 0;
}
