/*
 * Reads plugin folders from disk and turns them into skills, MCP server records and one sub-agent
 * per plugin. load_plugins_by_source picks up to three source folders, scan_plugins_dir walks each
 * one in sorted path order, and load_plugin reads the manifest, skills and `.mcp.json` of a single
 * folder. merge folds each plugin's result into the running total, so on a name clash the entry
 * met later wins. Problems with a whole plugin or skill become text in `errors`; unreadable or
 * unparsable files are logged and skipped instead of thrown.
 */
#include "domain/plugin/plugin_loader.hpp"

#include "common/text.hpp"
#include "common/utf8.hpp"
#include "core/json/json_parse.hpp"
#include "core/log/log.hpp"
#include "domain/skill/front_matter.hpp"
#include "infra/config/state_paths.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace velmora {
namespace fs = std::filesystem;
using nlohmann::json;
namespace {

auto plugin_loader_log() {
  static auto l = log::get("plugins");
  return l;
}

// Returns nullopt for a missing path, a directory or a read error. An empty file gives an empty
// string, not nullopt.
std::optional<std::string> read_text(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::move(ss).str();
}

// A key that is present but not a string counts as absent.
std::optional<std::string> string_field(const json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Whether `path` (after resolving links) stays inside `dir`.
bool stays_inside(const fs::path& path, const fs::path& dir) {
  // Both sides are canonicalised, so links and `..` are resolved before comparing. Either path
  // failing to resolve gives false.
  std::error_code ec;
  fs::path real = fs::canonical(path, ec);
  if (ec) return false;
  fs::path root = fs::canonical(dir, ec);
  if (ec) return false;
  // Component-wise prefix test: `/a/b` is inside `/a`, but `/a/bc` is not, because `bc` and `b`
  // differ as whole components.
  auto [r, p] = std::mismatch(root.begin(), root.end(), real.begin(), real.end());
  return r == root.end();
}

bool on_path(const std::string& program) {
  // A name with a slash is checked as given and is never searched on PATH.
  if (program.find('/') != std::string::npos) return ::access(program.c_str(), X_OK) == 0;
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "";
  while (true) {
    auto colon = rest.find(':');
    std::string dir(rest.substr(0, colon));
    // Empty PATH entries are skipped. For PATH "/usr/bin::/bin" this checks /usr/bin/prog, skips
    // the empty entry, then checks /bin/prog.
    if (!dir.empty() && ::access((fs::path(dir) / program).c_str(), X_OK) == 0) return true;
    if (colon == std::string_view::npos) return false;
    rest.remove_prefix(colon + 1);
  }
}

}  // namespace

void PluginLoadResult::merge(PluginLoadResult other) {
  for (auto& s : other.skills) skills.push_back(std::move(s));
  // A server name already present is overwritten, so the later plugin's record wins.
  for (auto& [name, record] : other.mcp_servers.items()) mcp_servers[name] = record;
  for (auto& a : other.agents) agents.push_back(std::move(a));
  for (auto& e : other.errors) errors.push_back(std::move(e));
  for (auto& [name, meta] : other.meta_map) meta_map[name] = std::move(meta);
  for (auto& [name, servers] : other.mcp_by_plugin) {
    // Linear search keeps the first position of a plugin name and replaces its servers in place. A
    // new name is appended, so order of first appearance is kept.
    auto it = std::find_if(mcp_by_plugin.begin(), mcp_by_plugin.end(),
                           [&](const auto& e) { return e.first == name; });
    if (it != mcp_by_plugin.end()) it->second = std::move(servers);
    else mcp_by_plugin.emplace_back(name, std::move(servers));
  }
}

std::vector<std::pair<std::string, PluginLoadResult>> load_plugins_by_source(
    const std::optional<fs::path>& builtin_dir, std::string_view project_dir) {
  std::vector<std::pair<std::string, fs::path>> sources;
  if (builtin_dir) sources.emplace_back("builtin", *builtin_dir);
  sources.emplace_back("global", user_home() / ".velmora" / "plugins");
  // Sources are listed in order builtin, global, project. Later results are meant to override
  // earlier ones when they are registered one after another.
  if (!project_dir.empty()) sources.emplace_back("project", state_folder(project_dir) / "plugins");
  std::vector<std::pair<std::string, PluginLoadResult>> out;
  for (const auto& [label, dir] : sources) {
    std::error_code ec;
    // A missing folder, or one that cannot be checked, is skipped silently.
    if (!fs::is_directory(dir, ec)) continue;
    // For a source with neither skills nor agents, its errors are only logged, and its MCP servers
    // are never returned.
    auto result = scan_plugins_dir(dir);
    if (result.skills.empty() && result.agents.empty()) {
      // Its errors are still worth a line; its servers are dropped with the source.
      for (const auto& e : result.errors) plugin_loader_log()->warn("Plugin: {}", e);
      continue;
    }
    out.emplace_back(label, std::move(result));
  }
  return out;
}

PluginLoadResult scan_plugins_dir(const fs::path& dir) {
  std::vector<fs::directory_entry> entries;
  std::error_code ec;
  // Iteration stops quietly at the first error, keeping the entries read so far.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(*it);
  // Sorting by path makes the load order, and so which duplicate wins in merge, independent of
  // directory listing order.
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.path() < b.path(); });
  PluginLoadResult result;
  for (const auto& entry : entries) {
    std::string name = entry.path().filename().string();
    std::error_code fec;
    // Hidden entries and anything that is not a directory, after following links, are skipped.
    if (name.empty() || name[0] == '.' || !entry.is_directory(fec)) continue;
    // Only a symlinked plugin folder is checked for escaping `dir`; a plain folder inside `dir` is
    // accepted as is.
    if (entry.is_symlink(fec) && !stays_inside(entry.path(), dir)) {
      result.errors.push_back("Skipping " + name + ": the folder links outside " + dir.string());
      continue;
    }
    result.merge(load_plugin(entry.path()));
  }
  return result;
}

