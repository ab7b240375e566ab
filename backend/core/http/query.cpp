/*
 * Reads typed query parameters for route handlers. Each function takes the first value of the name
 * through Request::query_param. When the name is absent, it returns the fallback or, for
 * query_required, a 422 "missing". Text that does not convert, or falls outside the bounds, is a
 * 422 located at ["query", name].
 */
#include "core/http/query.hpp"
#include "common/text.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace velmora::http {
long long query_int(const Request& req, const std::string& name, long long fallback,
                    std::optional<long long> min, std::optional<long long> max) {
  auto raw = req.query_param(name);
  if (!raw) return fallback;
  std::string text = text::trim(*raw);
  // Leading and trailing blanks are trimmed and one leading '+' is dropped before from_chars, so "
  // +12 " gives 12.
  if (!text.empty() && text[0] == '+') text.erase(0, 1);
  long long value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be consumed: "12abc" stops early and "99999999999999999999" overflows, and
  // both give int_parsing.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size())
    throw_validation({{{"query", name},
                       "Input should be a valid integer, unable to parse string as an integer",
                       "int_parsing"}});
  // Bounds are inclusive and are checked after parsing, so min 1 refuses "0" but accepts "1".
  if (min && value < *min)
    throw_validation({{{"query", name},
                       "Input should be greater than or equal to " + std::to_string(*min),
                       "greater_than_equal"}});
  if (max && value > *max)
    throw_validation({{{"query", name},
                       "Input should be less than or equal to " + std::to_string(*max),
                       "less_than_equal"}});
  return value;
}

bool query_bool(const Request& req, const std::string& name, bool fallback) {
  auto raw = req.query_param(name);
  if (!raw) return fallback;
  std::string v = text::trim(*raw);
  std::transform(v.begin(), v.end(), v.begin(), [](unsigned char c) { return std::tolower(c); });
  // Compared after trimming and lower-casing, so " YES " is true; an empty value is in neither
  // list and gives the 422.
  for (const char* t : {"true", "1", "yes", "on", "t", "y"})
    if (v == t) return true;
  for (const char* f : {"false", "0", "no", "off", "f", "n"})
    if (v == f) return false;
  throw_validation({{{"query", name},
                     "Input should be a valid boolean, unable to interpret input",
                     "bool_parsing"}});
}

std::string query_required(const Request& req, const std::string& name) {
  auto raw = req.query_param(name);
  if (!raw) throw_validation({{{"query", name}, "Field required", "missing"}});
  // A name that is present with an empty value, as in "?q=", returns "".
  return *raw;
}

}  // namespace velmora::http
