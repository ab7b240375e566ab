/*
 * Finds, parses and holds skills. scan walks a fixed list of root folders in order. For each root,
 * find_skill_files collects the SKILL.md files that resolve inside it, sorted, and
 * parse_skill_file turns each into a SkillInfo after checks on size, UTF-8, front matter and name.
 * register_skill replaces an entry of the same name in place or appends a new one, so a later root
 * overrides an earlier one while the first position is kept. A file that fails any check is logged
 * and skipped; the scan goes on.
 */
#include "domain/skill/skill_registry.hpp"

#include "common/utf8.hpp"
#include "core/log/log.hpp"
#include "domain/skill/front_matter.hpp"
#include "infra/config/state_paths.hpp"

#include <algorithm>
#include <fstream>
#include <sstream>

namespace velmora {
namespace fs = std::filesystem;
namespace {

auto skill_registry_log() {
  // The logger is looked up once and kept in a function-local static.
  static auto l = log::get("skills");
  return l;
}

// Reads the whole file as bytes; nullopt when it cannot be opened or the stream reports a hard
// read error.
std::optional<std::string> read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::move(ss).str();
}

// Falls back to the path as given when it cannot be made absolute.
std::string absolute_text(const fs::path& path) {
  std::error_code ec;
  auto abs = fs::absolute(path, ec);
  return (ec ? path : abs.lexically_normal()).string();
}

}  // namespace

// ".." is refused anywhere in the name, so "a..b" is refused as well.
bool valid_extension_name(std::string_view name) {
  return !name.empty() && name.find('/') == std::string_view::npos &&
         name.find('\\') == std::string_view::npos && name.find('\0') == std::string_view::npos &&
         name.find("..") == std::string_view::npos;
}

std::optional<SkillInfo> parse_skill_file(const fs::path& path) {
  std::error_code ec;
  auto size = fs::file_size(path, ec);
  // When the size cannot be read, the check is skipped and the read below decides.
  if (!ec && size > kMaxSkillFileBytes) {
    skill_registry_log()->warn("Skill file too large ({} bytes, at most {}): {}", size, kMaxSkillFileBytes,
                   path.string());
    return std::nullopt;
  }
  auto text = read_text(path);
  // Text that is not valid UTF-8 counts as unreadable.
  if (!text || !text::valid_utf8(*text)) {
    skill_registry_log()->debug("Cannot read skill file: {}", path.string());
    return std::nullopt;
  }
  auto split = split_front_matter(*text);
  if (!split) {
    skill_registry_log()->debug("No frontmatter in {}", path.string());
    return std::nullopt;
  }
  nlohmann::json front;
  try {
    front = parse_yaml_data(split->front);
  } catch (const std::exception& e) {
    skill_registry_log()->warn("Invalid YAML in {}: {}", path.string(), e.what());
    return std::nullopt;
  }
  // A block that parses to a scalar or a list is not a skill.
  if (!front.is_object()) return std::nullopt;
  // Both keys must be non-empty strings; "name: 42" is typed as an integer by parse_yaml_data and
  // so refused.
  for (const char* key : {"name", "description"}) {
    auto it = front.find(key);
    if (it == front.end() || !it->is_string() || it->get<std::string>().empty()) {
      skill_registry_log()->debug("Skill file {} lacks a '{}' text", path.string(), key);
      return std::nullopt;
    }
  }
  SkillInfo skill{front["name"].get<std::string>(), front["description"].get<std::string>(),
                  absolute_text(path), std::move(split->body)};
  // The name comes from the front matter, not from the folder, so it is checked only here, after
  // parsing.
  if (!valid_extension_name(skill.name)) {
    skill_registry_log()->warn("Skipping skill file {}: the name may not contain '/', '\\', '..' or NUL",
                   path.string());
    return std::nullopt;
  }
  return skill;
}

std::string skill_source(const SkillInfo& skill) {
  // A colon marks the "<plugin>:<skill>" form; the folder test accepts either path separator.
  if (skill.name.find(':') != std::string::npos) return "plugin";
  if (skill.location.find("/data/skills/") != std::string::npos ||
      skill.location.find("\\data\\skills\\") != std::string::npos)
    return "bundled";
  return "project";
}

