/*
 * Splits a Markdown text into its YAML front matter and body, and turns the YAML into JSON typed
 * as a safe loader would type it. parse_yaml_data loads the text with yaml-cpp and hands the tree
 * to yaml_to_json, which walks it recursively. Plain scalars go through plain_scalar, which tries
 * null, booleans, integers, hex, floats, infinities and NaN in that order and otherwise keeps the
 * text. yaml-cpp errors come back as std::runtime_error.
 */
#include "domain/skill/front_matter.hpp"

#include "common/text.hpp"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <limits>
#include <regex>

namespace velmora {
namespace {

// A plain YAML scalar typed as a safe loader would type it (YAML 1.1 core forms).
nlohmann::json plain_scalar(const std::string& s) {
  static const std::regex null_re("^(~|null|Null|NULL|)$");
  static const std::regex true_re("^(true|True|TRUE|yes|Yes|YES|on|On|ON)$");
  static const std::regex false_re("^(false|False|FALSE|no|No|NO|off|Off|OFF)$");
  // Leading zeros are not integers: "007" fails this, has no point or exponent for float_re, and
  // stays the string "007"; "1_000" matches and becomes 1000.
  static const std::regex int_re("^[-+]?(0|[1-9][0-9_]*)$");
  static const std::regex hex_re("^[-+]?0x[0-9a-fA-F_]+$");
  // A float needs a point or an exponent, and after a point the exponent needs a sign, so "1e3"
  // gives 1000.0 while "1.5e3" stays text.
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
  // stoll and stod throw out_of_range past their type's range; such a scalar, for example a
  // twenty-digit integer, is kept as its text.
  try {
    if (std::regex_match(s, int_re)) return std::stoll(strip_underscores(s));
    if (std::regex_match(s, hex_re)) return std::stoll(strip_underscores(s), nullptr, 16);
    // A lone "." matches every optional part of float_re, so it is excluded here and stays text.
    if (s != "." && std::regex_match(s, float_re)) return std::stod(strip_underscores(s));
  } catch (const std::out_of_range&) {
    return s;
  }
  // Only a leading '-' gives negative infinity; ".inf" and "+.inf" are both positive.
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
      // Keys are converted with as<std::string>, so a key that is a list or map makes yaml-cpp
      // throw, and parse_yaml_data reports that as std::runtime_error.
      for (const auto& kv : node) obj[kv.first.as<std::string>()] = yaml_to_json(kv.second);
      return obj;
    }
  }
  // Reached only for a node type the switch does not list.
  return nullptr;
}

}  // namespace

std::optional<FrontMatterSplit> split_front_matter(std::string_view text) {
  if (text.substr(0, 3) != "---") return std::nullopt;
  // The search starts at 3 to skip the opening dashes. For "---\nname: a\n---\nbody", close is 11,
  // front is "name: a" and body is "body". "\n----" also closes the block.
  std::size_t close = text.find("\n---", 3);
  if (close == std::string_view::npos) return std::nullopt;
  return FrontMatterSplit{text::trim(text.substr(3, close - 3)), text::trim(text.substr(close + 4))};
}

nlohmann::json parse_yaml_data(std::string_view yaml) {
  YAML::Node node;
  try {
    // yaml-cpp's Load takes a std::string, so the view is copied first.
    node = YAML::Load(std::string(yaml));
    return yaml_to_json(node);
  } catch (const YAML::Exception& e) {
    throw std::runtime_error(e.what());
  }
}

}  // namespace velmora
