#include "core/json/json_dump.hpp"

namespace velmora::json_text {
namespace {

template <class Json>
std::string library_dump(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

template <class Json>
void put_string(std::string& out, const std::string& s) {
  if (!plain_json_text(s)) {
    out += library_dump(Json(s));
    return;
  }
  out += '"';
  out += s;
  out += '"';
}

template <class Json>
std::string dump_of(const Json& value) {
  std::string out;
  auto string = [](std::string& o, const std::string& s) { put_string<Json>(o, s); };
  auto scalar = [](std::string& o, const Json& v) { o += library_dump(v); };
  write_json(out, value, ",", ":", string, scalar);
  return out;
}

}  // namespace

std::string dump(const nlohmann::json& value) { return dump_of(value); }
std::string dump(const nlohmann::ordered_json& value) { return dump_of(value); }

}  // namespace velmora::json_text
