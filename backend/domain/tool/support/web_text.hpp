// Text helpers of the web tools: charset decoding, HTML reduction and PCRE2 patterns.
#pragma once
#include "common/utf8.hpp"
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::web {

// A compiled PCRE2 pattern over UTF-8 text (Unicode properties for \s and friends).
class Pattern {
 public:
  // flags: 'i' caseless, 's' dot matches newlines. Throws std::runtime_error on a bad pattern.
  explicit Pattern(std::string_view pattern, std::string_view flags = "");
  ~Pattern();
  Pattern(Pattern&&) noexcept;
  Pattern& operator=(Pattern&&) noexcept;

  // Every match in order; each entry holds the whole match followed by its groups
  // (an unset group is empty).
  std::vector<std::vector<std::string>> find_all(std::string_view subject) const;
  // The subject with every match replaced by `replacement` (taken literally).
  std::string replace_all(std::string_view subject, std::string_view replacement) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The charset parameter of a Content-Type value, lower-cased; empty when none.
std::string charset_of(std::string_view content_type);
// `body` decoded from `charset` (UTF-8 when empty or unknown) into UTF-8; undecodable
// bytes become U+FFFD.
std::string decode_body(std::string_view body, std::string_view charset);
// Scripts and styles removed, remaining tags blanked, white space collapsed and trimmed.
std::string html_to_text(std::string_view html);
// Every tag removed and the ends trimmed (result titles and snippets).
std::string strip_tags(std::string_view html);

}  // namespace velmora::web
