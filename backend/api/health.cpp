/*
 * Registers the process-level routes. /livez always answers "ok" without touching anything.
 * /health adds each provider's health from the registry, or an empty object when there is none.
 * /shutdown, for local callers only, raises SIGINT in this process and answers "shutting_down".
 */
#include "api/router.hpp"
#include "core/log/log.hpp"
#include "domain/provider/registry.hpp"

#include <csignal>

namespace velmora::api {

void register_health_routes(http::Router& r, std::shared_ptr<ProviderRegistry> providers) {
  r.get("/livez", [](http::Request&) -> asio::awaitable<http::Response> {
    co_return http::Response::json_body({{"status", "ok"}});
  });

  r.get("/health", [registry = std::move(providers)](http::Request&) -> asio::awaitable<http::Response> {
    nlohmann::json status_by_provider = nlohmann::json::object();
    if (registry)
      for (const auto& [id, status] : co_await registry->health()) status_by_provider[id] = status;
    co_return http::Response::json_body({{"status", "ok"}, {"providers", status_by_provider}});
  });

  r.post("/shutdown", [](http::Request& req) -> asio::awaitable<http::Response> {
    // A non-local caller gets a 403 before anything is logged or signalled.
    if (!req.is_local())
      co_return http::Response::error(403, "This endpoint is only accessible from localhost");
    log::get("health")->info("Shutdown requested via /shutdown endpoint");
    // The signal goes to this process, so shutdown runs through its own SIGINT handling. The JSON
    // reply is still returned after the raise.
    std::raise(SIGINT);
    co_return http::Response::json_body({{"status", "shutting_down"}});
  });
}

}  // namespace velmora::api
