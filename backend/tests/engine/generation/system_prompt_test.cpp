/*
 * Checks the exact text that build_system_prompt assembles: the agent prompt, then an environment
 * block with working directory, platform and local date and year, then optional workspace,
 * full-text-search, project-instructions and skills sections. Most tests find a section header and
 * compare everything from there to the end of the prompt, so any wording change in the generator
 * must be copied here verbatim. TempDir and WorkingFolder give tests a scratch folder and a
 * temporary current directory. Both undo their effect in their destructors.
 */
#include "engine/generation/system_prompt.hpp"

#include "domain/agent/agent.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <regex>

namespace fs = std::filesystem;
using nlohmann::json;
using velmora::generation::build_system_prompt;
using velmora::generation::SystemPromptInputs;

namespace {

// Scratch folder that is created on construction and deleted with everything in it on destruction.
// The name joins a random_device value and the process id, so parallel test processes get
// different folders.
class TempDir {
 public:
  TempDir() {
    std::random_device rd;
    path_ = fs::temp_directory_path() /
            ("velmora_prompt_" + std::to_string(rd()) + std::to_string(getpid()));
    fs::create_directories(path_);
  }
  ~TempDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }
  // Creates any missing parent folders, then writes the text in binary mode so bytes such as
  // \xff\xfe and newlines reach the file unchanged.
  void write(const std::string& relative, const std::string& text) const {
    fs::create_directories((path_ / relative).parent_path());
    std::ofstream(path_ / relative, std::ios::binary) << text;
  }

 private:
  fs::path path_;
};

// Runs the test body inside another working folder and goes back afterwards.
class WorkingFolder {
 public:
  // The previous directory is captured before the change, and the destructor returns to it.
  explicit WorkingFolder(const fs::path& dir) : previous_(fs::current_path()) {
    fs::current_path(dir);
  }
  ~WorkingFolder() { fs::current_path(previous_); }

 private:
  fs::path previous_;
};

// Regex for the two trailing environment lines: a YYYY-MM-DD date, then HH:MM and any text up to
// the closing parenthesis, then the four-digit year.
const std::string kDateLine =
    R"(- Current date: \d{4}-\d{2}-\d{2} \(\d{2}:\d{2} [^)]*\)\n- Current year: \d{4})";

std::string instructions_of(const std::string& prompt) {
  const auto at = prompt.find("# Project Instructions\n");
  if (at == std::string::npos) return "<none>";
  return prompt.substr(at + 23);
}

}  // namespace

TEST(SystemPrompt, AgentPromptThenEnvironment) {
  SystemPromptInputs in;
  in.directory = "/some/project";
  const std::string prompt = build_system_prompt("You are a careful assistant.", in);
  // regex_match must cover the whole prompt, so this also proves that nothing follows the year
  // line when no optional input is set.
  EXPECT_TRUE(std::regex_match(
      prompt, std::regex("You are a careful assistant\\.\n\n# Environment\n- Working directory: "
                         "/some/project\n- Platform: Linux\n" +
                         kDateLine)))
      << prompt;

  // An empty or absent agent prompt leaves the environment first.
  const std::string bare = build_system_prompt("", in);
  // rfind with position 0 is a starts-with test: the prompt must open with the environment header,
  // with no blank lines before it.
  EXPECT_EQ(bare.rfind("# Environment\n", 0), 0u) << bare;
  // An AgentInfo whose system_prompt is left unset behaves like an empty prompt.
  velmora::AgentInfo agent{.name = "custom", .description = "d", .mode = "primary"};
  EXPECT_EQ(build_system_prompt(agent, in).rfind("# Environment\n", 0), 0u);
  agent.system_prompt = "Be brief.";
  EXPECT_EQ(build_system_prompt(agent, in).rfind("Be brief.\n\n# Environment\n", 0), 0u);
}

TEST(SystemPrompt, DateAndTimeAreLocalNow) {
  // The year is computed independently with localtime_r, so a prompt built from UTC would fail
  // here whenever the local year differs.
  const std::string prompt = build_system_prompt("", {});
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  // Eight bytes hold a four-digit year and its terminator.
  char year[8];
  std::strftime(year, sizeof year, "%Y", &local);
  EXPECT_NE(prompt.find(std::string("- Current year: ") + year), std::string::npos) << prompt;
}

