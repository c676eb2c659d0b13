// Where the content of a finished file of the mapped writer ends, for
// cutting off the zero tail that a process which did not end normally left
// (trace_reader.hpp reads up to the same point): the trace's first zero byte
// at a line start, and the sites file's last record with an address.
//
// The sites file (TRACE.sites): a 32-byte header, kSitesMagic then the
// trace's device and inode, then 16-byte records; every number a
// little-endian u64. A record holds the byte offset in the trace of the first
// byte of its line and the address its lock call returns to; a record whose
// address is 0 is unused.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace derodu {

inline constexpr std::string_view kSitesMagic{"derodu-sites 1\n\0", 16};
inline constexpr std::uint64_t kSitesHeaderBytes = 32;
inline constexpr std::uint64_t kSiteRecordBytes = 16;

// The length of the trace read from `fd` up to its first zero byte at a line
// start; nullopt when it has none (it ends in a line, as every trace of a
// normal end does), or holds a zero byte inside a line (which no writer
// leaves: better left as it is), or cannot be read.
std::optional<std::uint64_t> trace_content_bytes(int fd);

// The length of the sites file read from `fd` up to its last record with an
// address (the header alone when none has one); nullopt when it ends in such
// a record already, has no header naming the trace of `trace_device` and
// `trace_inode`, or cannot be read.
std::optional<std::uint64_t> sites_content_bytes(int fd, std::uint64_t trace_device, std::uint64_t trace_inode);

}  // namespace derodu
