/*
 * Pulls the text out of streamed chat-completions chunks with a hand-written JSON reader that
 * builds no tree. Scanner walks the chunk from the top: chunk reads the outer object, choice_list
 * the choices array, choice the first choice and delta_object its delta, while skip checks and
 * passes over every other value. Any member that would change more than the text makes a method
 * return false. scan_text_delta runs one Scanner per payload; TextDeltaScanner also keeps the
 * bytes around the last content string, so a later chunk that differs only inside that string is
 * read by lone_string alone.
 */
#include "domain/provider/text_delta_scan.hpp"

#include <array>
#include <cstdint>

namespace velmora {
namespace {

// Nesting beyond this is left to the full parse and its own limit.
constexpr int kMaxDepth = 32;

// Bytes that stand for themselves inside a JSON string: printable ASCII but '"' and '\\'.
constexpr auto kPlain = [] {
  // Bytes 0x00-0x1F and 0x80-0xFF stay false, so control bytes get rejected in strings and
  // non-ASCII bytes go through the UTF-8 check.
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = c != '"' && c != '\\';
  return t;
}();

// Reads JSON as strictly as the full parser does (the same grammar, UTF-8 checked the same
// way); every method returns false for text it does not accept, and the caller then falls
// back to the full parse.
class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}

  // Accepts one whole chunk object with nothing after it but whitespace; text gets the first
  // choice's content, and stays empty when choices is empty or the content is null or absent.
  bool chunk(std::string& text) {
    ws();
    if (!open('{')) return false;
    bool choices = false;
    bool ok = members([&](std::string_view k) {
      if (k == "choices") {
        if (choices) return false;  // a repeated key: the full parse keeps the last
        choices = true;
        return choice_list(text);
      }
      // A non-null error or usage fails in null(), which sends the chunk to the full parse.
      if (k == "error" || k == "usage") return null();
      // Depth counts from here: 1 for a top-level member's value, 2 for later choices, 3 and 4
      // inside the first choice and its delta, so kMaxDepth bounds the nesting of the whole chunk.
      return skip(1);
    });
    if (!ok) return false;
    ws();
    return i_ == s_.size();
  }

  // Where the content string of the chunk last read lies (npos when it had none).
  std::size_t text_at() const { return text_at_; }
  std::size_t text_end() const { return text_end_; }

  // The input is one string and nothing else.
  bool lone_string(std::string& text) { return peek() == '"' && string(&text) && i_ == s_.size(); }

 private:
  // Only the first element is read as a choice; later elements are only validated, so their deltas
  // never reach the text. An empty array is accepted and yields no text.
  bool choice_list(std::string& text) {
    if (!open('[')) return false;
    ws();
    if (peek() == ']') {
      ++i_;
      return true;
    }
    if (!choice(text)) return false;
    for (;;) {
      ws();
      if (peek() == ']') {
        ++i_;
        return true;
      }
      if (peek() != ',') return false;
      ++i_;
      ws();
      if (!skip(2)) return false;
    }
  }

  // A second delta key fails for the same reason as a repeated choices key; a non-null
  // finish_reason sends the chunk to the full parse.
  bool choice(std::string& text) {
    if (!open('{')) return false;
    bool delta = false;
    return members([&](std::string_view k) {
      if (k == "delta") {
        if (delta) return false;
        delta = true;
        return delta_object(text);
      }
      if (k == "finish_reason") return null();
      return skip(3);
    });
  }

  // Records the content string's span, from its opening quote to just past its closing quote, for
  // TextDeltaScanner; a null content leaves text empty and the span unset. Non-null reasoning or
  // tool_calls members need the full parse.
  bool delta_object(std::string& text) {
    if (!open('{')) return false;
    bool content = false;
    return members([&](std::string_view k) {
      if (k == "content") {
        if (content) return false;
        content = true;
        if (peek() == 'n') return null();
        if (peek() != '"') return false;
        text_at_ = i_;
        if (!string(&text)) return false;
        text_end_ = i_;
        return true;
      }
      if (k == "reasoning_content" || k == "reasoning" || k == "tool_calls") return null();
      return skip(4);
    });
  }

