/*
 * Serialises both kinds of nlohmann object through one template, so that neither overload can
 * throw on bytes that are not UTF-8.
 */
#include "base/json_text.hpp"

namespace derodu {
namespace {
template <class Json>
std::string dump_replacing(const Json& value, int indent) {
  return value.dump(indent, ' ', false, Json::error_handler_t::replace);
}
}  // namespace

std::string json_text(const nlohmann::ordered_json& value, int indent) { return dump_replacing(value, indent); }

std::string json_text(const nlohmann::json& value, int indent) { return dump_replacing(value, indent); }

std::string json_escaped(std::string_view text) {
  std::string quoted = json_text(nlohmann::ordered_json(std::string(text)));
  // dump() puts a quote at each end; without these two characters the escaped inside is left,
  // empty for empty text.
  return quoted.substr(1, quoted.size() - 2);
}

}  // namespace derodu
