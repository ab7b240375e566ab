// The pure decisions of one tool call: the repair of the model's payload, the repeat guard and
// the permission answer. No I/O here; the tool-call path (tool_call.cpp) acts on them.
#pragma once
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace velmora {
struct Ruleset;
}

namespace velmora::session {

// The same call (name and arguments) this many times in a row is a loop.
inline constexpr int kDoomLoopRepeats = 3;

struct RepairedCall {
  std::string name;
  nlohmann::json args;  // always an object; any other value is kept under "_raw"
  std::string call_id;  // empty when the model gave none
};

// Reads {name, arguments, id}; some models wrap the call in a function record of its own
// ({"function": {"name", "parameters"}}, alone or as the first item of a list), or pass
// {"parameters": {...}}: those are unwrapped.
RepairedCall repair_tool_call(const nlohmann::json& call);

// "name:" + the arguments with sorted keys: equal for equal calls.
std::string call_signature(const std::string& name, const nlohmann::json& args);
// True when the last kDoomLoopRepeats entries of `history` are one and the same call.
bool is_doom_loop(const std::vector<std::string>& history);

// "allow", "deny" or "ask" for tool `id` with `args` under `rules`. read, write and edit are
// judged on their file_path; apply_patch never gets a weaker answer than edit would.
std::string permission_decision(const std::string& id, const nlohmann::json& args, const Ruleset& rules);

}  // namespace velmora::session