  // After '{': `on_member(key)` reads each member's value (at its first character). The key
  // is a view of the input, or of a reused buffer when it has escapes (valid until the value's
  // own members are read).
  template <class F>
  bool members(F&& on_member) {
    ws();
    if (peek() == '}') {
      ++i_;
      return true;
    }
    for (;;) {
      // Keys must be strings, so a trailing comma before '}' fails here, as JSON requires.
      if (peek() != '"') return false;
      std::string_view key;
      if (!read_key(key)) return false;
      ws();
      if (peek() != ':') return false;
      ++i_;
      ws();
      if (!on_member(key)) return false;
      ws();
      if (peek() == '}') {
        ++i_;
        return true;
      }
      if (peek() != ',') return false;
      ++i_;
      ws();
    }
  }

  // At '"'.
  bool read_key(std::string_view& key) {
    // Fast path: a key made only of plain bytes up to its closing quote is returned as a view with
    // no copy; a key with escapes or non-ASCII bytes is decoded into key_ instead.
    std::size_t end = i_ + 1;
    while (end < s_.size() && kPlain[static_cast<unsigned char>(s_[end])]) ++end;
    if (end < s_.size() && s_[end] == '"') {
      key = s_.substr(i_ + 1, end - i_ - 1);
      i_ = end + 1;
      return true;
    }
    key_.clear();
    if (!string(&key_)) return false;
    key = key_;
    return true;
  }

  bool skip(int depth) {
    // Deeper values fail instead of recursing further, which also bounds the stack.
    if (depth > kMaxDepth) return false;
    switch (peek()) {
      case '{': {
        ++i_;
        return members([&](std::string_view) { return skip(depth + 1); });
      }
      case '[': {
        ++i_;
        ws();
        if (peek() == ']') {
          ++i_;
          return true;
        }
        for (;;) {
          if (!skip(depth + 1)) return false;
          ws();
          if (peek() == ']') {
            ++i_;
            return true;
          }
          if (peek() != ',') return false;
          ++i_;
          ws();
        }
      }
      case '"': return string(nullptr);
      case 't': return word("true");
      case 'f': return word("false");
      case 'n': return null();
      // Anything else, including the end of input where peek gives '\0', must be a number, and
      // number fails on a non-digit.
      default: return number();
    }
  }

  bool null() { return word("null"); }

  bool word(std::string_view w) {
    if (s_.substr(i_, w.size()) != w) return false;
    i_ += w.size();
    return true;
  }

  // JSON number grammar: an optional minus, then 0 or a digit run, then an optional fraction and
  // exponent that each need a digit. In "01" only the 0 is taken and the caller then fails on the
  // 1.
  bool number() {
    if (peek() == '-') ++i_;
    if (peek() == '0') {
      ++i_;
    } else if (digit()) {
      while (digit()) ++i_;
    } else {
      return false;
    }
    if (peek() == '.') {
      ++i_;
      if (!digit()) return false;
      while (digit()) ++i_;
    }
    if (peek() == 'e' || peek() == 'E') {
      ++i_;
      if (peek() == '+' || peek() == '-') ++i_;
      if (!digit()) return false;
      while (digit()) ++i_;
    }
    return true;
  }

