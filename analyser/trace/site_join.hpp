// The call sites of a trace's lines, from its sites file (trace_content.hpp
// gives its layout): each record names the byte offset of its line, so the
// join is exact. Records stand in the order in which their writers reserved
// them, which is the lines' order but for threads that were preempted between
// reserving a line and its record: a late record is waited for within a
// bounded window (kReorderWindow records read ahead), so memory never grows
// with the trace. A line whose record is missing, unstored (address 0) or
// later than the window has no site.
//
// A sites file still written (SiteFollow::growing) is pre-grown with zeros
// beyond its content: its end is never taken for the end, and a zero record
// is skipped only when a later stored one is already readable (an unused
// slot); else the join stops there and reads it again after grown().
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <queue>
#include <string>
#include <vector>

namespace derodu {

// The trace file a sites file may belong to: the trace as it is opened, or,
// for a copy that `derodu run` gathered from another file system, the
// original that its context names.
struct TraceIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  bool operator==(const TraceIdentity&) const = default;
};

enum class SiteFollow { finished, growing };

class SiteJoin {
 public:
  static constexpr std::size_t kReorderWindow = 1 << 16;  // records: 1 MiB
  static constexpr std::size_t kReadRecords = 1 << 12;

  // `fd` is read from its current position on, one record after the other;
  // the join owns it.
  explicit SiteJoin(int fd, std::size_t window = kReorderWindow, SiteFollow follow = SiteFollow::finished);
  SiteJoin(SiteJoin&& other) noexcept;
  SiteJoin(const SiteJoin&) = delete;
  SiteJoin& operator=(const SiteJoin&) = delete;
  SiteJoin& operator=(SiteJoin&&) = delete;
  ~SiteJoin();

  // The site of the line that starts at byte `offset` of the trace, 0 when
  // unknown. Offsets must grow from call to call, as the lines do.
  std::uint64_t site_of(std::uint64_t offset);

  std::uint64_t joined() const { return joined_; }
  // A growing file may hold more now: the next site_of reads on from where
  // the join stopped (until then it reads nothing, so that a line without a
  // record costs no read).
  void grown() { stalled_ = false; }

 private:
  struct Record {
    std::uint64_t offset;
    std::uint64_t address;
    bool operator>(const Record& other) const { return offset > other.offset; }
  };
  bool next_from_file(Record& record);
  bool fill_buffer();
  std::uint64_t address_at(std::size_t at) const;
  void drop_unread();
  // Growing: at a zero record with no stored one readable after it.
  bool stop_at_unstored();

  int fd_;
  std::size_t window_;
  std::vector<char> buffer_;
  std::size_t buffered_ = 0, used_ = 0;  // bytes in buffer_, of which taken
  bool at_end_ = false;
  SiteFollow follow_;
  bool stalled_ = false;  // growing: stopped until grown()
  // Records read ahead of their lines, earliest offset first.
  std::priority_queue<Record, std::vector<Record>, std::greater<Record>> ahead_;
  std::uint64_t last_offset_ = 0;
  bool asked_ = false;
  std::uint64_t joined_ = 0;
};

// The sites beside the trace at `trace_path`, opened as `trace` says: none
// when there is no sites file, or it is not a regular file of the trace's
// owner, or its header names neither the trace nor `original`. Never throws.
std::optional<SiteJoin> open_site_join(const std::string& trace_path, const struct stat& trace,
                                       const std::optional<TraceIdentity>& original,
                                       SiteFollow follow = SiteFollow::finished);

}  // namespace derodu
