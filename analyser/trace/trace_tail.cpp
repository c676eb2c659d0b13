#include "trace/trace_tail.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

namespace derodu {
namespace {

constexpr std::size_t kChunk = 1 << 16;
// A trace that waits at a zero byte is looked at with a small read first:
// polled on a timer, most looks find nothing new.
constexpr std::size_t kLook = 1 << 12;
// The mapped writer creates its sites file before its first line: a trace
// this far on without one has none (the flushed writer, DERODU_SITES=off).
constexpr std::uint64_t kSitesLookedForUntil = 1 << 20;

}  // namespace

TraceTail::TraceTail(const std::string& path, EventBatchSink sink) : path_(path), splitter_(std::move(sink)) {
  fd_ = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd_ >= 0 && (::fstat(fd_, &opened_) != 0 || !S_ISREG(opened_.st_mode))) close();
  inode_ = opened_.st_ino;
  device_ = opened_.st_dev;
}

TraceTail::TraceTail(TraceTail&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      inode_(other.inode_),
      device_(other.device_),
      read_error_(other.read_error_),
      offset_(other.offset_),
      at_zero_byte_(other.at_zero_byte_),
      path_(std::move(other.path_)),
      opened_(other.opened_),
      sites_(std::move(other.sites_)),
      splitter_(std::move(other.splitter_)) {}

TraceTail& TraceTail::operator=(TraceTail&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
    inode_ = other.inode_;
    device_ = other.device_;
    read_error_ = other.read_error_;
    offset_ = other.offset_;
    at_zero_byte_ = other.at_zero_byte_;
    path_ = std::move(other.path_);
    opened_ = other.opened_;
    sites_ = std::move(other.sites_);
    splitter_ = std::move(other.splitter_);
  }
  return *this;
}

TraceTail::~TraceTail() { close(); }

void TraceTail::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// Only a sites file whose header names this very file (device and inode)
// is this trace's.
void TraceTail::look_for_sites() {
  if (sites_ || splitter_.stats().bytes >= kSitesLookedForUntil) return;
  std::optional<SiteJoin> join = open_site_join(path_, opened_, std::nullopt, SiteFollow::growing);
  if (!join) return;
  sites_ = std::make_unique<SiteJoin>(std::move(*join));
  splitter_.join_sites(sites_.get());
}

std::size_t TraceTail::poll(std::size_t max_bytes) {
  if (fd_ < 0) return 0;
  look_for_sites();
  if (sites_) sites_->grown();
  char buf[kChunk];
  std::size_t total = 0;
  while (total < max_bytes) {
    const std::size_t want = std::min(at_zero_byte_ && total == 0 ? kLook : sizeof buf, max_bytes - total);
    ssize_t n = ::pread(fd_, buf, want, offset_);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) break;  // nothing now: the next poll tries again
    if (n < 0) {
      read_error_ = errno;
      close();
      break;
    }
    if (n == 0) break;
    const std::size_t taken = splitter_.feed_content(buf, static_cast<std::size_t>(n));
    offset_ += static_cast<off_t>(taken);
    total += taken;
    at_zero_byte_ = taken < static_cast<std::size_t>(n);
    if (at_zero_byte_) break;
  }
  return total;
}

void TraceTail::drain() {
  struct stat st {};
  if (fd_ < 0 || ::fstat(fd_, &st) != 0) return;
  // Up to the size seen now: a process still writing cannot keep this going.
  auto left = static_cast<std::uint64_t>(st.st_size) - std::min<std::uint64_t>(static_cast<std::uint64_t>(offset_), st.st_size);
  while (left > 0) {
    std::size_t got = poll(static_cast<std::size_t>(left));
    if (got == 0) break;
    left -= std::min<std::uint64_t>(got, left);
  }
}

}  // namespace derodu
