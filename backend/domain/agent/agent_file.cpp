// Agent definition files: Markdown whose optional YAML front matter configures the agent
// and whose body is the system prompt.
#include "domain/agent/agent.hpp"

#include "domain/skill/front_matter.hpp"

#include <algorithm>
#include <fstream>
#include <sstream>

namespace velmora {
namespace {

// A key holding null counts as absent, so callers fall back to their default.
const nlohmann::json* field(const nlohmann::json& m, const char* key) {
  auto it = m.find(key);
  if (it == m.end() || it->is_null()) return nullptr;
  return &*it;
}

// Throws std::runtime_error, the type parse_agent_file documents, where the settings path throws
// std::invalid_argument.
std::string text_field(const nlohmann::json& m, const char* key, std::string dflt) {
  const auto* v = field(m, key);
  if (!v) return dflt;
  if (!v->is_string()) throw std::runtime_error(std::string("'") + key + "' must be a text");
  return v->get<std::string>();
}

}  // namespace

AgentInfo parse_agent_markdown(std::string_view text, std::string_view stem) {
  nlohmann::json front = nlohmann::json::object();
  std::string body(text);
  // Front matter is recognised only when the text starts with "---". Otherwise the whole text,
  // untrimmed, becomes the prompt.
  if (text.substr(0, 3) == "---") {
    // Split at the first two "---", wherever they stand.
    std::size_t second = text.find("---", 3);
    // With no closing marker nothing is parsed, and the whole text, opening marker included, stays
    // the body.
    if (second != std::string_view::npos) {
      std::string yaml_text(text.substr(3, second - 3));
      try {
        front = parse_yaml_data(yaml_text);
      } catch (const std::runtime_error& e) {
        throw std::runtime_error(std::string("invalid front matter: ") + e.what());
      }
      // A null result is read as an empty map, i.e. no settings.
      if (front.is_null()) front = nlohmann::json::object();
      if (!front.is_object()) throw std::runtime_error("front matter must be a map");
      std::string_view rest = text.substr(second + 3);
      auto b = rest.find_first_not_of(" \t\r\n\f\v");
      auto e = rest.find_last_not_of(" \t\r\n\f\v");
      // Only a body that follows front matter is trimmed. An all-blank body becomes empty and
      // leaves system_prompt unset.
      body = b == std::string_view::npos ? std::string() : std::string(rest.substr(b, e - b + 1));
    }
  }

  AgentInfo a;
  a.name = text_field(front, "name", std::string(stem));
  a.description = text_field(front, "description", "Custom agent: " + a.name);
  a.mode = text_field(front, "mode", "primary");
  if (const auto* tools = field(front, "tools")) {
    if (!tools->is_array()) throw std::runtime_error("'tools' must be a list");
    for (const auto& t : *tools) {
      if (!t.is_string()) throw std::runtime_error("'tools' must hold texts");
      a.tools.push_back(t.get<std::string>());
    }
  }
  if (const auto* t = field(front, "temperature")) {
    if (!t->is_number()) throw std::runtime_error("'temperature' must be a number");
    a.temperature = t->get<double>();
  }
  if (const auto* m = field(front, "metadata")) {
    if (!m->is_object()) throw std::runtime_error("'metadata' must be a map");
    a.metadata = *m;
  }
  a.metadata["custom"] = true;
  // "permissions" wins whenever the key is present. If it is null, "permission" is not consulted
  // and no rules are set.
  const nlohmann::json* perms = front.contains("permissions") ? field(front, "permissions")
                                                              : field(front, "permission");
  // Rules are read only from an object with a "rules" key; any other shape is ignored.
  if (perms && perms->is_object() && perms->contains("rules")) {
    try {
      a.permissions = Ruleset::from_json(*perms);
    } catch (const std::invalid_argument& e) {
      // Rethrown as runtime_error so rule errors come out as the one type the header documents.
      throw std::runtime_error(e.what());
    }
  }
  if (!body.empty()) a.system_prompt = body;
  return a;
}

AgentInfo parse_agent_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  // Opened in binary so the text reaches the parser byte for byte.
  if (!in) throw std::runtime_error("cannot open file");
  std::ostringstream ss;
  ss << in.rdbuf();
  // Only bad() is checked. An empty file gives an empty text, which yields an agent with defaults
  // and no prompt.
  if (in.bad()) throw std::runtime_error("cannot read file");
  // The stem is the default name, so agents/review.md is named review unless the front matter says
  // otherwise.
  return parse_agent_markdown(ss.str(), path.stem().string());
}

}  // namespace velmora
