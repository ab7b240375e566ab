// Agent definition files: Markdown whose optional YAML front matter configures the agent
// and whose body is the system prompt.
#include "domain/agent/agent.hpp"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <limits>
#include <regex>
#include <sstream>

namespace velmora {
namespace {

// A plain YAML scalar typed as a safe loader would type it (YAML 1.1 core forms).
nlohmann::json plain_scalar(const std::string& s) {
  static const std::regex null_re("^(~|null|Null|NULL|)$");
  static const std::regex true_re("^(true|True|TRUE|yes|Yes|YES|on|On|ON)$");
  static const std::regex false_re("^(false|False|FALSE|no|No|NO|off|Off|OFF)$");
  static const std::regex int_re("^[-+]?(0|[1-9][0-9_]*)$");
  static const std::regex hex_re("^[-+]?0x[0-9a-fA-F_]+$");
  static const std::regex float_re(
      "^[-+]?([0-9][0-9_]*)?\\.[0-9_]*([eE][-+][0-9]+)?$|^[-+]?[0-9][0-9_]*[eE][-+]?[0-9]+$");
  static const std::regex inf_re("^[-+]?\\.(inf|Inf|INF)$");
  static const std::regex nan_re("^\\.(nan|NaN|NAN)$");
  auto strip_underscores = [](std::string v) {
    v.erase(std::remove(v.begin(), v.end(), '_'), v.end());
    return v;
  };
  if (std::regex_match(s, null_re)) return nullptr;
  if (std::regex_match(s, true_re)) return true;
  if (std::regex_match(s, false_re)) return false;
  try {
    if (std::regex_match(s, int_re)) return std::stoll(strip_underscores(s));
    if (std::regex_match(s, hex_re)) return std::stoll(strip_underscores(s), nullptr, 16);
    if (s != "." && std::regex_match(s, float_re)) return std::stod(strip_underscores(s));
  } catch (const std::out_of_range&) {
    return s;
  }
  if (std::regex_match(s, inf_re))
    return s[0] == '-' ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  if (std::regex_match(s, nan_re)) return std::numeric_limits<double>::quiet_NaN();
  return s;
}

nlohmann::json yaml_to_json(const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Null:
    case YAML::NodeType::Undefined:
      return nullptr;
    case YAML::NodeType::Scalar:
      // Quoted and explicitly tagged scalars are texts.
      if (node.Tag() == "!" || node.Tag() == "tag:yaml.org,2002:str") return node.Scalar();
      return plain_scalar(node.Scalar());
    case YAML::NodeType::Sequence: {
      nlohmann::json arr = nlohmann::json::array();
      for (const auto& item : node) arr.push_back(yaml_to_json(item));
      return arr;
    }
    case YAML::NodeType::Map: {
      nlohmann::json obj = nlohmann::json::object();
      for (const auto& kv : node) obj[kv.first.as<std::string>()] = yaml_to_json(kv.second);
      return obj;
    }
  }
  return nullptr;
}

const nlohmann::json* field(const nlohmann::json& m, const char* key) {
  auto it = m.find(key);
  if (it == m.end() || it->is_null()) return nullptr;
  return &*it;
}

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
  if (text.substr(0, 3) == "---") {
    // Split at the first two "---", wherever they stand.
    std::size_t second = text.find("---", 3);
    if (second != std::string_view::npos) {
      std::string yaml_text(text.substr(3, second - 3));
      YAML::Node node;
      try {
        node = YAML::Load(yaml_text);
      } catch (const YAML::Exception& e) {
        throw std::runtime_error(std::string("invalid front matter: ") + e.what());
      }
      front = yaml_to_json(node);
      if (front.is_null()) front = nlohmann::json::object();
      if (!front.is_object()) throw std::runtime_error("front matter must be a map");
      std::string_view rest = text.substr(second + 3);
      auto b = rest.find_first_not_of(" \t\r\n\f\v");
      auto e = rest.find_last_not_of(" \t\r\n\f\v");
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
  const nlohmann::json* perms = front.contains("permissions") ? field(front, "permissions")
                                                              : field(front, "permission");
  if (perms && perms->is_object() && perms->contains("rules")) {
    try {
      a.permissions = Ruleset::from_json(*perms);
    } catch (const std::invalid_argument& e) {
      throw std::runtime_error(e.what());
    }
  }
  if (!body.empty()) a.system_prompt = body;
  return a;
}

AgentInfo parse_agent_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open file");
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) throw std::runtime_error("cannot read file");
  return parse_agent_markdown(ss.str(), path.stem().string());
}

}  // namespace velmora
