// The agents of the registry (/api/agents, /api/agents/{name}).
#include "domain/agent/agent.hpp"
#include "core/http/query.hpp"
#include "api/router.hpp"

namespace velmora::api {

void register_agents_routes(http::Router& r, StatePtr state) {
  r.get("/api/agents", [state](http::Request& req) -> asio::awaitable<http::Response> {
    bool include_hidden = query_bool(req, "include_hidden", false);
    nlohmann::json out = nlohmann::json::array();
    if (state->agent_registry)
      for (const auto& a : state->agent_registry->list_agents(include_hidden))
        out.push_back(a->to_json());
    co_return http::Response::json_body(out);
  });

  r.get("/api/agents/{name}", [state](http::Request& req) -> asio::awaitable<http::Response> {
    const std::string& name = req.param("name");
    auto agent = state->agent_registry ? state->agent_registry->get(name) : nullptr;
    if (!agent) throw http::HttpError(404, "Agent not found: " + name);
    co_return http::Response::json_body(agent->to_json());
  });
}

}  // namespace velmora::api
