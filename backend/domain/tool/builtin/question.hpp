// question: asks the user one or more questions and waits for the answers.
#pragma once
#include "domain/tool/tool.hpp"

#include <chrono>

namespace velmora {

class QuestionTool : public ToolDefinition {
 public:
  static constexpr std::chrono::seconds kAnswerTimeout{300};

  // `timeout` only differs in tests.
  explicit QuestionTool(std::chrono::steady_clock::duration timeout = kAnswerTimeout) : timeout_(timeout) {}
  std::string id() const override { return "question"; }
  std::string description() const override;
  nlohmann::json parameters_schema() const override;
  bool fixed_spec() const override { return true; }
  asio::awaitable<ToolResult> execute(nlohmann::json args, const ToolContext& ctx) override;

 private:
  std::chrono::steady_clock::duration timeout_;
};

}  // namespace velmora
