// Who may call the backend, checked before routing:
// - Host: only loopback names (127.0.0.1, localhost, [::1], with or without a port) are local;
//   any other Host is refused with 403 "Host not allowed" while remote access is off (DNS
//   rebinding), and goes to the remote-access guard while it is on.
// - Origin: a request that carries one must come from the app's own origins (the desktop page,
//   this server on 127.0.0.1/localhost, the tunnel while remote access is on, and the
//   `allowed_origins` setting); others get 403 "Origin not allowed", preflight or not.
// Allowed cross-origin requests get credentials-enabled CORS headers with the requesting origin.
#pragma once
#include "core/http/http.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {
struct Settings;

// The desktop window's page origin.
inline constexpr std::string_view kDesktopOrigin = "velmora-app://localhost";

struct OriginPolicy {
  std::uint16_t port = 0;                   // the listening port
  bool remote_access = false;               // remote access on: the tunnel origin is allowed
  std::vector<std::string> tunnel_origins;  // public addresses of the tunnel, if any
  std::string extra_origins;                // the `allowed_origins` setting, comma separated

  bool allows(std::string_view origin) const;
};

// The origin part ("scheme://host[:port]") of an address, lower-cased, without a path.
std::string origin_of(std::string_view url);

// 403 "Host not allowed" for a non-loopback Host while remote access is off, else nullopt.
std::optional<http::Response> refuse_host(const http::Request& req, const OriginPolicy& policy);
// 403 "Origin not allowed" for an Origin outside the policy, else nullopt.
std::optional<http::Response> refuse_origin(const http::Request& req, const OriginPolicy& policy);

// A CORS preflight request (OPTIONS with Access-Control-Request-Method).
bool is_preflight(const http::Request& req);
// The answer to an allowed preflight request.
http::Response preflight_response(const http::Request& req);
// Adds the CORS headers for an allowed request that carries an Origin.
void add_cors_headers(const http::Request& req, http::Response& res);

}  // namespace velmora
