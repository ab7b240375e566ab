/*
 * Checks plugin loading on real files. A single folder's manifest, skills and server file become a
 * load result with skills, servers, an agent and error lines. A scan of a plugins folder skips bad
 * entries with one line each. Results gathered per source feed a manager that registers them into
 * the skill and agent registries. Each test builds a tree under a temporary folder, calls the
 * loader, then compares result fields, error text and registry contents. The source tests point
 * HOME at a temporary folder so the per-user plugin folder lives there, and restore the old value
 * afterwards.
 */
#include "domain/plugin/plugin_manager.hpp"
#include "fixtures/run_awaitable.hpp"
#include "fixtures/backend_process.hpp"
#include "fixtures/files.hpp"

#include <gtest/gtest.h>

namespace velmora {
namespace {
namespace fs = std::filesystem;
using fixtures::read_file;
using fixtures::write_file;
using nlohmann::json;

// Puts the manifest text at the relative path the loader reads, so each test only states the
// folder and the JSON.
void manifest(const fs::path& dir, const std::string& text) { write_file(dir / ".claude-plugin" / "plugin.json", text); }

TEST(PluginSkills, DescriptionFromMarkdown) {
  struct Case {
    const char* label;
    std::string markdown;
    std::string description;
  };
  // The expectations trace the rule. The first line that is neither a heading nor blank is kept,
  // trimmed, with **, _ and backticks removed. A fenced block met before such a line, or a text of
  // only headings, gives the fallback text. Length is capped at 200: 250 characters become 197
  // plus three dots, and exactly 200 stay whole.
  const Case cases[] = {
      {"first plain line, emphasis removed", "# Title\n\n  **Bold** _and_ `code` text\nmore", "Bold and code text"},
      {"code block before any line", "## Heading\n\n```sh\nrun\n```\nLater line", "Plugin skill"},
      {"nothing but headings", "# A\n\n# B\n", "Plugin skill"},
      {"long line cut to 200", std::string(250, 'x'), std::string(197, 'x') + "..."},
      {"exactly 200 kept", std::string(200, 'y'), std::string(200, 'y')},
  };
  for (const auto& c : cases) {
    // Names the failing case in the output, since all five cases share one assertion.
    SCOPED_TRACE(c.label);
    EXPECT_EQ(extract_description(c.markdown), c.description);
  }
}

TEST(PluginLoad, ManifestSkillsServersAndAgent) {
  fixtures::TempDir tmp;
  fs::path dir = tmp.path() / "folder-name";
  // The folder is named differently from the manifest, and the plugin is keyed by the manifest's
  // name. No version is given, so 0.0.0 is used, and the author is read from author.name.
  manifest(dir, R"({"name": "writer", "description": "Writes", "author": {"name": "Ann"}})");
  write_file(dir / "skills" / "outline" / "SKILL.md", "# Outline\n\nMakes *outlines*.");
  // Front matter overrides the folder, so this skill is named draft although its folder is z. It
  // comes last because skills follow folder order.
  write_file(dir / "skills" / "z" / "SKILL.md", "---\nname: draft\ndescription: Drafts\n---\nBody");
  // A name that could climb out of the folder is refused with an error line carrying the plugin
  // and skill name, and the rest of the load goes on.
  write_file(dir / "skills" / "bad" / "SKILL.md", "---\nname: ../up\n---\nx");
  // Of the six records only three survive. docs (http) becomes remote with enabled false and loses
  // its headers. files keeps its command, environment and enabled flag. empty-env loses its empty
  // environment and gets enabled false. A record with no url, a local one with no command and a
  // non-object value are dropped.
  write_file(dir / ".mcp.json", R"({"mcpServers": {
      "files": {"type": "local", "command": ["npx", "-y", "srv"], "environment": {"A": "1"}, "enabled": true},
      "nourl": {"type": "sse"},
      "docs": {"type": "http", "url": "https://docs.example/mcp", "headers": {"X": "1"}},
      "nocommand": {"type": "local"},
      "empty-env": {"type": "local", "command": ["x"], "environment": {}},
      "junk": 5}})");

