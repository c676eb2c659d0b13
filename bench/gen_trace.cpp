// Writes a large, realistic lock trace to standard output, for benchmarking the
// analyser on input of a known shape:
//
//   gen_trace LINES [SEED] [--sites FILE [DISTINCT]]
//
// With --sites, also the call sites file that the mapped writer leaves
// beside a trace (standard output must then be a regular file, whose device
// and inode the header names): DISTINCT (default 3,000) return addresses,
// each lock's calls coming from a few of them, and the records in the order
// a writer reserves them: nearly the lines', one in 64 a place late.
//
// It simulates 50 threads of one process sharing 1,000 mutexes with real mutual
// exclusion: a thread that requests a lock held by another thread blocks until
// the holder releases it (FIFO hand-off), so the trace carries contended waits
// the way a traced program would. Lock popularity is skewed (a few hot locks,
// a long tail). About one critical section in five nests a second lock and a
// few a third, in a fixed pattern (a subsystem lock, then an object lock it
// guards, then a leaf lock) and always in ascending lock order, so there is no
// lock-order inversion and nothing that can deadlock. Timestamps are nanoseconds on a
// shared clock with small per-line jitter: increasing within each thread,
// occasionally out of order across threads, as in a real trace.
//
// Every request gets its release: the generator stops starting critical
// sections in time to let every thread finish, so the trace has exactly LINES
// lines when LINES is even (one fewer when it is odd). Same LINES and SEED,
// same bytes, on any platform: the random generator and every formula are
// spelled out here rather than taken from <random>'s distributions.
#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <optional>
#include <sys/stat.h>
#include <vector>

namespace {

constexpr int kThreads = 50;
constexpr int kLocks = 1000;
constexpr int kMaxNesting = 3;

// splitmix64: tiny, fast and fully specified.
struct Rng {
    uint64_t state;
    uint64_t next()
    {
        uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        return z ^ (z >> 31);
    }
    // Uniform in [0, n); the modulo bias is irrelevant at these sizes.
    uint64_t below(uint64_t n) { return next() % n; }
    double unit() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }
};

class Output {
public:
    Output() : buf_(1 << 20) {}
    ~Output() { flush(); }
    Output(const Output &) = delete;
    Output &operator=(const Output &) = delete;

    // Same text as the tracing library's "%d|%lx|%lld|%d\n", without printf's cost.
    // The byte offset in the output of the next line.
    uint64_t offset() const { return flushed_ + used_; }

    void line(int event, uint64_t address, int64_t timestamp, int tid)
    {
        if (buf_.size() - used_ < 96)
            flush();
        char *p = buf_.data() + used_;
        *p++ = static_cast<char>('0' + event);
        *p++ = '|';
        p = hex(p, address);
        *p++ = '|';
        p = dec(p, static_cast<uint64_t>(timestamp)); // always positive here
        *p++ = '|';
        p = dec(p, static_cast<uint64_t>(tid));
        *p++ = '\n';
        used_ = static_cast<size_t>(p - buf_.data());
    }

    void flush()
    {
        if (used_ && std::fwrite(buf_.data(), 1, used_, stdout) != used_) {
            std::perror("gen_trace: write");
            std::exit(1);
        }
        flushed_ += used_;
        used_ = 0;
    }

private:
    static char *hex(char *p, uint64_t v)
    {
        char tmp[16];
        int n = 0;
        do {
            tmp[n++] = "0123456789abcdef"[v & 15];
            v >>= 4;
        } while (v);
        while (n)
            *p++ = tmp[--n];
        return p;
    }
    static char *dec(char *p, uint64_t v)
    {
        char tmp[20];
        int n = 0;
        do {
            tmp[n++] = static_cast<char>('0' + v % 10);
            v /= 10;
        } while (v);
        while (n)
            *p++ = tmp[--n];
        return p;
    }

    std::vector<char> buf_;
    size_t used_ = 0;
    uint64_t flushed_ = 0;
};

