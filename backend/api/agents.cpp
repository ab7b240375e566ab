// The agents of the registry (/api/agents, /api/agents/{name}).
#include "domain/agent/agent.hpp"
#include "core/http/query.hpp"
#include "api/router.hpp"

namespace velmora::api {

void register_agents_routes(http::Router& r, std::shared_ptr<AgentRegistry> agents) {
  // This lists agents as JSON, with include_hidden defaulting to false; a null registry yields an
  // empty array rather than an error.
  r.get("/api/agents", [agents](http::Request& req) -> asio::awaitable<http::Response> {
    bool include_hidden = http::query_bool(req, "include_hidden", false);
    nlohmann::json out = nlohmann::json::array();
    if (agents)
      for (const auto& a : agents->list_agents(include_hidden))
        out.push_back(a->to_json());
    co_return http::Response::json_body(out);
  });

  r.get("/api/agents/{name}", [agents](http::Request& req) -> asio::awaitable<http::Response> {
    const std::string& name = req.param("name");
    // A null registry is treated like an unknown name, so both answer 404 with the name in the
    // message.
    auto agent = agents ? agents->get(name) : nullptr;
    if (!agent) throw http::HttpError(404, "Agent not found: " + name);
    co_return http::Response::json_body(agent->to_json());
  });
}

}  // namespace velmora::api