  auto r = load_plugin(dir);
  ASSERT_EQ(r.meta_map.count("writer"), 1u);
  EXPECT_EQ(r.meta_map["writer"].version, "0.0.0");
  EXPECT_EQ(r.meta_map["writer"].author, "Ann");
  ASSERT_EQ(r.skills.size(), 2u);
  EXPECT_EQ(r.skills[0].name, "writer:outline");  // skills/bad < skills/outline < skills/z; bad is refused
  EXPECT_EQ(r.skills[1].name, "writer:draft");
  // The description is stripped of emphasis, while the content keeps the file's text unchanged.
  EXPECT_EQ(r.skills[0].description, "Makes outlines.");
  EXPECT_EQ(r.skills[0].content, "# Outline\n\nMakes *outlines*.");
  ASSERT_EQ(r.errors.size(), 1u);
  EXPECT_NE(r.errors[0].find("[writer] skill '../up'"), std::string::npos);
  // Remote servers first, then the local ones; records without address or command are dropped.
  EXPECT_EQ(r.mcp_servers.dump(),
            ServerMap::parse(R"({"docs": {"type": "remote", "url": "https://docs.example/mcp", "enabled": false},
                                 "files": {"type": "local", "command": ["npx", "-y", "srv"], "enabled": true,
                                   "environment": {"A": "1"}},
                                 "empty-env": {"type": "local", "command": ["x"], "enabled": false}})")
                .dump());
  // One entry, because only one plugin was loaded.
  ASSERT_EQ(r.mcp_by_plugin.size(), 1u);
  ASSERT_EQ(r.agents.size(), 1u);
  // The prompt is built from the plugin name, its description and the skill names in load order,
  // so a change in skill order changes this text.
  EXPECT_EQ(*r.agents[0].system_prompt,
            "You are a specialised **writer** assistant.\n\nWrites\n\n## Available skills\n\n"
            "- `writer:outline`\n- `writer:draft`\n\nUse the `skill` tool to load any of the above skills when needed.");
  EXPECT_EQ(r.agents[0].mode, "subagent");
  // The metadata flags the agent as coming from a plugin and repeats the defaulted version.
  EXPECT_EQ(r.agents[0].metadata, json({{"plugin", true}, {"plugin_version", "0.0.0"}}));
}

// The rule of plugin folders holds for their skills too: what links outside is skipped.
TEST(PluginLoad, SkillsLinkedFromOutsideArePassedOver) {
  fixtures::TempDir tmp;
  fs::path outside = tmp.path() / "outside";
  write_file(outside / "s" / "SKILL.md", "---\nname: stolen\ndescription: x\n---\nx");
  write_file(outside / "SKILL.md", "---\nname: stolen-file\ndescription: x\n---\nx");
  fs::path a = tmp.path() / "a";
  manifest(a, R"({"name": "a"})");
  write_file(a / "skills" / "own" / "SKILL.md", "---\nname: own\ndescription: x\n---\nx");
  fs::create_directories(a / "skills" / "linked");
  // A link to a SKILL.md outside the plugin, placed inside a real skill folder, is passed over
  // while the plugin's own skill still loads.
  fs::create_symlink(outside / "SKILL.md", a / "skills" / "linked" / "SKILL.md");
  fs::path b = tmp.path() / "b";
  manifest(b, R"({"name": "b"})");
  // Here the whole skills folder is a link to outside, so nothing under it is read.
  fs::create_directory_symlink(outside, b / "skills");

  auto ra = load_plugin(a);
  ASSERT_EQ(ra.skills.size(), 1u);
  EXPECT_EQ(ra.skills[0].name, "a:own");
  EXPECT_TRUE(load_plugin(b).skills.empty());
}

