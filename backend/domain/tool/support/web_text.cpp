/*
 * Wraps compiled PCRE2 patterns and builds the web tools' text helpers on top of them. find_all
 * and replace_all both walk matches through each_match, which steps past empty matches by a whole
 * code point. charset_of and decode_body turn HTTP bodies into UTF-8, using iconv for charsets
 * other than UTF-8 and a final lossy UTF-8 pass in every case. html_to_text and strip_tags chain
 * replacements with patterns compiled once, on first use.
 */
#include "domain/tool/support/web_text.hpp"

#include "domain/tool/support/process_output.hpp"

// This must be defined before pcre2.h is included, to select the 8-bit code unit API.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>
#include <iconv.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <stdexcept>

namespace velmora::web {

struct Pattern::Impl {
  pcre2_code* code = nullptr;
  ~Impl() {
    if (code) pcre2_code_free(code);
  }
};

Pattern::Pattern(std::string_view pattern, std::string_view flags) : impl_(std::make_unique<Impl>()) {
  // PCRE2_UTF makes code points the matching unit, and PCRE2_UCP gives \s, \w and friends their
  // Unicode meaning.
  uint32_t options = PCRE2_UTF | PCRE2_UCP | PCRE2_NO_UTF_CHECK;
  // Flag letters may appear anywhere in the string; other letters are ignored.
  if (flags.find('i') != std::string_view::npos) options |= PCRE2_CASELESS;
  if (flags.find('s') != std::string_view::npos) options |= PCRE2_DOTALL;
  int err = 0;
  PCRE2_SIZE offset = 0;
  impl_->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), options, &err,
                              &offset, nullptr);
  if (!impl_->code) {
    PCRE2_UCHAR buf[256];
    pcre2_get_error_message(err, buf, sizeof buf);
    throw std::runtime_error("bad pattern: " + std::string(reinterpret_cast<char*>(buf)));
  }
  pcre2_jit_compile(impl_->code, PCRE2_JIT_COMPLETE);  // optional speed-up; falls back silently
}

Pattern::~Pattern() = default;
Pattern::Pattern(Pattern&&) noexcept = default;
Pattern& Pattern::operator=(Pattern&&) noexcept = default;

namespace {

// Calls fn(ovector, pairs) for every match of valid UTF-8 `subject`.
template <class F>
void each_match(pcre2_code* code, std::string_view subject, F fn) {
  // The match data is sized from the pattern's capture count and freed by the unique_ptr even when
  // a match throws.
  std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> md(
      pcre2_match_data_create_from_pattern(code, nullptr), &pcre2_match_data_free);
  auto s = reinterpret_cast<PCRE2_SPTR>(subject.data());
  PCRE2_SIZE start = 0;
  // Using <= instead of < lets an empty match be tried at the very end of the subject.
  while (start <= subject.size()) {
    int rc = pcre2_match(code, s, subject.size(), start, PCRE2_NO_UTF_CHECK, md.get(), nullptr);
    if (rc == PCRE2_ERROR_NOMATCH) return;
    if (rc < 0) {
      PCRE2_UCHAR buf[256];
      pcre2_get_error_message(rc, buf, sizeof buf);
      throw std::runtime_error("pattern match failed: " + std::string(reinterpret_cast<char*>(buf)));
    }
    PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md.get());
    fn(ov, rc);
    PCRE2_SIZE next = ov[1];
    // For example, "x*" on "ab" matches empty at 0, 1 and 2, then stops because 2 is the end. The
    // loop that follows skips continuation bytes, so a three-byte character is passed in one step.
    if (ov[1] == ov[0]) {  // empty match: step over one whole code point
      if (next >= subject.size()) return;
      ++next;
      while (next < subject.size() && (static_cast<unsigned char>(subject[next]) & 0xC0) == 0x80) ++next;
    }
    start = next;
  }
}

}  // namespace

std::vector<std::vector<std::string>> Pattern::find_all(std::string_view subject) const {
  std::vector<std::vector<std::string>> out;
  each_match(impl_->code, subject, [&](PCRE2_SIZE* ov, int pairs) {
    uint32_t groups = 0;
    // The capture count is read again for every match.
    pcre2_pattern_info(impl_->code, PCRE2_INFO_CAPTURECOUNT, &groups);
    std::vector<std::string> m;
    for (uint32_t g = 0; g <= groups; ++g) {
      // Groups past the rc set pairs, or left unset, become empty strings, so every entry has
      // groups + 1 members.
      if (static_cast<int>(g) < pairs && ov[2 * g] != PCRE2_UNSET)
        m.emplace_back(subject.substr(ov[2 * g], ov[2 * g + 1] - ov[2 * g]));
      else
        m.emplace_back();
    }
    out.push_back(std::move(m));
  });
  return out;
}

