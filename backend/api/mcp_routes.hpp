// The MCP routes and the redirect address of the backend's own OAuth callbacks.
#pragma once
#include "core/http/http.hpp"

#include <memory>
#include <string>

namespace velmora {
struct Settings;
class ConnectorRegistry;
}  // namespace velmora

namespace velmora::api {

inline constexpr const char* kMcpOAuthCallbackPath = "/api/mcp/oauth/callback";
inline constexpr const char* kConnectorOAuthCallbackPath = "/api/connectors/oauth/callback";

void register_mcp_routes(http::Router& r, std::shared_ptr<ConnectorRegistry> registry,
                         std::shared_ptr<Settings> settings);

// Starts the sign-in of connector or MCP server `id` with the connectors' callback: answers
// {success, auth_url, state}, or {success: false, error} with the refusal or `undiscovered`.
asio::awaitable<http::Response> start_sign_in(ConnectorRegistry* registry, const Settings& settings,
                                              std::string id, const char* undiscovered);

// "http://" + host ("localhost" for "0.0.0.0") + ":" + port + path.
std::string oauth_redirect_uri(const Settings& settings, const std::string& path);

}  // namespace velmora::api
