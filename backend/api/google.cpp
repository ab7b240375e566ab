// /api/google: the Google Workspace sign-in and the stored tokens' state.
#include "api/mcp_routes.hpp"
#include "core/text/html.hpp"
#include "api/oauth_result_page.hpp"
#include "api/ordered_answer.hpp"
#include "api/router.hpp"
#include "core/http/query.hpp"
#include "core/log/log.hpp"
#include "domain/connector/connector_registry.hpp"
#include "domain/connector/google_auth.hpp"
#include "infra/config/settings.hpp"

namespace velmora::api {
namespace {

// Used for the callback's failure outcomes. The text is HTML-escaped because it can include the
// exchange's error message.
http::Response paragraph_page(const std::string& text) {
  return http::Response::text("<!DOCTYPE html><html><head><meta charset=\"utf-8\"></head><body><p>" +
                                  html_escape(text) + "</p></body></html>",
                              "text/html; charset=utf-8");
}

}  // namespace

void register_google_routes(http::Router& r, std::shared_ptr<ConnectorRegistry> registry,
                            std::shared_ptr<Settings> settings) {
  // One sign-in object is captured by both the start and callback routes, so the callback
  // completes against the same object that issued the state.
  auto sign_in = std::make_shared<GoogleSignIn>(settings);

  r.post("/api/google/auth-start", [sign_in, settings](http::Request&) -> asio::awaitable<http::Response> {
    auto start = sign_in->start(oauth_redirect_uri(*settings, "/api/google/callback"));
    // A missing start result is answered with a 200 and "success": false, not an HTTP error, so
    // the client reads the reason from the body.
    if (!start)
      co_return ordered_answer(
          {{"success", false}, {"error", "Google OAuth not configured (missing VELMORA_GOOGLE_CLIENT_ID)"}});
    co_return ordered_answer({{"success", true}, {"auth_url", start->auth_url}, {"state", start->state}});
  });

  r.get("/api/google/callback", [sign_in, registry](http::Request& req) -> asio::awaitable<http::Response> {
    std::string code = http::query_required(req, "code");
    std::string state = http::query_required(req, "state");
    auto outcome = co_await sign_in->complete(state, code);
    using Kind = GoogleSignIn::Outcome::Kind;
    // Each failure kind ends on a plain page: an unknown state, a refused exchange showing its
    // numeric status, or a failure with its message. Only a success falls through.
    if (outcome.kind == Kind::invalid_state) co_return paragraph_page("Invalid state. Please try again.");
    if (outcome.kind == Kind::refused) co_return paragraph_page("Token exchange failed: " + std::to_string(outcome.status));
    if (outcome.kind == Kind::failed) co_return paragraph_page("Error: " + outcome.message);
    // On success the new credentials are handed to the registry before the google-workspace
    // connector is reconnected. A reconnect error is only logged, so the browser still gets the
    // success page.
    if (registry) {
      registry->inject_google_credentials();
      std::string failure;
      const std::string id = kGoogleWorkspaceId;
      try {
        co_await registry->reconnect(id);
      } catch (const std::exception& e) {
        failure = e.what();
      }
      if (!failure.empty()) log::get("google")->warn("Failed to reconnect google-workspace: {}", failure);
    }
    nlohmann::ordered_json extra;
    // The opener window receives type "connector-auth-complete", success true and this connector
    // id.
    extra["connector"] = kGoogleWorkspaceId;
    co_return http::Response::text(render_oauth_result(true, "connector-auth-complete", extra),
                                   "text/html; charset=utf-8");
  });

  r.get("/api/google/status", [settings](http::Request&) -> asio::awaitable<http::Response> {
    // Token state is read from the project directory on each request.
    co_return ordered_answer(google_token_status(settings->project_dir));
  });
}

}  // namespace velmora::api
