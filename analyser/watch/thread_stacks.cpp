#include "watch/thread_stacks.hpp"

#include <csignal>
#include <dwarf.h>
#include <elfutils/libdw.h>
#include <elfutils/libdwfl.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string_view>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/clock.hpp"
#include "base/named_files.hpp"
#include "base/paths.hpp"
#include "base/proc_files.hpp"
#include "base/text_style.hpp"
#include "names/dwarf_functions.hpp"
#include "names/elf_symbols.hpp"
#include "sys/debuginfo_lookup.hpp"
#include "sys/dwfl_session.hpp"
#include "sys/proc_stat.hpp"
#include "sys/proc_maps.hpp"
#include "sys/proc_stat.hpp"

namespace derodu {
namespace {

// The stacks are taken with ptrace and libdwfl, which read the kernel's own
// /proc: every read of this file is of that one too.
using Clock = MonotonicClock;

// The process's file mappings, for its modules to find their files.
struct LiveModules {
  pid_t pid = 0;
  std::vector<Mapping> mappings;
};

// A module's file as the process maps it, through map_files/: its path may
// now hold another file, or a FIFO, which libdwfl's own lookup would open.
// Else the file at the path, opened safely; else (no file: the vDSO, a file
// deleted since) the image in the process's memory, which libdwfl reads for
// a name that is no path.
int find_mapped_elf(Dwfl_Module* module, void** user_data, const char* name, Dwarf_Addr base, char** file_name,
                    Elf** elf) {
  const auto* live = static_cast<const LiveModules*>(*user_data);
  if (name[0] == '/' && live != nullptr) {
    int fd = -1;
    for (const Mapping& m : live->mappings)
      if (m.path == name && m.start >= base) {
        fd = open_regular_file(proc_path(kProcRoot, live->pid, fmt::format("map_files/{:x}-{:x}", m.start, m.end)),
                               LastLink::follow);
        break;
      }
    if (fd < 0) fd = open_regular_file(name);
    if (fd >= 0) {
      *file_name = ::strdup(name);
      return fd;
    }
  }
  return dwfl_linux_proc_find_elf(module, user_data, "", base, file_name, elf);
}

int point_at_live_modules(Dwfl_Module*, void** user_data, const char*, Dwarf_Addr, void* live) {
  *user_data = live;
  return DWARF_CB_OK;
}

const Dwfl_Callbacks live_process_callbacks = {
    .find_elf = find_mapped_elf,
    .find_debuginfo = find_debuginfo_safely,
    .section_address = nullptr,
    .debuginfo_path = nullptr,
};

using DwflHandle = DwflSession;

// A frame as unwound, before it is looked up.
struct RawFrame {
  Dwarf_Addr pc = 0;
  bool activation = false;  // the interrupted instruction itself, not a return address
};

struct RawStack {
  pid_t tid = 0;
  std::vector<RawFrame> frames;
  std::string note;
};

struct Unwinding {
  Clock::time_point deadline;
  int max_frames = 0;
  RawStack* current = nullptr;
  bool out_of_time = false;
};

int collect_frame(Dwfl_Frame* frame, void* argument) {
  auto& unwinding = *static_cast<Unwinding*>(argument);
  RawFrame raw;
  if (!dwfl_frame_pc(frame, &raw.pc, &raw.activation)) return DWARF_CB_ABORT;
  unwinding.current->frames.push_back(raw);
  if (Clock::now() > unwinding.deadline) {
    unwinding.out_of_time = true;
    unwinding.current->note = "cut short: out of time";
    return DWARF_CB_ABORT;
  }
  if (static_cast<int>(unwinding.current->frames.size()) >= unwinding.max_frames) {
    unwinding.current->note = fmt::format("cut short at {} frames", unwinding.max_frames);
    return DWARF_CB_ABORT;
  }
  return DWARF_CB_OK;
}

std::vector<pid_t> tasks_of(pid_t pid) { return numbered_entries(proc_path(kProcRoot, pid, "task")); }

bool task_exists(pid_t pid, pid_t tid) {
  struct stat status;
  return stat(task_path(kProcRoot, pid, tid).c_str(), &status) == 0;
}

// Unwinds one thread; the thread is stopped only while this runs.
// Returns why no stack could be taken, or nothing.
std::optional<std::string> unwind_thread(Dwfl* dwfl, pid_t pid, pid_t tid, Unwinding& unwinding, RawStack& stack) {
  stack.tid = tid;
  unwinding.current = &stack;
  errno = 0;
  const int result = dwfl_getthread_frames(dwfl, tid, collect_frame, &unwinding);
  const int saved_errno = errno;
  // An unwinder that stops at the outermost frame it cannot step past is no fault.
  if (result == 0 || !stack.frames.empty()) return std::nullopt;
  const std::string message = dwfl_error_text();  // before errno changes
  if (!task_exists(pid, tid)) return "the thread has ended";
  if (saved_errno == EPERM || saved_errno == EACCES) return explain_ptrace_refusal(pid, tid, saved_errno);
  return fmt::format("no stack: {}", message);
}

std::string module_label(const char* name) {
  const std::string_view text(name != nullptr ? name : "");
  if (text.starts_with("[vdso")) return "[vdso]";
  return std::string(text);
}

// Where an inlined function was called from: its DW_AT_call_file and _line.
void set_call_site(Dwarf_Die* inlined, Dwarf_Die* unit, StackFrame& caller) {
  SourcePlace place = inlined_call_place(inlined, unit);
  caller.file = std::move(place.file);
  caller.line = place.line;
}

// A frame at code inlined into its function is shown as one frame per
// inlined call, innermost first, all at the same address, as a debugger
// shows them: the lock call's own function and line first.
std::vector<StackFrame> expand_inlined(Dwfl_Module* module, Dwarf_Addr where, StackFrame frame) {
  Dwarf_Addr bias = 0;
  Dwarf_Die* unit = dwfl_module_addrdie(module, where, &bias);
  Dwarf_Die* scopes = nullptr;
  const int count = unit != nullptr ? dwarf_getscopes(unit, where - bias, &scopes) : -1;
  std::vector<StackFrame> frames;
  for (int i = 0; i < count && dwarf_tag(&scopes[i]) != DW_TAG_subprogram; ++i) {
    if (dwarf_tag(&scopes[i]) != DW_TAG_inlined_subroutine) continue;
    if (auto name = die_function_name(&scopes[i])) frame.function = std::move(name);
    frames.push_back(frame);
    set_call_site(&scopes[i], unit, frame);
    frame.function.reset();
  }
  if (!frame.function && !frames.empty()) {
    // The function the code was inlined into: its symbol (with the C library's own names).
    GElf_Off offset = 0;
    GElf_Sym symbol;
    if (const char* function = dwfl_module_addrinfo(module, where, &offset, &symbol, nullptr, nullptr, nullptr))
      frame.function = demangled_unversioned(function);
  }
  std::free(scopes);
  frames.push_back(std::move(frame));
  return frames;
}

// Looked up once per distinct frame: a thousand threads parked in the same
// place share their frames.
class FrameLookup {
 public:
  explicit FrameLookup(Dwfl* dwfl) : dwfl_(dwfl) {}

