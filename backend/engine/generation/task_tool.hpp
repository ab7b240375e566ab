// task: a sub-agent that runs its own generation in a child session and hands back its text.
#pragma once
#include "domain/tool/tool.hpp"
#include "engine/generation/turn.hpp"

#include <chrono>
#include <memory>

namespace velmora::generation {

class TaskTool : public ToolDefinition {
 public:
  static constexpr int MAX_SUBTASK_DEPTH = 3;
  static constexpr std::chrono::seconds SUBTASK_TIMEOUT{600};

  // The services of the child generations, except the tool registry: it holds this tool, so it
  // is held weakly. Children never get the full-text index. `timeout` only differs in tests.
  TaskTool(GenerationServices services, std::weak_ptr<ToolRegistry> tools,
           std::chrono::steady_clock::duration timeout = SUBTASK_TIMEOUT);
  std::string id() const override { return "task"; }
  std::string description() const override;
  nlohmann::json parameters_schema() const override;
  bool fixed_spec() const override { return true; }
  asio::awaitable<ToolResult> execute(nlohmann::json args, const ToolContext& ctx) override;

 private:
  GenerationServices services_;
  std::weak_ptr<ToolRegistry> tools_;
  std::chrono::steady_clock::duration timeout_;
};

}  // namespace velmora::generation