// The sites file: a header naming the trace, then {line offset, return
// address} records, little-endian as on x86-64.
class SitesOutput {
public:
    SitesOutput(const char *path, uint64_t distinct, uint64_t seed) : distinct_(distinct), rng_{seed ^ 0x5173u}
    {
        struct stat st {};
        if (fstat(1, &st) != 0 || !S_ISREG(st.st_mode)) {
            std::fprintf(stderr, "gen_trace: --sites needs standard output to be a file\n");
            std::exit(2);
        }
        file_ = std::fopen(path, "wb");
        if (!file_) {
            std::perror(path);
            std::exit(1);
        }
        const uint64_t header[2] = {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
        std::fwrite("derodu-sites 1\n", 1, 16, file_);
        std::fwrite(header, 8, 2, file_);
    }
    ~SitesOutput()
    {
        if (held_)
            put(late_);
        if (std::fclose(file_) != 0) {
            std::perror("gen_trace: sites");
            std::exit(1);
        }
    }
    SitesOutput(const SitesOutput &) = delete;
    SitesOutput &operator=(const SitesOutput &) = delete;

    // A lock's requests come from a few sites of its own (three, or enough
    // for DISTINCT sites in all), its releases from one more; many locks
    // share sites when DISTINCT is small.
    void record(uint64_t offset, int event, int lock, int tid)
    {
        const uint64_t per_lock = std::max<uint64_t>(3, distinct_ / kLocks + 1);
        const uint64_t request_site = distinct_ > 4 * kLocks ? rng_.below(per_lock) : static_cast<uint64_t>(tid) % 3;
        const uint64_t which = static_cast<uint64_t>(lock) * (per_lock + 1) + (event ? request_site : per_lock);
        const uint64_t site = 0x55d0c1a00000ULL + 0x10 * ((which * 0x9e3779b97f4a7c15ULL >> 20) % distinct_);
        const Record r{offset, site};
        if (held_) { // the late one goes after this one
            put(r);
            put(late_);
            held_ = false;
        } else if (rng_.below(64) == 0) {
            late_ = r;
            held_ = true;
        } else {
            put(r);
        }
    }

private:
    struct Record {
        uint64_t offset, site;
    };
    void put(const Record &r)
    {
        if (std::fwrite(&r, sizeof r, 1, file_) != 1) {
            std::perror("gen_trace: sites");
            std::exit(1);
        }
    }
    FILE *file_ = nullptr;
    uint64_t distinct_;
    Rng rng_;
    Record late_{};
    bool held_ = false;
};

enum class Phase { Idle, Acquiring, Blocked, Holding, Releasing };

struct Thread {
    int tid = 0;
    Phase phase = Phase::Idle;
    int steps_left = 0;               // think time while Idle, hold time while Holding
    std::array<int, kMaxNesting> plan{}; // lock indices, ascending
    int plan_size = 0;
    int acquired = 0;                 // how many of plan[] it owns
    int64_t last_ts = 0;
};

struct Lock {
    uint64_t address = 0;
    int owner = -1;                   // thread index, -1 when free
    std::deque<int> waiters;          // thread indices, FIFO
};

// Where a process keeps its mutexes: globals in the executable's data segment,
// objects on the heap, and per-thread arenas in mmap'd memory. 12 hex digits,
// as user-space addresses on x86-64 are.
std::vector<uint64_t> make_addresses(Rng &rng)
{
    const uint64_t data_base = 0x55d0c1a4e000ULL + (rng.below(64) << 12);
    const uint64_t heap_base = 0x55d0c3a1f000ULL + (rng.below(64) << 12);
    const uint64_t mmap_base = 0x7f3a5c000000ULL + (rng.below(64) << 24);
    std::vector<uint64_t> out;
    out.reserve(kLocks);
    uint64_t data = data_base + 0x40, heap = heap_base + 0x2b8, mmap = mmap_base + 0x8c0;
    for (int i = 0; i < kLocks; ++i) {
        uint64_t r = rng.below(100);
        if (r < 5) { // pthread_mutex_t is 40 bytes; globals pack at 8-byte alignment
            out.push_back(data);
            data += 40 + 8 * rng.below(8);
        } else if (r < 80) { // mutexes embedded in heap objects of varied size
            out.push_back(heap);
            heap += 16 * (3 + rng.below(200));
        } else {
            out.push_back(mmap);
            mmap += 64 * (1 + rng.below(64));
        }
    }
    return out;
}

// Hot locks first: index = kLocks * u^3 puts about a fifth of all requests on
// the first eight locks and leaves most locks rarely used.
int pick_lock(Rng &rng)
{
    double u = rng.unit();
    int i = static_cast<int>(kLocks * u * u * u);
    return std::min(i, kLocks - 1);
}

// Nesting follows a fixed structure, as in a real program: one of the
// kOuterLocks hottest (subsystem) locks, then one of the object locks that
// this outer lock guards, then perhaps one of the kLeafLocks innermost locks
// (a log or statistics lock, taken last by everybody). Random pairs of
// arbitrary locks would give hundreds of thousands of distinct lock-order
// edges, which no real program has.
constexpr int kOuterLocks = 16;
constexpr int kInnerPerOuter = 4;
constexpr int kLeafLocks = 2;
using InnerTable = std::array<std::array<int, kInnerPerOuter>, kOuterLocks>;

InnerTable make_inner_table(Rng &rng)
{
    InnerTable inner{};
    for (auto &row : inner)
        for (int &l : row)
            l = kOuterLocks + static_cast<int>(rng.below(kLocks - kOuterLocks - kLeafLocks));
    return inner;
}

int pick_plan(Rng &rng, const InnerTable &inner, std::array<int, kMaxNesting> &plan, int max_size)
{
    int size = 1;
    uint64_t r = rng.below(100);
    if (r < 4)
        size = 3;
    else if (r < 20)
        size = 2;
    size = std::min(size, max_size);
    if (size == 1) {
        plan[0] = pick_lock(rng);
        return 1;
    }
    const int outer = static_cast<int>(rng.below(kOuterLocks));
    plan[0] = outer;
    plan[1] = inner[outer][rng.below(kInnerPerOuter)];
    if (size == 3)
        plan[2] = kLocks - kLeafLocks + static_cast<int>(rng.below(kLeafLocks));
    return size;
}

} // namespace

