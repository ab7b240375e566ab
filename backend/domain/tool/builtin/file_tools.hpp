// The file tools: read, write, edit, apply_patch, glob and grep. Their file work runs on the
// worker pool so that a large tree or file never stalls the event loop.
#pragma once
#include "domain/tool/tool.hpp"

#include <string>
#include <vector>

namespace velmora {

class ReadTool : public ToolDefinition {
 public:
  std::string id() const override { return "read"; }
  std::string description() const override;
  nlohmann::json parameters_schema() const override;
  bool fixed_spec() const override { return true; }
  asio::awaitable<ToolResult> execute(nlohmann::json args, const ToolContext& ctx) override;
};

class WriteTool : public ToolDefinition {
 public:
  std::string id() const override { return "write"; }
  std::string description() const override;
  nlohmann::json parameters_schema() const override;
  bool fixed_spec() const override { return true; }
  asio::awaitable<ToolResult> execute(nlohmann::json args, const ToolContext& ctx) override;
};

class EditTool : public ToolDefinition {
 public:
  std::string id() const override { return "edit"; }
  std::string description() const override;
  nlohmann::json parameters_schema() const override;
  bool fixed_spec() const override { return true; }
  asio::awaitable<ToolResult> execute(nlohmann::json args, const ToolContext& ctx) override;
};

class ApplyPatchTool : public ToolDefinition {
 public:
  std::string id() const override { return "apply_patch"; }
  std::string description() const override;
  nlohmann::json parameters_schema() const override;
  bool fixed_spec() const override { return true; }
  asio::awaitable<ToolResult> execute(nlohmann::json args, const ToolContext& ctx) override;

  // The file paths a call touches (as written), each to be checked as an `edit` of that path.
  static std::vector<std::string> permission_paths(const nlohmann::json& args);
};

class GlobTool : public ToolDefinition {
 public:
  std::string id() const override { return "glob"; }
  std::string description() const override;
  nlohmann::json parameters_schema() const override;
  bool fixed_spec() const override { return true; }
  asio::awaitable<ToolResult> execute(nlohmann::json args, const ToolContext& ctx) override;
};

class GrepTool : public ToolDefinition {
 public:
  std::string id() const override { return "grep"; }
  std::string description() const override;
  nlohmann::json parameters_schema() const override;
  bool fixed_spec() const override { return true; }
  asio::awaitable<ToolResult> execute(nlohmann::json args, const ToolContext& ctx) override;
};

}  // namespace velmora
