// The plugins (/api/plugins/status, /api/plugins/{name}, its /enable and /disable).
#include "api/ordered_answer.hpp"
#include "api/router.hpp"
#include "domain/plugin/plugin_manager.hpp"

namespace velmora::api {

void register_plugins_routes(http::Router& r, std::shared_ptr<PluginManager> plugins) {
  // Without a plugin manager the status is an empty object, so the status and toggle routes still
  // answer.
  auto status = [plugins] {
    return plugins ? plugins->status() : nlohmann::ordered_json::object();
  };
  r.get("/api/plugins/status", [status](http::Request&) -> asio::awaitable<http::Response> {
    co_return ordered_answer({{"plugins", status()}});
  });
  r.get("/api/plugins/{name}", [plugins](http::Request& req) -> asio::awaitable<http::Response> {
    const std::string& name = req.param("name");
    // A missing manager is treated like an unknown name, giving 404.
    auto detail = plugins ? plugins->detail(name) : std::nullopt;
    if (!detail) throw http::HttpError(404, "Plugin not found: " + name);
    co_return ordered_answer(*detail);
  });
  // One loop registers both toggles; on picks the path and whether enable or disable is called.
  for (bool on : {true, false}) {
    r.post(on ? "/api/plugins/{name}/enable" : "/api/plugins/{name}/disable",
           [plugins, status, on](http::Request& req) -> asio::awaitable<http::Response> {
             const std::string& name = req.param("name");
             bool ok = false;
             if (plugins && on) ok = co_await plugins->enable(name);
             if (plugins && !on) ok = co_await plugins->disable(name);
             // ok stays false when there is no manager; the answer also carries the full status
             // read after the change.
             co_return ordered_answer({{"success", ok}, {"plugins", status()}});
           });
  }
}

}  // namespace velmora::api