  // At '"'; appends the decoded text to `out` when given.
  bool string(std::string* out) {
    // run marks the start of the bytes not yet appended; plain runs and valid UTF-8 sequences are
    // copied in one append at the next escape or at the closing quote.
    ++i_;
    std::size_t run = i_;
    while (i_ < s_.size()) {
      while (i_ < s_.size() && kPlain[static_cast<unsigned char>(s_[i_])]) ++i_;
      if (i_ == s_.size()) break;
      const auto c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        if (out) out->append(s_.substr(run, i_ - run));
        ++i_;
        return true;
      }
      // Raw control bytes are not allowed inside a JSON string; they must be escaped.
      if (c < 0x20) return false;
      if (c == '\\') {
        if (out) out->append(s_.substr(run, i_ - run));
        ++i_;
        if (!escape(out)) return false;
        run = i_;
      } else if (c < 0x80) {
        ++i_;
      } else if (!utf8()) {
        return false;
      }
    }
    // The input ended before the closing quote.
    return false;
  }

  // Well-formed UTF-8 only: no overlong forms, no surrogates, nothing above U+10FFFF.
  bool utf8() {
    // at gives 0 past the end, which no range accepts, so a truncated sequence fails.
    auto at = [&](std::size_t k) { return i_ + k < s_.size() ? static_cast<unsigned char>(s_[i_ + k]) : 0u; };
    auto in = [](unsigned v, unsigned lo, unsigned hi) { return v >= lo && v <= hi; };
    const unsigned c = at(0);
    std::size_t len;
    unsigned lo = 0x80, hi = 0xBF;  // range of the second byte
    // The first byte fixes the length; the narrowed second-byte range excludes overlong forms
    // (after E0 and F0), surrogates (after ED) and code points past U+10FFFF (after F4). C0, C1
    // and F5-FF are never accepted as leads.
    if (in(c, 0xC2, 0xDF)) len = 2;
    else if (c == 0xE0) len = 3, lo = 0xA0;
    else if (in(c, 0xE1, 0xEC) || in(c, 0xEE, 0xEF)) len = 3;
    else if (c == 0xED) len = 3, hi = 0x9F;
    else if (c == 0xF0) len = 4, lo = 0x90;
    else if (in(c, 0xF1, 0xF3)) len = 4;
    else if (c == 0xF4) len = 4, hi = 0x8F;
    else return false;
    if (!in(at(1), lo, hi)) return false;
    for (std::size_t k = 2; k < len; ++k)
      if (!in(at(k), 0x80, 0xBF)) return false;
    i_ += len;
    return true;
  }

  // After a backslash.
  bool escape(std::string* out) {
    const char c = peek();
    ++i_;
    char plain;
    switch (c) {
      case '"': plain = '"'; break;
      case '\\': plain = '\\'; break;
      case '/': plain = '/'; break;
      case 'b': plain = '\b'; break;
      case 'f': plain = '\f'; break;
      case 'n': plain = '\n'; break;
      case 'r': plain = '\r'; break;
      case 't': plain = '\t'; break;
      case 'u': {
        std::uint32_t cp;
        if (!hex4(cp)) return false;
        if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          std::uint32_t low;
          if (!word("\\u") || !hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        if (cp == 0) return false;  // left to the full parse
        if (out) put_utf8(*out, cp);
        return true;
      }
      default: return false;
    }
    if (out) out->push_back(plain);
    return true;
  }

  bool hex4(std::uint32_t& v) {
    // With fewer than four characters left this fails before reading; i_ cannot be past the end
    // here because escape only stepped over the 'u' that peek saw.
    if (s_.size() - i_ < 4) return false;
    v = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = s_[i_++];
      v <<= 4;
      if (c >= '0' && c <= '9') v |= static_cast<std::uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f') v |= static_cast<std::uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') v |= static_cast<std::uint32_t>(c - 'A' + 10);
      else return false;
    }
    return true;
  }

  // Encodes a code point up to U+10FFFF in 1 to 4 bytes; for example U+00E9 gives 0xC3 0xA9.
  static void put_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }

  bool open(char c) {
    if (peek() != c) return false;
    ++i_;
    return true;
  }
  bool digit() const { return peek() >= '0' && peek() <= '9'; }
  char peek() const { return i_ < s_.size() ? s_[i_] : '\0'; }
  void ws() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
  }

  // The whole input; i_ is the read position in it.
  std::string_view s_;
  std::size_t i_ = 0;
  // The decoded key when it had escapes, reused for every such key.
  std::string key_;
  // Set only by delta_object; both stay npos when the chunk had no content string.
  std::size_t text_at_ = std::string_view::npos, text_end_ = std::string_view::npos;
};

}  // namespace

// One Scanner per call, with no state kept between chunks.
std::optional<std::string> scan_text_delta(std::string_view payload) {
  std::string text;
  if (!Scanner(payload).chunk(text)) return std::nullopt;
  return text;
}

// Example: after {"choices":[{"delta":{"content":"Hi"}}]} the kept bytes are everything before and
// after "Hi"; a next chunk with "there" in its place is read as the lone string between them. The
// size test leaves at least one byte for that string, and lone_string rejects a middle holding
// more than one string.
std::optional<std::string> TextDeltaScanner::scan(std::string_view payload) {
  std::string text;
  // Another string in place of a valid chunk's content string leaves a valid chunk that means
  // the same but for its text.
  if (known_ && payload.size() > before_.size() + after_.size() && payload.starts_with(before_) &&
      payload.ends_with(after_) &&
      Scanner(payload.substr(before_.size(), payload.size() - before_.size() - after_.size())).lone_string(text))
    return text;
  // lone_string may have appended part of a string before failing, so text is emptied before the
  // full scan.
  text.clear();
  Scanner s(payload);
  if (!s.chunk(text)) return std::nullopt;
  // Only a chunk with a content string updates the kept bytes; one with null or no content leaves
  // the last ones in place.
  if (s.text_at() != std::string_view::npos) {
    before_.assign(payload.substr(0, s.text_at()));
    after_.assign(payload.substr(s.text_end()));
    known_ = true;
  }
  return text;
}

}  // namespace velmora