  const std::vector<StackFrame>& operator()(const RawFrame& raw) {
    const auto key = std::make_pair(raw.pc, raw.activation);
    const auto known = cache_.find(key);
    if (known != cache_.end()) return known->second;
    return cache_.emplace(key, look_up(raw)).first->second;
  }

 private:
  std::vector<StackFrame> look_up(const RawFrame& raw) const {
    StackFrame frame;
    frame.address = raw.pc;
    // A return address lies after the call: the call itself is one byte before.
    const Dwarf_Addr where = raw.activation || raw.pc == 0 ? raw.pc : raw.pc - 1;
    Dwfl_Module* module = dwfl_addrmodule(dwfl_, where);
    if (module == nullptr) return {frame};
    Dwarf_Addr start = 0;
    const char* name = dwfl_module_info(module, nullptr, &start, nullptr, nullptr, nullptr, nullptr, nullptr);
    frame.module = module_label(name);
    // Offset from the ELF file's addresses; a module whose ELF libdwfl
    // cannot read (a file gone, an image it cannot parse) has none, and is
    // offset from where it is mapped instead.
    Dwarf_Addr bias = 0;
    frame.module_offset = dwfl_module_getelf(module, &bias) != nullptr ? raw.pc - bias : raw.pc - start;
    GElf_Off offset = 0;
    GElf_Sym symbol;
    if (const char* function = dwfl_module_addrinfo(module, where, &offset, &symbol, nullptr, nullptr, nullptr))
      frame.function = demangled_unversioned(function);
    if (Dwfl_Line* line = dwfl_module_getsrc(module, where)) {
      int number = 0;
      if (const char* file = dwfl_lineinfo(line, nullptr, &number, nullptr, nullptr, nullptr)) {
        frame.file = base_name(file);
        if (number > 0) frame.line = number;
      }
    }
    return expand_inlined(module, where, std::move(frame));
  }

