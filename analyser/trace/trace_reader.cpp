/*
 * Turns a trace's byte stream into batches of numbered events and hands them to a caller's sink.
 * read_trace_file opens and checks the descriptor, then takes one of two routes: read_all feeds a
 * LineSplitter on the calling thread, or does so on a second thread while an EventQueue carries
 * blocks of events back. The splitter holds a line that straddles two chunks in partial_, gives
 * runs of complete lines to the fast parser and passes a line that parser declines to parse_one.
 * Line numbers and stream offsets are running counts in stats_, so chunks must arrive in order,
 * with finish() last.
 */
#include "trace/trace_reader.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>

#include "base/named_files.hpp"

namespace derodu {
namespace {

constexpr std::size_t kBatchSize = 1 << 10;  // 32 KiB of events: stays in cache until the model reads them
constexpr std::size_t kReadBlock = 1 << 16;  // small enough to stay in the second-level cache while parsed

std::string describe_first_malformed(const ReadStats& stats) {
  if (stats.first_malformed.empty()) return {};
  const MalformedLine& m = stats.first_malformed.front();
  return "line " + std::to_string(m.line) + ": " + std::string(describe(m.error));
}

}  // namespace

LineSplitter::LineSplitter(EventBatchSink sink) : sink_(std::move(sink)) {
  batch_.resize(kBatchSize);
}

void LineSplitter::feed(const char* data, std::size_t size) {
  // A 100-byte chunk whose first zero is at index 60 gives 60 bytes of content and 40 of tail.
  // Later chunks are then counted whole without being looked at, even if they hold non-zero bytes.
  if (!in_zero_tail_) {
    const std::size_t content = feed_content(data, size);
    in_zero_tail_ = content < size;
    data += content;
    size -= content;
  }
  stats_.zero_tail_bytes += size;
}

std::size_t LineSplitter::feed_content(const char* data, std::size_t size) {
  assert(!in_zero_tail_);
  if (const void* zero = std::memchr(data, '\0', size))
    size = static_cast<std::size_t>(static_cast<const char*>(zero) - data);
  if (size == 0) return 0;
  // Taken before the size is added: at this moment stats_.bytes is the stream position of the
  // chunk's first byte.
  chunk_offset_ = stats_.bytes;
  chunk_data_ = data;
  stats_.bytes += size;
  const char* end = data + size;
  if (!partial_.empty() || skipping_long_) {
    const char* nl = static_cast<const char*>(std::memchr(data, '\n', size));
    if (nl == nullptr) {
      if (!skipping_long_) {
        partial_.append(data, size);
        // 51 bytes may still be a whole line waiting for its line feed; the 52nd settles it. The
        // text is dropped then, but the error is noted only when the line feed arrives and the
        // line gets its number.
        if (partial_.size() > kMaxLineLength) {
          skipping_long_ = true;
          partial_.clear();
        }
      }
      return size;
    }
    // Counted first, because parse_one and note_malformed take stats_.lines as the number of the
    // current line.
    ++stats_.lines;
    if (skipping_long_) {
      note_malformed(LineError::too_long);
      skipping_long_ = false;
    } else {
      partial_.append(data, nl);
      // The line began in an earlier chunk, so its start lies before chunk_offset_. With 20 bytes
      // carried over, 15 added here and the chunk at 1000, it is 1000 - (35 - 15) = 980.
      parse_one(partial_, chunk_offset_ - (partial_.size() - static_cast<std::size_t>(nl - data)));
      partial_.clear();
    }
    data = nl + 1;
  }
  const char* last_nl =
      static_cast<const char*>(memrchr(data, '\n', static_cast<std::size_t>(end - data)));
  if (last_nl != nullptr) data = parse_complete_lines(data, last_nl + 1);
  std::size_t tail = static_cast<std::size_t>(end - data);
  if (tail > kMaxLineLength)
    skipping_long_ = true;
  else
    partial_.assign(data, tail);
  // Delivers what this chunk gave even if the batch is not full, so a caller following a growing
  // file need not wait for more lines.
  flush_batch();
  return size;
}

void LineSplitter::finish() {
  // The unfinished line is not parsed even if its bytes look valid, since its last number may lack
  // digits. It stays out of stats_.lines: after 7 complete lines, cut_short_line is 8.
  if (!partial_.empty() || skipping_long_) {
    stats_.cut_short = true;
    stats_.cut_short_line = stats_.lines + 1;
    partial_.clear();
    skipping_long_ = false;
  }
  flush_batch();
}

// The fast parser takes the lines until the batch is full or it meets a line
// that it leaves to the careful one.
const char* LineSplitter::parse_complete_lines(const char* p, const char* end) {
  while (p < end) {
    // Keeps `room` from being empty. With no room the fast parser would take 0 lines, 0 would
    // equal room.size(), and the loop would never advance.
    if (batch_size_ == kBatchSize) flush_batch();
    std::span<TraceEvent> room = std::span(batch_).subspan(batch_size_);
    const char* first = p;
    std::size_t parsed = parse_lines_fast(p, end, stats_.lines + 1, room);
    // Done before a declined line reaches parse_one, so that site_of is given offsets in rising
    // order. `first` is needed because the parser has moved `p`.
    if (sites_ != nullptr) join_fast_lines(room.first(parsed), offset_of(first));
    batch_size_ += parsed;
    stats_.lines += parsed;
    // Either the input is used up or the batch is full, and the loop's head handles both.
    // Otherwise `p` stands at a line the fast parser left, whose line feed must exist because
    // `end` is just past one.
    if (p == end || parsed == room.size()) continue;
    const char* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
    ++stats_.lines;
    parse_one(std::string_view(p, static_cast<std::size_t>(nl - p)), offset_of(p));
    p = nl + 1;
  }
  return p;
}

// The fast parser's lines follow each other, each as long as its event
// says (the grammar allows one spelling per event).
void LineSplitter::join_fast_lines(std::span<TraceEvent> events, std::uint64_t offset) {
  for (TraceEvent& ev : events) {
    ev.site = sites_->site_of(offset);
    offset += line_length(ev);
  }
}

void LineSplitter::parse_one(std::string_view text, std::uint64_t offset) {
  TraceEvent ev;
  LineError error = parse_line(text, ev);
  if (error != LineError::none) {
    note_malformed(error);
    return;
  }
  ev.line = stats_.lines;
  if (sites_ != nullptr) ev.site = sites_->site_of(offset);
  if (batch_size_ == kBatchSize) flush_batch();
  batch_[batch_size_++] = ev;
}

// Counts every malformed line but keeps details of the first few, so a file full of garbage cannot
// grow the list.
void LineSplitter::note_malformed(LineError error) {
  ++stats_.malformed;
  if (stats_.first_malformed.size() < ReadStats::kMalformedKept)
    stats_.first_malformed.push_back({stats_.lines, error});
}

void LineSplitter::flush_batch() {
  if (batch_size_ == 0) return;
  stats_.events += batch_size_;
  // The span points into batch_, which later lines overwrite: a sink must copy whatever it wants
  // to keep.
  sink_(std::span<const TraceEvent>(batch_.data(), batch_size_));
  batch_size_ = 0;
}

namespace {

// Reads the file from `fd` into `splitter` until its end.
void read_all(int fd, const std::string& path, LineSplitter& splitter) {
  std::vector<char> buffer(kReadBlock);
  for (;;) {
    ssize_t got = ::read(fd, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) throw TraceError(path + ": cannot read: " + std::strerror(errno));
    if (got == 0) break;
    splitter.feed(buffer.data(), static_cast<std::size_t>(got));
  }
  splitter.finish();
}

// Counts the CPUs this thread may run on, not those of the machine. If the call fails the answer
// is false, which leads to the single-threaded route.
bool second_cpu_available() {
  cpu_set_t set;
  CPU_ZERO(&set);
  return ::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 1;
}

// Blocks of events from the reading thread to the caller's, in order, with
// a bounded number in flight (so memory stays bounded too).
class EventQueue {
 public:
  static constexpr std::size_t kBlockEvents = 1 << 15;
  // At 32 bytes an event a block is 1 MiB, so a full queue holds 8 MiB, besides the block being
  // filled and the one being consumed.
  static constexpr std::size_t kMaxBlocks = 8;