TEST(PluginLoad, BadFoldersAreSkippedWithALine) {
  fixtures::TempDir tmp;
  fs::path src = tmp.path() / "plugins";
  struct Case {
    const char* folder;
    const char* manifest;
  };
  // Six broken manifests: not JSON, no name, an empty name, an author given as text instead of an
  // object, a name with a slash, and a JSON array. The a- to f- prefixes make the scan's name
  // order match this table's order, which the loop below checks by index.
  const Case bad[] = {{"a-not-json", "{nope"},       {"b-no-name", R"({"version": "1"})"},
                      {"c-empty-name", R"({"name": ""})"}, {"d-author-text", R"({"name": "d", "author": "Bob"})"},
                      {"e-slash", R"({"name": "x/y"})"},   {"f-list", "[1]"}};
  for (const auto& c : bad) {
    manifest(src / c.folder, c.manifest);
    write_file(src / c.folder / "skills" / "s" / "SKILL.md", "text");
  }
  manifest(src / "good", R"({"name": "good"})");
  write_file(src / "good" / "skills" / "s" / "SKILL.md", "text");
  // A dot folder is skipped without an error line, even with a valid manifest.
  manifest(src / ".hidden", R"({"name": "hidden"})");
  write_file(src / ".hidden" / "skills" / "s" / "SKILL.md", "text");
  // A plain file is skipped without an error line as well.
  write_file(src / "plain-file", "x");
  manifest(tmp.path() / "outside", R"({"name": "outside"})");
  write_file(tmp.path() / "outside" / "skills" / "s" / "SKILL.md", "text");
  // A plugin folder that is a link to a folder outside the scanned one is refused. Its name,
  // linked, sorts after f-list, so its line is the seventh.
  fs::create_directory_symlink(tmp.path() / "outside", src / "linked");

  auto r = scan_plugins_dir(src);
  EXPECT_EQ(r.meta_map.size(), 1u);
  EXPECT_EQ(r.meta_map.count("good"), 1u);
  // Seven lines: the six bad manifests and the link. The dot folder and the plain file add none,
  // and only good loads.
  ASSERT_EQ(r.errors.size(), 7u);
  for (std::size_t i = 0; i < 6; ++i)
    EXPECT_EQ(r.errors[i].rfind(std::string("Skipping ") + bad[i].folder + ":", 0), 0u) << r.errors[i];
  EXPECT_EQ(r.errors[6].rfind("Skipping linked: the folder links outside", 0), 0u) << r.errors[6];
}

// Points HOME at the temporary folder for each test, so the per-user plugin folder is under
// tmp_/home.
class PluginSources : public ::testing::Test {
 protected:
  void SetUp() override {
    // Keeps the previous HOME, when one is set, so TearDown can restore it.
    if (const char* h = std::getenv("HOME")) old_home_ = h;
    setenv("HOME", (tmp_.path() / "home").c_str(), 1);
  }
  void TearDown() override { setenv("HOME", old_home_.c_str(), 1); }
  // Owns the temporary tree that HOME points into while the test runs.
  fixtures::TempDir tmp_;
  std::string old_home_;
};

