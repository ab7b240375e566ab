/*
 * Tests the agent registry and the parser for markdown agent files. The registry is checked for
 * the order and fields of its built-in agents, its prompts that do not depend on the working
 * folder, replacing agents in place, the fallback for the default agent and its JSON form. The
 * parser is checked for front matter, body and typed fields. One test loads custom agents from
 * settings and from two folders, then registers a plugin agent over them. The helper names()
 * flattens agent lists so that whole orders compare at once, and TempDir gives each test a
 * throwaway folder tree.
 */
#include "domain/agent/agent.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

using namespace velmora;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// Keeps the registry's order, so one EXPECT_EQ on the result checks both membership and position.
std::vector<std::string> names(const std::vector<AgentPtr>& agents) {
  std::vector<std::string> out;
  for (const auto& a : agents) out.push_back(a->name);
  return out;
}

// A folder under the system temp directory with a random_device suffix, so that runs do not share
// it; the folder and everything in it go when the object is destroyed.
struct TempDir {
  fs::path path;
  TempDir() {
    std::random_device rd;
    path = fs::temp_directory_path() / ("velmora_agent_test_" + std::to_string(rd()));
    fs::create_directories(path);
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    fs::remove_all(path, ec);
  }
  void write(const fs::path& rel, const std::string& text) const {
    // Parent folders are made first, so nested relative paths such as ".velmora/agents/writer.md"
    // work in one call; binary mode writes the text bytes unchanged.
    fs::create_directories((path / rel).parent_path());
    std::ofstream(path / rel, std::ios::binary) << text;
  }
};

}  // namespace

TEST(AgentRegistry, BuiltInAgentsInOrder) {
  AgentRegistry reg;
  // With true the list includes the hidden agents compaction, title and summary; the default call
  // leaves them out, and the primary and subagent lists split the rest.
  EXPECT_EQ(names(reg.list_agents(true)),
            (std::vector<std::string>{"build", "plan", "explore", "general", "compaction", "title", "summary"}));
  EXPECT_EQ(names(reg.list_agents()), (std::vector<std::string>{"build", "plan", "explore", "general"}));
  EXPECT_EQ(names(reg.primary_agents()), (std::vector<std::string>{"build", "plan"}));
  EXPECT_EQ(names(reg.subagents()), (std::vector<std::string>{"explore", "general"}));
  EXPECT_EQ(reg.default_agent()->name, "build");
  // An unknown name gives a null pointer rather than an exception.
  EXPECT_EQ(reg.get("nope"), nullptr);

  auto title = reg.get("title");
  // temperature is optional: title sets 0.5, while build leaves it unset.
  ASSERT_TRUE(title->temperature);
  EXPECT_DOUBLE_EQ(*title->temperature, 0.5);
  EXPECT_FALSE(reg.get("build")->temperature);
  EXPECT_EQ(reg.get("explore")->tools,
            (std::vector<std::string>{"read", "glob", "grep", "search", "bash", "web_fetch", "web_search", "skill"}));
  EXPECT_EQ(reg.get("build")->description, "Full-featured AI assistant with all tools");
  EXPECT_EQ(reg.get("summary")->mode, "hidden");
}

// The prompts are part of the program, so they are there whatever the working folder.
TEST(AgentRegistry, PromptsAreBuiltIn) {
  auto cwd = fs::current_path();
  // The working folder moves to the temp directory while the registry is built, so prompts read
  // from files relative to the current folder would be missing; it is restored at once for later
  // tests.
  fs::current_path(fs::temp_directory_path());
  AgentRegistry reg;
  fs::current_path(cwd);
  for (const char* n : {"build", "plan", "explore", "compaction", "title", "summary"}) {
    ASSERT_TRUE(reg.get(n)->system_prompt) << n;
    EXPECT_GT(reg.get(n)->system_prompt->size(), 100u) << n;
  }
  // general has no prompt of its own text; it carries the same prompt as build.
  EXPECT_EQ(*reg.get("general")->system_prompt, *reg.get("build")->system_prompt);
  EXPECT_NE(reg.get("compaction")->system_prompt->find("Relevant files"), std::string::npos);
  EXPECT_TRUE(builtin_prompt("no-such-prompt").empty());
}

TEST(AgentRegistry, RegisterReplacesInPlace) {
  AgentRegistry reg;
  AgentInfo a;
  a.name = "plan";
  a.description = "replaced";
  a.mode = "subagent";
  // Registering an existing name replaces that entry at its old index (plan stays at 1), while a
  // new name is appended at the end; because plan now has the subagent mode, the primary list
  // becomes build then zeta.
  reg.register_agent(a);
  a.name = "zeta";
  a.mode = "primary";
  reg.register_agent(a);
  auto all = names(reg.list_agents(true));
  EXPECT_EQ(all[1], "plan");
  EXPECT_EQ(all.back(), "zeta");
  EXPECT_EQ(reg.get("plan")->description, "replaced");
  EXPECT_EQ(names(reg.primary_agents()), (std::vector<std::string>{"build", "zeta"}));
}

