/*
 * Decides which Host and Origin headers may reach the backend and builds the CORS answers for
 * those that may. `OriginPolicy::allows` lower-cases and trims the origin, then requires an exact
 * match against one of these: the desktop origin, the loopback addresses on the policy's port, the
 * tunnel origins when remote access is on, or an entry of the comma-separated setting.
 */
#include "host/request_policy.hpp"
#include "common/text.hpp"

#include <algorithm>
#include <cctype>

namespace velmora {
namespace {

using text::lower;
using text::trim;

}  // namespace

std::string origin_of(std::string_view url) {
  std::string u = lower(trim(url));
  auto scheme_end = u.find("://");
  if (scheme_end == std::string::npos) return u;
  auto path = u.find('/', scheme_end + 3);
  if (path != std::string::npos) u.erase(path);
  return u;
}

bool OriginPolicy::allows(std::string_view origin) const {
  std::string o = lower(trim(origin));
  if (o == kDesktopOrigin) return true;
  std::string p = std::to_string(port);
  if (o == "http://127.0.0.1:" + p || o == "http://localhost:" + p) return true;
  if (remote_access)
    for (const auto& t : tunnel_origins)
      if (!t.empty() && o == origin_of(t)) return true;
  std::string_view rest = extra_origins;
  while (!rest.empty()) {
    auto comma = rest.find(',');
    std::string item = origin_of(rest.substr(0, comma));
    if (!item.empty() && item == o) return true;
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return false;
}

std::optional<http::Response> refuse_host(const http::Request& req, const OriginPolicy& policy) {
  // Browsers always send Host; a request without one cannot come from a rebound name.
  if (auto host = req.header("host"); host && !is_loopback_host(*host) && !policy.remote_access)
    return http::Response::error(403, "Host not allowed");
  return std::nullopt;
}

std::optional<http::Response> refuse_origin(const http::Request& req, const OriginPolicy& policy) {
  if (auto origin = req.header("origin"); origin && !policy.allows(*origin))
    return http::Response::error(403, "Origin not allowed");
  return std::nullopt;
}

bool is_preflight(const http::Request& req) {
  // An OPTIONS request that lacks either header is not treated as a preflight.
  return req.method == "OPTIONS" && req.header("origin") &&
         req.header("access-control-request-method");
}

http::Response preflight_response(const http::Request& req) {
  http::Response res = http::Response::text("OK");
  add_cors_headers(req, res);
  res.set_header("Access-Control-Allow-Methods", "DELETE, GET, HEAD, OPTIONS, PATCH, POST, PUT");
  if (auto h = req.header("access-control-request-headers"))
    res.set_header("Access-Control-Allow-Headers", *h);
  // Browsers may cache this preflight answer for 600 seconds.
  res.set_header("Access-Control-Max-Age", "600");
  return res;
}

void add_cors_headers(const http::Request& req, http::Response& res) {
  auto origin = req.header("origin");
  if (!origin) return;
  // Credentials are allowed, so the answer names the requesting origin, never "*".
  res.set_header("Access-Control-Allow-Origin", *origin);
  res.set_header("Access-Control-Allow-Credentials", "true");
  res.set_header("Access-Control-Expose-Headers", "Content-Disposition");
  // Tells caches that the answer depends on the requesting origin.
  res.set_header("Vary", "Origin");
}

}  // namespace velmora
