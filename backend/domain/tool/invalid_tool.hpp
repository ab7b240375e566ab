// The answer to calls of tools that do not exist.
#pragma once
#include "domain/tool/tool.hpp"

namespace velmora {

class InvalidTool : public ToolDefinition {
 public:
  std::string id() const override { return "invalid"; }
  std::string description() const override;
  nlohmann::json parameters_schema() const override;
  bool fixed_spec() const override { return true; }
  asio::awaitable<ToolResult> execute(nlohmann::json args, const ToolContext& ctx) override;
};

}  // namespace velmora
