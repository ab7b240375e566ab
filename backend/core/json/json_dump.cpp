/*
 * Writes compact JSON by walking the value with write_json. Strings that need no escaping are
 * copied between quotes, while other strings and all scalars go through the library's dump with
 * the replace handler. plain_json_text_long decides whether a string can be copied as it is,
 * testing sixteen bytes at a time when SSE2 is available and byte by byte otherwise.
 */
#include "core/json/json_dump.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace velmora::json_text {

bool plain_json_text_long(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t i = 0;
#if defined(__SSE2__)
  // Sixteen bytes at a time: a reply's text is thousands of them.
  const __m128i space = _mm_set1_epi8(0x20), del = _mm_set1_epi8(0x7F), quote = _mm_set1_epi8('"'),
                backslash = _mm_set1_epi8('\\');
  for (; i + 16 <= n; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    // Compared as signed bytes, 0x80 and above are below the space too.
    const __m128i bad = _mm_or_si128(_mm_or_si128(_mm_cmplt_epi8(v, space), _mm_cmpeq_epi8(v, del)),
                                     _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)));
    // movemask collects the top bit of each lane, so one flagged byte ends the test.
    if (_mm_movemask_epi8(bad) != 0) return false;
  }
#endif
  // Checks the 0 to 15 bytes left after the vector loop, or the whole text without SSE2.
  for (; i < n; ++i) {
    const unsigned char c = p[i];
    if (c < 0x20 || c >= 0x7F || c == '"' || c == '\\') return false;
  }
  return true;
}

namespace {

template <class Json>
std::string library_dump(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

template <class Json>
void put_string(std::string& out, const std::string& s) {
  // A string needing escapes or outside printable ASCII goes to the library, where invalid UTF-8
  // is replaced instead of throwing.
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
  // Numbers, booleans and null keep the library's own formatting.
  auto scalar = [](std::string& o, const Json& v) { o += library_dump(v); };
  write_json(out, value, ",", ":", string, scalar);
  return out;
}

}  // namespace

std::string dump(const nlohmann::json& value) { return dump_of(value); }
std::string dump(const nlohmann::ordered_json& value) { return dump_of(value); }

}  // namespace velmora::json_text
