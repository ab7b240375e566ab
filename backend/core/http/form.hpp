#pragma once
// application/x-www-form-urlencoded text: query strings and form bodies.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora::http {

// Unreserved characters as they are, space as '+', everything else percent-encoded.
std::string form_encode(std::string_view text);
// "k1=v1&k2=v2" with both sides form-encoded, in the given order.
std::string form_body(const std::vector<std::pair<std::string, std::string>>& fields);

}  // namespace velmora::http