std::vector<fs::path> find_skill_files(const fs::path& root) {
  std::vector<fs::path> files;
  std::error_code ec;
  // The root is resolved so that the prefix test in inside compares resolved paths; a root that
  // cannot be resolved yields no files.
  const fs::path real_root = fs::canonical(root, ec);
  if (ec) return files;
  // A file that links out of the root is not the root's to offer.
  auto inside = [&](const fs::path& file) {
    std::error_code cec;
    fs::path real = fs::canonical(file, cec);
    if (cec) return false;
    // Component-wise prefix test: /a/skills is not a prefix of /a/skills2/x, which a plain text
    // comparison would accept.
    auto [r, p] = std::mismatch(real_root.begin(), real_root.end(), real.begin(), real.end());
    return r == real_root.end();
  };
  // Folders without permission are skipped; any other iteration error ends the walk, keeping the
  // files found so far.
  fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    std::error_code fec;
    // A failed type query only counts as not a regular file; fec keeps it from throwing.
    if (it->path().filename() != "SKILL.md" || !it->is_regular_file(fec)) continue;
    if (!inside(it->path())) {
      skill_registry_log()->warn("Skipping {}: it links outside {}", it->path().string(), root.string());
      continue;
    }
    files.push_back(it->path());
  }
  // fs::path compares component by component.
  std::sort(files.begin(), files.end());
  return files;
}

SkillRegistry::SkillRegistry(std::optional<fs::path> builtin_dir) : builtin_dir_(std::move(builtin_dir)) {}

void SkillRegistry::scan(std::string_view project_dir) {
  std::vector<fs::path> roots;
  if (builtin_dir_) roots.push_back(*builtin_dir_);
  roots.push_back(user_home() / ".velmora" / "skills");
  if (!project_dir.empty()) {
    std::error_code ec;
    fs::path project = fs::absolute(fs::path(project_dir), ec).lexically_normal();
    for (const char* sub : {".claude", ".agents", ".velmora"}) roots.push_back(project / sub / "skills");
  }
  // Roots run in the order built-in, home, then the project's .claude, .agents and .velmora; a
  // later skill of the same name replaces the earlier one in its slot.
  for (const auto& root : roots) {
    std::error_code ec;
    // A missing root, or one that is not a folder, is skipped without a log line.
    if (!fs::is_directory(root, ec)) continue;
    for (const auto& file : find_skill_files(root)) {
      auto skill = parse_skill_file(file);
      if (!skill) continue;
      if (auto old = get(skill->name))
        skill_registry_log()->debug("Skill '{}' overridden: {} -> {}", skill->name, old->location, skill->location);
      register_skill(std::move(*skill));
    }
  }
  skill_registry_log()->info("Discovered {} skill(s)", count());
}

// Linear search by name; skills_ keeps the order of first insertion, which all_skills exposes.
void SkillRegistry::register_skill(SkillInfo skill) {
  auto it = std::find_if(skills_.begin(), skills_.end(),
                         [&](const SkillInfo& s) { return s.name == skill.name; });
  if (it != skills_.end()) *it = std::move(skill);
  else skills_.push_back(std::move(skill));
}

// False when no skill has that name; the others keep their order.
bool SkillRegistry::unregister(std::string_view name) {
  auto it = std::find_if(skills_.begin(), skills_.end(), [&](const SkillInfo& s) { return s.name == name; });
  if (it == skills_.end()) return false;
  skills_.erase(it);
  return true;
}

// Returns a copy, so the result stays valid after the registry changes.
std::optional<SkillInfo> SkillRegistry::get(std::string_view name) const {
  for (const auto& s : skills_)
    if (s.name == name) return s;
  return std::nullopt;
}

std::vector<std::string> SkillRegistry::skill_names() const {
  std::vector<std::string> names;
  names.reserve(skills_.size());
  for (const auto& s : skills_) names.push_back(s.name);
  return names;
}

}  // namespace velmora