TEST(AgentRegistry, DefaultAgentFallsBackToFirst) {
  AgentRegistry reg;
  // Both built-in primaries become subagents, so the first remaining primary, "mine", is the
  // default; once "mine" gets the unknown mode "weird" no primary is left and the default falls
  // back to the first agent of all, build.
  for (const char* n : {"build", "plan"}) {
    AgentInfo a = *reg.get(n);
    a.mode = "subagent";
    reg.register_agent(a);
  }
  AgentInfo custom;
  custom.name = "mine";
  custom.mode = "primary";
  reg.register_agent(custom);
  EXPECT_EQ(reg.default_agent()->name, "mine");
  custom.mode = "weird";
  reg.register_agent(custom);
  EXPECT_EQ(reg.default_agent()->name, "build");
}

TEST(AgentFile, FrontMatterAndBody) {
  struct Case {
    const char* label;
    std::string text;
    std::string name, description, mode;
    std::optional<std::string> prompt;
  };
  // Defaults traced here: the name falls back to the second argument, the description to "Custom
  // agent: " plus that name, and the mode to primary. A body after front matter is trimmed ("  Be
  // harsh.  \n" becomes "Be harsh."), and a blank body gives no prompt. "------" reads as empty
  // front matter. The closing marker is the first later "---", even inside a value, so "a---b"
  // splits into description "a" and body "b\n---\nX". A lone opening marker leaves the whole text
  // as body.
  const Case cases[] = {
      {"no front matter", "You review code.\n", "reviewer", "Custom agent: reviewer", "primary",
       "You review code.\n"},
      {"front matter", "---\nname: critic\ndescription: Finds faults\nmode: subagent\n---\n\n  Be harsh.  \n",
       "critic", "Finds faults", "subagent", "Be harsh."},
      {"empty body", "---\ndescription: Quiet\n---\n   \n", "reviewer", "Quiet", "primary", std::nullopt},
      {"empty front matter", "------\nBody", "reviewer", "Custom agent: reviewer", "primary", "Body"},
      {"split anywhere", "---\ndescription: a---b\n---\nX", "reviewer", "a", "primary", "b\n---\nX"},
      {"one marker only", "--- not closed", "reviewer", "Custom agent: reviewer", "primary", "--- not closed"},
  };
  for (const auto& c : cases) {
    auto a = parse_agent_markdown(c.text, "reviewer");
    EXPECT_EQ(a.name, c.name) << c.label;
    EXPECT_EQ(a.description, c.description) << c.label;
    EXPECT_EQ(a.mode, c.mode) << c.label;
    EXPECT_EQ(a.system_prompt, c.prompt) << c.label;
    // Every parsed file is tagged with custom set to true in its metadata.
    EXPECT_EQ(a.metadata.value("custom", false), true) << c.label;
  }
}

TEST(AgentFile, FieldsAndFailures) {
  // The front matter mixes YAML flow forms ([read, grep], {team: docs}) and block forms for the
  // permission rules; both must give the same rule objects.
  auto a = parse_agent_markdown(
      "---\n"
      "tools: [read, grep]\n"
      "temperature: 0.2\n"
      "metadata: {team: docs, level: 3}\n"
      "permission:\n"
      "  rules:\n"
      "    - {action: allow, permission: read}\n"
      "    - action: ask\n"
      "      permission: grep\n"
      "      pattern: '*.log'\n"
      "---\nPrompt",
      "docs");
  EXPECT_EQ(a.tools, (std::vector<std::string>{"read", "grep"}));
  ASSERT_TRUE(a.temperature);
  EXPECT_DOUBLE_EQ(*a.temperature, 0.2);
  // The file's own metadata keys are kept and custom is added beside them.
  EXPECT_EQ(a.metadata, (json{{"team", "docs"}, {"level", 3}, {"custom", true}}));
  ASSERT_EQ(a.permissions.rules.size(), 2u);
  EXPECT_EQ(a.permissions.rules[1], (PermissionRule{"ask", "grep", "*.log"}));
  EXPECT_EQ(a.permissions.evaluate("read"), "allow");
  // write matches no rule, so evaluate falls through to deny.
  EXPECT_EQ(a.permissions.evaluate("write"), "deny");

  // `permissions` wins over `permission`; a ruleset that is not a map with rules is empty
  auto b = parse_agent_markdown(
      "---\npermissions: [allow]\npermission: {rules: [{action: allow}]}\n---\nx", "b");
  EXPECT_TRUE(b.permissions.rules.empty());

  const char* failing[] = {
      "---\n- just\n- a list\n---\nbody",                      // front matter not a map
      "---\npermissions: {rules: [{action: perhaps}]}\n---\n",  // invalid action
      "---\nkey: [unclosed\n---\n",                            // YAML error
      "---\ntools: read\n---\n",                               // tools must be a list
  };
  // std::invalid_argument is not a std::runtime_error, so the invalid-action case expects the
  // parser to report the bad rule as a runtime_error.
  for (const char* text : failing) EXPECT_THROW(parse_agent_markdown(text, "x"), std::runtime_error) << text;
}

