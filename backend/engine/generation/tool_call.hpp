// One tool call of a step: the repair of the model's payload, the repeat guard, the lookup, the
// permission and the user's consent, then the call itself under its time limit, and what its
// result changes. The decisions themselves are plain functions (tool_call_rules.hpp).
#pragma once
#include "engine/generation/step.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <optional>

namespace velmora::generation {

// Runs `call` for the step, with `memory` the turn's tool memory and `switched` the agent a
// call before it switched to (none: the step's own). False when the step must end at once
// (a repeat the user or the rules stopped: "stop", no step-finish).
boost::asio::awaitable<bool> run_tool_call(const StepInput& step, ToolMemory& memory,
                                           std::optional<Acting>& switched,
                                           const nlohmann::ordered_json& call);

}  // namespace velmora::generation
