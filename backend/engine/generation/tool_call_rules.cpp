/*
 * Reshapes a model's raw tool call into a name, object arguments and an id, derives a key-sorted
 * signature for spotting repeats, and answers whether a tool may run under a ruleset. Each
 * function stands alone and writes nothing. The only file access is reading links while working
 * out a path's forms.
 */
#include "engine/generation/tool_call_rules.hpp"

#include "domain/agent/permission.hpp"
#include "domain/tool/support/patch.hpp"
#include "domain/workspace/paths.hpp"

#include <algorithm>
#include <iterator>

namespace velmora::generation {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

RepairedCall repair_tool_call(const ojson& call) {
  RepairedCall out;
  if (call.contains("name") && call["name"].is_string()) out.name = call["name"].get<std::string>();
  // Null or missing arguments become an empty object; any other value is kept as it came until the
  // checks below.
  out.args = call.contains("arguments") && !call["arguments"].is_null() ? call["arguments"] : ojson::object();
  if (call.contains("id") && call["id"].is_string()) out.call_id = call["id"].get<std::string>();

  // A top-level name wins; the inner name only fills a missing one. Inner parameters replace the
  // arguments only when they are an object.
  auto unwrap_function = [&](const ojson& holder) {
    const ojson& fn = holder["function"];
    if (out.name.empty() && fn.contains("name") && fn["name"].is_string()) out.name = fn["name"].get<std::string>();
    if (fn.contains("parameters") && fn["parameters"].is_object()) out.args = fn["parameters"];
  };
  ojson& args = out.args;
  if (args.is_array() && !args.empty() && args[0].is_object() && args[0].contains("function") &&
      args[0]["function"].is_object())
    unwrap_function(ojson(args[0]));
  if (args.is_object() && args.contains("function") && args["function"].is_object()) unwrap_function(ojson(args));
  // Runs after the unwraps, one level only: {"parameters":{"x":1}} becomes {"x":1}.
  if (args.is_object() && args.contains("parameters") && args["parameters"].is_object()) args = ojson(args["parameters"]);
  // For example a bare string "ls" becomes {"_raw":"ls"}.
  if (!args.is_object()) args = ojson{{"_raw", args}};
  return out;
}

// Converted to nlohmann's key-ordered object type, so the dump has sorted keys at every level.
std::string call_signature(const std::string& name, const ojson& args) { return name + ":" + json(args).dump(); }

bool is_doom_loop(const std::vector<std::string>& history) {
  if (history.size() < static_cast<std::size_t>(kDoomLoopRepeats)) return false;
  // Only the last kDoomLoopRepeats entries are compared with the newest: [a,b,b,b] is a loop,
  // [b,b,a,b] is not.
  return std::all_of(history.end() - kDoomLoopRepeats, history.end(),
                     [&](const std::string& s) { return s == history.back(); });
}

namespace {

// The path as written first, then the forms it takes on disk.
std::vector<std::string> path_forms(const std::string& raw, const std::optional<std::string>& workspace,
                                    bool write_side) {
  // The raw form stays first; later duplicates are skipped and the order is kept.
  std::vector<std::string> forms = {raw};
  for (auto& f : permission_forms(raw, workspace, write_side))
    if (std::find(forms.begin(), forms.end(), f) == forms.end()) forms.push_back(std::move(f));
  return forms;
}

}  // namespace

PermissionAnswer permission_decision(const std::string& id, const ojson& args, const Ruleset& rules,
                                     const std::optional<std::string>& workspace) {
  PermissionAnswer out;
  if ((id == "read" || id == "write" || id == "edit") && args.contains("file_path")) {
    // A non-string file_path is judged by its JSON text, so 42 is checked as "42".
    std::string raw = args["file_path"].is_string() ? args["file_path"].get<std::string>() : args["file_path"].dump();
    // write and edit use the write-side forms; read does not.
    out.action = evaluate_forms(id, path_forms(raw, workspace, id != "read"), rules);
    return out;
  }
  if (id == "apply_patch") {
    // apply_patch changes files as edit does: each path it touches is judged as an edit of that
    // path, and a refusal of any of them refuses the whole patch.
    out.action = evaluate(id, "*", rules);
    auto check = [&](const std::string& path, bool write_side) {
      if (std::find(out.patch_paths.begin(), out.patch_paths.end(), path) == out.patch_paths.end())
        out.patch_paths.push_back(path);
      out.action = stricter(out.action, evaluate_forms("edit", path_forms(path, workspace, write_side), rules));
    };
    std::string text = args.contains("patch_text") && args["patch_text"].is_string()
                           ? args["patch_text"].get<std::string>()
                           : std::string();
    auto parsed = patch::parse_patch(text);
    for (const auto& h : parsed.hunks) {
      // A deleted file's path is judged without write-side forms; a move target always uses them.
      check(h.path, h.type != patch::HunkType::kDelete);
      if (h.move_to) check(*h.move_to, true);
    }
    // With no hunks (empty or unparsable text), edit's general rule still applies.
    if (parsed.hunks.empty()) out.action = stricter(out.action, evaluate("edit", "*", rules));
    return out;
  }
  // Other tools are judged under their permission name, for any target.
  out.action = evaluate(permission_name_for_tool(id), "*", rules);
  return out;
}

bool remote_auto_grants(std::string_view tool_id) {
  static constexpr std::string_view kSafe[] = {"read",     "glob",     "grep",        "search",
                                               "web_fetch", "web_search", "question",  "todo",
                                               "task",     "plan",     "submit_plan", "artifact",
                                               "skill",    "invalid"};
  // An exact match against the list: "read" is granted, "bash" is not.
  return std::find(std::begin(kSafe), std::end(kSafe), tool_id) != std::end(kSafe);
}

}  // namespace velmora::generation