  // Reading side.
  void add(std::span<const TraceEvent> events) {
    while (!events.empty()) {
      // A batch may straddle two blocks: with 32700 events in filling_, a batch of 100 puts 68 in
      // this block and 32 in the next.
      std::size_t n = std::min(events.size(), kBlockEvents - filling_.size());
      filling_.insert(filling_.end(), events.begin(), events.begin() + static_cast<std::ptrdiff_t>(n));
      events = events.subspan(n);
      if (filling_.size() == kBlockEvents) push();
    }
  }
  void close(std::exception_ptr error) {
    // Must come before the lock below, as push() takes the same mutex. It also puts the last,
    // partly filled block in the queue before closed_ can end the taking side.
    if (!filling_.empty()) push();
    std::lock_guard lock(mutex_);
    closed_ = true;
    error_ = error;
    changed_.notify_all();
  }
  bool cancelled() {
    std::lock_guard lock(mutex_);
    return cancelled_;
  }

  // Taking side: false at the end; rethrows the reading side's error.
  bool take(std::vector<TraceEvent>& block) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return !full_.empty() || closed_; });
    // Hands the caller's used block back for push() to refill, saving an allocation. A fresh
    // vector, as on the first call, has no capacity worth keeping.
    if (!block.empty() || block.capacity() > 0) {
      block.clear();
      spare_.push_back(std::move(block));
    }
    // Looked at before error_, so that the events read ahead of a failure are still delivered
    // before it is thrown.
    if (full_.empty()) {
      if (error_) std::rethrow_exception(error_);
      return false;
    }
    block = std::move(full_.front());
    full_.pop_front();
    changed_.notify_all();
    return true;
  }
  void cancel() {
    std::lock_guard lock(mutex_);
    cancelled_ = true;
    changed_.notify_all();
  }

 private:
  void push() {
    std::unique_lock lock(mutex_);
    // Cancelling lifts the limit; otherwise a reader blocked on a full queue would wait for a
    // taker that has gone, and the join would hang.
    changed_.wait(lock, [&] { return full_.size() < kMaxBlocks || cancelled_; });
    full_.push_back(std::move(filling_));
    changed_.notify_all();
    if (!spare_.empty()) {
      filling_ = std::move(spare_.back());
      spare_.pop_back();
    } else {
      filling_ = {};
      filling_.reserve(kBlockEvents);
    }
  }

  std::mutex mutex_;
  // Both sides wait on this one variable, for room or for a block, hence notify_all after each
  // change.
  std::condition_variable changed_;
  std::deque<std::vector<TraceEvent>> full_;
  std::vector<std::vector<TraceEvent>> spare_;
  std::vector<TraceEvent> filling_;  // reading side only
  bool closed_ = false;
  bool cancelled_ = false;
  std::exception_ptr error_;
};