TEST(AgentRegistry, CustomAgentsOverrideInOrder) {
  TempDir dir;
  // writer is given in settings, in .velmora/agents and in .agents; notes.txt has the wrong
  // extension, and broken.md has list front matter that fails to parse.
  dir.write(".velmora/agents/writer.md", "---\ndescription: from velmora folder\n---\nV");
  dir.write(".velmora/agents/reviewer.md", "Review.");
  dir.write(".velmora/agents/notes.txt", "ignored");
  dir.write(".velmora/agents/broken.md", "---\n- not a map\n---\n");
  dir.write(".agents/writer.md", "---\ndescription: from agents folder\n---\nA");
  // This file's name is a.md, but its front matter renames it reviewer, so it competes with
  // .velmora/agents/reviewer.md.
  dir.write(".agents/a.md", "---\nname: reviewer\ndescription: renamed later file\n---\n");

  // helper sets every field that is read, bad holds an invalid action, and plain is an empty
  // object that takes every default.
  json settings = {
      {"writer", {{"description", "from settings"}}},
      {"helper",
       {{"mode", "subagent"},
        {"tools", {"read"}},
        {"permissions", {{"rules", {{{"action", "allow"}, {"permission", "read"}}}}}},
        {"system_prompt", "Help."},
        {"temperature", 0.7},
        {"model", {{"model_id", "ignored"}}},
        {"metadata", {{"owner", "me"}}}}},
      {"bad", {{"permissions", {{"rules", {{{"action", "sometimes"}}}}}}}},
      {"plain", json::object()},
  };
  AgentRegistry reg;
  reg.load_custom_agents(settings, dir.path);

  // Traced layering: settings, then .velmora/agents, then .agents, each later source replacing the
  // earlier agent of that name.
  EXPECT_EQ(reg.get("writer")->description, "from agents folder");
  EXPECT_EQ(reg.get("writer")->system_prompt, "A");
  EXPECT_EQ(reg.get("reviewer")->description, "renamed later file");  // .agents wins
  EXPECT_EQ(reg.get("reviewer")->system_prompt, std::nullopt);
  // A bad settings entry or an unparsable file is skipped without stopping the rest of the load.
  EXPECT_EQ(reg.get("bad"), nullptr);
  EXPECT_EQ(reg.get("broken"), nullptr);
  EXPECT_EQ(reg.get("notes"), nullptr);

  auto helper = reg.get("helper");
  ASSERT_TRUE(helper);
  EXPECT_EQ(helper->mode, "subagent");
  EXPECT_EQ(helper->tools, std::vector<std::string>{"read"});
  EXPECT_EQ(helper->permissions.evaluate("read"), "allow");
  EXPECT_EQ(helper->system_prompt, "Help.");
  EXPECT_FALSE(helper->model);  // the setting's model is not read
  EXPECT_EQ(helper->metadata, (json{{"owner", "me"}, {"custom", true}}));

  auto plain = reg.get("plain");
  EXPECT_EQ(plain->description, "Custom agent: plain");
  EXPECT_EQ(plain->mode, "primary");
  EXPECT_TRUE(plain->permissions.rules.empty());
  EXPECT_EQ(plain->system_prompt, std::nullopt);

  // A plugin agent registered afterwards wins over a custom one.
  AgentInfo plugin = *reg.get("writer");
  plugin.description = "from plugin";
  reg.register_agent(plugin);
  EXPECT_EQ(reg.get("writer")->description, "from plugin");

  // Built-in agents keep their places ahead of the custom ones.
  auto all = reg.list_agents(true);
  EXPECT_EQ(all[0]->name, "build");
  EXPECT_EQ(all[6]->name, "summary");
}

TEST(AgentRegistry, AgentJson) {
  AgentRegistry reg;
  // Unset optional fields such as model come out as null, the title agent's deny-all rule shows
  // its full pattern "*", and empty tools and metadata come out as an empty array and an empty
  // object.
  auto j = reg.get("title")->to_json();
  EXPECT_EQ(j["name"], "title");
  EXPECT_EQ(j["mode"], "hidden");
  EXPECT_EQ(j["temperature"], 0.5);
  EXPECT_EQ(j["model"], nullptr);
  EXPECT_EQ(j["permissions"], (json{{"rules", {{{"action", "deny"}, {"permission", "*"}, {"pattern", "*"}}}}}));
  EXPECT_TRUE(j["system_prompt"].is_string());
  EXPECT_EQ(j["tools"], json::array());
  EXPECT_EQ(j["metadata"], json::object());
}
