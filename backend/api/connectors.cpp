// /api/connectors: the connectors' states, custom connectors, switches, sign-in, tokens.
#include "api/mcp_routes.hpp"
#include "api/oauth_result_page.hpp"
#include "api/ordered_answer.hpp"
#include "api/router.hpp"
#include "core/http/query.hpp"
#include "domain/connector/connector_registry.hpp"
#include "domain/mcp/oauth.hpp"
#include "infra/config/settings.hpp"

namespace velmora::api {
namespace {

using nlohmann::ordered_json;

bool web_address(const std::string& url) {
  auto lower = url.substr(0, 8);
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return (lower.rfind("http://", 0) == 0 && url.size() > 7) || (lower.rfind("https://", 0) == 0 && url.size() > 8);
}

}  // namespace

void register_connectors_routes(http::Router& r, std::shared_ptr<ConnectorRegistry> registry,
                                std::shared_ptr<Settings> settings) {
  // Builds the answer most routes share: an optional "success" flag, then the full connector
  // status map, with ordered_json keeping that key order. Without a registry the map is empty.
  auto with_map = [registry](std::optional<bool> success) {
    ordered_json out = ordered_json::object();
    if (success) out["success"] = *success;
    out["connectors"] = registry ? registry->status() : ordered_json::object();
    return ordered_answer(out);
  };

  r.get("/api/connectors", [with_map](http::Request&) -> asio::awaitable<http::Response> {
    co_return with_map(std::nullopt);
  });

  // The browser-facing OAuth redirect. Code and state must both be in the query, and the answer is
  // an HTML result page carrying the state and the event name "connector-auth-complete". Without a
  // registry the page reports failure.
  r.get("/api/connectors/oauth/callback", [registry](http::Request& req) -> asio::awaitable<http::Response> {
    std::string code = http::query_required(req, "code");
    std::string state = http::query_required(req, "state");
    bool ok = false;
    if (registry) ok = co_await registry->complete_auth(state, code);
    ordered_json extra;
    extra["state"] = state;
    co_return http::Response::text(render_oauth_result(ok, "connector-auth-complete", extra),
                                   "text/html; charset=utf-8");
  });

  r.get("/api/connectors/{id}", [registry](http::Request& req) -> asio::awaitable<http::Response> {
    const std::string& id = req.param("id");
    // The whole status map is built and the id is looked up in it; an unknown id is a 404 rather
    // than a success-false answer.
    auto map = registry ? registry->status() : ordered_json::object();
    if (!map.contains(id)) throw http::HttpError(404, "Connector not found: " + id);
    co_return ordered_answer(map[id]);
  });

  r.post("/api/connectors", [registry](http::Request& req) -> asio::awaitable<http::Response> {
    auto body = http::object_body(req);
    std::string id = http::require_string(body, "id");
    std::string name = http::require_string(body, "name");
    std::string url = http::require_string(body, "url");
    std::string description = http::optional_string(body, "description").value_or("");
    std::string category = http::optional_string(body, "category").value_or("custom");
    // An empty id is a 400. A missing registry, or a URL without a web scheme, comes back as a
    // normal answer with success false.
    if (id.empty()) throw http::HttpError(400, "Connector id must not be empty");
    if (!registry) co_return ordered_answer({{"success", false}, {"error", "Connector system not available"}});
    if (!web_address(url))
      co_return ordered_answer({{"success", false}, {"error", "Connector address must start with http:// or https://"}});
    std::optional<ConnectorInfo> added;
    std::string refused;
    // Only ConnectorExists becomes a success-false answer carrying its message; other exceptions
    // leave the handler. If no connector is returned and nothing is thrown, the error text is
    // empty.
    try {
      added = co_await registry->register_custom(id, name, url, description, category);
    } catch (const ConnectorExists& e) {
      refused = e.what();
    }
    if (!added) co_return ordered_answer({{"success", false}, {"error", refused}});
    co_return ordered_answer({{"success", true}, {"connector", added->to_dict()}});
  });

  r.del("/api/connectors/{id}", [registry](http::Request& req) -> asio::awaitable<http::Response> {
    bool ok = false;
    // A missing registry is answered the same as a connector that could not be removed.
    if (registry) ok = co_await registry->remove_custom(req.param("id"));
    if (ok) co_return ordered_answer({{"success", true}});
    co_return ordered_answer({{"success", false}, {"error", "Not found or not a custom connector"}});
  });

  r.post("/api/connectors/{id}/token", [registry, with_map](http::Request& req) -> asio::awaitable<http::Response> {
    auto body = http::object_body(req);
    std::string token = http::require_string(body, "token");
    const std::string& id = req.param("id");
    // An unknown id is answered with success false before any token is stored.
    if (!registry || !registry->get(id))
      co_return ordered_answer({{"success", false}, {"error", "Connector not found: " + id}});
    co_await registry->set_token(id, token);
    co_return with_map(true);
  });

  // One lambda serves both routes: the captured flag chooses enable or disable, and the answer
  // carries its result and the map.
  for (bool on : {true, false}) {
    r.post(on ? "/api/connectors/{id}/enable" : "/api/connectors/{id}/disable",
           [registry, with_map, on](http::Request& req) -> asio::awaitable<http::Response> {
             const std::string& id = req.param("id");
             bool ok = false;
             if (registry && on) ok = co_await registry->enable(id);
             if (registry && !on) ok = co_await registry->disable(id);
             co_return with_map(ok);
           });
  }

  r.post("/api/connectors/{id}/connect", [registry, settings](http::Request& req) -> asio::awaitable<http::Response> {
    std::string id = req.param("id");
    // Sign-in is handed to start_sign_in with the registry as a raw pointer that may be null, and
    // with the message to use when OAuth discovery fails.
    co_return co_await start_sign_in(registry.get(), *settings, id,
                                     "Could not discover OAuth server for this connector");
  });

  r.post("/api/connectors/{id}/auth-callback", [registry, with_map](http::Request& req) -> asio::awaitable<http::Response> {
    auto body = http::object_body(req);
    std::string code = http::require_string(body, "code");
    std::string state = http::require_string(body, "state");
    bool ok = false;
    // The JSON counterpart of the OAuth callback above: code and state come from the body, and the
    // result is reported with the status map instead of a page.
    if (registry) ok = co_await registry->complete_auth(state, code);
    co_return with_map(ok);
  });

  r.post("/api/connectors/{id}/disconnect", [registry, with_map](http::Request& req) -> asio::awaitable<http::Response> {
    bool ok = false;
    // Disconnect and reconnect share this shape: the registry's result, false without a registry,
    // plus the refreshed map.
    if (registry) ok = co_await registry->disconnect(req.param("id"));
    co_return with_map(ok);
  });

  r.post("/api/connectors/{id}/reconnect", [registry, with_map](http::Request& req) -> asio::awaitable<http::Response> {
    bool ok = false;
    if (registry) ok = co_await registry->reconnect(req.param("id"));
    co_return with_map(ok);
  });
}

}  // namespace velmora::api