std::optional<PluginMeta> parse_plugin_json(const fs::path& plugin_dir) {
  fs::path file = plugin_dir / ".claude-plugin" / "plugin.json";
  auto text = read_text(file);
  if (!text) return std::nullopt;
  json doc;
  try {
    // Parse failures are logged here and reported to load_plugin only as nullopt, which becomes
    // its generic "no valid plugin.json" error.
    doc = json_text::parse(*text);
  } catch (const std::exception& e) {
    plugin_loader_log()->warn("Cannot parse {}: {}", file.string(), e.what());
    return std::nullopt;
  }
  if (!doc.is_object()) return std::nullopt;
  PluginMeta meta;
  meta.directory = plugin_dir;
  auto name = string_field(doc, "name");
  if (!name || name->empty()) {
    plugin_loader_log()->warn("Missing 'name' in {}", file.string());
    return std::nullopt;
  }
  meta.name = *name;
  // Version and description keep the defaults from PluginMeta when absent or not strings.
  if (auto v = string_field(doc, "version")) meta.version = *v;
  if (auto d = string_field(doc, "description")) meta.description = *d;
  if (auto it = doc.find("author"); it != doc.end() && !it->is_null()) {
    // An `author` that is present but neither null nor an object rejects the whole manifest. An
    // object without a string `name` keeps the default author.
    if (!it->is_object()) return std::nullopt;
    if (auto a = string_field(*it, "name")) meta.author = *a;
  }
  return meta;
}

