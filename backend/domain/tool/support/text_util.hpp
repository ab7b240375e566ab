// Small UTF-8 text helpers of the tools.
#pragma once
#include <string>
#include <string_view>

namespace velmora::text {

// Whether `s` is well-formed UTF-8; plain ASCII is skipped eight bytes at a time.
bool valid_utf8(std::string_view s);
// Number of code points in well-formed UTF-8.
std::size_t length(std::string_view s);
// The first `n` code points.
std::string prefix(std::string_view s, std::size_t n);
// "{n} {word}" with an "s" added unless n is 1.
std::string plural(long long n, const std::string& word);
// The last path component.
std::string file_name(const std::string& path);

}  // namespace velmora::text
