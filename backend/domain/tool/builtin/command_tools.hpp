// The command tools: bash runs a shell command line, code_execute a Python script in a throw-away
// folder. Each call starts one child in its own process group on the worker pool; a time-out,
// the generation's abort or a cancelled call ends the whole group.
#pragma once
#include "domain/tool/tool.hpp"

#include <string>

namespace velmora {

class BashTool : public ToolDefinition {
 public:
  static constexpr int kDefaultTimeout = 120;
  static constexpr int kMaxTimeout = 600;
  std::string id() const override { return "bash"; }
  std::string description() const override;
  nlohmann::json parameters_schema() const override;
  bool fixed_spec() const override { return true; }
  asio::awaitable<ToolResult> execute(nlohmann::json args, const ToolContext& ctx) override;
};

class CodeExecuteTool : public ToolDefinition {
 public:
  static constexpr int kDefaultTimeout = 30;
  static constexpr int kMaxTimeout = 120;
  static constexpr std::size_t kMaxOutput = 51200;  // characters per stream
  // Debian's interpreter, which carries pandas, numpy and matplotlib from the system packages.
  static constexpr const char* kInterpreter = "/usr/bin/python3";

  std::string id() const override { return "code_execute"; }
  std::string description() const override;
  nlohmann::json parameters_schema() const override;
  bool fixed_spec() const override { return true; }
  asio::awaitable<ToolResult> execute(nlohmann::json args, const ToolContext& ctx) override;

  // The first imported module name that is blocked, or none.
  static std::optional<std::string> blocked_import(const std::string& code);
};

}  // namespace velmora
