/*
 * Tests permission rules: glob matching of patterns, evaluation where the last matching rule wins
 * and no match denies, and the global defaults. It also covers the layered ruleset for each
 * built-in agent, the parsing of session rules and presets, the rejection of invalid actions,
 * merging, and the mapping from tool names to permission names. The helper merged_for builds the
 * layered ruleset from the global defaults, then the agent's rules, then rules from the presets,
 * then session rules. Because later matches win, each later layer can override the earlier ones,
 * which most expectations here depend on.
 */
#include "domain/agent/agent.hpp"
#include "domain/agent/permission.hpp"

#include <gtest/gtest.h>

using namespace velmora;
using nlohmann::json;

namespace {

// A null presets or session value gives an empty layer, as the parse tests below show; the order
// of the arguments is the order of precedence, lowest first.
Ruleset merged_for(const AgentRegistry& reg, const std::string& agent, const json& presets = nullptr,
                   const json& session = nullptr) {
  auto a = reg.get(agent);
  EXPECT_TRUE(a) << agent;
  return merge_rulesets(GLOBAL_DEFAULTS, a->permissions, presets_to_ruleset(presets),
                        parse_session_permissions(session));
}

}  // namespace

TEST(PermissionMatch, Patterns) {
  struct Case {
    const char* pattern;
    const char* value;
    bool match;
  };
  // The patterns are glob-like and anchored to the whole value: "*" spans any run including "/"
  // and the empty string, "?" is exactly one character, brackets take sets, ranges and "!"
  // negation, and an unclosed "[" is literal. So "*.env" fails on "config.env.bak".
  const Case cases[] = {
      {"*", "anything/at/all", true},
      {"read", "read", true},
      {"read", "Read", false},            // exact names are case-sensitive
      {"*.env", "a/b/config.env", true},  // "*" crosses separators
      {"*.env", "config.env.bak", false},
      {"*.env.*", "x.env.local", true},
      {"b?sh", "bash", true},
      {"b?sh", "bsh", false},
      {"[bc]at", "cat", true},
      {"[!bc]at", "cat", false},
      {"[!bc]at", "hat", true},
      {"[a-c]x", "bx", true},
      {"[a-c]x", "dx", false},
      {"a[b", "a[b", true},  // unclosed bracket is literal
      {"src/**/*.ts", "src/a/b/c.ts", true},
      {"*", "", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(permission_pattern_matches(c.pattern, c.value), c.match) << c.pattern << " ~ " << c.value;
}

TEST(PermissionEvaluate, LastMatchingRuleWinsAndNoMatchDenies) {
  Ruleset empty;
  // With no rules every permission is denied, including names such as doom_loop that no rule
  // mentions.
  EXPECT_EQ(evaluate("read", "*", empty), "deny");
  EXPECT_EQ(evaluate("doom_loop", "*", empty), "deny");

  // Traced: read on src/a.txt matches rules one and two, so the last, allow, wins; secret/key also
  // matches the third, giving deny; write matches only the first, giving ask.
  Ruleset rs{{{"ask", "*", "*"}, {"allow", "read", "*"}, {"deny", "read", "secret/*"}}};
  EXPECT_EQ(rs.evaluate("read", "src/a.txt"), "allow");
  EXPECT_EQ(rs.evaluate("read", "secret/key"), "deny");
  EXPECT_EQ(rs.evaluate("write"), "ask");
  Ruleset only_read{{{"allow", "read", "*"}}};
  EXPECT_EQ(only_read.evaluate("write"), "deny");
}

TEST(PermissionEvaluate, GlobalDefaults) {
  struct Case {
    const char* permission;
    const char* resource;
    const char* expected;
  };
  // A .env file and its variants ask on read, except .env.example, which is allowed; question and
  // plan are denied outright.
  const Case cases[] = {
      {"read", "src/main.cpp", "allow"}, {"read", "x.env", "ask"},
      {"read", "dir/.env", "ask"},       {"read", ".env.local", "ask"},
      {"read", ".env.example", "allow"}, {"bash", "*", "ask"},
      {"write", "a.txt", "ask"},         {"edit", "a.txt", "ask"},
      {"question", "*", "deny"},         {"plan", "*", "deny"},
      {"glob", "*", "allow"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(evaluate(c.permission, c.resource, GLOBAL_DEFAULTS), c.expected)
        << c.permission << " " << c.resource;
}

TEST(PermissionEvaluate, BuiltInAgentsMerged) {
  AgentRegistry reg;
  struct Case {
    const char* agent;
    json presets;
    const char* permission;
    const char* resource;
    const char* expected;
  };
  // Presets add rules after the agent's: file_changes allows write and edit, and run_commands
  // allows bash, so they can lift even plan's denials.
  const json file_changes = {{"file_changes", true}};
  const json commands = {{"run_commands", true}};
  const Case cases[] = {
      // build: its leading allow-all overrides the default denial of question and the .env ask
      {"build", nullptr, "question", "*", "allow"},
      {"build", nullptr, "read", "x.env", "allow"},
      {"build", nullptr, "bash", "*", "ask"},
      {"build", nullptr, "write", "a.txt", "ask"},
      {"build", nullptr, "edit", "a.txt", "ask"},
      {"build", nullptr, "plan", "*", "allow"},
      {"build", file_changes, "write", "a.txt", "allow"},
      {"build", file_changes, "bash", "*", "ask"},
      {"build", commands, "bash", "*", "allow"},
      // plan: read-only unless a preset allows more
      {"plan", nullptr, "write", "any/path.txt", "deny"},
      {"plan", nullptr, "edit", "a", "deny"},
      {"plan", nullptr, "bash", "*", "deny"},
      {"plan", nullptr, "code_execute", "*", "deny"},
      {"plan", nullptr, "read", "a", "allow"},
      {"plan", nullptr, "submit_plan", "*", "allow"},
      {"plan", file_changes, "write", "a.txt", "allow"},
      // explore: allow-list over deny-all
      {"explore", nullptr, "bash", "*", "allow"},
      {"explore", nullptr, "edit", "a", "deny"},
      {"explore", nullptr, "skill", "*", "deny"},
      {"explore", nullptr, "web_fetch", "*", "allow"},
      // general: full access without the to-do list
      {"general", nullptr, "todo", "*", "deny"},
      {"general", nullptr, "bash", "*", "ask"},
      {"general", nullptr, "read", "a", "allow"},
      // hidden agents deny everything of their own
      {"title", nullptr, "read", "a", "deny"},
      {"compaction", nullptr, "glob", "*", "deny"},
  };
  // Each case evaluates against the full layered ruleset; the failure message includes the presets
  // dump to tell apart cases that differ only there.
  for (const auto& c : cases)
    EXPECT_EQ(evaluate(c.permission, c.resource, merged_for(reg, c.agent, c.presets)), c.expected)
        << c.agent << " " << c.presets.dump() << " " << c.permission << " " << c.resource;
}

TEST(PermissionEvaluate, SessionRulesAreTheLastLayer) {
  AgentRegistry reg;
  // The second session rule has no action, so it parses as deny; a false run_commands adds no
  // rule.
  json session = json::array({{{"action", "allow"}, {"permission", "bash"}},
                              {{"permission", "read"}, {"pattern", "private/*"}}});
  auto rs = merged_for(reg, "build", json{{"run_commands", false}}, session);
  EXPECT_EQ(rs.evaluate("bash"), "allow");
  EXPECT_EQ(rs.evaluate("read", "private/notes.md"), "deny");  // action defaults to deny
  EXPECT_EQ(rs.evaluate("read", "public/notes.md"), "allow");
}

TEST(PermissionParse, SessionPermissions) {
  EXPECT_TRUE(parse_session_permissions(nullptr).rules.empty());
  EXPECT_TRUE(parse_session_permissions(json::array()).rules.empty());
  // Entries with an invalid action, entries that are not objects and fields of the wrong type are
  // dropped silently rather than throwing; an empty object takes the defaults deny, "*" and "*".
  auto rs = parse_session_permissions(json::array({
      {{"action", "allow"}, {"permission", "read"}, {"pattern", "*.md"}},
      {{"action", "maybe"}},         // invalid action: skipped
      "not a rule",                  // skipped
      {{"permission", 5}},           // wrong type: skipped
      json::object(),                // all defaults
  }));
  ASSERT_EQ(rs.rules.size(), 2u);
  EXPECT_EQ(rs.rules[0], (PermissionRule{"allow", "read", "*.md"}));
  EXPECT_EQ(rs.rules[1], (PermissionRule{"deny", "*", "*"}));
}

TEST(PermissionParse, Presets) {
  struct Case {
    json presets;
    std::vector<PermissionRule> rules;
  };
  // Only true values of the two known keys add rules, unknown keys are ignored, and the output
  // order is write, edit, bash.
  const Case cases[] = {
      {nullptr, {}},
      {json::object(), {}},
      {{{"file_changes", false}, {"run_commands", false}}, {}},
      {{{"file_changes", false}, {"run_commands", true}}, {{"allow", "bash", "*"}}},
      {{{"run_commands", true}, {"file_changes", true}, {"other", true}},
       {{"allow", "write", "*"}, {"allow", "edit", "*"}, {"allow", "bash", "*"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(presets_to_ruleset(c.presets).rules, c.rules) << c.presets.dump();
}

TEST(PermissionRules, InvalidActionRejectedAndRejectedErrorText) {
  // Unlike session parsing, which skips bad rules, the direct constructors throw
  // std::invalid_argument on an unknown action.
  EXPECT_THROW(PermissionRule::make("sometimes"), std::invalid_argument);
  EXPECT_THROW(Ruleset::from_json(json{{"rules", json::array({{{"action", "perhaps"}}})}}),
               std::invalid_argument);
  // Without a pattern argument the message shows "*".
  EXPECT_STREQ(RejectedError("bash").what(), "Permission denied: bash (pattern: *)");
  EXPECT_STREQ(RejectedError("read", "*.env").what(), "Permission denied: read (pattern: *.env)");
}

TEST(PermissionMerge, ConcatenatesInOrderWithoutChangingInputs) {
  Ruleset a{{{"allow", "*", "*"}}};
  Ruleset b{{{"deny", "bash", "*"}, {"ask", "read", "*"}}};
  // Merging concatenates the rules in argument order and leaves the inputs unchanged; any number
  // of rulesets may be given.
  auto m = merge_rulesets(a, b, Ruleset{});
  ASSERT_EQ(m.rules.size(), 3u);
  EXPECT_EQ(m.rules[1].permission, "bash");
  EXPECT_EQ(a.rules.size(), 1u);
  // With the order swapped, a's allow-all is the last match for bash and wins over b's deny.
  EXPECT_EQ(merge_rulesets(b, a).evaluate("bash"), "allow");
}

// apply_patch is checked as edit and code_execute as bash, so neither slips past the
// rules of the tool it stands for.
TEST(PermissionToolNames, PatchAndCodeFollowEditAndBash) {
  AgentRegistry reg;
  EXPECT_EQ(permission_name_for_tool("apply_patch"), "edit");
  EXPECT_EQ(permission_name_for_tool("code_execute"), "bash");
  EXPECT_EQ(permission_name_for_tool("read"), "read");

  auto build = merged_for(reg, "build");
  EXPECT_EQ(evaluate(permission_name_for_tool("code_execute"), "*", build), "ask");
  // evaluate_all checks one permission against each path and returns the combined answer.
  EXPECT_EQ(evaluate_all(permission_name_for_tool("apply_patch"), {"a.txt", "b.txt"}, build), "ask");
  auto build_files = merged_for(reg, "build", json{{"file_changes", true}});
  EXPECT_EQ(evaluate_all("edit", {"a.txt", "b.txt"}, build_files), "allow");
  auto plan = merged_for(reg, "plan");
  EXPECT_EQ(evaluate_all(permission_name_for_tool("apply_patch"), {"a.txt"}, plan), "deny");
  auto plan_files = merged_for(reg, "plan", json{{"file_changes", true}});
  EXPECT_EQ(evaluate_all("edit", {"a.txt"}, plan_files), "allow");

  // The strictest answer over a patch's paths wins.
  Ruleset rs{{{"allow", "*", "*"}, {"ask", "edit", "*.cfg"}, {"deny", "edit", "locked/*"}}};
  // a.txt is allowed and b.cfg asks, so ask results; a deny on locked/x outranks both whatever its
  // position in the list; with no paths this ruleset gives allow.
  EXPECT_EQ(evaluate_all("edit", {"a.txt", "b.cfg"}, rs), "ask");
  EXPECT_EQ(evaluate_all("edit", {"b.cfg", "locked/x", "a.txt"}, rs), "deny");
  EXPECT_EQ(evaluate_all("edit", {}, rs), "allow");
}

TEST(PermissionToolNames, DisabledTools) {
  AgentRegistry reg;
  const std::vector<std::string> tools{"read", "write", "edit", "apply_patch", "bash", "code_execute",
                                       "glob", "grep", "skill", "todo", "question"};
  EXPECT_EQ(disabled_tools(tools, reg.get("plan")->permissions),
            (std::set<std::string>{"write", "edit", "apply_patch", "bash", "code_execute"}));
  // explore names skill among its tools, but its own rules deny it
  EXPECT_EQ(disabled_tools({"read", "bash", "skill"}, reg.get("explore")->permissions),
            (std::set<std::string>{"skill"}));
  EXPECT_EQ(disabled_tools(tools, reg.get("general")->permissions), (std::set<std::string>{"todo"}));
  EXPECT_TRUE(disabled_tools(tools, reg.get("build")->permissions).empty());
  // an agent without rules is offered nothing
  EXPECT_EQ(disabled_tools(tools, Ruleset{}).size(), tools.size());
}
