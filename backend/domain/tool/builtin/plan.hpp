// plan switches between the read-only "plan" agent and "build"; submit_plan saves a plan file
// and waits for the user's review.
#pragma once
#include "domain/tool/tool.hpp"

#include <chrono>
#include <filesystem>
#include <string>

namespace velmora {

class PlanTool : public ToolDefinition {
 public:
  std::string id() const override { return "plan"; }
  std::string description() const override;
  nlohmann::json parameters_schema() const override;
  bool fixed_spec() const override { return true; }
  asio::awaitable<ToolResult> execute(nlohmann::json args, const ToolContext& ctx) override;
};

class SubmitPlanTool : public ToolDefinition {
 public:
  static constexpr std::chrono::seconds kReviewTimeout{600};

  // `timeout` only differs in tests.
  explicit SubmitPlanTool(std::chrono::steady_clock::duration timeout = kReviewTimeout) : timeout_(timeout) {}
  std::string id() const override { return "submit_plan"; }
  std::string description() const override;
  nlohmann::json parameters_schema() const override;
  bool fixed_spec() const override { return true; }
  asio::awaitable<ToolResult> execute(nlohmann::json args, const ToolContext& ctx) override;

 private:
  std::chrono::steady_clock::duration timeout_;
};

// Creates a new plan file "{adjective}-{verb}-{noun}.md" in `folder` (made when missing) holding
// `content`. The name is taken exclusively, so concurrent plans never share one; once random
// draws keep colliding every name is tried, and when all are taken a numeric suffix is added.
// Returns the file's path. Throws std::system_error when the file cannot be written.
std::filesystem::path write_plan_file(const std::filesystem::path& folder, const std::string& content);

}  // namespace velmora