// Copies the gap before each match, then the replacement. For example, pattern "\s+" with
// replacement " " turns "a  b" into "a b".
std::string Pattern::replace_all(std::string_view subject, std::string_view replacement) const {
  std::string out;
  out.reserve(subject.size());
  std::size_t copied = 0;
  each_match(impl_->code, subject, [&](PCRE2_SIZE* ov, int) {
    out.append(subject.substr(copied, ov[0] - copied));
    out.append(replacement);
    copied = ov[1];
  });
  out.append(subject.substr(copied));
  return out;
}

// The whole value is lower-cased, then the first "charset=" anywhere is used. For example,
// text/html; Charset="ISO-8859-1"; x gives iso-8859-1.
std::string charset_of(std::string_view content_type) {
  std::string lower(content_type);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  auto pos = lower.find("charset=");
  if (pos == std::string::npos) return {};
  std::string value = lower.substr(pos + 8);
  auto end = value.find(';');
  if (end != std::string::npos) value.resize(end);
  // Blanks and either kind of quote are removed from both ends.
  auto strip = [](std::string& v) {
    while (!v.empty() && (std::isspace(static_cast<unsigned char>(v.back())) || v.back() == '"' || v.back() == '\''))
      v.pop_back();
    std::size_t b = 0;
    while (b < v.size() && (std::isspace(static_cast<unsigned char>(v[b])) || v[b] == '"' || v[b] == '\'')) ++b;
    v.erase(0, b);
  };
  strip(value);
  return value;
}

std::string decode_body(std::string_view body, std::string_view charset) {
  std::string cs(charset);
  // UTF-8 bodies skip iconv and only get the lossy pass.
  if (cs.empty() || cs == "utf-8" || cs == "utf8") return text::decode_utf8_lossy(body);
  iconv_t cd = iconv_open("UTF-8", cs.c_str());
  // A charset that iconv does not know is treated as UTF-8.
  if (cd == reinterpret_cast<iconv_t>(-1)) return text::decode_utf8_lossy(body);
  std::string out;
  out.reserve(body.size() + body.size() / 2);
  char buf[8192];
  char* in = const_cast<char*>(body.data());
  std::size_t in_left = body.size();
  // iconv fills the 8 KiB buffer as far as it can, and each pass appends what it produced before
  // the error is looked at.
  while (in_left > 0) {
    char* o = buf;
    std::size_t o_left = sizeof buf;
    std::size_t rc = iconv(cd, &in, &in_left, &o, &o_left);
    out.append(buf, o - buf);
    if (rc == static_cast<std::size_t>(-1)) {
      // E2BIG only means the buffer is full, so the loop goes on with a fresh buffer.
      if (errno == E2BIG) continue;
      // An invalid or cut-off sequence: one replacement character, then go on after it.
      out += "\xEF\xBF\xBD";
      // Only one byte is skipped, so a bad multi-byte sequence can yield several replacement
      // characters. The reset call then clears the converter's shift state.
      ++in;
      --in_left;
      iconv(cd, nullptr, nullptr, nullptr, nullptr);
    }
  }
  char* o = buf;
  std::size_t o_left = sizeof buf;
  // The flush call writes any closing sequence the converter still holds.
  iconv(cd, nullptr, nullptr, &o, &o_left);
  out.append(buf, o - buf);
  iconv_close(cd);
  return text::decode_utf8_lossy(out);
}

namespace {
// Function-local statics are compiled once, on first use, and C++ makes that first initialization
// thread-safe.
const Pattern& script_pattern() {
  static const Pattern p("<script.*?</script>", "is");
  return p;
}
const Pattern& style_pattern() {
  static const Pattern p("<style.*?</style>", "is");
  return p;
}
const Pattern& tag_pattern() {
  static const Pattern p("<[^>]*>");
  return p;
}
const Pattern& space_pattern() {
  static const Pattern p("\\s+");
  return p;
}

std::string trim(std::string_view s) {
  static const Pattern ends("^\\s+|\\s+$");
  return ends.replace_all(s, "");
}
}  // namespace

// Scripts and styles go first, so their contents never reach the tag step. Tags become a space so
// that words meet no more: "a<br>b" gives "a b". The runs of space are then collapsed and the ends
// trimmed.
std::string html_to_text(std::string_view html) {
  std::string text = script_pattern().replace_all(html, "");
  text = style_pattern().replace_all(text, "");
  text = tag_pattern().replace_all(text, " ");
  text = space_pattern().replace_all(text, " ");
  return trim(text);
}

// Tags vanish without a space here: "<b>x</b>y" gives "xy".
std::string strip_tags(std::string_view html) {
  return trim(tag_pattern().replace_all(html, ""));
}

}  // namespace velmora::web
