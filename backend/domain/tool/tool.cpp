/*
 * Provides the behaviour every tool shares around its own execute. operator() checks the arguments
 * against the tool's JSON schema, runs execute, makes the metadata an object, and cuts long or
 * spilled output through the truncation helpers; any exception becomes a failed result and a log
 * entry. ToolContext publishes metadata events and reports aborts. The validation messages name
 * value kinds and render allowed values through kind_name, quoted and plain.
 */
#include "domain/tool/tool.hpp"

#include "core/log/log.hpp"
#include "core/async/abort_signal.hpp"
#include "domain/tool/truncation.hpp"

namespace velmora {

// Defined beside the registry, which knows agents.
bool agent_offers_task_tool(const AgentInfo* agent);

namespace {
using json = nlohmann::json;

// The kind name of a parsed JSON value, as the validation messages give it.
std::string kind_name(const json& v) {
  // Signed and unsigned integers are both "int"; null and every other kind fall to "null".
  switch (v.type()) {
    case json::value_t::string:
      return "str";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
      return "int";
    case json::value_t::number_float:
      return "float";
    case json::value_t::boolean:
      return "bool";
    case json::value_t::array:
      return "list";
    case json::value_t::object:
      return "dict";
    default:
      return "null";
  }
}

// "number" also accepts integers, while "integer" rejects any float, even 2.0.
bool type_accepts(const std::string& type, const json& v) {
  if (type == "string") return v.is_string();
  if (type == "number") return v.is_number();
  if (type == "integer") return v.is_number_integer() || v.is_number_unsigned();
  if (type == "boolean") return v.is_boolean();
  if (type == "array") return v.is_array();
  if (type == "object") return v.is_object();
  return true;  // unknown words place no demand
}

// Quoted form of a member in the allowed-values list: 'x' for texts, literals otherwise.
std::string quoted(const json& v) {
  if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    // Double quotes are chosen only when the text has a single quote and no double quote, so it's
    // gives "it's". With both kinds present, single quotes are used and the inner ones are
    // escaped.
    char q = (s.find('\'') != std::string::npos && s.find('"') == std::string::npos) ? '"' : '\'';
    std::string out(1, q);
    for (char c : s) {
      if (c == q || c == '\\') out += '\\';
      out += c;
    }
    out += q;
    return out;
  }
  if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
  if (v.is_null()) return "None";
  if (v.is_array()) {
    std::string out = "[";
    // Members are rendered recursively: ["a", true] gives ['a', True].
    for (std::size_t i = 0; i < v.size(); ++i) out += (i ? ", " : "") + quoted(v[i]);
    return out + "]";
  }
  if (v.is_object()) {
    std::string out = "{";
    bool first = true;
    for (auto it = v.begin(); it != v.end(); ++it) {
      // Keys are always quoted as texts.
      out += (first ? "" : ", ") + quoted(json(it.key())) + ": " + quoted(it.value());
      first = false;
    }
    return out + "}";
  }
  // Numbers are left, and take their JSON form.
  return v.dump();
}

// Plain text form of a value: texts as they are, everything else as a literal.
std::string plain(const json& v) {
  return v.is_string() ? v.get<std::string>() : quoted(v);
}

}  // namespace

// finish() reports whether the writer spilled its output elsewhere; only when it did not is the
// collected text moved into the result.
ToolResult ToolResult::ok(OutputWriter& out, std::optional<std::string> title, json metadata) {
  ToolResult r = ok(std::string(), std::move(title), std::move(metadata));
  if (!(r.spilled = out.finish())) r.output = out.take_text();
  return r;
}

void ToolContext::publish_metadata(std::optional<std::string> title,
                                   std::optional<json> metadata) const {
  if (!publish_fn) return;
  // ordered_json keeps the keys in the order call_id, title, metadata. A missing title is sent as
  // null, and missing metadata as an empty object.
  nlohmann::ordered_json data = nlohmann::ordered_json::object();
  data["call_id"] = call_id;
  data["title"] = title ? nlohmann::ordered_json(*title) : nlohmann::ordered_json(nullptr);
  data["metadata"] =
      metadata ? nlohmann::ordered_json(*metadata) : nlohmann::ordered_json::object();
  publish_fn("tool_metadata", std::move(data));
}

