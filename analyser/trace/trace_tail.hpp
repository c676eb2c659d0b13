// Following a trace file while its process still writes it: each poll reads
// what was appended since the last one, at most a given number of bytes, and
// passes the complete lines on as events (a partial last line waits for its
// line feed, and a zero byte, a line the mapped writer has not stored yet,
// is read again from there at the next poll). The lines of the mapped
// writer get their sites from TRACE.sites, followed as it grows (a line's
// record is stored before its first byte). `derodu run` uses it to learn the threads of a trace as they
// appear; anything that wants the events while the program runs can too.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "trace/trace_reader.hpp"

namespace derodu {

class TraceTail {
 public:
  // Opens `path` (a symbolic link is not followed); valid() is false when it
  // cannot be opened.
  TraceTail(const std::string& path, EventBatchSink sink);
  TraceTail(TraceTail&& other) noexcept;
  TraceTail& operator=(TraceTail&& other) noexcept;
  TraceTail(const TraceTail&) = delete;
  TraceTail& operator=(const TraceTail&) = delete;
  ~TraceTail();

  bool valid() const { return fd_ >= 0; }
  // The file this tail reads, which stays the same even when the path is
  // later given to a new file (an exec starts the trace anew).
  ino_t inode() const { return inode_; }
  dev_t device() const { return device_; }
  // That file, open while the tail lives (-1: none), whatever becomes of its path.
  int descriptor() const { return fd_; }
  // Reads at most `max_bytes` more; returns the number of bytes of content
  // read (0 when no new line was written, however the file's size changed,
  // or after a read error).
  std::size_t poll(std::size_t max_bytes);
  // The errno of the read that failed (EIO, ...), after which the tail reads
  // no more; 0 while every read succeeded.
  int read_error() const { return read_error_; }
  // Reads everything written so far.
  void drain();
  // The last poll stopped at a zero byte: the file is the mapped writer's,
  // whose stores raise no inotify event.
  bool at_zero_byte() const { return at_zero_byte_; }
  const ReadStats& stats() const { return splitter_.stats(); }

 private:
  void close();
  void look_for_sites();
  int fd_ = -1;
  ino_t inode_ = 0;
  dev_t device_ = 0;
  int read_error_ = 0;
  off_t offset_ = 0;            // the content read so far
  bool at_zero_byte_ = false;   // the last poll stopped at a line not stored yet
  std::string path_;
  struct stat opened_ {};
  // Held apart, so that the splitter's pointer to it survives a move.
  std::unique_ptr<SiteJoin> sites_;
  LineSplitter splitter_;
};

}  // namespace derodu
