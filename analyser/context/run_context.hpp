// The context file beside a trace (TRACE.context): what `derodu run` learnt
// about the trace's process while it ran, which the trace cannot say: its
// program and command line, its threads' names and start times, the forked
// children that write into the same file, its file-backed mappings (to name
// locks), and how it ended.
//
// One fact per line (JSON Lines), the first a header with the format
// version, appended as facts are learnt with one write(2) each, so that
// whatever ends the run leaves what was known up to then. A reader uses the
// complete lines and drops a cut last one. A reader keeps to limits on a
// file's size and a line's length (kContextLimits), so that a broken or
// hostile file costs bounded memory and time.
//
// Line forms (every number decimal, addresses "0x..." strings):
//   {"derodu_context": 1, "trace": "/tmp/lock.info.N", "trace_device", "trace_inode", "trace_birth_ns"}
//   {"process": {"pid", "parent_pid", "program", "command_line", "writer", "seen_ns"}}
//   {"exec": {"program", "command_line", "writer", "seen_ns", "trace_device", "trace_inode", "trace_birth_ns"}}
//   (writer: "mapped" or "flushed", how the library writes the trace)
//   {"thread": {"tid", "pid", "name", "start_ns", "seen_ns"}}
//   {"rename": {"tid", "start_ns", "name", "seen_ns"}}
//   {"child": {"pid", "parent_pid", "seen_ns"}}
//   {"maps": {"pid", "seen_ns", "mappings": [{"start", "end", "offset",
//             "perms", "dev", "inode", "path", "build_id"}, ...]}}
//   {"lock": {"pid", "address", "kind", "seen_ns"}}   (kind: "normal", "recursive", "errorcheck", "adaptive")
//   {"owner": {"pid", "address", "tid", "seen_ns"}}   (tid: the mutex's owner as its memory named it; null: free)
//   {"end": {"exit_code", "signal", "killed_by", "ns", "trace_bytes", "file_size_limit", "free_bytes",
//            "unplaced_are_threads"}}
//   {"writer_cost": {"writer", "ns_per_line", "lines", "seen_ns"}}   (the writer's cost per line, as the run measured it)
//   {"wait_stack": {"pid", "tid", "lock", "since_ns", "wait_ns", "seen_ns", "frames": [frame, ...],
//                   "holder": {"tid", "frames": [...]} or null}}   (a long wait's stack; wait_stacks.hpp)
//   {"wait_seen": {"pid", "tid", "lock", "since_ns", "wait_ns", "seen_ns"}}   (a later look at that wait)
//   (frame: as a deadlock's stack frames in JSON, sys/stack_frame.hpp)
//   {"deadlock": {"pid", "threads": [tid, ...], "locks": ["0x...", ...], "ns"}}   (confirmed by the kernel)
// Unknown facts are skipped, so that a newer writer's file still reads.
//
// The writer is context_writer.hpp's; the reader (parse_context,
// load_context, below) is context_reader.cpp.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/lock_kind.hpp"
#include "context/wait_stacks.hpp"
#include "sys/proc_maps.hpp"

