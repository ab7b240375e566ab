// The permission engine: ordered rules, the last matching rule wins, no match denies.
#pragma once
#include <nlohmann/json.hpp>

#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

struct PermissionRule {
  std::string action;            // "allow", "deny" or "ask"
  std::string permission = "*";  // glob over the permission name (tool id or "doom_loop")
  std::string pattern = "*";     // glob over the resource (a path for file tools)

  // Throws std::invalid_argument when `action` is not one of the three.
  static PermissionRule make(std::string action, std::string permission = "*",
                             std::string pattern = "*");
  // Reads {"action", "permission", "pattern"}; missing fields take `default_action` / "*".
  // Throws std::invalid_argument on a wrong type or an invalid action.
  static PermissionRule from_json(const nlohmann::json& j, std::string_view default_action);
  nlohmann::json to_json() const;
  bool operator==(const PermissionRule&) const = default;
};

struct Ruleset {
  std::vector<PermissionRule> rules;

  // evaluate(permission, resource, *this)
  std::string evaluate(std::string_view permission, std::string_view resource = "*") const;
  // {"rules": [...]}
  nlohmann::json to_json() const;
  // Accepts {"rules": [...]}; throws std::invalid_argument on a faulty rule.
  static Ruleset from_json(const nlohmann::json& j);
  bool operator==(const Ruleset&) const = default;
};

// First layer of every merged ruleset.
extern const Ruleset GLOBAL_DEFAULTS;

// The refusal raised inside a tool call.
class RejectedError : public std::runtime_error {
 public:
  explicit RejectedError(std::string permission, std::string pattern = "*");
  const std::string& permission() const { return permission_; }
  const std::string& pattern() const { return pattern_; }

 private:
  std::string permission_;
  std::string pattern_;
};

// One value against one rule pattern: "*" matches all; a pattern without *, ? or [ matches
// the identical text; otherwise a shell-style wildcard ("*" crosses "/").
bool permission_pattern_matches(std::string_view pattern, std::string_view value);

// "allow", "deny" or "ask" for `permission` on `resource`.
std::string evaluate(std::string_view permission, std::string_view resource, const Ruleset& ruleset);

// `evaluate` for one resource known under several forms (a path as written, normalised,
// resolved through links, relative to the workspace): a rule's pattern matches when it matches
// any of them, so that spelling a path differently never escapes a rule.
std::string evaluate_forms(std::string_view permission, const std::vector<std::string>& forms,
                           const Ruleset& ruleset);

// The stricter of two answers (deny over ask over allow).
std::string stricter(const std::string& a, const std::string& b);

// The strictest answer over several resources (deny over ask over allow); an empty list
// evaluates the resource "*". apply_patch uses it over the paths of a patch.
std::string evaluate_all(std::string_view permission, const std::vector<std::string>& resources,
                         const Ruleset& ruleset);

// The permission name a tool is checked under: `apply_patch` follows `edit` and
// `code_execute` follows `bash` (neither is safer than the tool it stands for); every
// other tool is checked under its own id.
std::string_view permission_name_for_tool(std::string_view tool_id);

// Rules concatenated in argument order (highest priority last).
Ruleset merge_rulesets(std::initializer_list<const Ruleset*> rulesets);
template <class... R>
Ruleset merge_rulesets(const R&... rulesets) {
  return merge_rulesets({&rulesets...});
}

// The tool ids whose permission (see permission_name_for_tool) evaluates to "deny" on "*".
std::set<std::string> disabled_tools(const std::vector<std::string>& tool_ids, const Ruleset& ruleset);

// The session row's `permission` value: a list of rule objects or null. Entries default to
// action "deny"; entries that make no valid rule are skipped.
Ruleset parse_session_permissions(const nlohmann::json& value);

// The request's `permission_presets`: file_changes -> allow write, allow edit; then
// run_commands -> allow bash.
Ruleset presets_to_ruleset(const nlohmann::json& presets);

}  // namespace velmora
