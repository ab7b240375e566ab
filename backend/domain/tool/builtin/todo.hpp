// todo: the session's to-do list, replaced whole by each call.
#pragma once
#include "domain/tool/tool.hpp"

namespace velmora {

class TodoTool : public ToolDefinition {
 public:
  std::string id() const override { return "todo"; }
  std::string description() const override;
  nlohmann::json parameters_schema() const override;
  asio::awaitable<ToolResult> execute(nlohmann::json args, const ToolContext& ctx) override;
};

}  // namespace velmora