namespace derodu {

inline constexpr int kContextVersion = 1;
inline constexpr std::string_view kContextSuffix = ".context";
// Every pid and tid is below the kernel's PID_MAX_LIMIT (2^22); a fact naming
// another is no fact of a process.
inline constexpr std::int32_t kPidLimit = 1 << 22;

// What a reader reads of a context at most: a real one holds a few facts per
// thread and a mappings snapshot per change of the mappings, far below both.
struct ContextLimits {
  std::uint64_t max_bytes = 256u << 20;  // the rest of a larger file is left unread
  std::size_t max_line = 4u << 20;       // a longer line is skipped unread (not held)
};
inline constexpr ContextLimits kContextLimits{};

// TRACE + ".context".
std::string context_path_for(const std::string& trace_path);
// Whether `path` names a context file (ends in ".context").
bool is_context_path(const std::string& path);

struct ThreadFact {
  std::int32_t tid = 0;
  // Its process (Tgid): the trace's process, or a forked child that did not
  // exec and so writes into the same file.
  std::int32_t pid = 0;
  std::string name;           // comm; the last rename wins
  std::int64_t start_ns = 0;  // real-time clock, from /proc's start time (clock-tick resolution); 0: unknown
  std::int64_t seen_ns = 0;   // when first seen
};

struct ForkedChild {
  std::int32_t pid = 0;
  std::int32_t parent_pid = 0;
  std::int64_t seen_ns = 0;
};

// A mutex's owner, as the live watch read it from the lock's memory.
struct LockOwnerFact {
  std::int32_t tid = 0;  // 0: nobody held it
  std::int64_t seen_ns = 0;
};

struct ProcessEndFact {
  std::optional<int> exit_code;
  std::optional<int> signal;
  std::optional<std::string> killed_by;  // "timeout" when derodu stopped it
  std::int64_t ns = 0;                   // real-time clock
  // What can stop a trace early, when the run knew it: the trace's size at
  // the end, the file-size limit (RLIMIT_FSIZE) that the run's programs
  // inherited (none: unlimited), and the space left then to the trace's
  // owner on its file system.
  std::optional<std::uint64_t> trace_bytes = std::nullopt;
  std::optional<std::uint64_t> file_size_limit = std::nullopt;
  std::optional<std::uint64_t> free_bytes = std::nullopt;
  // The run knows that no child of the process ended unseen: every tid of
  // its trace that no thread or child fact places was a thread of its own.
  bool unplaced_are_threads = false;
};

// What one line of the library's writer costs its thread, as `derodu run`
// measured it on the run's machine (a tiny traced host timed against the
// same calls untraced): the tracer's own share of every figure.
struct WriterCostFact {
  std::string writer;             // "mapped" or "flushed"
  std::uint64_t ns_per_line = 0;  // at least 1
  std::uint64_t lines = 0;        // how many lines the measure wrote
  std::int64_t seen_ns = 0;
};

// A deadlock that the run's watch had the kernel confirm, when it did.
struct DeadlockFact {
  std::int32_t pid = 0;  // the process it stands in: the trace's, or a forked child writing into it
  // threads[i] waits for locks[i], which the next thread (cyclically) holds;
  // one of each for a thread relocking a mutex it holds.
  std::vector<std::int32_t> threads;
  std::vector<std::uint64_t> locks;
  std::int64_t ns = 0;  // real-time clock
};

// Which file a context was written for: pids are reused, and a context left
// from an earlier process must not describe a new trace of the same name.
struct TraceFileId {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  // The file's creation time where the file system keeps one: a file made
  // after another was removed may get its inode number.
  std::optional<std::int64_t> birth_ns;
  bool same_file(const TraceFileId& other) const {
    return device == other.device && inode == other.inode &&
           (!birth_ns || !other.birth_ns || *birth_ns == *other.birth_ns);
  }
};

// The file at `path` now (a symbolic link is not followed); nullopt when it cannot be seen.
std::optional<TraceFileId> trace_file_id(const std::string& path);

struct RunContext {
  std::string path;   // the context file read
  // The user whose access opens the files it names (its mappings): the
  // context file's owner, or a live process's. Unset: the caller's own.
  std::optional<uid_t> owner;
  std::string trace;  // the trace's path when the context was written
  std::optional<TraceFileId> trace_file;  // that file (after the last exec)
  std::int32_t pid = 0;
  std::optional<std::int32_t> parent_pid;
  std::optional<std::string> program;  // absolute path
  std::optional<std::vector<std::string>> command_line;
  std::optional<std::string> writer;  // "mapped" or "flushed", of the trace's last image
  std::int64_t first_seen_ns = 0;
  // Execs seen: the trace starts anew at an exec, so every fact from before
  // the last one (threads, children, mappings) is dropped.
  std::uint32_t execs = 0;
  // In the order first seen. A tid appears again, with another start_ns,
  // when the kernel gave it to a new thread during the run.
  std::vector<ThreadFact> threads;
  std::vector<ForkedChild> children;
  // Per process (the trace's and each forked child's): every mapping seen
  // since the last exec, the union of all snapshots (a library unloaded
  // during the run still names its locks).
  std::map<std::int32_t, std::vector<Mapping>> mappings;
  // Each lock's type as the live watch read it from the memory of the
  // trace's process or a forked child (a copy of its parent's), by address.
  std::map<std::uint64_t, LockKind> lock_kinds;
  // The stacks of long waits that the watch sampled, per process and lock.
  std::map<std::int32_t, WaitStacks> wait_stacks;
  // Each mutex's owner at the watch's latest look at its memory, by address:
  // who holds a lock that its holder's lines cannot show held.
  std::map<std::uint64_t, LockOwnerFact> lock_owners;
  std::optional<ProcessEndFact> end;
  std::optional<WriterCostFact> writer_cost;  // tracer-share: the writer's measured cost per line
  std::vector<DeadlockFact> deadlocks;  // in the order confirmed, since the last exec
  bool cut_short = false;         // the last line had no line feed and was dropped
  std::uint64_t unreadable_lines = 0;  // complete lines that were not a fact
  std::uint64_t long_lines = 0;        // lines over ContextLimits::max_line, skipped
  bool size_limited = false;           // only the first ContextLimits::max_bytes were read
};

// The facts of a context text; never throws on bad input. The text is read
// `chunk` bytes at a time, as load_context reads a file (lines then span
// reads); the facts do not depend on it.
RunContext parse_context(std::string_view text, const ContextLimits& limits = kContextLimits,
                         std::size_t chunk = SIZE_MAX);

struct ContextLoad {
  std::optional<RunContext> context;
  std::vector<std::string> warnings;  // one line each, for standard error
};

// TRACE.context, when it exists, is a regular file (a symbolic link is not
// followed), is owned by the trace's owner and is not writable by others.
// A file that fails those checks is ignored with a warning; a missing one
// silently gives no context. So is one written for an earlier file at the
// trace's own path (its pid was reused); a trace moved or copied elsewhere
// with its context keeps it.
ContextLoad load_context(const std::string& trace_path, const ContextLimits& limits = kContextLimits);

}  // namespace derodu
