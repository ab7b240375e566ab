// The shared UTF-8 walk: well-formedness, lossy decoding, counting and cutting by code point.
#include "common/utf8.hpp"

#include <gtest/gtest.h>

namespace velmora::text {
namespace {

// The lossy column fixes how many replacement characters each fault costs. An overlong, surrogate
// or out-of-range sequence gives one per byte (2, 3 and 4 here). A lone continuation byte gives
// one, and a sequence cut short at the end also gives only one.
TEST(Utf8, WellFormednessAndLossyDecoding) {
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    const char* name;
    std::string in;
    bool valid;
    std::string lossy;
  } cases[] = {
      {"empty", "", true, ""},
      {"ascii beyond the eight-byte stride", "0123456789abcdef!", true, "0123456789abcdef!"},
      {"two to four bytes", "\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80", true, "\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80"},
      {"bad byte after a long ascii run", "0123456789abcdef\xFF", false, "0123456789abcdef" + fffd},
      {"overlong slash", "\xC0\xAF", false, fffd + fffd},
      {"surrogate", "a\xED\xA0\x80z", false, "a" + fffd + fffd + fffd + "z"},
      {"above U+10FFFF", "\xF4\x90\x80\x80", false, fffd + fffd + fffd + fffd},
      {"cut short at the end", "ok\xE4\xB8", false, "ok" + fffd},
      {"lone continuation", "\x80x", false, fffd + "x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(valid_utf8(c.in), c.valid);
    EXPECT_EQ(decode_utf8_lossy(c.in), c.lossy);
  }
}

// prefix(s, n) keeps the first n code points whole and never splits a multi-byte one. For n = 4 it
// stops right after the four-byte character. Any n at or past length(s), 5 or 9 here, returns all
// of s.
TEST(Utf8, CountAndCutByCodePoint) {
  const std::string s = "a\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80z";  // a é 中 😀 z
  EXPECT_EQ(length(s), 5u);
  struct Case {
    std::size_t n;
    std::string want;
  } cases[] = {{0, ""}, {1, "a"}, {2, "a\xC3\xA9"}, {4, "a\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80"}, {5, s}, {9, s}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.n);
    EXPECT_EQ(prefix(s, c.n), c.want);
  }
}

}  // namespace
}  // namespace velmora::text
