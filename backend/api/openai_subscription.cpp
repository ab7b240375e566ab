// The ChatGPT subscription sign-in: /api/config/openai-subscription (status, DELETE), /login,
// /callback and /manual-callback.
#include "api/ordered_answer.hpp"
#include "api/router.hpp"

#include "core/log/log.hpp"
#include "domain/provider/openai_signin.hpp"

namespace velmora::api {

// Every handler captures the shared sign-in object by value, so it lives as long as the router
// keeps the handlers.
void register_openai_subscription_routes(http::Router& r, std::shared_ptr<OpenAISignIn> signin) {
  r.get("/api/config/openai-subscription",
        [signin](http::Request&) -> asio::awaitable<http::Response> {
          co_return ordered_answer(signin->status());
        });

  r.post("/api/config/openai-subscription/login", [signin](http::Request&) -> asio::awaitable<http::Response> {
    co_return http::Response::json_body({{"auth_url", signin->login()}});
  });

  r.get("/api/config/openai-subscription/callback", [signin](http::Request& req) -> asio::awaitable<http::Response> {
    QueryMap query;
    // Query parameters are copied into a QueryMap; try_emplace keeps the first value when a key
    // repeats.
    for (const auto& [k, v] : req.query) query.try_emplace(k, v);
    // callback_page gets a failure format string and returns the HTML page and HTTP status, which
    // are sent back as they are.
    HtmlPage page = co_await signin->callback_page(query, "OAuth flow failed: {}");
    co_return http::Response::text(std::move(page.html), "text/html; charset=utf-8", page.status);
  });

  r.post("/api/config/openai-subscription/manual-callback",
         [signin](http::Request& req) -> asio::awaitable<http::Response> {
           std::string url = http::require_string(req.json_body(), "callback_url");
           std::string email;
           try {
             email = co_await signin->manual_callback(url);
           } catch (const SignInError& e) {
             // A SignInError becomes an HttpError with the same status and message; any other
             // exception passes through unchanged.
             throw http::HttpError(e.status, e.what());
           }
           co_return ordered_answer({{"success", true}, {"email", email}});
         });

  r.del("/api/config/openai-subscription", [signin](http::Request&) -> asio::awaitable<http::Response> {
    // The answer is whatever status sign_out returns, sent through ordered_answer so its keys keep
    // their order.
    auto status = co_await signin->sign_out();
    co_return ordered_answer(status);
  });
}

}  // namespace velmora::api
