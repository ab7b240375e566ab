/*
 * Turns a call to an unknown tool into a failed result that names the tool taken from the "name"
 * argument.
 */
#include "domain/tool/invalid_tool.hpp"

namespace velmora {

std::string InvalidTool::description() const {
  return "Fallback for unrecognized tool calls";
}

nlohmann::json InvalidTool::parameters_schema() const {
  return {
      {"type", "object"},
      {"properties",
       {{"name", {{"type", "string"}, {"description", "The tool name that was not recognised"}}}}}};
}

asio::awaitable<ToolResult> InvalidTool::execute(nlohmann::json args, const ToolContext&) {
  // Arguments that are not an object, or a "name" that is missing or not a string, leave
  // "unknown".
  std::string name = "unknown";
  if (args.is_object()) {
    if (auto it = args.find("name"); it != args.end() && it->is_string())
      name = it->get<std::string>();
  }
  co_return ToolResult::fail("Tool '" + name +
                             "' is not available. Check the tool name and try again.");
}

}  // namespace velmora
