/*
 * Exposes the skill registry as a tool: the description lists every registered skill's name and
 * description, and a call loads one skill by name. `execute` looks up the skill, wraps its trimmed
 * content in a `skill_content` block, and states the folder holding the skill's location file as
 * the base for relative paths. It then lists up to `kMaxListedFiles` resource files from that
 * folder, gathered by `skill_resource_files`, which recurses through `walk`.
 */
#include "domain/tool/builtin/skill.hpp"

#include "common/text.hpp"
#include "domain/skill/skill_registry.hpp"

#include <algorithm>
#include <system_error>

namespace velmora {
namespace {
using json = nlohmann::json;
namespace fs = std::filesystem;

constexpr const char* kBaseDescription =
    "Load a specialised skill: domain instructions, workflows and access to the resource files that "
    "come with it. When a task matches one of the available skills listed below, load that skill "
    "before doing the task. The output holds a skill_content block with the loaded content and a "
    "skill_files block listing the skill's resource files, which the read tool can open.";

// Depth-first gathering that stops as soon as `out` reaches `limit`. The limit is checked before
// each file and before each sub-folder, so a deep tree is not scanned once the list is full. If
// the folder cannot be opened, `ec` ends the loop with nothing added.
void walk(const fs::path& folder, std::size_t limit, std::vector<fs::path>& out) {
  std::error_code ec;
  std::vector<fs::path> files, folders;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const auto& entry = *it;
    std::error_code kind;
    // `is_directory` follows the link, so a link to a folder is skipped while a link to a file is
    // listed.
    if (entry.is_symlink(kind) && entry.is_directory(kind)) continue;
    if (entry.is_directory(kind))
      folders.push_back(entry.path());
    else if (entry.path().filename() != "SKILL.md")
      files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end(),
            [](const fs::path& a, const fs::path& b) { return a.filename().string() < b.filename().string(); });
  for (auto& f : files) {
    if (out.size() >= limit) return;
    out.push_back(std::move(f));
  }
  for (const auto& sub : folders) {
    if (out.size() >= limit) return;
    walk(sub, limit, out);
  }
}

}  // namespace

std::vector<fs::path> skill_resource_files(const fs::path& folder, std::size_t limit) {
  std::vector<fs::path> out;
  // A limit of 0 returns an empty list without touching the file system.
  if (limit > 0) walk(folder, limit, out);
  return out;
}

std::string SkillTool::description() const {
  std::string out = kBaseDescription;
  // With no registry or an empty one, the model is told that no skills exist instead of getting an
  // empty list block.
  if (!registry_ || registry_->count() == 0) return out + "\n\nNo skills are currently available.";
  out += "\n\n<available_skills>";
  for (const auto& s : registry_->all_skills())
    out += "\n  <skill>\n    <name>" + s.name + "</name>\n    <description>" + s.description +
           "</description>\n  </skill>";
  out += "\n</available_skills>";
  return out;
}

json SkillTool::parameters_schema() const {
  return {{"type", "object"},
          {"properties", {{"name", {{"type", "string"}, {"description", "The name of the skill to load"}}}}},
          {"required", {"name"}}};
}

asio::awaitable<ToolResult> SkillTool::execute(json args, const ToolContext& ctx) {
  if (!registry_) co_return ToolResult::fail("Skill system is not initialised.");
  std::string name = args.value("name", "");
  auto skill = registry_->get(name);
  // An unknown name, including the empty default when `name` is missing, fails with the registered
  // names or "none".
  if (!skill) {
    auto names = registry_->skill_names();
    co_return ToolResult::fail("Skill \"" + name + "\" not found. Available skills: " +
                               (names.empty() ? std::string("none") : text::join(names, ", ")));
  }

  // The base directory is the folder containing the skill's location file, and resource paths are
  // listed from there.
  const fs::path dir = fs::path(skill->location).parent_path();
  std::string out = "<skill_content name=\"" + skill->name + "\">\n# Skill: " + skill->name + "\n\n" +
                    text::trim(skill->content) + "\n\n\nBase directory for this skill: " + dir.string() +
                    "\nRelative paths in this skill (e.g., scripts/, reference/) are relative to this base "
                    "directory.\n";
  auto files = skill_resource_files(dir, kMaxListedFiles);
  // The `skill_files` block is left out entirely when the folder has no other files.
  if (!files.empty()) {
    std::vector<std::string> lines;
    for (const auto& f : files) lines.push_back("<file>" + f.string() + "</file>");
    out += "\n\n<skill_files>\n" + text::join(lines, "\n") + "\n</skill_files>";
  }
  out += "\n</skill_content>";

  std::string title = "Loaded skill: " + skill->name;
  // The title is published through the context before the result is returned.
  ctx.publish_metadata(title);
  co_return ToolResult::ok(std::move(out), title, json{{"name", skill->name}, {"dir", dir.string()}});
}

}  // namespace velmora
