// /api/mcp: the MCP servers' states, reconnect, sign-in and sign-out.
#include "api/mcp_routes.hpp"
#include "api/ordered_answer.hpp"
#include "api/oauth_result_page.hpp"
#include "core/http/query.hpp"
#include "infra/config/settings.hpp"
#include "domain/connector/connector_registry.hpp"
#include "domain/mcp/oauth.hpp"

namespace velmora::api {
namespace {

using json = nlohmann::json;

// Builds {success, servers}. "success" is left out when none is given, as in the status route. A
// null registry gives an empty servers object. The replace handler substitutes invalid UTF-8
// instead of throwing during dump.
http::Response with_servers(const ConnectorRegistry* registry, std::optional<bool> success) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  if (success) out["success"] = *success;
  out["servers"] = registry ? registry->status() : nlohmann::ordered_json::object();
  // Written as it stands: the servers keep their order.
  return http::Response::text(out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace),
                              "application/json");
}

}  // namespace

std::string oauth_redirect_uri(const Settings& settings, const std::string& path) {
  std::string host = settings.host == "0.0.0.0" || settings.host.empty() ? "localhost" : settings.host;
  return "http://" + host + ":" + std::to_string(settings.port) + path;
}

asio::awaitable<http::Response> start_sign_in(ConnectorRegistry* registry, const Settings& settings,
                                              std::string id, const char* undiscovered) {
  std::optional<McpAuthStart> started;
  const std::string redirect = oauth_redirect_uri(settings, kConnectorOAuthCallbackPath);
  std::string refused;
  try {
    // Only SignInRefused is caught and turned into an answer; any other exception from connect
    // propagates out of the route.
    if (registry) started = co_await registry->connect(id, redirect);
  } catch (const mcp::SignInRefused& e) {
    refused = e.what();
  }
  // The refusal is checked first because `started` stays empty when connect throws. A refusal with
  // an empty message falls through to the `undiscovered` error.
  if (!refused.empty()) co_return ordered_answer({{"success", false}, {"error", refused}});
  // Reached with a null registry as well as when connect yields no sign-in.
  if (!started) co_return ordered_answer({{"success", false}, {"error", undiscovered}});
  co_return ordered_answer({{"success", true}, {"auth_url", started->auth_url}, {"state", started->state}});
}

void register_mcp_routes(http::Router& r, std::shared_ptr<ConnectorRegistry> registry,
                         std::shared_ptr<Settings> settings) {
  r.get("/api/mcp/status", [registry](http::Request&) -> asio::awaitable<http::Response> {
    // Status only, so the answer carries no "success" field.
    co_return with_servers(registry.get(), std::nullopt);
  });

  r.get("/api/mcp/oauth/callback", [registry](http::Request& req) -> asio::awaitable<http::Response> {
    std::string code = http::query_required(req, "code");
    std::string state = http::query_required(req, "state");
    bool ok = false;
    // Without a registry the page reports failure. The state is passed on to the opener together
    // with the outcome.
    if (registry) ok = co_await registry->complete_auth(state, code);
    nlohmann::ordered_json extra;
    extra["state"] = state;
    co_return http::Response::text(render_oauth_result(ok, "mcp-auth-complete", extra),
                                   "text/html; charset=utf-8");
  });

  r.post("/api/mcp/{name}/reconnect", [registry](http::Request& req) -> asio::awaitable<http::Response> {
    bool ok = false;
    // Answers the reconnect result together with the refreshed server list.
    if (registry) ok = co_await registry->reconnect(req.param("name"));
    co_return with_servers(registry.get(), ok);
  });

  // The browser comes back to the connectors' callback route.
  r.post("/api/mcp/{name}/auth-start", [registry, settings](http::Request& req) -> asio::awaitable<http::Response> {
    std::string name = req.param("name");
    co_return co_await start_sign_in(registry.get(), *settings, name,
                                     "Could not discover OAuth server for this MCP endpoint");
  });

  r.post("/api/mcp/{name}/auth-callback", [registry](http::Request& req) -> asio::awaitable<http::Response> {
    json body = req.json_body();
    // A body that is not a JSON object is rejected with a validation error located at "body",
    // before code and state are required as strings.
    if (!body.is_object()) http::throw_validation({{{"body"}, "Input should be a valid dictionary", "dict_type"}});
    std::string code = http::require_string(body, "code");
    std::string state = http::require_string(body, "state");
    bool ok = false;
    // The same completion as the GET callback, but answered as JSON with the server list instead
    // of an HTML page.
    if (registry) ok = co_await registry->complete_auth(state, code);
    co_return with_servers(registry.get(), ok);
  });

  r.post("/api/mcp/{name}/disconnect", [registry](http::Request& req) -> asio::awaitable<http::Response> {
    bool ok = false;
    // Without a registry this reports failure and an empty server list.
    if (registry) ok = co_await registry->disconnect(req.param("name"));
    co_return with_servers(registry.get(), ok);
  });
}

}  // namespace velmora::api
