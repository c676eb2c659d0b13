#include "trace/site_join.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <cstring>
#include <string_view>

#include "trace/trace_analysis.hpp"
#include "trace/trace_content.hpp"

namespace derodu {
namespace {

std::uint64_t little_endian_u64(const char* bytes) {
  std::uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = value << 8 | static_cast<unsigned char>(bytes[i]);
  return value;
}

// Reads up to `size` bytes; 0 at the end or on an error (the sites are then
// as far as they could be read).
std::size_t read_some(int fd, char* into, std::size_t size) {
  for (;;) {
    const ssize_t got = ::read(fd, into, size);
    if (got < 0 && errno == EINTR) continue;
    return got > 0 ? static_cast<std::size_t>(got) : 0;
  }
}

bool read_exactly(int fd, char* into, std::size_t size) {
  while (size > 0) {
    const std::size_t got = read_some(fd, into, size);
    if (got == 0) return false;
    into += got;
    size -= got;
  }
  return true;
}

}  // namespace

SiteJoin::SiteJoin(int fd, std::size_t window, SiteFollow follow)
    : fd_(fd), window_(window), buffer_(kReadRecords * kSiteRecordBytes), follow_(follow) {
  assert(window_ > 0);
}

SiteJoin::SiteJoin(SiteJoin&& other) noexcept
    : fd_(other.fd_),
      window_(other.window_),
      buffer_(std::move(other.buffer_)),
      buffered_(other.buffered_),
      used_(other.used_),
      at_end_(other.at_end_),
      follow_(other.follow_),
      stalled_(other.stalled_),
      ahead_(std::move(other.ahead_)),
      last_offset_(other.last_offset_),
      asked_(other.asked_),
      joined_(other.joined_) {
  other.fd_ = -1;
}

SiteJoin::~SiteJoin() {
  if (fd_ >= 0) ::close(fd_);
}

// Reads on after the bytes not taken yet (a record cut by the last read is
// completed by the next); false when nothing more came.
bool SiteJoin::fill_buffer() {
  std::memmove(buffer_.data(), buffer_.data() + used_, buffered_ - used_);
  buffered_ -= used_;
  used_ = 0;
  const std::size_t got = read_some(fd_, buffer_.data() + buffered_, buffer_.size() - buffered_);
  buffered_ += got;
  return got > 0;
}

std::uint64_t SiteJoin::address_at(std::size_t at) const {
  return little_endian_u64(buffer_.data() + at + 8);
}

// What was read ahead but not taken is dropped, to be read again from the
// file: a zero record may have been stored since.
void SiteJoin::drop_unread() {
  ::lseek(fd_, -static_cast<off_t>(buffered_ - used_), SEEK_CUR);
  buffered_ = used_ = 0;
}

bool SiteJoin::stop_at_unstored() {
  assert(follow_ == SiteFollow::growing);
  drop_unread();
  while (buffered_ < kSiteRecordBytes && fill_buffer()) {
  }
  if (buffered_ >= kSiteRecordBytes) {
    if (address_at(0) != 0) return false;
    for (std::size_t at = kSiteRecordBytes; at + kSiteRecordBytes <= buffered_; at += kSiteRecordBytes)
      if (address_at(at) != 0) return false;  // an unused slot: skipped
  }
  drop_unread();
  stalled_ = true;
  return true;
}

bool SiteJoin::next_from_file(Record& record) {
  if (at_end_ || stalled_) return false;
  while (buffered_ - used_ < kSiteRecordBytes) {
    if (fill_buffer()) continue;
    // A growing file's end is only where its writers are now.
    (follow_ == SiteFollow::finished ? at_end_ : stalled_) = true;
    return false;
  }
  if (follow_ == SiteFollow::growing && address_at(used_) == 0 && stop_at_unstored()) return false;
  const char* bytes = buffer_.data() + used_;
  record = Record{little_endian_u64(bytes), little_endian_u64(bytes + 8)};
  used_ += kSiteRecordBytes;
  return true;
}

std::uint64_t SiteJoin::site_of(std::uint64_t offset) {
  assert(!asked_ || offset > last_offset_);  // lines follow each other
  asked_ = true;
  last_offset_ = offset;
  // Records for lines already passed came later than the window: no use now.
  while (!ahead_.empty() && ahead_.top().offset < offset) ahead_.pop();
  if (!ahead_.empty() && ahead_.top().offset == offset) {
    const std::uint64_t address = ahead_.top().address;
    ahead_.pop();
    ++joined_;
    return address;
  }
  Record r{};
  while (ahead_.size() < window_ && next_from_file(r)) {
    if (r.address == 0 || r.offset < offset) continue;  // never stored, or too late
    if (r.offset == offset) {
      ++joined_;
      return r.address;
    }
    ahead_.push(r);
  }
  return 0;
}

std::optional<SiteJoin> open_site_join(const std::string& trace_path, const struct stat& trace,
                                       const std::optional<TraceIdentity>& original, SiteFollow follow) {
  if (!S_ISREG(trace.st_mode)) return std::nullopt;
  const std::string path = sites_path_for(trace_path);
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  SiteJoin join(fd, SiteJoin::kReorderWindow, follow);  // closes it on every way out
  struct stat st {};
  char header[kSitesHeaderBytes];
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != trace.st_uid ||
      !read_exactly(fd, header, sizeof header) || std::string_view(header, kSitesMagic.size()) != kSitesMagic)
    return std::nullopt;
  const TraceIdentity named{little_endian_u64(header + 16), little_endian_u64(header + 24)};
  const TraceIdentity opened{static_cast<std::uint64_t>(trace.st_dev), static_cast<std::uint64_t>(trace.st_ino)};
  if (named != opened && (!original || named != *original)) return std::nullopt;
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  return join;
}

}  // namespace derodu