std::pair<std::vector<PluginMcpServer>, ServerMap> parse_mcp_json(const fs::path& plugin_dir) {
  // Both halves start empty, and the second is an object, so every early return yields a usable
  // empty result.
  std::pair<std::vector<PluginMcpServer>, ServerMap> out{{}, ServerMap::object()};
  fs::path file = plugin_dir / ".mcp.json";
  std::error_code ec;
  // A missing `.mcp.json` is normal and is not logged. A file that exists but cannot be read is
  // logged, the same way as a parse error.
  if (!fs::exists(file, ec)) return out;
  auto text = read_text(file);
  ServerMap doc;
  try {
    if (!text) throw std::runtime_error("cannot read the file");
    doc = json_text::parse<ServerMap>(*text);
  } catch (const std::exception& e) {
    plugin_loader_log()->warn("Cannot parse {}: {}", file.string(), e.what());
    return out;
  }
  if (!doc.is_object()) return out;
  auto servers = doc.find("mcpServers");
  if (servers == doc.end() || !servers->is_object()) return out;
  // ServerMap is an ordered_json, so the remote list keeps the file's order.
  for (auto& [name, record] : servers->items()) {
    if (!record.is_object()) continue;
    auto type_field = record.find("type");
    // A missing or non-string `type` counts as "http". Every type other than "local" is treated as
    // remote and needs a non-empty string `url`, or the record is dropped.
    std::string type = type_field != record.end() && type_field->is_string() ? type_field->get<std::string>() : "http";
    if (type != "local") {
      auto url = record.find("url");
      if (url == record.end() || !url->is_string() || url->get<std::string>().empty()) continue;
      out.first.push_back({name, url->get<std::string>()});
      continue;
    }
    auto command = record.find("command");
    // A local server needs `command` to be a non-empty array of strings only. Anything else drops
    // the record without a log line.
    if (command == record.end() || !command->is_array() || command->empty() ||
        !std::all_of(command->begin(), command->end(), [](const auto& v) { return v.is_string(); }))
      continue;
    std::string program = (*command)[0].get<std::string>();
    // A program that is not found only causes a warning; the server is still kept.
    if (!on_path(program))
      plugin_loader_log()->warn("Plugin server '{}' in {} names a program that is not installed: {}", name,
                     file.string(), program);
    ServerMap local = {{"type", "local"}, {"command", *command}};
    auto enabled = record.find("enabled");
    // Local servers start disabled unless `enabled` is exactly boolean true. A string "true" gives
    // false.
    local["enabled"] = enabled != record.end() && enabled->is_boolean() && enabled->get<bool>();
    if (auto env = record.find("environment"); env != record.end() && env->is_object() && !env->empty())
      local["environment"] = *env;
    out.second[name] = std::move(local);
  }
  return out;
}

