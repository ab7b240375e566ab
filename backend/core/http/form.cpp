/*
 * Builds application/x-www-form-urlencoded text. form_encode escapes one string, and form_body
 * joins key=value pairs with '&', passing both sides of each pair through form_encode.
 */
#include "core/http/form.hpp"

#include <cctype>

namespace velmora::http {

std::string form_encode(std::string_view text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      // Example: '/' (0x2F) becomes hex[2] then hex[15], giving "%2F".
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string form_body(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string out;
  for (const auto& [k, v] : fields) {
    if (!out.empty()) out += '&';
    out += form_encode(k) + "=" + form_encode(v);
  }
  return out;
}

}  // namespace velmora::http
