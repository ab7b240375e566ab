// Skills and plugins routes against the real backend, with skills and plugins in a temporary
// home and project folder.
#include "fixtures/backend_process.hpp"
#include "fixtures/files.hpp"

#include <gtest/gtest.h>

namespace velmora {
namespace {
namespace fs = std::filesystem;
using fixtures::read_file;
using fixtures::write_file;
using json = nlohmann::json;

// Keeps list order, so comparing the result also checks how the route sorts. Every item must carry
// a string name.
std::vector<std::string> names_of(const json& list) {
  std::vector<std::string> out;
  for (const auto& item : list) out.push_back(item["name"]);
  return out;
}

// Fetches /api/agents afresh on each call, so the answer follows the current enable state of
// plugins.
bool has_agent(const fixtures::HttpClient& c, const std::string& name) {
  for (const auto& a : c.get("/api/agents").json())
    if (a["name"] == name) return true;
  return false;
}

TEST(SkillsAndPluginsRoutes, ListShowEnableDisableAndRestart) {
  fixtures::TempDir project;
  fs::path plugins = project.path() / ".velmora" / "plugins";
  // Front matter supplies name and description; the text after the closing --- is what the show
  // route returns as content.
  write_file(project.path() / ".velmora" / "skills" / "pdf" / "SKILL.md",
             "---\nname: pdf\ndescription: Make PDFs\n---\nUse the pdf library.");
  // A SKILL.md without front matter under .claude/skills; it is expected to be missing from the
  // skill list.
  write_file(project.path() / ".claude" / "skills" / "no-front" / "SKILL.md", "plain text");
  write_file(plugins / "writer" / ".claude-plugin" / "plugin.json",
             R"({"name": "writer", "version": "1.2", "description": "Writing help", "author": {"name": "Ann"}})");
  write_file(plugins / "writer" / "skills" / "outline" / "SKILL.md", "# Outline\n\n**Makes** outlines.");
  // An unparseable manifest; loading goes on, and the plugin is skipped with a log line.
  write_file(plugins / "broken" / ".claude-plugin" / "plugin.json", "{not json");
  // A plugin literally named status, used to show that the status route wins over a plugin of that
  // name.
  write_file(plugins / "status" / ".claude-plugin" / "plugin.json", R"({"name": "status"})");
  write_file(plugins / "status" / "skills" / "s" / "SKILL.md", "Status skill");

  fixtures::BackendOptions options;
  options.env["VELMORA_PROJECT_DIR"] = project.path().string();
  // prepare receives the data folder, and the home folder is taken as its sibling named home. The
  // notes skill written there still lists with source "project".
  options.prepare = [](const fs::path& data) {
    write_file(data.parent_path() / "home" / ".velmora" / "skills" / "notes" / "SKILL.md",
               "---\nname: notes\ndescription: Take notes\n---\nNotes body");
  };
  fixtures::BackendProcess backend(options);
  auto c = backend.client();

  json skills = c.get("/api/skills").json();
  // The list is sorted by name, so home's notes comes before the project's pdf, and the plain-text
  // .claude skill is absent.
  EXPECT_EQ(names_of(skills), (std::vector<std::string>{"notes", "pdf"}));
  for (const auto& s : skills) {
    EXPECT_EQ(s["source"], "project");
    // Exactly four keys per entry; an added field fails this.
    EXPECT_EQ(s.size(), 4u);
  }
  auto pdf = c.get("/api/skills/pdf");
  ASSERT_EQ(pdf.status, 200);
  EXPECT_EQ(pdf.json()["content"], "Use the pdf library.");
  EXPECT_EQ(pdf.json()["location"], (project.path() / ".velmora/skills/pdf/SKILL.md").string());
  auto missing = c.get("/api/skills/nope");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.json()["detail"], "Skill not found: nope");

