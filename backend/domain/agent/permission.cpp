/*
 * Answers whether a permission (a tool's name) may act on a resource (such as a path) by checking
 * ordered rules. Each rule pairs an action with two glob patterns: one over the permission name
 * and one over the resource. `evaluate` starts from "deny" and walks every rule, keeping the
 * action of the last rule whose two patterns both match, so rules appended later override earlier
 * ones. Rulesets come from JSON objects, session lists or boolean presets, and `merge_rulesets`
 * concatenates them. `evaluate_forms`, `evaluate_all` and `disabled_tools` are built on that same
 * last-match walk.
 */
#include "domain/agent/permission.hpp"

#include <algorithm>

namespace velmora {
namespace {

bool valid_action(std::string_view a) { return a == "allow" || a == "deny" || a == "ask"; }

// Shell-style wildcard match; "*" crosses "/", "[!...]" negates, an unclosed "[" is literal.
bool wildcard_match(std::string_view pat, std::string_view s) {
  // p indexes the pattern and i the subject; star_p and star_i record the last '*' and the subject
  // position it began at, which is where matching resumes after a mismatch.
  std::size_t p = 0, i = 0;
  std::size_t star_p = std::string_view::npos, star_i = 0;
  // Tries to match one class at pat[p] ('[' there) against c; returns the length of the
  // class in the pattern, or 0 when the bracket is not a class (then it is a literal '[').
  auto match_class = [&](std::size_t at, char c, bool& matched) -> std::size_t {
    std::size_t j = at + 1;
    bool negate = false;
    if (j < pat.size() && pat[j] == '!') {
      negate = true;
      ++j;
    }
    std::size_t first = j;
    bool hit = false;
    // A ']' directly after "[" or "[!" is a member, not the closer, so "[]a]" matches ']' or 'a'.
    while (j < pat.size() && (pat[j] != ']' || j == first)) {
      char lo = pat[j];
      // A range needs something other than ']' after the '-', so in "[a-]" both 'a' and '-' are
      // plain members.
      if (j + 2 < pat.size() && pat[j + 1] == '-' && pat[j + 2] != ']') {
        char hi = pat[j + 2];
        if (lo <= c && c <= hi) hit = true;
        j += 3;
      } else {
        if (lo == c) hit = true;
        ++j;
      }
    }
    if (j >= pat.size()) return 0;  // no closing bracket
    // XOR of hit and negate: "[!a-c]" matches 'x' (hit false, negate true) and rejects 'b'.
    matched = hit != negate;
    // Spans '[' through ']' inclusive, e.g. "[a-c]" at 0 ends with j at 4 and returns 5.
    return j + 1 - at;
  };
  while (i < s.size()) {
    if (p < pat.size()) {
      char pc = pat[p];
      // A star first matches nothing; mismatches later widen it one character at a time.
      if (pc == '*') {
        star_p = p++;
        star_i = i;
        continue;
      }
      if (pc == '?') {
        ++p;
        ++i;
        continue;
      }
      if (pc == '[') {
        bool matched = false;
        std::size_t len = match_class(p, s[i], matched);
        // An unclosed '[' only matches a literal '[' in the subject.
        if (len == 0) {
          if (s[i] == '[') {
            ++p;
            ++i;
            continue;
          }
        } else if (matched) {
          p += len;
          ++i;
          continue;
        }
      } else if (pc == s[i]) {
        ++p;
        ++i;
        continue;
      }
    }
    // A mismatch with no earlier star fails; otherwise the star absorbs one more subject character
    // and the pattern restarts right after it, e.g. "*.env" on "a.env" backtracks once before
    // matching.
    if (star_p == std::string_view::npos) return false;
    p = star_p + 1;
    i = ++star_i;
  }
  while (p < pat.size() && pat[p] == '*') ++p;
  return p == pat.size();
}

// Unknown actions rank like allow; only the three valid actions reach here from parsed rules.
int strictness(std::string_view action) {
  if (action == "deny") return 2;
  if (action == "ask") return 1;
  return 0;
}

}  // namespace

PermissionRule PermissionRule::make(std::string action, std::string permission, std::string pattern) {
  if (!valid_action(action)) throw std::invalid_argument("Invalid permission action: " + action);
  return PermissionRule{std::move(action), std::move(permission), std::move(pattern)};
}

PermissionRule PermissionRule::from_json(const nlohmann::json& j, std::string_view default_action) {
  if (!j.is_object()) throw std::invalid_argument("A permission rule must be an object");
  // A missing key takes the default; a present non-string value throws rather than falling back.
  auto text = [&](const char* key, std::string_view dflt) -> std::string {
    auto it = j.find(key);
    if (it == j.end()) return std::string(dflt);
    if (!it->is_string()) throw std::invalid_argument(std::string("Rule field '") + key + "' must be a string");
    return it->get<std::string>();
  };
  // When the default action is not valid (Ruleset::from_json passes ""), a rule without "action"
  // throws inside make.
  return make(text("action", default_action), text("permission", "*"), text("pattern", "*"));
}

nlohmann::json PermissionRule::to_json() const {
  return {{"action", action}, {"permission", permission}, {"pattern", pattern}};
}

std::string Ruleset::evaluate(std::string_view permission, std::string_view resource) const {
  return velmora::evaluate(permission, resource, *this);
}

nlohmann::json Ruleset::to_json() const {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& r : rules) list.push_back(r.to_json());
  return {{"rules", std::move(list)}};
}

