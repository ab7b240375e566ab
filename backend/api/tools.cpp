// GET /api/tools and GET /api/tools/{tool_id}.
#include "api/router.hpp"
#include "domain/tool/tool_registry.hpp"

namespace velmora::api {

void register_tools_routes(http::Router& r, std::shared_ptr<ToolRegistry> tools) {
  // Lists the registered tools, leaving out the one whose id is "invalid". A null registry gives
  // an empty array.
  r.get("/api/tools", [tools](http::Request&) -> asio::awaitable<http::Response> {
    nlohmann::json out = nlohmann::json::array();
    if (tools) {
      for (const auto& tool : tools->all_tools()) {
        std::string id = tool->id();
        if (id == "invalid") continue;
        out.push_back({{"id", id}, {"description", tool->description()}});
      }
    }
    co_return http::Response::json_body(out);
  });

  r.get("/api/tools/{tool_id}", [tools](http::Request& req) -> asio::awaitable<http::Response> {
    const auto& tool_id = req.param("tool_id");
    // This route has no "invalid" filter, so that tool can still be fetched by id. A null registry
    // and an unknown id both give 404.
    ToolPtr tool = tools ? tools->get(tool_id) : nullptr;
    if (!tool) throw http::HttpError(404, "Tool not found: " + tool_id);
    co_return http::Response::json_body({{"id", tool->id()},
                                         {"description", tool->description()},
                                         {"parameters", tool->parameters_schema()}});
  });
}

}  // namespace velmora::api
