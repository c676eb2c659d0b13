// One frame of a thread's stack as derodu shows it, in text and JSON: where
// the thread was, named as far as the debug information allows. Taken live
// (watch/thread_stacks.hpp) and read back from a run's context file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace derodu {

struct StackFrame {
  std::uint64_t address = 0;            // where the thread is, or a return address in a caller
  std::optional<std::string> function;  // demangled
  std::optional<std::string> file;      // base name
  std::optional<int> line;
  std::optional<std::string> module;    // the ELF file's absolute path ("[vdso]" for the kernel's)
  // `address` in the module's own (link-time) addresses, as addr2line takes
  // it: stable across runs; only with `module`.
  std::uint64_t module_offset = 0;
};

// {"address": "0x...", "function", "file", "line", "module" (each or null),
// "module_offset": "0x..." or null}.
void to_json(nlohmann::ordered_json& json, const StackFrame& frame);
// The same shape read back; throws on a field of the wrong kind.
StackFrame stack_frame_from_json(const nlohmann::json& json);

// One line for a person: "dine at philosophers.c:57", "dine in philosophers",
// "philosophers+0x11c9" (module and offset), or the bare address.
std::string frame_label(const StackFrame& frame);

// The C library, the dynamic linker, the kernel's vDSO and the tracing
// library: code that every lock call passes through.
bool library_module(std::string_view module);

// The frame a user wants to see first: the first one in the program's own
// code, past the C library, the dynamic linker, the kernel's vDSO and the
// tracing library. None when every frame is theirs.
std::optional<std::size_t> first_program_frame(const std::vector<StackFrame>& frames);

}  // namespace derodu
