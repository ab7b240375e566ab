#include "api/router.hpp"
#include "core/log/log.hpp"
#include "domain/provider/registry.hpp"

#include <csignal>

namespace velmora::api {

void register_health_routes(http::Router& r, StatePtr state) {
  r.get("/livez", [](http::Request&) -> asio::awaitable<http::Response> {
    co_return http::Response::json_body({{"status", "ok"}});
  });

  r.get("/health", [state](http::Request&) -> asio::awaitable<http::Response> {
    nlohmann::json providers = nlohmann::json::object();
    if (auto registry = state->provider_registry)
      for (const auto& [id, status] : co_await registry->health()) providers[id] = status;
    co_return http::Response::json_body({{"status", "ok"}, {"providers", providers}});
  });

  r.post("/shutdown", [](http::Request& req) -> asio::awaitable<http::Response> {
    if (!req.is_local())
      co_return http::Response::error(403, "This endpoint is only accessible from localhost");
    log::get("health")->info("Shutdown requested via /shutdown endpoint");
    std::raise(SIGINT);
    co_return http::Response::json_body({{"status", "shutting_down"}});
  });
}

}  // namespace velmora::api
