#include "core/json/json_dump.hpp"

#include <string_view>

namespace velmora::json_text {
namespace {

// Printable ASCII but '"' and '\\': written as it stands.
bool plain(std::string_view s) {
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c >= 0x7F || c == '"' || c == '\\') return false;
  }
  return true;
}

template <class Json>
std::string library_dump(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

template <class Json>
void put_string(std::string& out, const std::string& s) {
  if (!plain(s)) {
    out += library_dump(Json(s));
    return;
  }
  out += '"';
  out += s;
  out += '"';
}

template <class Json>
void put(std::string& out, const Json& value) {
  switch (value.type()) {
    case Json::value_t::object: {
      out += '{';
      bool first = true;
      for (auto it = value.begin(); it != value.end(); ++it) {
        if (!first) out += ',';
        first = false;
        put_string<Json>(out, it.key());
        out += ':';
        put(out, it.value());
      }
      out += '}';
      return;
    }
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& item : value) {
        if (!first) out += ',';
        first = false;
        put(out, item);
      }
      out += ']';
      return;
    }
    case Json::value_t::string:
      put_string<Json>(out, value.template get_ref<const std::string&>());
      return;
    default:
      out += library_dump(value);
  }
}

template <class Json>
std::string dump_of(const Json& value) {
  std::string out;
  put(out, value);
  return out;
}

}  // namespace

std::string dump(const nlohmann::json& value) { return dump_of(value); }
std::string dump(const nlohmann::ordered_json& value) { return dump_of(value); }

}  // namespace velmora::json_text
