// Small UTF-8 text helpers of the tools.
#pragma once
#include "common/utf8.hpp"  // the UTF-8 helpers the tools use with these

#include <string>
#include <string_view>

namespace velmora::text {

// "{n} {word}" with an "s" added unless n is 1.
std::string plural(long long n, const std::string& word);
// The last path component.
std::string file_name(const std::string& path);

}  // namespace velmora::text