  Dwfl* dwfl_;
  std::map<std::pair<Dwarf_Addr, bool>, std::vector<StackFrame>> cache_;
};

DwflHandle report_process(const LiveModules& live, std::string& failure) {
  const pid_t pid = live.pid;
  DwflHandle dwfl = begin_dwfl(live_process_callbacks);
  if (!dwfl) {
    failure = fmt::format("cannot start libdwfl: {}", dwfl_error_text());
    return nullptr;
  }
  const int reported = report_dwfl_modules(dwfl.get(), [&] { return dwfl_linux_proc_report(dwfl.get(), pid); });
  dwfl_getmodules(dwfl.get(), point_at_live_modules, const_cast<LiveModules*>(&live), 0);
  if (reported != 0) {
    if (reported == ENOENT || reported == ESRCH)
      failure = fmt::format("process {} has ended", pid);
    else if (reported == EPERM || reported == EACCES)
      failure = explain_ptrace_refusal(pid, pid, reported);
    else
      failure = fmt::format("cannot read the mappings of process {}: {}", pid,
                            reported > 0 ? std::strerror(reported) : dwfl_error_text());
    return nullptr;
  }
  // The threads are stopped by StoppedThreads: libdwfl only reads them.
  const int attached = dwfl_linux_proc_attach(dwfl.get(), pid, true);
  if (attached != 0) {
    failure = attached > 0 && (attached == EPERM || attached == EACCES)
                  ? explain_ptrace_refusal(pid, pid, attached)
                  : fmt::format("cannot attach to process {}: {}", pid,
                                attached > 0 ? std::strerror(attached) : dwfl_error_text());
    return nullptr;
  }
  return dwfl;
}

std::optional<pid_t> tracer_of(pid_t pid, pid_t tid) {
  const std::string status = read_small_file(task_path(kProcRoot, pid, tid, "status"));
  const auto field = status_field(status, "TracerPid");
  if (!field) return std::nullopt;
  pid_t tracer = 0;
  std::from_chars(field->data(), field->data() + field->size(), tracer);
  return tracer;
}

bool library_module(std::string_view module) {
  const std::string_view name = base_name(module);
  for (std::string_view library : {"libc.so", "libc-", "libpthread.so", "libpthread-", "ld-linux", "ld64.so",
                                   "libderodu_dodidod.so", "[vdso]"})
    if (name.starts_with(library)) return true;
  return false;
}

// Termination signals wait while threads of the process stand stopped: each
// is noted, and raised again once they are let go, so that whatever this
// process does on it (end, or pass it on to the program) comes after. A
// death that cannot wait (SIGKILL) lets them go as well: the kernel detaches
// a dead tracer's tracees, and a seized thread then runs on as it was.
class TerminationHeld {
 public:
  TerminationHeld() {
    for (std::size_t i = 0; i < std::size(kHeld); ++i) {
      sigaction(kHeld[i], nullptr, &old_[i]);
      if (old_[i].sa_handler == SIG_IGN) continue;  // ignored, it stays so
      struct sigaction note {};
      note.sa_handler = note_signal;
      note.sa_flags = SA_RESTART;
      sigemptyset(&note.sa_mask);
      sigaction(kHeld[i], &note, nullptr);
    }
  }
  ~TerminationHeld() {
    for (std::size_t i = 0; i < std::size(kHeld); ++i) sigaction(kHeld[i], &old_[i], nullptr);
    for (std::size_t i = 0; i < std::size(kHeld); ++i)
      if (noted_[i] != 0) {
        noted_[i] = 0;
        raise(kHeld[i]);
      }
  }
  TerminationHeld(const TerminationHeld&) = delete;
  TerminationHeld& operator=(const TerminationHeld&) = delete;

