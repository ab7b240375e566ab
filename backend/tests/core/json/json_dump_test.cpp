/*
 * Checks json_text::dump against nlohmann's compact dump, with ensure_ascii off and invalid UTF-8
 * replaced, for both insertion-ordered and key-sorted documents. It then checks that
 * plain_json_text flags any quote, backslash, control byte, DEL or high byte at every position of
 * short strings.
 */
#include "core/json/json_dump.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using nlohmann::json;
using nlohmann::ordered_json;

// The stored bytes of a document are the library's compact dump, whatever the document holds.
TEST(JsonDump, TheSameBytesAsTheLibrarysCompactDump) {
  // At 20000 bytes the string spans well over a thousand sixteen-byte runs, and the multi-byte
  // sequences appended after it land past the last full run.
  const std::string long_plain(20000, 'x');
  const std::vector<ordered_json> docs = {
      ordered_json::object(),
      ordered_json::array(),
      {{"type", "text"}, {"text", "plain words, digits 0-9 and ~!@#$%^&*()"}, {"streaming", true}},
      {{"text", long_plain + "\xc3\xa9 \xf0\x9f\x98\x80"}},
      {{"text", "quote \" backslash \\ slash / tab \t newline \n nul " + std::string(1, '\0') + " del \x7f"}},
      {{"q", "say \"hi\""}, {"b", "C:\\dir"}, {"\"", "\\"}},
      {{"bad UTF-8", "a\xc3\x28 b\xff \xe4\xbd"}, {"k\"ey\n", "v"}, {"caf\xc3\xa9", "\xc3\xa9"}},
      {{"numbers", {0, -1, 42, 1.0, 0.1, -2.5e-8, 1e300, std::numeric_limits<double>::quiet_NaN(),
                    std::numeric_limits<double>::infinity(), 18446744073709551615ull, -9223372036854775807ll - 1}}},
      {{"nested", {{"a", {1, {{"b", nullptr}}, ordered_json::array(), ordered_json::object()}}, {"c", false}}}},
      "a lone string",
      ordered_json(3.25),
      ordered_json(nullptr),
  };
  for (const auto& doc : docs) {
    // Indent -1 is the compact form, ensure_ascii false keeps non-ASCII bytes as they are, and
    // error_handler_t::replace swaps invalid UTF-8 for the replacement character instead of
    // throwing. NaN and infinity come out as null.
    const std::string expected = doc.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
    EXPECT_EQ(velmora::json_text::dump(doc), expected);
    // Parsing the dumped text back yields a json with sorted keys. Parsing with exceptions off
    // returns a discarded value on failure, and then the document is converted directly instead.
    const json sorted = json::parse(expected, nullptr, false).is_discarded() ? json(doc) : json::parse(expected);
    EXPECT_EQ(velmora::json_text::dump(sorted), sorted.dump(-1, ' ', false, json::error_handler_t::replace));
  }
}

// Plain text is told apart wherever the first byte that is not plain lies, inside or after the
// runs of sixteen bytes read at once.
TEST(JsonDump, PlainTextWhereverTheFirstOtherByteLies) {
  // Lengths 0 to 40 cover the empty string, whole runs at 16 and 32, and partial tails on both
  // sides. Each odd byte is tried at every index of every length.
  for (std::size_t len = 0; len <= 40; ++len) {
    const std::string plain(len, 'a');
    EXPECT_TRUE(velmora::json_text::plain_json_text(plain)) << len;
    // Quote and backslash need escaping and the controls are 0x00 and 0x1f. DEL and bytes of 0x80
    // and above are also expected to fail the plain test.
    for (const char other : {'\x00', '\x1f', '\x7f', '\x80', '\xff', '"', '\\'}) {
      for (std::size_t at = 0; at < len; ++at) {
        std::string s = plain;
        s[at] = other;
        EXPECT_FALSE(velmora::json_text::plain_json_text(s)) << len << " at " << at << " byte " << int(static_cast<unsigned char>(other));
      }
    }
  }
  // Space, tilde and the punctuation and letter edges between them all count as plain.
  EXPECT_TRUE(velmora::json_text::plain_json_text(" ~!#$%&'()*+,-./09:;<=>?@AZ[]^_`az{|}"));
}
