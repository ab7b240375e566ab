/*
 * Turns velmora links into in-app routes and picks out the launch argument that is a deep link.
 * Only the billing host is routed, and its checkout query parameter selects one of three fixed
 * routes.
 */
#include "lib/core/deep_link.hpp"
#include "common/text.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include <algorithm>

namespace velmora::desktop {
namespace {

using text::lower;

int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// application/x-www-form-urlencoded decoding of one key or value.
std::string form_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      // Decodes "%41" to "A"; a '%' not followed by two hex digits falls through and is copied as
      // is.
      out.push_back(static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

}  // namespace

std::optional<std::string> deep_link_route(std::string_view text) {
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return std::nullopt;
  boost::urls::url_view u = *parsed;
  // The scheme is compared case-insensitively, but the host must be exactly "billing" as encoded.
  if (lower(u.scheme()) != "velmora") return std::nullopt;
  if (!u.has_authority() || u.encoded_host() != "billing") return std::nullopt;
  std::string_view query = u.has_query() ? std::string_view(u.encoded_query()) : std::string_view();
  std::size_t start = 0;
  while (start <= query.size() && !query.empty()) {
    std::size_t amp = query.find('&', start);
    std::string_view pair =
        query.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    // Empty pairs from "&&" or a trailing "&" are skipped.
    if (!pair.empty()) {
      std::size_t eq = pair.find('=');
      std::string key = form_decode(pair.substr(0, eq));
      // Only the first checkout key counts and its value must match exactly, so "Success" or a
      // missing value gives plain "/billing".
      if (key == "checkout") {
        std::string value = eq == std::string_view::npos ? "" : form_decode(pair.substr(eq + 1));
        if (value == "success") return "/billing?checkout=success";
        if (value == "cancel") return "/billing?checkout=cancel";
        return "/billing";
      }
    }
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
  // A billing link without a checkout key, or with no query at all, still routes to /billing.
  return "/billing";
}

std::optional<std::string> first_route(const std::vector<std::string>& urls) {
  for (auto& u : urls)
    if (auto r = deep_link_route(u)) return r;
  return std::nullopt;
}

std::optional<std::string> deep_link_of_arguments(const std::vector<std::string>& argv,
                                                  const std::vector<std::string>& schemes) {
  // Returns the raw argument, not its route; any extra argument disables the hand-over.
  if (argv.size() != 2) return std::nullopt;
  auto parsed = boost::urls::parse_uri(argv[1]);
  if (!parsed) return std::nullopt;
  std::string scheme = lower(parsed->scheme());
  for (auto& s : schemes)
    if (scheme == lower(s)) return argv[1];
  return std::nullopt;
}

}  // namespace velmora::desktop
