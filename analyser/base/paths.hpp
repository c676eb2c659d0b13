// The last component of a path, as the outputs name a file or module.
#pragma once

#include <string_view>

namespace derodu {

// "libc.so.6" of "/usr/lib/x86_64-linux-gnu/libc.so.6"; the whole of a path
// without a slash.
constexpr std::string_view base_name(std::string_view path) { return path.substr(path.rfind('/') + 1); }

}  // namespace derodu