int main(int argc, char **argv)
{
    const char *sites_path = nullptr;
    uint64_t distinct_sites = 3000;
    for (int i = 2; i < argc; ++i) {
        if (std::strcmp(argv[i], "--sites") != 0)
            continue;
        if (i + 1 >= argc) {
            argc = 0; // a usage error
            break;
        }
        sites_path = argv[i + 1];
        if (i + 2 < argc)
            distinct_sites = std::strtoull(argv[i + 2], nullptr, 10);
        argc = i;
        break;
    }
    if (argc < 2 || argc > 3 || distinct_sites == 0) {
        std::fprintf(stderr, "usage: %s LINES [SEED] [--sites FILE [DISTINCT]]\n", argv[0]);
        return 2;
    }
    char *end;
    errno = 0;
    unsigned long long target = std::strtoull(argv[1], &end, 10);
    if (errno || *end || end == argv[1]) {
        std::fprintf(stderr, "gen_trace: bad line count '%s'\n", argv[1]);
        return 2;
    }
    unsigned long long seed = 20241220;
    if (argc == 3) {
        seed = std::strtoull(argv[2], &end, 10);
        if (*end || end == argv[2]) {
            std::fprintf(stderr, "gen_trace: bad seed '%s'\n", argv[2]);
            return 2;
        }
    }

    Rng rng{seed};
    Output out;
    std::optional<SitesOutput> sites;
    if (sites_path)
        sites.emplace(sites_path, distinct_sites, seed);
    std::vector<Lock> locks(kLocks);
    {
        auto addrs = make_addresses(rng);
        for (int i = 0; i < kLocks; ++i)
            locks[i].address = addrs[i];
    }
    const InnerTable inner = make_inner_table(rng);
    std::vector<Thread> threads(kThreads);
    const int pid = 41234;
    for (int i = 0; i < kThreads; ++i) {
        threads[i].tid = pid + i + static_cast<int>(i / 10); // a few gaps, as helpers come and go
        threads[i].steps_left = static_cast<int>(rng.below(50));
    }

    // Sep 2024, as nanoseconds since the epoch: 19 digits.
    int64_t clock = 1726000000000000000LL + static_cast<int64_t>(rng.below(1000000000000ULL));
    unsigned long long written = 0;
    unsigned long long owed = 0; // releases still to write for requests already written
    auto emit = [&](Thread &t, int event, int lock) {
        // The line's timestamp is read a little before it is written, so lines of
        // different threads come out slightly out of timestamp order.
        int64_t ts = clock - static_cast<int64_t>(rng.below(400));
        ts = std::max(ts, t.last_ts + 1);
        t.last_ts = ts;
        if (sites)
            sites->record(out.offset(), event, lock, t.tid);
        out.line(event, locks[lock].address, ts, t.tid);
        ++written;
    };

    // Threads that can take a step: not blocked on a lock, not done. Kept as a
    // set with O(1) insert and remove, since the loop runs once per step.
    std::vector<int> runnable;
    std::vector<int> slot(kThreads, -1);
    auto make_runnable = [&](int i) {
        slot[i] = static_cast<int>(runnable.size());
        runnable.push_back(i);
    };
    auto park = [&](int i) {
        int last = runnable.back();
        runnable[slot[i]] = last;
        slot[last] = slot[i];
        runnable.pop_back();
        slot[i] = -1;
    };
    for (int i = 0; i < kThreads; ++i)
        make_runnable(i);

    // Somebody can always run until everyone is done: with locks taken in
    // ascending order, whoever owns the highest contended lock is not blocked.
    while (!runnable.empty()) {
        const int self = runnable[rng.below(runnable.size())];
        Thread &t = threads[self];
        clock += 20 + static_cast<int64_t>(rng.below(600));

        switch (t.phase) {
        case Phase::Idle: {
            if (t.steps_left > 0) {
                --t.steps_left;
                break;
            }
            unsigned long long budget = target - std::min(target, written + owed);
            if (budget < 2) {
                park(self);
                break;
            }
            t.plan_size = pick_plan(rng, inner, t.plan, static_cast<int>(std::min<unsigned long long>(budget / 2, kMaxNesting)));
            owed += static_cast<unsigned long long>(t.plan_size); // requests not yet written: count both lines
            owed += static_cast<unsigned long long>(t.plan_size);
            t.acquired = 0;
            t.phase = Phase::Acquiring;
            [[fallthrough]];
        }
        case Phase::Acquiring: {
            int l = t.plan[t.acquired];
            emit(t, 1, l);
            --owed;
            Lock &lk = locks[l];
            if (lk.owner < 0) {
                lk.owner = self;
                ++t.acquired;
            } else {
                lk.waiters.push_back(self);
                t.phase = Phase::Blocked;
                park(self);
                break;
            }
            if (t.acquired == t.plan_size) {
                t.phase = Phase::Holding;
                t.steps_left = static_cast<int>(rng.below(t.plan_size * 8 + 4));
            }
            break;
        }
        case Phase::Blocked:
            break; // parked: never picked
        case Phase::Holding:
            if (t.steps_left-- > 0)
                break;
            t.phase = Phase::Releasing;
            [[fallthrough]];
        case Phase::Releasing: {
            int l = t.plan[--t.acquired];
            emit(t, 0, l);
            --owed;
            Lock &lk = locks[l];
            lk.owner = -1;
            if (!lk.waiters.empty()) {
                int next = lk.waiters.front();
                lk.waiters.pop_front();
                Thread &w = threads[next];
                lk.owner = next;
                make_runnable(next);
                ++w.acquired;
                if (w.acquired == w.plan_size) {
                    w.phase = Phase::Holding;
                    w.steps_left = static_cast<int>(rng.below(w.plan_size * 8 + 4));
                } else {
                    w.phase = Phase::Acquiring;
                }
            }
            if (t.acquired == 0) {
                t.phase = Phase::Idle;
                t.steps_left = static_cast<int>(rng.below(60));
            }
            break;
        }
        }
    }
    out.flush();
    if (std::fflush(stdout) != 0) {
        std::perror("gen_trace: write");
        return 1;
    }
    return 0;
}
