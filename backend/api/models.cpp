// GET /api/models and POST /api/models/refresh.
#include "api/router.hpp"
#include "infra/config/settings.hpp"
#include "core/log/log.hpp"
#include "domain/provider/account.hpp"
#include "domain/provider/registry.hpp"

namespace velmora::api {

void register_models_routes(http::Router& r, std::shared_ptr<Settings> settings,
                            std::shared_ptr<ProviderRegistry> providers) {
  r.get("/api/models", [settings, providers](http::Request&) -> asio::awaitable<http::Response> {
    auto registry = providers;
    nlohmann::json out = nlohmann::json::array();
    // Without a registry the answer is an empty array, not an error.
    if (!registry) co_return http::Response::json_body(out);
    auto models = registry->all_models();
    // An empty model index triggers one refresh, then it is read again. If it is still empty the
    // answer is [].
    if (models.empty()) {
      log::get("api")->info("Model index empty — attempting auto-refresh");
      co_await refresh_with_token_retry(settings, registry);
      models = registry->all_models();
    }
    for (const auto& m : models) out.push_back(m);
    co_return http::Response::json_body(out);
  });

  r.post("/api/models/refresh", [settings, providers](http::Request&) -> asio::awaitable<http::Response> {
    nlohmann::json refreshed = nlohmann::json::object();
    // With no registry the refresh is skipped and "refreshed" stays {}.
    if (auto registry = providers) {
      auto result = co_await refresh_with_token_retry(settings, registry);
      // Reports a count per provider, not the models. Example: a provider "x" returning 12 models
      // gives {"refreshed": {"x": 12}}.
      for (const auto& [id, models] : result) refreshed[id] = models.size();
    }
    co_return http::Response::json_body({{"refreshed", refreshed}});
  });
}

}  // namespace velmora::api
