#include "engine/streaming/sse_event.hpp"

#include "core/json/json_dump.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace velmora {
namespace {

void put_u16(std::string& out, unsigned v) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "\\u%04x", v & 0xFFFFu);
  out += buf;
}

// Decodes one UTF-8 sequence at s[i]; returns the code point (U+FFFD for a faulty one) and
// advances i past it.
char32_t next_code_point(std::string_view s, std::size_t& i) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = byte(i);
  // The lead byte gives the length: 110xxxxx two bytes, 1110xxxx three, 11110xxx four; a stray
  // continuation byte or a byte from 0xF8 up gives U+FFFD.
  int len;
  char32_t cp;
  if (c < 0x80) {
    ++i;
    return c;
  } else if ((c & 0xE0) == 0xC0) {
    len = 2;
    cp = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3;
    cp = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4;
    cp = c & 0x07;
  } else {
    ++i;
    return 0xFFFD;
  }
  // A sequence cut off by the end of the string, like a bad continuation byte below, skips only
  // its lead byte, so the bytes after it are decoded again on their own.
  if (i + len > s.size()) {
    ++i;
    return 0xFFFD;
  }
  for (int k = 1; k < len; ++k) {
    unsigned char cc = byte(i + k);
    if ((cc & 0xC0) != 0x80) {
      ++i;
      return 0xFFFD;
    }
    cp = (cp << 6) | (cc & 0x3F);
  }
  // Rejects overlong forms, surrogates and values past U+10FFFF: C0 80 decodes to 0, which is
  // below 0x80 for two bytes, so it becomes U+FFFD.
  static const char32_t min_for_len[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < min_for_len[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++i;
    return 0xFFFD;
  }
  i += len;
  return cp;
}

void put_string(std::string& out, std::string_view s) {
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    // Printable ASCII other than '"' and '\\' is written as it is: most text is runs of it.
    std::size_t run = i;
    while (run < s.size() && s[run] >= 0x20 && s[run] < 0x7F && s[run] != '"' && s[run] != '\\') ++run;
    if (run > i) {
      out.append(s.substr(i, run - i));
      i = run;
      continue;
    }
    // Reached for control bytes, '"', '\\', DEL and non-ASCII bytes; bytes from 0x80 up are
    // negative as char and so stop the run above.
    char32_t cp = next_code_point(s, i);
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (cp < 0x20) {
          put_u16(out, cp);
        } else if (cp < 0x80) {
          out += static_cast<char>(cp);
        } else if (cp < 0x10000) {
          put_u16(out, cp);
        } else {
          char32_t v = cp - 0x10000;
          put_u16(out, 0xD800 + (v >> 10));
          put_u16(out, 0xDC00 + (v & 0x3FF));
        }
    }
  }
  out += '"';
}

void put_value(std::string& out, const nlohmann::ordered_json& v) {
  using T = nlohmann::ordered_json::value_t;
  auto string = [](std::string& o, const std::string& s) { put_string(o, s); };
  auto scalar = [](std::string& o, const nlohmann::ordered_json& x) {
    switch (x.type()) {
      case T::number_float: {
        double d = x.get<double>();
        // JSON has no literal for NaN or the infinities, so they go out as strings.
        if (std::isnan(d)) {
          put_string(o, "NaN");
        } else if (std::isinf(d)) {
          put_string(o, d > 0 ? "Infinity" : "-Infinity");
        } else {
          o += x.dump();
        }
        break;
      }
      case T::binary: {
        // No JSON form: written as the list of its bytes.
        o += '[';
        bool first = true;
        for (auto b : x.get_binary()) {
          if (!first) o += ", ";
          first = false;
          o += std::to_string(static_cast<unsigned>(b));
        }
        o += ']';
        break;
      }
      case T::discarded:
      case T::null:
        o += "null";
        break;
      default:  // booleans and integers
        o += x.dump();
    }
  };
  json_text::write_json(out, v, ", ", ": ", string, scalar);
}

}  // namespace

