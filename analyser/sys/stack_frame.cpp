/*
 * Converts a stack frame to JSON and back, words it for a person, and picks the frame to show
 * first. Both directions treat a missing value as null, and the reader takes an absent key the
 * same way, so what to_json() writes comes back as the same frame. The offset goes with the
 * module: without one it is written as null and read as 0. first_program_frame() rests on
 * library_module(), which goes by file name alone.
 */
#include "sys/stack_frame.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <stdexcept>

#include "base/paths.hpp"
#include "base/text_style.hpp"

namespace derodu {
namespace {

std::uint64_t hex_field(const nlohmann::json& value) {
  const auto text = value.get<std::string>();
  std::size_t used = 0;
  // Base 0 takes the base from the prefix: "0x11c9" is 4553, but "010" is octal and gives 8.
  // stoull() itself throws when there are no digits or the number is too large.
  const auto number = std::stoull(text, &used, 0);
  // stoull() stops quietly at the first character it cannot use; without this test "0x1fz" would
  // pass as 0x1f.
  if (used != text.size()) throw std::invalid_argument("not a number");
  return number;
}

template <typename T>
std::optional<T> optional_of(const nlohmann::json& json, const char* key) {
  const auto found = json.find(key);
  if (found == json.end() || found->is_null()) return std::nullopt;
  // get() throws when the value is of another kind, such as a string for "line".
  return found->get<T>();
}

}  // namespace

void to_json(nlohmann::ordered_json& json, const StackFrame& frame) {
  using nlohmann::ordered_json;
  // A default-constructed ordered_json is null, which keeps every key present in the output.
  const auto or_null = [](const auto& value) { return value ? ordered_json(*value) : ordered_json(); };
  json = {{"address", fmt::format("{:#x}", frame.address)},
          {"function", or_null(frame.function)},
          {"file", or_null(frame.file)},
          {"line", or_null(frame.line)},
          {"module", or_null(frame.module)},
          {"module_offset", frame.module ? ordered_json(fmt::format("{:#x}", frame.module_offset)) : ordered_json()}};
}

StackFrame stack_frame_from_json(const nlohmann::json& json) {
  StackFrame frame;
  // The one field that must be there: at() throws without it.
  frame.address = hex_field(json.at("address"));
  frame.function = optional_of<std::string>(json, "function");
  frame.file = optional_of<std::string>(json, "file");
  frame.line = optional_of<int>(json, "line");
  frame.module = optional_of<std::string>(json, "module");
  if (frame.module && json.contains("module_offset") && !json.at("module_offset").is_null())
    frame.module_offset = hex_field(json.at("module_offset"));
  return frame;
}

std::string frame_label(const StackFrame& frame) {
  const std::string module = frame.module ? printable(base_name(*frame.module)) : std::string();
  const std::string function = frame.function ? printable(*frame.function) : std::string();
  // Goes from the most telling form to the least. File and line are used only together: a function
  // with a file but no line is shown with its module, or alone without one.
  if (frame.function && frame.file && frame.line)
    return fmt::format("{} at {}:{}", function, printable(*frame.file), *frame.line);
  if (frame.function && frame.module) return fmt::format("{} in {}", function, module);
  if (frame.function) return function;
  if (frame.module) return fmt::format("{}+{:#x}", module, frame.module_offset);
  return fmt::format("{:#x}", frame.address);
}

bool library_module(std::string_view module) {
  // Prefixes of the base name cover the version that follows: "libc.so" takes "/usr/lib/libc.so.6"
  // and "libc-" takes "libc-2.31.so", while "libcrypto.so.3" matches neither.
  const std::string_view name = base_name(module);
  for (std::string_view library : {"libc.so", "libc-", "libpthread.so", "libpthread-", "ld-linux", "ld64.so",
                                   "libderodu_dodidod.so", "[vdso]"})
    if (name.starts_with(library)) return true;
  return false;
}

std::optional<std::size_t> first_program_frame(const std::vector<StackFrame>& frames) {
  // A frame without a module is passed over, as nothing tells whose code it is: for libc, no
  // module, program the result is 2.
  for (std::size_t i = 0; i < frames.size(); ++i)
    if (frames[i].module && !library_module(*frames[i].module)) return i;
  return std::nullopt;
}

}  // namespace derodu
