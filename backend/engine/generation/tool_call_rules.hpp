// The decisions of one tool call: the repair of the model's payload, the repeat guard and the
// permission answer. Nothing is written here; the tool-call path (tool_call.cpp) acts on them.
#pragma once
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {
struct Ruleset;
}

namespace velmora::generation {

// The same call (name and arguments) this many times in a row is a loop.
inline constexpr int kDoomLoopRepeats = 3;

struct RepairedCall {
  std::string name;
  nlohmann::ordered_json args;  // always an object; any other value is kept under "_raw"
  std::string call_id;          // empty when the model gave none
};

// Reads {name, arguments, id}; some models wrap the call in a function record of its own
// ({"function": {"name", "parameters"}}, alone or as the first item of a list), or pass
// {"parameters": {...}}: those are unwrapped. The arguments keep the order the model wrote.
RepairedCall repair_tool_call(const nlohmann::ordered_json& call);

// "name:" + the arguments with sorted keys: equal for equal calls in any key order.
std::string call_signature(const std::string& name, const nlohmann::ordered_json& args);
// True when the last kDoomLoopRepeats entries of `history` are one and the same call.
bool is_doom_loop(const std::vector<std::string>& history);

struct PermissionAnswer {
  std::string action;                    // "allow", "deny" or "ask"
  std::vector<std::string> patch_paths;  // apply_patch: every path the patch touches
};

// The answer for tool `id` with `args` under `rules`. read, write and edit are judged on their
// file_path in every form it takes (as written, normalised, through links, relative to the
// workspace), which reads the links on disk; apply_patch is judged as edit on each of its paths
// (the strictest answer wins); other tools under their permission name (code_execute as bash).
PermissionAnswer permission_decision(const std::string& id, const nlohmann::ordered_json& args,
                                     const Ruleset& rules,
                                     const std::optional<std::string>& workspace = std::nullopt);

// True for the tools whose asks the remote approval mode "auto" grants by itself: those that
// neither change files nor run programs (reading, searching, fetching, the conversation's own
// tools). Commands, scripts, file changes and every MCP or connector tool wait for the phone.
bool remote_auto_grants(std::string_view tool_id);

}  // namespace velmora::generation
