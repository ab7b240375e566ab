// Base64 (RFC 4648): the standard alphabet with padding, and the URL-safe alphabet for reading.
#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace velmora::text {

// Standard alphabet, padded with "=".
std::string base64_encode(std::string_view data);
// Either alphabet ("-" or "+", "_" or "/"), padding optional; none when a character is outside
// both.
std::optional<std::string> base64url_decode(std::string_view text);

}  // namespace velmora::text