std::vector<PluginSkillRaw> discover_skills(const fs::path& plugin_dir) {
  std::vector<PluginSkillRaw> out;
  fs::path root = plugin_dir / "skills";
  std::error_code ec;
  // A plugin without a `skills` folder simply has no skills.
  if (!fs::is_directory(root, ec)) return out;
  if (!stays_inside(root, plugin_dir)) {
    plugin_loader_log()->warn("Skipping {}: the folder links outside {}", root.string(), plugin_dir.string());
    return out;
  }
  for (const auto& file : find_skill_files(root)) {
    std::error_code sec;
    auto size = fs::file_size(file, sec);
    // The size limit is applied only when the size can be read. Otherwise the file goes on to
    // read_text, which rejects it if it cannot be read.
    if (!sec && size > kMaxSkillFileBytes) {
      plugin_loader_log()->warn("Skill file too large ({} bytes, at most {}): {}", size, kMaxSkillFileBytes,
                     file.string());
      continue;
    }
    auto text = read_text(file);
    // Files that are not valid UTF-8 are dropped at debug level only, unlike oversized files,
    // which are warned about.
    if (!text || !text::valid_utf8(*text)) {
      plugin_loader_log()->debug("Cannot read skill file: {}", file.string());
      continue;
    }
    json front;
    std::string body = *text;
    // Front matter is used only when it parses to a mapping. On failure, or a non-mapping, the
    // whole text, front matter included, stays the body and the metadata stays empty.
    if (auto split = split_front_matter(*text)) {
      try {
        auto parsed = parse_yaml_data(split->front);
        if (parsed.is_object()) {
          front = std::move(parsed);
          body = split->body;
        }
      } catch (const std::exception&) {
      }
    }
    auto text_of = [&](const char* key) -> std::string {
      if (!front.is_object()) return {};
      auto it = front.find(key);
      return it != front.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    PluginSkillRaw raw;
    raw.name = text_of("name");
    // With no `name` in front matter, the skill takes the name of the folder holding its file,
    // e.g. `skills/review/SKILL.md` gives "review".
    if (raw.name.empty()) raw.name = file.parent_path().filename().string();
    raw.description = text_of("description");
    if (raw.description.empty()) raw.description = extract_description(body);
    raw.content = body;
    raw.path = file;
    out.push_back(std::move(raw));
  }
  return out;
}

std::string extract_description(std::string_view markdown) {
  std::istringstream lines{std::string(markdown)};
  std::string line;
  while (std::getline(lines, line)) {
    std::string t = text::trim(line);
    // Blank lines and headings are skipped. The first other line becomes the description, but a
    // code fence met first ends the search with the fallback.
    if (t.empty() || t[0] == '#') continue;
    if (t.rfind("```", 0) == 0) break;
    // Emphasis and code markers are stripped before the length check, so the limit applies to the
    // visible text.
    std::erase_if(t, [](char c) { return c == '*' || c == '_' || c == '`'; });
    // A line longer than 200 by text::length is cut to 197 plus "...", e.g. 250 becomes 200.
    if (text::length(t) > 200) t = text::prefix(t, 197) + "...";
    return t;
  }
  return "Plugin skill";
}

SkillInfo convert_skill(const PluginSkillRaw& raw, const PluginMeta& meta) {
  if (!valid_extension_name(raw.name))
    throw std::invalid_argument("the name may not contain '/', '\\', '..' or NUL");
  // The skill is exposed as "plugin:skill"; PluginManager splits on the first colon to find its
  // plugin.
  return SkillInfo{meta.name + ":" + raw.name, raw.description, raw.path.string(), raw.content};
}

ServerMap convert_mcp_servers(const std::vector<PluginMcpServer>& servers) {
  ServerMap out = ServerMap::object();
  // Remote servers from a plugin always start disabled, whatever the file says.
  for (const auto& s : servers) out[s.name] = {{"type", "remote"}, {"url", s.url}, {"enabled", false}};
  return out;
}

AgentInfo create_plugin_agent(const PluginMeta& meta, const std::vector<std::string>& skill_names,
                              const Ruleset& rules) {
  AgentInfo a;
  a.name = meta.name;
  a.description = meta.description;
  a.mode = "subagent";
  a.permissions = rules;
  a.metadata = {{"plugin", true}, {"plugin_version", meta.version}};
  std::vector<std::string> blocks{"You are a specialised **" + meta.name + "** assistant.", meta.description,
                                  "## Available skills"};
  std::string list;
  // One "- `name`" line per skill, joined by newlines, with no trailing newline.
  for (const auto& n : skill_names) list += (list.empty() ? "" : "\n") + std::string("- `") + n + "`";
  blocks.push_back(list);
  blocks.push_back("Use the `skill` tool to load any of the above skills when needed.");
  // Blocks are separated by a blank line. An empty description still leaves its empty block
  // between separators.
  a.system_prompt = text::join(blocks, "\n\n");
  return a;
}

PluginLoadResult load_plugin(const fs::path& plugin_dir) {
  PluginLoadResult result;
  std::string folder = plugin_dir.filename().string();
  auto meta = parse_plugin_json(plugin_dir);
  if (!meta) {
    result.errors.push_back("Skipping " + folder + ": no valid .claude-plugin/plugin.json");
    return result;
  }
  // The plugin name becomes the prefix of every skill name and the agent name, so it is checked
  // before any skill is read.
  if (!valid_extension_name(meta->name)) {
    result.errors.push_back("Skipping " + folder + ": the plugin name may not contain '/', '\\', '..' or NUL");
    return result;
  }
  std::vector<std::string> names;
  for (const auto& raw : discover_skills(plugin_dir)) {
    try {
      // A skill with a bad name is reported and skipped; the plugin's other skills still load.
      auto skill = convert_skill(raw, *meta);
      names.push_back(skill.name);
      result.skills.push_back(std::move(skill));
    } catch (const std::exception& e) {
      result.errors.push_back("[" + meta->name + "] skill '" + raw.name + "': " + e.what());
    }
  }
  auto [remote, local] = parse_mcp_json(plugin_dir);
  ServerMap servers = convert_mcp_servers(remote);
  // A local server overrides a remote one of the same name. It keeps the remote's position in the
  // ordered map.
  for (auto& [name, record] : local.items()) servers[name] = record;
  if (!servers.empty()) {
    result.mcp_servers = servers;
    result.mcp_by_plugin.emplace_back(meta->name, servers);
  }
  // The sub-agent's rules are set when it is registered (the general agent's).
  if (!names.empty()) result.agents.push_back(create_plugin_agent(*meta, names, Ruleset{}));
  result.meta_map[meta->name] = *meta;
  return result;
}

}  // namespace velmora
