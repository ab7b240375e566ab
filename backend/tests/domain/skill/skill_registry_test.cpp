/*
 * Tests skill loading at three levels. parse_skill_file reads a SKILL.md whose YAML front matter
 * supplies a name and description, and returns nothing when the file breaks a rule.
 * parse_yaml_data converts YAML scalars into JSON types. SkillRegistry scans several skill roots
 * in order. A later root replaces an earlier skill of the same name but keeps the first one's
 * position. The SkillScan fixture points HOME at a temporary folder, so the home skills root is
 * under the test's control, and restores it afterwards.
 */
#include "domain/skill/front_matter.hpp"
#include "domain/skill/skill_registry.hpp"
#include "fixtures/backend_process.hpp"
#include "fixtures/files.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace velmora {
namespace {
namespace fs = std::filesystem;
using fixtures::write_file;

// Builds the layout the parser accepts: an opening "---" line, the name and description keys, a
// closing "---" line, then the body as given.
std::string skill_md(const std::string& name, const std::string& description, const std::string& body) {
  return "---\nname: " + name + "\ndescription: " + description + "\n---\n" + body;
}

TEST(SkillFile, ParsesOnlyValidSkills) {
  struct Case {
    const char* label;
    std::string text;
    bool valid;
    // Name and content stay empty by default; only the valid cases set them.
    const char* name = "";
    const char* content = "";
  };
  // The valid cases show that the body is trimmed of surrounding whitespace ("\n  Body text.\n\n"
  // becomes "Body text."). Text after the closing marker on the same line starts the body.
  const Case cases[] = {
      {"plain", skill_md("pdf", "Make PDFs", "\n  Body text.\n\n"), true, "pdf", "Body text."},
      {"CRLF line ends", "---\r\nname: xlsx\r\ndescription: Sheets\r\n---\r\nRows\r\n", true, "xlsx", "Rows"},
      {"closing marker not alone on its line", "---\nname: a\ndescription: d\n---tail\nbody", true, "a",
       "tail\nbody"},
      {"extra keys are ignored", "---\nname: b\ndescription: d\nlicense: MIT\n---\n", true, "b", ""},
      {"no front matter", "# Title\nname: x\n", false},
      {"byte-order mark", "\xEF\xBB\xBF" + skill_md("bom", "d", "x"), false},
      {"leading blank line", "\n" + skill_md("blank", "d", "x"), false},
      {"unclosed front matter", "---\nname: a\ndescription: d\n", false},
      {"missing description", "---\nname: a\n---\nbody", false},
      {"empty description", "---\nname: a\ndescription: ''\n---\nbody", false},
      {"name is a number", "---\nname: 42\ndescription: d\n---\n", false},
      {"front matter is a list", "---\n- a\n- b\n---\n", false},
      {"invalid YAML", "---\nname: [a\ndescription: d\n---\n", false},
      {"name with a slash", skill_md("a/b", "d", "x"), false},
      {"name with dots", skill_md("..", "d", "x"), false},
      {"not UTF-8", skill_md("latin", "caf\xE9", "x"), false},
  };
  fixtures::TempDir tmp;
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Each case gets its own numbered folder, so every file can be named SKILL.md without
    // overwriting another.
    fs::path file = tmp.path() / std::to_string(i++) / "SKILL.md";
    write_file(file, c.text);
    auto skill = parse_skill_file(file);
    ASSERT_EQ(skill.has_value(), c.valid);
    if (!c.valid) continue;
    EXPECT_EQ(skill->name, c.name);
    EXPECT_EQ(skill->content, c.content);
    // location is compared against the absolute, lexically normalized path, so the form of the
    // temporary path does not matter.
    EXPECT_EQ(skill->location, fs::absolute(file).lexically_normal().string());
  }
  // A file that does not exist yields no skill rather than throwing.
  EXPECT_FALSE(parse_skill_file(tmp.path() / "missing" / "SKILL.md"));

  // A body of several megabytes is refused rather than handed to the model.
  fs::path big = tmp.path() / "big" / "SKILL.md";
  // A body of 5 * 1024 * 1024 = 5,242,880 bytes is over the size the parser accepts.
  write_file(big, skill_md("big", "d", std::string(5 * 1024 * 1024, 'x')));
  EXPECT_FALSE(parse_skill_file(big));
}

TEST(FrontMatter, TypesScalarsAsPlainData) {
  // Quotes are dropped from 'quoted', yes becomes true, ~ becomes null, and the flow list keeps
  // its mixed number and string types.
  auto data = parse_yaml_data("name: 'quoted'\ncount: 3\nflag: yes\nnothing: ~\nlist: [1, two]");
  EXPECT_EQ(data, nlohmann::json({{"name", "quoted"}, {"count", 3}, {"flag", true}, {"nothing", nullptr},
                                  {"list", {1, "two"}}}));
  // An unclosed flow list throws, whereas parse_skill_file turns bad YAML into an empty result.
  EXPECT_THROW(parse_yaml_data("a: [1"), std::runtime_error);
}

class SkillScan : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* h = std::getenv("HOME")) old_home_ = h;
    // The registry's home root resolves under this folder, as home/.velmora/skills.
    setenv("HOME", (tmp_.path() / "home").c_str(), 1);
  }
  void TearDown() override { setenv("HOME", old_home_.c_str(), 1); }
  fs::path root() const { return tmp_.path(); }
  fixtures::TempDir tmp_;
  std::string old_home_;
};