std::string encode_sse_json(const nlohmann::ordered_json& value) {
  std::string out;
  out.reserve(64);
  put_value(out, value);
  return out;
}

TextDeltaFrames::TextDeltaFrames(const std::string& session_id, const std::string& message_id)
    : session_id_(session_id), message_id_(message_id) {
  // The head begins with '\n' because it follows the id line, and it ends after the "text" key so
  // that only the text's JSON string comes next.
  std::string head = "\nevent: text-delta\ndata: {";
  put_string(head, "session_id");
  head += ": ";
  put_string(head, session_id_);
  head += ", ";
  put_string(head, "message_id");
  head += ": ";
  put_string(head, message_id_);
  head += ", ";
  put_string(head, "text");
  head += ": ";
  head_ = std::make_shared<const std::string>(std::move(head));
}

std::string TextDeltaFrames::frame(long long id, std::string_view text) const {
  std::string out;
  append_frame(out, id, text);
  return out;
}

void TextDeltaFrames::append_frame(std::string& out, long long id, std::string_view text) const {
  // Text of printable ASCII without quotes or backslashes (most of it) needs no escapes.
  const bool plain = json_text::plain_json_text(text);
  std::string escaped;
  if (!plain) put_string(escaped, text);
  const std::string_view json = plain ? text : std::string_view(escaped);
  const std::size_t at = out.size();
  // Plain text is written between two added quotes, hence the +2; an escaped string already has
  // its quotes. For "hi" the size is 4.
  out.resize(at + text_delta_frame_size(*head_, id, plain ? text.size() + 2 : json.size()));
  put_text_delta_frame(out.data() + at, *head_, id, json, plain);
}

namespace {
std::size_t decimal_digits(long long v) {
  // Counts digits plus a sign: 12345 gives 5 and -7 gives 2.
  std::size_t n = 1;
  for (auto u = static_cast<unsigned long long>(v < 0 ? -v : v); u >= 10; u /= 10) ++n;
  return n + (v < 0 ? 1 : 0);
}
}  // namespace

std::size_t text_delta_frame_size(std::string_view head, long long id, std::size_t json_size) {
  // 4 is "id: " and 3 is "}\n\n": id 42, a 60-byte head and a 4-byte string give 4+2+60+4+3 = 73.
  return 4 + decimal_digits(id) + head.size() + json_size + 3;
}

char* put_text_delta_frame(char* at, std::string_view head, long long id, std::string_view text,
                           bool plain) {
  std::memcpy(at, "id: ", 4);
  // 24 bytes is more than any long long needs (at most 20 characters with its sign).
  at = std::to_chars(at + 4, at + 4 + 24, id).ptr;
  std::memcpy(at, head.data(), head.size());
  at += head.size();
  if (plain) *at++ = '"';
  std::memcpy(at, text.data(), text.size());
  at += text.size();
  if (plain) *at++ = '"';
  std::memcpy(at, "}\n\n", 3);
  return at + 3;
}

void append_sse_json_string(std::string& out, std::string_view s) { put_string(out, s); }

SSEEvent TextDeltaFrames::event(std::string text, long long id) const {
  SSEEvent ev{"text-delta", nlohmann::ordered_json::object(), id};
  auto& members = ev.data.get_ref<nlohmann::ordered_json::object_t&>();
  members.reserve(3);
  members.emplace_back("session_id", session_id_);
  members.emplace_back("message_id", message_id_);
  members.emplace_back("text", std::move(text));
  return ev;
}

std::string SSEEvent::encode() const {
  std::string out;
  out.reserve(128);
  if (id) {
    out += "id: ";
    out += std::to_string(*id);
    out += '\n';
  }
  out += "event: ";
  out += event;
  out += "\ndata: ";
  put_value(out, data);
  out += "\n\n";
  return out;
}

}  // namespace velmora
