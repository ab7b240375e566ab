// Compact JSON text of stored documents: the bytes of dump(-1, ' ', false, replace), with strings
// of plain ASCII (most of a reply's text) copied as they are rather than escaped byte by byte.
#pragma once
#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace velmora::json_text {

std::string dump(const nlohmann::json& value);
std::string dump(const nlohmann::ordered_json& value);

// plain_json_text for long texts, sixteen bytes at a time.
bool plain_json_text_long(std::string_view s);

// Printable ASCII but '"' and '\\': a JSON string of these is written as it stands.
inline bool plain_json_text(std::string_view s) {
  if (s.size() >= 16) return plain_json_text_long(s);
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c >= 0x7F || c == '"' || c == '\\') return false;
  }
  return true;
}

// The walk that this program's JSON writers share: `value` with the given separators, its keys
// and strings through put_string(out, s) and every other value through put_scalar(out, v).
template <class Json, class PutString, class PutScalar>
void write_json(std::string& out, const Json& value, std::string_view comma, std::string_view colon,
                PutString& put_string, PutScalar& put_scalar) {
  switch (value.type()) {
    case Json::value_t::object: {
      out += '{';
      bool first = true;
      for (auto it = value.begin(); it != value.end(); ++it) {
        if (!first) out += comma;
        first = false;
        put_string(out, it.key());
        out += colon;
        write_json(out, it.value(), comma, colon, put_string, put_scalar);
      }
      out += '}';
      return;
    }
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& item : value) {
        if (!first) out += comma;
        first = false;
        write_json(out, item, comma, colon, put_string, put_scalar);
      }
      out += ']';
      return;
    }
    case Json::value_t::string:
      put_string(out, value.template get_ref<const std::string&>());
      return;
    default:
      put_scalar(out, value);
  }
}

}  // namespace velmora::json_text