  auto status = c.get("/api/plugins/status");
  ASSERT_EQ(status.status, 200);
  EXPECT_EQ(status.body.find(R"({"plugins":{"status":)"), 0u) << status.body;  // folder order
  json writer = status.json()["plugins"]["writer"];
  // The author object is flattened to its name string. skills_count counts the single outline
  // skill, and a disabled plugin still reports its counts.
  EXPECT_EQ(writer, json({{"name", "writer"}, {"version", "1.2"}, {"description", "Writing help"},
                          {"author", "Ann"}, {"enabled", false}, {"source", "project"},
                          {"skills_count", 1}, {"mcp_count", 0}}));
  EXPECT_TRUE(backend.wait_for_log("Plugin: Skipping broken: no valid .claude-plugin/plugin.json"));
  EXPECT_FALSE(has_agent(c, "writer"));  // a disabled plugin offers no sub-agent

  auto enabled = c.post("/api/plugins/writer/enable");
  ASSERT_EQ(enabled.status, 200);
  EXPECT_TRUE(enabled.json()["success"]);
  EXPECT_TRUE(enabled.json()["plugins"]["writer"]["enabled"]);
  // A second enable reports success false, as does enabling a plugin that does not exist.
  EXPECT_FALSE(c.post("/api/plugins/writer/enable").json()["success"]);
  EXPECT_FALSE(c.post("/api/plugins/ghost/enable").json()["success"]);
  // Plugin skills are named plugin:skill and appear only while the plugin is enabled; here
  // writer:outline sorts after the project skills.
  EXPECT_EQ(names_of(c.get("/api/skills").json()), (std::vector<std::string>{"notes", "pdf", "writer:outline"}));
  auto outline = c.get("/api/skills/writer:outline");
  ASSERT_EQ(outline.status, 200);
  // With no front matter the description comes from the body: "# Outline\n\n**Makes** outlines."
  // loses the heading and the bold markers to give "Makes outlines."
  EXPECT_EQ(outline.json()["description"], "Makes outlines.");
  // A %3A-encoded colon reaches the same skill.
  EXPECT_EQ(c.get("/api/skills/writer%3Aoutline").status, 200);
  EXPECT_EQ(c.get("/api/skills").json()[2]["source"], "plugin");
  EXPECT_TRUE(has_agent(c, "writer"));
  json detail = c.get("/api/plugins/writer").json();
  EXPECT_EQ(detail["skills"], json::parse(R"([{"name": "writer:outline", "description": "Makes outlines."}])"));
  EXPECT_EQ(detail["connector_ids"], json::array());
  // "status" is the status route, never the plugin of that name.
  EXPECT_TRUE(c.get("/api/plugins/status").json().contains("plugins"));
  auto ghost = c.get("/api/plugins/ghost");
  EXPECT_EQ(ghost.status, 404);
  EXPECT_EQ(ghost.json()["detail"], "Plugin not found: ghost");
  // The enabled set is kept as a JSON array of names in plugins.enabled.json inside the project's
  // .velmora folder.
  EXPECT_EQ(json::parse(read_file(project.path() / ".velmora" / "plugins.enabled.json")), json({"writer"}));

  // The choice survives a restart; disabling withdraws skills and sub-agent again.
  backend.restart();
  // A new client is taken from the restarted process.
  c = backend.client();
  EXPECT_TRUE(c.get("/api/plugins/status").json()["plugins"]["writer"]["enabled"]);
  EXPECT_TRUE(c.get("/api/skills/writer:outline").status == 200);
  auto disabled = c.post("/api/plugins/writer/disable");
  EXPECT_TRUE(disabled.json()["success"]);
  EXPECT_EQ(c.get("/api/skills/writer:outline").status, 404);
  EXPECT_FALSE(has_agent(c, "writer"));
  EXPECT_FALSE(c.post("/api/plugins/writer/disable").json()["success"]);
  // Disabling the last plugin leaves an empty array in the file, not a missing file.
  EXPECT_EQ(json::parse(read_file(project.path() / ".velmora" / "plugins.enabled.json")), json::array());
}

}  // namespace
}  // namespace velmora
