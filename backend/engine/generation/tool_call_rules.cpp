#include "engine/generation/tool_call_rules.hpp"

#include "domain/agent/permission.hpp"

#include <algorithm>

namespace velmora::session {

using json = nlohmann::json;

RepairedCall repair_tool_call(const json& call) {
  RepairedCall out;
  if (call.contains("name") && call["name"].is_string()) out.name = call["name"].get<std::string>();
  out.args = call.contains("arguments") && !call["arguments"].is_null() ? call["arguments"] : json::object();
  if (call.contains("id") && call["id"].is_string()) out.call_id = call["id"].get<std::string>();

  auto unwrap_function = [&](const json& holder) {
    const json& fn = holder["function"];
    if (out.name.empty() && fn.contains("name") && fn["name"].is_string()) out.name = fn["name"].get<std::string>();
    if (fn.contains("parameters") && fn["parameters"].is_object()) out.args = fn["parameters"];
  };
  json& args = out.args;
  if (args.is_array() && !args.empty() && args[0].is_object() && args[0].contains("function") &&
      args[0]["function"].is_object())
    unwrap_function(json(args[0]));
  if (args.is_object() && args.contains("function") && args["function"].is_object()) unwrap_function(json(args));
  if (args.is_object() && args.contains("parameters") && args["parameters"].is_object()) args = json(args["parameters"]);
  if (!args.is_object()) args = json{{"_raw", args}};
  return out;
}

// nlohmann's object type is ordered by key, so a dump has sorted keys at every level.
std::string call_signature(const std::string& name, const json& args) { return name + ":" + args.dump(); }

bool is_doom_loop(const std::vector<std::string>& history) {
  if (history.size() < static_cast<std::size_t>(kDoomLoopRepeats)) return false;
  return std::all_of(history.end() - kDoomLoopRepeats, history.end(),
                     [&](const std::string& s) { return s == history.back(); });
}

std::string permission_decision(const std::string& id, const json& args, const Ruleset& rules) {
  std::string resource = "*";
  if ((id == "read" || id == "write" || id == "edit") && args.contains("file_path"))
    resource = args["file_path"].is_string() ? args["file_path"].get<std::string>() : args["file_path"].dump();
  std::string action = evaluate(id, resource, rules);
  // apply_patch changes files as edit does (otherwise an agent that denies or asks for edit
  // could patch files freely).
  if (id == "apply_patch" && action != "deny") {
    auto as_edit = evaluate("edit", resource, rules);
    if (as_edit == "deny" || as_edit == "ask") action = as_edit;
  }
  return action;
}

}  // namespace velmora::session