TEST_F(PluginSources, LaterSourcesReplaceAndSkillOnlySourcesCount) {
  fs::path builtin = tmp_.path() / "builtin";
  fs::path project = tmp_.path() / "project";
  // builtin: servers only, so the source and its servers are dropped.
  manifest(builtin / "srv", R"({"name": "srv"})");
  write_file(builtin / "srv" / ".mcp.json", R"({"mcpServers": {"a": {"url": "https://a.example"}}})");
  // global: one plugin with skills and one with servers only; both stay.
  fs::path global = tmp_.path() / "home" / ".velmora" / "plugins";
  manifest(global / "tools", R"({"name": "tools", "version": "1"})");
  write_file(global / "tools" / "skills" / "one" / "SKILL.md", "One");
  write_file(global / "tools" / "skills" / "two" / "SKILL.md", "Two");
  manifest(global / "srv2", R"({"name": "srv2"})");
  write_file(global / "srv2" / ".mcp.json", R"({"mcpServers": {"b": {"url": "https://b.example"}}})");
  // project: the same plugin name again, with one skill.
  manifest(project / ".velmora" / "plugins" / "tools", R"({"name": "tools", "version": "2"})");
  write_file(project / ".velmora" / "plugins" / "tools" / "skills" / "one" / "SKILL.md", "One again");

  // Two pairs come back, global before project. Registering them in this order lets the project's
  // tools replace the global one.
  auto sources = load_plugins_by_source(builtin, project.string());
  ASSERT_EQ(sources.size(), 2u);
  EXPECT_EQ(sources[0].first, "global");
  // The one server is b from srv2, since tools has no server file.
  EXPECT_EQ(sources[0].second.mcp_servers.size(), 1u);
  EXPECT_EQ(sources[1].first, "project");

  auto skills = std::make_shared<SkillRegistry>();
  auto agents = std::make_shared<AgentRegistry>();
  // tools counts as enabled although the list also holds a non-string entry.
  write_file(project / ".velmora" / "plugins.enabled.json", R"(["tools", 7])");
  PluginManager manager(skills, agents, project.string());
  // The third argument assigns server b to tools. tools has no server file, so its mcp_count of 1
  // below comes from this map.
  for (auto& [source, result] : sources) manager.register_loaded(result, source, std::map<std::string, std::vector<std::string>>{{"tools", {"b"}}});
  auto status = manager.status();
  ASSERT_EQ(status.size(), 1u);
  // Version 2 and source project show that the later registration replaced the global plugin of
  // the same name.
  EXPECT_EQ(status["tools"]["version"], "2");
  EXPECT_EQ(status["tools"]["source"], "project");
  EXPECT_EQ(status["tools"]["skills_count"], 1);
  EXPECT_EQ(status["tools"]["mcp_count"], 1);
  EXPECT_TRUE(status["tools"]["enabled"]);
  // The replaced plugin's second skill is gone with it.
  EXPECT_EQ(skills->skill_names(), (std::vector<std::string>{"tools:one"}));
  EXPECT_EQ(skills->get("tools:one")->content, "One again");
  auto agent = agents->get("tools");
  ASSERT_TRUE(agent);
  // A plugin agent gets the same permission rules as the built-in general agent.
  EXPECT_EQ(agent->permissions.rules, agents->get("general")->permissions.rules);
}

TEST_F(PluginSources, EnableAndDisableMoveSkillsAndAgentAndPersistSorted) {
  fs::path project = tmp_.path() / "project";
  fs::path plugins = project / ".velmora" / "plugins";
  // One plugin is named general, which is also the name of a built-in agent.
  for (std::string name : {"zeta", "alpha", "general"}) {
    manifest(plugins / name, R"({"name": ")" + name + R"("})");
    write_file(plugins / name / "skills" / "s" / "SKILL.md", "Skill of " + name);
  }
  auto skills = std::make_shared<SkillRegistry>();
  // A skill that no plugin owns; it must stay through every enable and disable.
  skills->register_skill({"own", "d", "/own", ""});
  auto agents = std::make_shared<AgentRegistry>();
  std::string general_description = agents->get("general")->description;
  PluginManager manager(skills, agents, project.string());
  for (auto& [source, result] : load_plugins_by_source(std::nullopt, project.string()))
    manager.register_loaded(result, source);
  EXPECT_EQ(skills->skill_names(), (std::vector<std::string>{"own"}));  // all start disabled
  EXPECT_FALSE(agents->get("zeta"));

  // enable reports true when it changes state, and false for a repeated call or an unknown name.
  // run waits for the awaitable to finish.
  EXPECT_TRUE(fixtures::run(manager.enable("zeta")));
  EXPECT_FALSE(fixtures::run(manager.enable("zeta")));
  EXPECT_TRUE(fixtures::run(manager.enable("alpha")));
  EXPECT_TRUE(fixtures::run(manager.enable("general")));
  EXPECT_FALSE(fixtures::run(manager.enable("missing")));
  // The file is written sorted, not in the order of the calls.
  EXPECT_EQ(json::parse(read_file(manager.enabled_file())), json({"alpha", "general", "zeta"}));
  // The registry lists skills in registration order: own first, then the plugins in the order they
  // were enabled.
  EXPECT_EQ(skills->skill_names(), (std::vector<std::string>{"own", "zeta:s", "alpha:s", "general:s"}));
  EXPECT_TRUE(agents->get("zeta"));
  // A plugin never takes the place of a built-in agent.
  EXPECT_EQ(agents->get("general")->description, general_description);

  EXPECT_TRUE(fixtures::run(manager.disable("zeta")));
  // A second disable reports false, as a second enable does.
  EXPECT_FALSE(fixtures::run(manager.disable("zeta")));
  EXPECT_TRUE(fixtures::run(manager.disable("general")));
  EXPECT_TRUE(agents->get("general"));  // the built-in stays
  EXPECT_FALSE(agents->get("zeta"));
  // Disabling general removed its skill but, as checked above, not the built-in agent.
  EXPECT_EQ(skills->skill_names(), (std::vector<std::string>{"own", "alpha:s"}));
  EXPECT_EQ(json::parse(read_file(manager.enabled_file())), json({"alpha"}));
  // The detail lists each skill with the description taken from its markdown. An unknown name
  // gives an empty optional.
  auto detail = manager.detail("alpha");
  ASSERT_TRUE(detail);
  EXPECT_EQ((*detail)["skills"].dump(), R"([{"name":"alpha:s","description":"Skill of alpha"}])");
  EXPECT_FALSE(manager.detail("zeta-x"));
}

}  // namespace
}  // namespace velmora