TEST_F(SkillScan, LaterRootsWinAtTheFirstPlace) {
  fs::path builtin = root() / "app" / "data" / "skills";
  fs::path project = root() / "project";
  write_file(builtin / "pdf" / "SKILL.md", skill_md("pdf", "built-in pdf", "old"));
  write_file(builtin / "docx" / "SKILL.md", skill_md("docx", "built-in docx", "d"));
  write_file(root() / "home" / ".velmora" / "skills" / "notes" / "SKILL.md", skill_md("notes", "home", "n"));
  // A SKILL.md three folders below the root is still found, so the scan recurses.
  write_file(project / ".claude" / "skills" / "a" / "b" / "c" / "SKILL.md", skill_md("deep", "nested", "x"));
  write_file(project / ".agents" / "skills" / "docx" / "SKILL.md", skill_md("docx", "agents docx", "a"));
  write_file(project / ".velmora" / "skills" / "pdf" / "SKILL.md", skill_md("pdf", "project pdf", "new"));
  // A file without front matter is skipped and the scan continues; its name never appears.
  write_file(project / ".velmora" / "skills" / "broken" / "SKILL.md", "no front matter");
  // Within one root the later path wins.
  write_file(project / ".velmora" / "skills" / "x1" / "SKILL.md", skill_md("twin", "first", ""));
  write_file(project / ".velmora" / "skills" / "x2" / "SKILL.md", skill_md("twin", "second", ""));

  SkillRegistry reg(builtin);
  reg.scan(project.string());
  // The built-in docx and pdf come first, then notes from home, then deep and twin from the
  // project roots. The overridden docx and pdf keep their built-in slots.
  EXPECT_EQ(reg.skill_names(), (std::vector<std::string>{"docx", "pdf", "notes", "deep", "twin"}));
  EXPECT_EQ(reg.get("pdf")->content, "new");
  EXPECT_EQ(reg.get("docx")->description, "agents docx");
  EXPECT_EQ(reg.get("twin")->description, "second");

  std::map<std::string, std::string> sources;
  for (const auto& s : reg.all_skills()) sources[s.name] = skill_source(s);
  EXPECT_EQ(sources["notes"], "project");  // the home folder's skills count as the project's
  EXPECT_EQ(sources["pdf"], "project");
  SkillRegistry bundled_only(builtin);
  // With no project folder, pdf comes only from the built-in root and so reports as bundled.
  bundled_only.scan();
  EXPECT_EQ(skill_source(*bundled_only.get("pdf")), "bundled");
  EXPECT_EQ(bundled_only.count(), 3u);  // without a project folder: the built-in and home roots
}

TEST_F(SkillScan, FilesLinkedFromOutsideTheirRootAreSkipped) {
  fs::path skills = root() / "home" / ".velmora" / "skills";
  fs::path outside = root() / "elsewhere";
  write_file(outside / "SKILL.md", skill_md("stolen", "outside", "x"));
  write_file(outside / "dir" / "SKILL.md", skill_md("stolen-dir", "outside", "x"));
  write_file(skills / "own" / "SKILL.md", skill_md("own", "inside", "x"));
  write_file(skills / "own" / "other.md", skill_md("inner", "inside", "x"));
  fs::create_directories(skills / "linked");
  // A file link whose target lies outside the root; the expected names show it is skipped.
  fs::create_symlink(outside / "SKILL.md", skills / "linked" / "SKILL.md");
  // A folder link leading outside the root; the SKILL.md inside it is skipped as well.
  fs::create_directory_symlink(outside / "dir", skills / "linked-dir");
  fs::create_directories(skills / "inner");
  // A link whose target stays inside the root is accepted. The skill is named from the target's
  // front matter ("inner"), since other.md is not itself a SKILL.md.
  fs::create_symlink(skills / "own" / "other.md", skills / "inner" / "SKILL.md");

  // No built-in folder is given, so only the home root under the fixture's HOME is scanned.
  SkillRegistry reg;
  reg.scan();
  EXPECT_EQ(reg.skill_names(), (std::vector<std::string>{"inner", "own"}));
}

TEST_F(SkillScan, RegisterReplacesInPlaceAndReturnAfterRemovalGoesLast) {
  SkillRegistry reg;
  reg.register_skill({"a", "1", "/a", ""});
  reg.register_skill({"p:b", "2", "/b", ""});
  reg.register_skill({"c", "3", "/c", ""});
  // Registering an existing name replaces the entry in its original slot, not at the end.
  reg.register_skill({"a", "changed", "/a2", ""});
  EXPECT_EQ(reg.skill_names(), (std::vector<std::string>{"a", "p:b", "c"}));
  // The name p:b is reported with the plugin source.
  EXPECT_EQ(skill_source(*reg.get("p:b")), "plugin");
  EXPECT_TRUE(reg.unregister("p:b"));
  // unregister returns true only when something was removed, so a second call gives false.
  EXPECT_FALSE(reg.unregister("p:b"));
  EXPECT_FALSE(reg.get("p:b"));
  reg.register_skill({"p:b", "2", "/b", ""});
  // A skill registered again after removal is appended after the others.
  EXPECT_EQ(reg.skill_names(), (std::vector<std::string>{"a", "c", "p:b"}));
}

}  // namespace
}  // namespace velmora