Ruleset Ruleset::from_json(const nlohmann::json& j) {
  Ruleset out;
  // Null and a missing or null "rules" both give an empty ruleset, which evaluates everything to
  // "deny".
  if (j.is_null()) return out;
  if (!j.is_object()) throw std::invalid_argument("A ruleset must be an object");
  auto it = j.find("rules");
  if (it == j.end() || it->is_null()) return out;
  if (!it->is_array()) throw std::invalid_argument("'rules' must be a list");
  // One faulty rule aborts the whole parse.
  for (const auto& r : *it) out.rules.push_back(PermissionRule::from_json(r, ""));
  return out;
}

// Order matters: reading "prod.env" ends on ask, while ".env.example" matches "*.env.*" (ask) and
// then "*.env.example" (allow), ending allowed.
const Ruleset GLOBAL_DEFAULTS{{
    {"allow", "*", "*"},
    {"ask", "bash", "*"},
    {"ask", "write", "*"},
    {"ask", "edit", "*"},
    {"deny", "question", "*"},
    {"deny", "plan", "*"},
    {"ask", "read", "*.env"},
    {"ask", "read", "*.env.*"},
    {"allow", "read", "*.env.example"},
}};

RejectedError::RejectedError(std::string permission, std::string pattern)
    : std::runtime_error("Permission denied: " + permission + " (pattern: " + pattern + ")"),
      permission_(std::move(permission)),
      pattern_(std::move(pattern)) {}

bool permission_pattern_matches(std::string_view pattern, std::string_view value) {
  if (pattern == "*") return true;
  // Without wildcard characters the pattern is compared as plain text.
  if (pattern.find_first_of("*?[") == std::string_view::npos) return pattern == value;
  return wildcard_match(pattern, value);
}

std::string evaluate(std::string_view permission, std::string_view resource, const Ruleset& ruleset) {
  // No matching rule means deny.
  std::string_view result = "deny";
  for (const auto& rule : ruleset.rules) {
    if (permission_pattern_matches(rule.permission, permission) &&
        permission_pattern_matches(rule.pattern, resource))
      result = rule.action;
  }
  return std::string(result);
}

std::string evaluate_forms(std::string_view permission, const std::vector<std::string>& forms,
                           const Ruleset& ruleset) {
  // With no forms this is a plain evaluation of the resource "*".
  if (forms.empty()) return evaluate(permission, "*", ruleset);
  std::string_view result = "deny";
  for (const auto& rule : ruleset.rules) {
    if (!permission_pattern_matches(rule.permission, permission)) continue;
    // The rule applies when any one form matches its pattern, so the most specific spelling of a
    // path can trigger it.
    if (std::any_of(forms.begin(), forms.end(),
                    [&](const std::string& f) { return permission_pattern_matches(rule.pattern, f); }))
      result = rule.action;
  }
  return std::string(result);
}

// On equal strictness the first argument is kept.
std::string stricter(const std::string& a, const std::string& b) { return strictness(b) > strictness(a) ? b : a; }

std::string evaluate_all(std::string_view permission, const std::vector<std::string>& resources,
                         const Ruleset& ruleset) {
  if (resources.empty()) return evaluate(permission, "*", ruleset);
  // Starting from the loosest rank, a single resource yields exactly evaluate's answer.
  std::string worst = "allow";
  for (const auto& r : resources) {
    std::string a = evaluate(permission, r, ruleset);
    if (strictness(a) > strictness(worst)) worst = a;
  }
  return worst;
}

std::string_view permission_name_for_tool(std::string_view tool_id) {
  if (tool_id == "apply_patch") return "edit";
  if (tool_id == "code_execute") return "bash";
  return tool_id;
}

Ruleset merge_rulesets(std::initializer_list<const Ruleset*> rulesets) {
  Ruleset out;
  for (const Ruleset* r : rulesets) out.rules.insert(out.rules.end(), r->rules.begin(), r->rules.end());
  return out;
}

std::set<std::string> disabled_tools(const std::vector<std::string>& tool_ids, const Ruleset& ruleset) {
  std::set<std::string> out;
  for (const auto& id : tool_ids)
    if (evaluate(permission_name_for_tool(id), "*", ruleset) == "deny") out.insert(id);
  return out;
}

Ruleset parse_session_permissions(const nlohmann::json& value) {
  Ruleset out;
  // Null or any non-array input gives an empty ruleset.
  if (!value.is_array()) return out;
  for (const auto& entry : value) {
    try {
      // A missing action defaults to "deny"; non-object entries, wrong field types and invalid
      // actions are dropped without error.
      out.rules.push_back(PermissionRule::from_json(entry, "deny"));
    } catch (const std::invalid_argument&) {
      // not a valid rule: skipped
    }
  }
  return out;
}

Ruleset presets_to_ruleset(const nlohmann::json& presets) {
  Ruleset out;
  if (!presets.is_object()) return out;
  auto flag = [&](const char* key) {
    auto it = presets.find(key);
    // Only a real JSON true counts; "true" or 1 leave the preset off.
    return it != presets.end() && it->is_boolean() && it->get<bool>();
  };
  if (flag("file_changes")) {
    out.rules.push_back({"allow", "write", "*"});
    out.rules.push_back({"allow", "edit", "*"});
  }
  if (flag("run_commands")) out.rules.push_back({"allow", "bash", "*"});
  return out;
}

}  // namespace velmora