 private:
  static constexpr int kHeld[] = {SIGTERM, SIGINT, SIGHUP, SIGQUIT};
  static void note_signal(int signal) {
    for (std::size_t i = 0; i < std::size(kHeld); ++i)
      if (kHeld[i] == signal) noted_[i] = 1;
  }
  static inline volatile std::sig_atomic_t noted_[std::size(kHeld)] = {};
  struct sigaction old_[std::size(kHeld)] {};
};

// Threads of the process stopped with PTRACE_SEIZE and PTRACE_INTERRUPT, as
// long as this lives. No stop signal is sent: a SIGSTOP (what PTRACE_ATTACH
// sends) stops the whole process, and stays in force for every thread if
// the tracer dies before it lets the thread go; an interrupted thread runs
// on by itself then.
bool is_thread_of(pid_t pid, pid_t tid) {
  return ::access(task_path(kProcRoot, pid, tid).c_str(), F_OK) == 0;
}

class StoppedThreads {
 public:
  StoppedThreads(pid_t pid, const std::vector<pid_t>& tids, Clock::time_point deadline) : pid_(pid) {
    for (pid_t tid : tids) {
      // Only a thread of this process: a tid asked for may have ended and
      // been given to a thread of another process, which is not ours to stop.
      if (!is_thread_of(pid, tid)) {
        why_[tid] = "the thread has ended";
        continue;
      }
      if (ptrace(PTRACE_SEIZE, tid, nullptr, nullptr) != 0) {
        const int error = errno;
        why_[tid] = explain_ptrace_refusal(pid, tid, error);
        continue;
      }
      if (!is_thread_of(pid, tid)) {  // it ended, and its tid was reused, in between
        ptrace(PTRACE_DETACH, tid, nullptr, nullptr);
        why_[tid] = "the thread has ended";
        continue;
      }
      ptrace(PTRACE_INTERRUPT, tid, nullptr, nullptr);
      seized_.push_back(Seized{tid});
    }
    for (bool waiting = true; waiting && Clock::now() < deadline;) {
      waiting = false;
      for (Seized& t : seized_) {
        if (!t.stopped && !t.gone) next_event(t);
        waiting |= !t.stopped && !t.gone;
      }
      if (waiting) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    for (const Seized& t : seized_)
      if (!t.stopped) why_[t.tid] = t.gone ? "the thread has ended" : "out of time";
  }

  // Each stopped thread let go, with the signal that came as it stopped; one
  // that ended while attached reaped, for it would hold the whole process
  // back as a zombie until its tracer did.
  ~StoppedThreads() {
    const auto give_up = Clock::now() + std::chrono::milliseconds(200);
    for (Seized& t : seized_) {
      while (!t.gone) {
        if (t.stopped && ptrace(PTRACE_DETACH, t.tid, nullptr, reinterpret_cast<void*>(long{t.pass_signal})) == 0)
          break;
        t.stopped = false;  // killed meanwhile, or not stopped yet
        next_event(t);
        if (t.stopped || t.gone) continue;
        if (Clock::now() > give_up) break;  // a wait loop of the run lets it go when it stops
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
  }
  StoppedThreads(const StoppedThreads&) = delete;
  StoppedThreads& operator=(const StoppedThreads&) = delete;

  // Why `tid` is not stopped; nullptr when it is.
  const std::string* not_stopped(pid_t tid) const {
    const auto found = why_.find(tid);
    return found == why_.end() ? nullptr : &found->second;
  }

 private:
  struct Seized {
    pid_t tid = 0;
    bool stopped = false;
    bool gone = false;
    int pass_signal = 0;  // a signal whose delivery the stop interrupted
  };

  // Takes the thread's next report, if any, without blocking. Its end is
  // looked at but not taken for the main thread: when that is this
  // process's child (`derodu run`), its exit status belongs to the launcher.
  void next_event(Seized& t) const {
    siginfo_t info{};
    if (waitid(P_PID, t.tid, &info, WSTOPPED | WEXITED | __WALL | WNOHANG | WNOWAIT) != 0) {
      if (errno != EINTR) t.gone = true;  // ECHILD: no longer traced nor a child: it has ended
      return;
    }
    if (info.si_pid == 0) return;
    if (info.si_code != CLD_TRAPPED && info.si_code != CLD_STOPPED) {
      t.gone = true;
      if (t.tid != pid_) waitpid(t.tid, nullptr, __WALL | WNOHANG);
      return;
    }
    int status = 0;
    if (waitpid(t.tid, &status, __WALL | WNOHANG) != t.tid || !WIFSTOPPED(status)) return;
    t.stopped = true;
    // An interrupt or a group stop is an event stop; any other stop holds a
    // signal on its way to the thread, which must still get it.
    t.pass_signal = (status >> 16) == 0 ? WSTOPSIG(status) : 0;
  }

  pid_t pid_;
  std::vector<Seized> seized_;
  std::map<pid_t, std::string> why_;
};

}  // namespace

void keep_debuginfo_local() {
  // libdebuginfod reads the variable at each lookup.
  if (std::getenv("DEBUGINFOD_URLS") != nullptr) unsetenv("DEBUGINFOD_URLS");
}

ProcessStacks take_stacks(pid_t pid, const StackRequest& request) {
  keep_debuginfo_local();
  ProcessStacks stacks;
  const std::vector<pid_t> tids = request.tids.empty() ? tasks_of(pid) : request.tids;
  const LiveModules live{pid, parse_proc_maps(read_small_file(proc_path(kProcRoot, pid, "maps")))};
  DwflHandle dwfl = report_process(live, stacks.failure);
  if (!dwfl) {
    for (pid_t tid : tids) stacks.not_done.emplace(tid, stacks.failure);
    return stacks;
  }
  Unwinding unwinding{.deadline = Clock::now() + request.budget, .max_frames = request.max_frames};
  std::vector<RawStack> raw_stacks;
  {
    const TerminationHeld held;
    const StoppedThreads stopped(pid, tids, unwinding.deadline);
    // libdwfl (0.188) keeps a thread whose registers it could not read (it
    // ended once stopped) as attached, and asserts on the next one: after
    // any failure the rest go through a session of their own.
    DwflHandle fresh;
    Dwfl* unwinder = dwfl.get();
    std::string no_unwinder;
    for (pid_t tid : tids) {
      if (const std::string* why = stopped.not_stopped(tid)) {
        stacks.not_done.emplace(tid, *why);
        continue;
      }
      if (unwinding.out_of_time || Clock::now() > unwinding.deadline) {
        stacks.not_done.emplace(tid, "out of time");
        continue;
      }
      if (unwinder == nullptr) {
        stacks.not_done.emplace(tid, no_unwinder);
        continue;
      }
      RawStack raw;
      if (auto failure = unwind_thread(unwinder, pid, tid, unwinding, raw)) {
        stacks.not_done.emplace(tid, std::move(*failure));
        fresh = report_process(live, no_unwinder);
        unwinder = fresh.get();
      } else {
        raw_stacks.push_back(std::move(raw));
      }
    }
  }  // every thread let go, then any termination signal that came acts
  // Every thread runs again by now: the lookups read only the files.
  FrameLookup look_up(dwfl.get());  // the first session's modules: its files are those of the others
  for (const auto& raw : raw_stacks) {
    ThreadStack stack;
    stack.tid = raw.tid;
    stack.note = raw.note;
    for (const auto& frame : raw.frames)
      for (const auto& shown : look_up(frame)) stack.frames.push_back(shown);
    stacks.threads.push_back(std::move(stack));
  }
  std::sort(stacks.threads.begin(), stacks.threads.end(),
            [](const ThreadStack& a, const ThreadStack& b) { return a.tid < b.tid; });
  return stacks;
}

void to_json(nlohmann::ordered_json& json, const StackFrame& frame) {
  using nlohmann::ordered_json;
  const auto or_null = [](const auto& value) { return value ? ordered_json(*value) : ordered_json(); };
  json = {{"address", fmt::format("{:#x}", frame.address)},
          {"function", or_null(frame.function)},
          {"file", or_null(frame.file)},
          {"line", or_null(frame.line)},
          {"module", or_null(frame.module)},
          {"module_offset", frame.module ? ordered_json(fmt::format("{:#x}", frame.module_offset)) : ordered_json()}};
}

std::string frame_label(const StackFrame& frame) {
  const std::string module = frame.module ? printable(base_name(*frame.module)) : std::string();
  const std::string function = frame.function ? printable(*frame.function) : std::string();
  if (frame.function && frame.file && frame.line)
    return fmt::format("{} at {}:{}", function, printable(*frame.file), *frame.line);
  if (frame.function && frame.module) return fmt::format("{} in {}", function, module);
  if (frame.function) return function;
  if (frame.module) return fmt::format("{}+{:#x}", module, frame.module_offset);
  return fmt::format("{:#x}", frame.address);
}

std::optional<std::size_t> first_program_frame(const std::vector<StackFrame>& frames) {
  for (std::size_t i = 0; i < frames.size(); ++i)
    if (frames[i].module && !library_module(*frames[i].module)) return i;
  return std::nullopt;
}

std::string explain_ptrace_refusal(pid_t pid, pid_t tid, int error) {
  if (error == ESRCH || error == ENOENT) return fmt::format("thread {} has ended", tid);
  if (error != EPERM && error != EACCES)
    return fmt::format("cannot attach to thread {}: {}", tid, std::strerror(error));
  if (const auto tracer = tracer_of(pid, tid); tracer && *tracer != 0 && *tracer != getpid())
    return fmt::format("thread {} is already traced by process {} (a debugger?); detach it first", tid, *tracer);
  struct stat process;
  if (stat(proc_path(kProcRoot, pid).c_str(), &process) == 0 && process.st_uid != geteuid() && geteuid() != 0)
    return fmt::format("process {} belongs to another user; run as that user or as root", pid);
  switch (read_number_file(std::string(kProcRoot) + "/sys/kernel/yama/ptrace_scope").value_or(0)) {
    case 1:
      return fmt::format(
          "ptrace refused: Yama's ptrace_scope is 1, so only an ancestor of process {} may attach (run the "
          "program under `derodu run`, or as root, or set kernel.yama.ptrace_scope=0)",
          pid);
    case 2:
      return "ptrace refused: Yama's ptrace_scope is 2, so only root (CAP_SYS_PTRACE) may attach";
    case 3:
      return "ptrace refused: Yama's ptrace_scope is 3, so no process may attach";
    default:
      return fmt::format("ptrace refused to attach to thread {}: {} (the process may not be dumpable)", tid,
                         std::strerror(error));
  }
}

}  // namespace derodu
