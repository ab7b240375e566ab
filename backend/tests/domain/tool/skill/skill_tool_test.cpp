// The skill tool over a real registry and real skill folders: the listing the model reads, the
// loaded instructions with their resource files, and the refusals.
#include "domain/skill/skill_registry.hpp"
#include "domain/tool/builtin/skill.hpp"
#include "fixtures/backend_process.hpp"
#include "fixtures/files.hpp"
#include "fixtures/tool_runner.hpp"

#include <gtest/gtest.h>

namespace velmora {
namespace {
using json = nlohmann::json;
namespace fs = std::filesystem;

// Every expected description starts with this fixed text, then two newlines, then either the skill
// listing or the "No skills are currently available." sentence.
constexpr const char* kBase =
    "Load a specialised skill: domain instructions, workflows and access to the resource files that "
    "come with it. When a task matches one of the available skills listed below, load that skill "
    "before doing the task. The output holds a skill_content block with the loaded content and a "
    "skill_files block listing the skill's resource files, which the read tool can open.";

// Writes a SKILL.md whose front matter holds only the name. It returns a SkillInfo pointing at
// that file with the given description and content, so the description reaches the registry only
// through the returned struct and never through the file.
SkillInfo skill_in(const fs::path& folder, const std::string& name, const std::string& description,
                   const std::string& content) {
  fixtures::write_file(folder / "SKILL.md", "---\nname: " + name + "\n---\n" + content);
  return {name, description, (folder / "SKILL.md").string(), content};
}

TEST(SkillTool, DescriptionListsTheRegistryAsItIsNow) {
  // A null registry and an empty registry produce the same description.
  EXPECT_EQ(SkillTool(nullptr).description(), std::string(kBase) + "\n\nNo skills are currently available.");
  auto registry = std::make_shared<SkillRegistry>();
  SkillTool tool(registry);
  EXPECT_EQ(tool.description(), std::string(kBase) + "\n\nNo skills are currently available.");

  // The description goes into the listing exactly as given: "<PDF>" and "&" appear unescaped.
  // Skills are listed in registration order, so "pdf" comes before "kit:slides" even though that
  // is not alphabetical.
  registry->register_skill({"pdf", "Fill <PDF> forms & more", "/s/pdf/SKILL.md", "x"});
  registry->register_skill({"kit:slides", "Make slides", "/s/slides/SKILL.md", "y"});
  EXPECT_EQ(tool.description(), std::string(kBase) +
                                    "\n\n<available_skills>"
                                    "\n  <skill>\n    <name>pdf</name>\n    <description>Fill <PDF> forms & more</description>\n  </skill>"
                                    "\n  <skill>\n    <name>kit:slides</name>\n    <description>Make slides</description>\n  </skill>"
                                    "\n</available_skills>");
  // The tool keeps the shared registry and rebuilds its description on every call, so
  // unregistering shows up without constructing a new tool.
  registry->unregister("pdf");
  EXPECT_EQ(tool.description().find("<name>pdf</name>"), std::string::npos);
}

TEST(SkillTool, RefusesWithoutRegistryOrForUnknownNames) {
  struct Case {
    const char* what;
    std::shared_ptr<SkillRegistry> registry;
    const char* error;
  };
  auto two = std::make_shared<SkillRegistry>();
  two->register_skill({"pdf", "d", "/s/pdf/SKILL.md", "x"});
  two->register_skill({"kit:slides", "d", "/s/slides/SKILL.md", "y"});
  // The not-found message lists the registered names in registration order, joined by ", ", and
  // says "none" when the registry is empty.
  const Case cases[] = {
      {"no registry", nullptr, "Skill system is not initialised."},
      {"no skills", std::make_shared<SkillRegistry>(), "Skill \"docx\" not found. Available skills: none"},
      {"other skills", two, "Skill \"docx\" not found. Available skills: pdf, kit:slides"},
  };
  for (const auto& c : cases) {
    SkillTool tool(c.registry);
    auto r = testing::run_tool(tool, {{"name", "docx"}});
    // value_or("") turns a missing error into an empty string, so a case that unexpectedly
    // succeeds fails here and the trace names the case.
    EXPECT_EQ(r.error.value_or(""), c.error) << c.what;
  }
}

TEST(SkillTool, LoadsTheInstructionsWithTheFirstTenResourceFiles) {
  fixtures::TempDir tmp;
  const fs::path dir = tmp.path() / "pdf";
  auto registry = std::make_shared<SkillRegistry>();
  // The content has surrounding blank lines and indentation. The expected output below shows it
  // trimmed to "Use the scripts.".
  registry->register_skill(skill_in(dir, "pdf", "PDF work", "\n  Use the scripts.\n\n"));
  // 15 resource files: the folder's own in name order, then its sub-folders, depth first.
  for (const char* f : {"z.txt", "a.txt", "m.md"}) fixtures::write_file(dir / f, "r");
  // Six scripts sit directly in scripts/. Together with the three top-level files they fill nine
  // of the ten listed slots.
  for (int i = 0; i < 6; ++i) fixtures::write_file(dir / "scripts" / ("s" + std::to_string(i) + ".py"), "r");
  // Six more files sit one level deeper. Only d0.py fits into the tenth slot; d1 to d5 are cut.
  for (int i = 0; i < 6; ++i) fixtures::write_file(dir / "scripts" / "deep" / ("d" + std::to_string(i) + ".py"), "r");
  // A SKILL.md inside a sub-folder is not listed as a resource; it is also not counted among the
  // 15.
  fixtures::write_file(dir / "scripts" / "SKILL.md", "not a resource");

  SkillTool tool(registry);
  ToolContext ctx;
  std::vector<std::pair<std::string, nlohmann::ordered_json>> published;
  // Records every event the tool publishes through the context, in order.
  ctx.publish_fn = [&](const std::string& event, nlohmann::ordered_json data) { published.emplace_back(event, data); };
  // Only this run passes a context, so it is the only run whose publishing is checked.
  auto r = testing::run_tool(tool, {{"name", "pdf"}}, std::nullopt, &ctx);
  ASSERT_FALSE(r.error) << *r.error;

  const std::string d = dir.string();
  std::string files;
  // The files were written in the order z, a, m, but they are expected in name order a, m, z.
  for (const char* f : {"a.txt", "m.md", "z.txt"}) files += "<file>" + d + "/" + f + "</file>\n";
  for (int i = 0; i < 6; ++i) files += "<file>" + d + "/scripts/s" + std::to_string(i) + ".py</file>\n";
  // The tenth entry is the first file of scripts/deep. The listing stops there, so the cap applies
  // across folders and not per folder.
  files += "<file>" + d + "/scripts/deep/d0.py</file>\n";
  // Layout: the skill_content tag, a "# Skill:" heading, a blank line, the trimmed content
  // followed by three newlines, the base-directory sentence using the SKILL.md folder, a blank
  // line, then the skill_files block nested inside skill_content.
  EXPECT_EQ(r.output, "<skill_content name=\"pdf\">\n# Skill: pdf\n\nUse the scripts.\n\n\n"
                      "Base directory for this skill: " + d +
                      "\nRelative paths in this skill (e.g., scripts/, reference/) are relative to this base directory.\n"
                      "\n\n<skill_files>\n" + files + "</skill_files>\n</skill_content>");
  EXPECT_EQ(r.title.value_or(""), "Loaded skill: pdf");
  // The metadata holds only the name and the folder that contains SKILL.md.
  EXPECT_EQ(r.metadata, (json{{"name", "pdf"}, {"dir", d}}));
  // Exactly one event is published, "tool_metadata", and its title matches the result's title.
  ASSERT_EQ(published.size(), 1u);
  EXPECT_EQ(published[0].first, "tool_metadata");
  EXPECT_EQ(published[0].second["title"], "Loaded skill: pdf");

  // A skill with nothing beside its SKILL.md has no file block.
  registry->register_skill(skill_in(tmp.path() / "bare", "bare", "B", "Just this."));
  // This run passes no context, so nothing is published for it.
  r = testing::run_tool(tool, {{"name", "bare"}});
  // With no resource files, the "\n\n" after the relative-paths sentence is followed directly by
  // the closing tag; no empty skill_files block is emitted.
  EXPECT_EQ(r.output, "<skill_content name=\"bare\">\n# Skill: bare\n\nJust this.\n\n\nBase directory for this skill: " +
                          (tmp.path() / "bare").string() +
                          "\nRelative paths in this skill (e.g., scripts/, reference/) are relative to this base "
                          "directory.\n\n</skill_content>");
}

}  // namespace
}  // namespace velmora
