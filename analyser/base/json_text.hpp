// The one writer of every JSON that derodu prints or saves: the outputs of
// report, check and run, the timeline export and the context file's lines.
// Names, paths and arguments are the system's bytes and need not be UTF-8:
// what JSON cannot carry is replaced by U+FFFD, never thrown on.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace derodu {

// `value` as JSON text: on one line (indent < 0) or indented by `indent`
// spaces. Keys come out in the object's own order, which for ordered_json is
// the order written, the one the manual documents.
std::string json_text(const nlohmann::ordered_json& value, int indent = -1);
// The context file's lines, keys sorted as that file has always had them.
std::string json_text(const nlohmann::json& value, int indent = -1);
// What stands between the quotes of `text` as a JSON string, for output
// composed piece by piece: escaped pieces joined are the whole escaped.
std::string json_escaped(std::string_view text);

}  // namespace derodu