// Thrown from the splitter's sink to unwind read_all once the taking side has given up; it is
// caught in the reading thread and not reported as an error.
struct CancelledRead {};

ReadStats read_in_parallel(int fd, const std::string& path, const EventBatchSink& sink, SiteJoin* sites) {
  EventQueue queue;
  ReadStats stats;
  std::thread reader([&] {
    std::exception_ptr error;
    try {
      LineSplitter splitter([&](std::span<const TraceEvent> batch) {
        if (queue.cancelled()) throw CancelledRead{};
        queue.add(batch);
      });
      splitter.join_sites(sites);
      read_all(fd, path, splitter);
      stats = splitter.stats();
    } catch (const CancelledRead&) {
    } catch (...) {
      error = std::current_exception();
    }
    // Reached on success, failure and cancellation alike: without it take() would wait forever for
    // a block or the end.
    queue.close(error);
  });
  try {
    std::vector<TraceEvent> block;
    while (queue.take(block)) sink(block);
  } catch (...) {
    // Cancel first, then join: the reader may be blocked in push(). The join cannot be skipped,
    // since destroying a joinable std::thread terminates the process. An error rethrown by take()
    // passes through here too.
    queue.cancel();
    reader.join();
    throw;
  }
  // `stats` is written by the reading thread, so it may be read only after this join.
  reader.join();
  return stats;
}

