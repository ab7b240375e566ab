// search: ranked full-text search of the session's workspace index, with context snippets.
#pragma once
#include "domain/tool/tool.hpp"

namespace velmora {

class SearchTool : public ToolDefinition {
 public:
  std::string id() const override { return "search"; }
  std::string description() const override;
  nlohmann::json parameters_schema() const override;
  bool fixed_spec() const override { return true; }
  asio::awaitable<ToolResult> execute(nlohmann::json args, const ToolContext& ctx) override;
};

}  // namespace velmora