TEST(SystemPrompt, WorkspaceRestrictionAndOutputFolder) {
  SystemPromptInputs in;
  in.directory = "/work/ws";
  in.workspace = "/work/ws";
  const std::string prompt = build_system_prompt("", in);
  // The directory equals the workspace here, and the output folder is the workspace path with
  // "/velmora_written" appended.
  const std::string expected =
      "\n\n# Workspace Restriction\nYou are restricted to the following workspace directory: "
      "/work/ws\nAll file operations (read, write, edit, glob, grep) and shell command working "
      "directories MUST stay within this directory. Attempting to access paths outside will be "
      "blocked.\nAlways use paths relative to or inside: /work/ws\n\n# Default Output "
      "Directory\nWhen creating new files and the user does not specify a location, place them "
      "in: /work/ws/velmora_written\nThis directory is auto-created for you. Use it to keep "
      "generated files organized.\nIf the user explicitly specifies a different path (within "
      "the workspace), use that instead.";
  const auto at = prompt.find("\n\n# Workspace Restriction");
  ASSERT_NE(at, std::string::npos) << prompt;
  // Comparing to the end shows that these two sections close the prompt when no search status or
  // skills are given.
  EXPECT_EQ(prompt.substr(at), expected);

  // With no workspace set, the restriction section is left out.
  EXPECT_EQ(build_system_prompt("", {.directory = "/x"}).find("Workspace Restriction"),
            std::string::npos);
}

TEST(SystemPrompt, FullTextIndexStates) {
  const std::string indexed =
      "\n\n# Full-Text Search\n- FTS: enabled, workspace indexed{count}\n- Full-text search "
      "available via `search` tool \xe2\x80\x94 use it for broad keyword discovery\n- Use `grep` "
      "for exact regex pattern matching";
  // Replaces the seven-character "{count}" placeholder with the expected file-count suffix.
  auto with_count = [&](const std::string& count) {
    std::string s = indexed;
    s.replace(s.find("{count}"), 7, count);
    return s;
  };
  struct Case {
    json status;
    std::string tail;  // what follows the environment lines; empty: no section
  };
  // Counts are printed with comma thousands separators, for example 1234567 becomes "1,234,567".
  // 999 gets no separator. A missing or zero count drops the parenthesis. "indexing" has its own
  // text and ignores the count. An error, a not_indexed status or an empty object add no section.
  const Case cases[] = {
      {{{"status", "indexed"}, {"file_count", 12345}}, with_count(" (12,345 files)")},
      {{{"status", "indexed"}, {"file_count", 1234567}}, with_count(" (1,234,567 files)")},
      {{{"status", "indexed"}, {"file_count", 999}}, with_count(" (999 files)")},
      {{{"status", "indexed"}}, with_count("")},
      {{{"status", "indexed"}, {"file_count", 0}}, with_count("")},
      {{{"status", "indexing"}, {"file_count", 10}},
       "\n\n# Full-Text Search\n- FTS: enabled, workspace indexing in progress\n- Full-text "
       "`search` tool will be available once indexing completes"},
      {{{"status", "error"}, {"error", "boom"}}, ""},
      {{{"status", "not_indexed"}}, ""},
      {json::object(), ""},
  };
  for (const auto& c : cases) {
    SystemPromptInputs in;
    in.directory = "/nowhere";
    in.fts_status = c.status;
    const std::string prompt = build_system_prompt("", in);
    const auto year = prompt.find("- Current year: ");
    ASSERT_NE(year, std::string::npos);
    // 20 is the 16 characters of "- Current year: " plus the four year digits, so the substring
    // starts right after the year.
    EXPECT_EQ(prompt.substr(year + 20), c.tail) << c.status.dump();
  }
}