// A descriptor of this very process: the kernel's /proc/self, whatever a
// test's proc root.
std::string own_descriptor_path(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

std::string kind_of_file(mode_t mode) {
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a regular file";
}

}  // namespace

ReadStats read_trace_file(const std::string& path, const EventBatchSink& sink, const ReadOptions& options,
                          const SitesWanted& wanted) {
  int fd = options.descriptor >= 0
               ? open_without_waiting(own_descriptor_path(options.descriptor), LastLink::follow)
               : open_without_waiting(path, LastLink::follow);  // "-" is /dev/stdin, <(...) /dev/fd/N
  if (fd < 0) throw TraceError(path + ": cannot open: " + std::strerror(errno));
  // Closes the descriptor on every way out, exceptions included. It has its own copy of the
  // number, so replacing `fd` means updating both.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  // Asks about the open descriptor rather than the path, so the file checked is the one that will
  // be read.
  if (::fstat(fd, &st) != 0) throw TraceError(path + ": cannot read: " + std::strerror(errno));
  if (S_ISDIR(st.st_mode)) throw TraceError(path + ": is a directory, not a trace file");
  // A FIFO of another user (planted where a glob finds traces) would hold
  // the reader for as long as that user likes; a pipe or terminal of the
  // caller's own is read as it comes.
  if (!S_ISREG(st.st_mode) && st.st_uid != ::geteuid())
    throw TraceError(path + ": " + kind_of_file(st.st_mode) + " of another user, not a trace file: not read");
  if (S_ISFIFO(st.st_mode)) {
    // The caller's own FIFO, opened again through this descriptor so that
    // the open waits for a writer as a plain open would (it is this very
    // FIFO, whatever its path holds now).
    const int reopened = ::open(own_descriptor_path(fd).c_str(), O_RDONLY | O_CLOEXEC);
    if (reopened < 0) throw TraceError(path + ": cannot open: " + std::strerror(errno));
    ::close(fd);
    fd = closer.fd = reopened;
  }
  // read_all retries only on EINTR; an EAGAIN from a non-blocking descriptor would end the read as
  // an error.
  if (!wait_on_reads(fd)) throw TraceError(path + ": cannot read: " + std::strerror(errno));
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);

  std::optional<SiteJoin> sites =
      wanted.wanted ? open_site_join(path, st, wanted.original) : std::optional<SiteJoin>();
  if (sites && wanted.found) wanted.found();
  // Points into the local `sites`, which outlives the splitter on both routes: read_in_parallel
  // joins its thread before it returns or throws.
  SiteJoin* join = sites ? &*sites : nullptr;

  ReadStats stats;
  // The size is a guide only for a regular file, so pipes and terminals are read on this thread
  // however much they carry.
  bool parallel = S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) >= options.parallel_from_bytes &&
                  second_cpu_available();
  if (parallel) {
    stats = read_in_parallel(fd, path, sink, join);
  } else {
    LineSplitter splitter(sink);
    splitter.join_sites(join);
    read_all(fd, path, splitter);
    stats = splitter.stats();
  }

  // Zero bytes are not content, so a file made only of them also counts as empty.
  if (stats.bytes == 0) throw TraceError(path + ": empty trace file (no lock events)");
  if (stats.events == 0) {
    if (stats.malformed > 0)
      throw TraceError(path + ": " + describe_first_malformed(stats) + "; no valid trace line (" +
                       std::to_string(stats.malformed) + " malformed)");
    // There is content but no event and no malformed line, so no line was completed: what remains
    // is a single unfinished line, number 1.
    throw TraceError(path + ": line " + std::to_string(stats.cut_short_line) +
                     ": cut short (no line feed); no valid trace line");
  }
  return stats;
}

}  // namespace derodu
