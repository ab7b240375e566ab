// Walking UTF-8 text: well-formedness (as Unicode defines it: no overlong forms, surrogates or
// values above U+10FFFF), lossy decoding, and counting and cutting by code point.
#pragma once
#include <string>
#include <string_view>

namespace velmora::text {

// Whether `s` is well-formed UTF-8.
bool valid_utf8(std::string_view s);
// `s` with every ill-formed sequence (its maximal subpart) replaced by U+FFFD.
std::string decode_utf8_lossy(std::string_view s);
// Number of code points (continuation bytes are not counted).
std::size_t length(std::string_view s);
// The first `n` code points.
std::string prefix(std::string_view s, std::size_t n);

}  // namespace velmora::text
