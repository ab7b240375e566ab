// Skills: named instructions in `SKILL.md` files, found once at start-up in five folders and
// added or withdrawn later with their plugins.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

struct SkillInfo {
  std::string name;         // plugin skills: "<plugin>:<skill>"
  std::string description;
  std::string location;     // absolute path of the SKILL.md
  std::string content;      // the body after the front matter, trimmed
};

// Larger skill files are skipped: their text would be handed whole to the model.
inline constexpr std::uintmax_t kMaxSkillFileBytes = 1024 * 1024;

// Whether `name` may name a skill or plugin: not empty, no "/", "\", ".." or NUL.
bool valid_extension_name(std::string_view name);

// The skill of one SKILL.md; nullopt when it cannot be read or is not a valid skill.
std::optional<SkillInfo> parse_skill_file(const std::filesystem::path& path);

// "plugin", "bundled" or "project", as the skill routes report it.
std::string skill_source(const SkillInfo& skill);

// Every file named SKILL.md at any depth below `root`, sorted by path.
std::vector<std::filesystem::path> find_skill_files(const std::filesystem::path& root);

// Keeps the order in which names were first added; replacing a skill keeps its place.
// Used on the event loop only.
class SkillRegistry {
 public:
  explicit SkillRegistry(std::optional<std::filesystem::path> builtin_dir = std::nullopt);

  // Adds the skills of the built-in folder, ~/.velmora/skills and, for a non-empty project
  // folder, its .claude/skills, .agents/skills and .velmora/skills (later ones win).
  void scan(std::string_view project_dir = {});

  void register_skill(SkillInfo skill);
  bool unregister(std::string_view name);
  std::optional<SkillInfo> get(std::string_view name) const;
  const std::vector<SkillInfo>& all_skills() const { return skills_; }
  std::vector<std::string> skill_names() const;
  std::size_t count() const { return skills_.size(); }

 private:
  std::optional<std::filesystem::path> builtin_dir_;
  std::vector<SkillInfo> skills_;
};

}  // namespace velmora