// A context without an abort event is never aborted.
bool ToolContext::is_aborted() const {
  return abort_event && abort_event->is_set();
}

// Arguments that are not an object count as an empty one, so every required name is reported
// missing. Required names are checked first, in schema order, then each given value, and only the
// first problem is returned.
std::optional<std::string> ToolDefinition::validate_args(const json& args) const {
  const json schema = parameters_schema();
  const json empty = json::object();
  const json& given = args.is_object() ? args : empty;

  if (auto it = schema.find("required"); it != schema.end() && it->is_array()) {
    for (const auto& name : *it) {
      // Required entries that are not texts are skipped.
      if (!name.is_string()) continue;
      const auto& key = name.get_ref<const std::string&>();
      if (!given.contains(key)) return "Missing required parameter: '" + key + "'";
    }
  }

  auto props_it = schema.find("properties");
  if (props_it == schema.end() || !props_it->is_object()) return std::nullopt;
  const json& props = *props_it;
  for (auto it = given.begin(); it != given.end(); ++it) {
    auto prop_it = props.find(it.key());
    // Arguments the schema does not describe are accepted unchecked.
    if (prop_it == props.end() || !prop_it->is_object()) continue;
    const json& prop = *prop_it;
    const json& value = it.value();
    if (auto t = prop.find("type"); t != prop.end() && t->is_string()) {
      const auto& type = t->get_ref<const std::string&>();
      if (!type_accepts(type, value))
        return "Parameter '" + it.key() + "': expected " + type + ", got " + kind_name(value);
    }
    // An empty enum places no demand. A value that fails the type check never reaches the enum
    // check.
    if (auto e = prop.find("enum"); e != prop.end() && e->is_array() && !e->empty()) {
      bool found = false;
      for (const auto& member : *e) {
        if (member == value) {
          found = true;
          break;
        }
      }
      // For example, enum ["a", "b"] with value "c" gives: Parameter 'mode': must be one of ['a',
      // 'b'], got 'c'.
      if (!found)
        return "Parameter '" + it.key() + "': must be one of " + quoted(*e) + ", got '" +
               plain(value) + "'";
    }
  }
  return std::nullopt;
}

asio::awaitable<ToolResult> ToolDefinition::operator()(json args, const ToolContext& ctx) {
  std::string tool_id;
  try {
    // The id is read inside the try, so a throwing id() is also turned into a failed result,
    // logged with an empty name.
    tool_id = id();
    // Invalid arguments fail before execute runs.
    if (auto problem = validate_args(args))
      co_return ToolResult::fail("Invalid arguments for " + tool_id + ": " + *problem);
    ToolResult result = co_await execute(std::move(args), ctx);
    // Forcing an object lets the truncation keys below be set, and gives callers a uniform shape.
    if (!result.metadata.is_object()) result.metadata = json::object();
    if (result.spilled || !result.output.empty()) {
      // Whether the agent offers the task tool is passed to both cutting helpers; spilled output
      // is cut from its spill, and text is cut in the workspace.
      bool task = agent_offers_task_tool(ctx.agent.get());
      auto cut = result.spilled ? cut_spilled(*result.spilled, task)
                                : truncate_output(result.output, ctx.workspace, task);
      // The spill is cleared so that the result carries only text afterwards.
      result.spilled.reset();
      result.output = std::move(cut.content);
      if (cut.truncated) {
        result.metadata["truncated"] = true;
        result.metadata["output_path"] = *cut.output_path;
      }
    }
    co_return result;
  } catch (const std::exception& e) {
    log::get("tool")->error("Tool {} failed: {}", tool_id, e.what());
    co_return ToolResult::fail(e.what());
  } catch (...) {
    log::get("tool")->error("Tool {} failed: unknown error", tool_id);
    co_return ToolResult::fail("Unknown error");
  }
}

json ToolDefinition::to_openai_spec() const {
  return openai_spec(id(), description(), parameters_schema());
}

// Builds the function-calling shape {"type": "function", "function": {"name", "description",
// "parameters"}}.
json ToolDefinition::openai_spec(const std::string& id, const std::string& description,
                                 const json& parameters) {
  return {{"type", "function"},
          {"function", {{"name", id}, {"description", description}, {"parameters", parameters}}}};
}

}  // namespace velmora
