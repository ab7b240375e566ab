/*
 * Validates, repairs, counts and cuts UTF-8 byte strings. Both validation and lossy decoding walk
 * the bytes through sequence_length, which checks the lead byte and the allowed range of each
 * continuation byte. Counting and cutting only look at whether a byte is a continuation byte, so
 * they assume well-formed input.
 */
#include "common/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace velmora::text {

namespace {

// Length of the well-formed sequence at `i`, or 0 with `bad` set to the length of its maximal
// ill-formed subpart (at least 1), as Unicode's recommended substitution practice counts it.
std::size_t sequence_length(std::string_view s, std::size_t i, std::size_t& bad) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  bad = 1;
  // Bytes C0, C1, F5 to FF and stray continuation bytes fall to the final else and are ill-formed
  // as single bytes.
  if (c < 0x80) return 1;
  std::size_t need;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    // Narrowing the second byte's range rejects overlong forms after E0 and F0, surrogates after
    // ED, and values above U+10FFFF after F4.
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t k = 1; k <= need; ++k) {
    if (i + k >= s.size()) {
      // A sequence cut off by the end counts all its remaining bytes as one subpart, e.g. a
      // trailing E2 82 becomes a single U+FFFD.
      bad = k;
      return 0;
    }
    unsigned char t = b(i + k);
    unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (t < l || t > h) {
      // bad = k leaves the offending byte unconsumed, so E2 28 yields U+FFFD and then "(" is kept.
      bad = k;
      return 0;
    }
  }
  return need + 1;
}

bool strict_valid(std::string_view data) {
  for (std::size_t i = 0; i < data.size();) {
    std::size_t bad;
    std::size_t n = sequence_length(data, i, bad);
    if (!n) return false;
    i += n;
  }
  return true;
}

}  // namespace

std::string decode_utf8_lossy(std::string_view data) {
  std::string out;
  out.reserve(data.size());
  for (std::size_t i = 0; i < data.size();) {
    std::size_t bad;
    std::size_t n = sequence_length(data, i, bad);
    if (n) {
      out.append(data.substr(i, n));
      i += n;
    } else {
      out += "\xEF\xBF\xBD";
      // bad is at least 1, so the loop always advances.
      i += bad;
    }
  }
  return out;
}

bool valid_utf8(std::string_view s) {
  // Plain ASCII is skipped eight bytes at a time.
  std::size_t i = 0;
  // Each eight-byte block is tested in one mask operation; memcpy reads it without any alignment
  // requirement.
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    if (w & 0x8080808080808080ULL) break;
  }
  while (i < s.size() && !(static_cast<unsigned char>(s[i]) & 0x80)) ++i;
  // Everything before i is ASCII, so only the rest needs the full check.
  return i == s.size() || strict_valid(s.substr(i));
}

namespace {
bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }
}  // namespace

// Every non-continuation byte counts as one, e.g. "héllo" (6 bytes) gives 5.
std::size_t length(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s)
    if (!is_continuation(c)) ++n;
  return n;
}

std::string prefix(std::string_view s, std::size_t n) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (!is_continuation(static_cast<unsigned char>(s[i]))) {
      // The cut falls just before the (n+1)-th code point's lead byte, e.g. "héllo" with n = 2
      // gives "hé"; with n = 0 it gives "".
      if (count == n) return std::string(s.substr(0, i));
      ++count;
    }
  }
  // n at or above the code point count returns the whole string.
  return std::string(s);
}

}  // namespace velmora::text