// Lookup order, shown step by step: AGENTS.md wins over .velmora/instructions.md, which wins over
// .velmora/instructions. The chosen text is trimmed of surrounding white space.
TEST(SystemPrompt, ProjectInstructionsFallbacks) {
  TempDir dir;
  SystemPromptInputs in;
  in.directory = dir.path().string();

  EXPECT_EQ(instructions_of(build_system_prompt("", in)), "<none>");

  // The lowest-priority candidate is written first, so each later write shows that a higher
  // candidate takes over.
  dir.write(".velmora/instructions", "third\n");
  EXPECT_EQ(instructions_of(build_system_prompt("", in)), "third");

  dir.write(".velmora/instructions.md", "  \n second choice \n\n");
  EXPECT_EQ(instructions_of(build_system_prompt("", in)), "second choice");

  // White space alone does not count: the next candidate is used.
  dir.write("AGENTS.md", " \n\t \n");
  EXPECT_EQ(instructions_of(build_system_prompt("", in)), "second choice");

  // Undecodable text is passed over like an unreadable file.
  dir.write("AGENTS.md", "bad \xff\xfe bytes");
  EXPECT_EQ(instructions_of(build_system_prompt("", in)), "second choice");

  dir.write("AGENTS.md", "# Rules\nUse tabs.\n");
  const std::string prompt = build_system_prompt("agent", in);
  EXPECT_EQ(instructions_of(prompt), "# Rules\nUse tabs.");
  // Instructions come after the environment and before the skills.
  in.skill_names = {"pdf"};
  const std::string with_skills = build_system_prompt("agent", in);
  EXPECT_LT(with_skills.find("- Current year"), with_skills.find("# Project Instructions"));
  // A find result below npos means the text was found: the instructions are followed by one blank
  // line and then the skills header.
  EXPECT_LT(with_skills.find("# Project Instructions\n# Rules\nUse tabs.\n\n# Available Skills"),
            std::string::npos);

  // A folder named like a candidate is no file.
  TempDir other;
  // A directory named AGENTS.md must be skipped, so the .md file under .velmora is used instead.
  fs::create_directories(other.path() / "AGENTS.md");
  other.write(".velmora/instructions.md", "from md");
  EXPECT_EQ(instructions_of(build_system_prompt("", {.directory = other.path().string()})),
            "from md");
}

// A directory of "." is resolved against the process's current directory, not the workspace. The
// environment line still shows the "." as given.
TEST(SystemPrompt, DotDirectoryReadsTheWorkingFolder) {
  TempDir backend_cwd;
  TempDir workspace;
  backend_cwd.write("AGENTS.md", "from the working folder");
  workspace.write("AGENTS.md", "from the workspace");
  // Declared after both TempDirs so it is destroyed first, returning to the previous directory
  // before the folder is removed.
  WorkingFolder inside(backend_cwd.path());

  SystemPromptInputs in;
  in.directory = ".";
  in.workspace = workspace.path().string();
  const std::string prompt = build_system_prompt("", in);
  EXPECT_NE(prompt.find("- Working directory: .\n"), std::string::npos) << prompt;
  EXPECT_EQ(instructions_of(prompt), "from the working folder");
  EXPECT_NE(prompt.find("workspace directory: " + workspace.path().string() + "\n"),
            std::string::npos);

  // Without a directory the working folder is shown and no instructions are read.
  const std::string none = build_system_prompt("", {});
  EXPECT_NE(none.find("- Working directory: " + fs::current_path().string() + "\n"),
            std::string::npos)
      << none;
  EXPECT_EQ(instructions_of(none), "<none>");
}

TEST(SystemPrompt, SkillsSection) {
  SystemPromptInputs in;
  in.directory = "/nowhere";
  // Names are listed comma-separated in the given order, and a colon inside a name is kept as it
  // is.
  in.skill_names = {"pdf", "plugin:xlsx", "docx"};
  const std::string prompt = build_system_prompt("", in);
  const std::string expected =
      "\n\n# Available Skills\nThe following skills are available via the `skill` tool: pdf, "
      "plugin:xlsx, docx\n\nSkills provide detailed workflows, API references, and bundled "
      "resource files (scripts, templates) for domain-specific tasks.\nLoad a skill when you "
      "need its specialized workflow (e.g. advanced table extraction, structured data "
      "processing).\n\nIMPORTANT: Do NOT load a skill just to read a file. The `read` tool "
      "already handles ALL file types natively (PDF, DOCX, XLSX, PPTX, images, etc.). Simply "
      "call `read` directly \xe2\x80\x94 no skill needed.";
  const auto at = prompt.find("\n\n# Available Skills");
  ASSERT_NE(at, std::string::npos);
  EXPECT_EQ(prompt.substr(at), expected);

  in.skill_names.clear();
  // An empty skill list adds no section.
  EXPECT_EQ(build_system_prompt("", in).find("Available Skills"), std::string::npos);
}
