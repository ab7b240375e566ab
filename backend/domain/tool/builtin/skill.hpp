// skill hands the model the instructions of one skill of the registry, with the resource files
// beside its SKILL.md.
#pragma once
#include "domain/tool/tool.hpp"

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace velmora {

class SkillRegistry;

class SkillTool : public ToolDefinition {
 public:
  static constexpr std::size_t kMaxListedFiles = 10;

  // Without a registry every call is refused. The registry is read on every description and
  // call, so skills of plugins enabled later show at the next model call.
  explicit SkillTool(std::shared_ptr<const SkillRegistry> registry) : registry_(std::move(registry)) {}
  std::string id() const override { return "skill"; }
  std::string description() const override;
  nlohmann::json parameters_schema() const override;
  asio::awaitable<ToolResult> execute(nlohmann::json args, const ToolContext& ctx) override;

 private:
  std::shared_ptr<const SkillRegistry> registry_;
};

// The files below `folder` other than SKILL.md, at most `limit`: the folder's own files in name
// order first, then each sub-folder's the same way, depth first in the order the file system lists
// them. Linked folders are not entered.
std::vector<std::filesystem::path> skill_resource_files(const std::filesystem::path& folder, std::size_t limit);

}  // namespace velmora
