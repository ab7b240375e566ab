/*
 * Builds the system prompt as sections joined by blank lines. The agent's own prompt comes first
 * when present. An environment section follows, always: working directory, OS name, local date,
 * time and zone, year, plus an optional workspace restriction and full-text-search status. Next
 * come the first non-empty UTF-8 project instructions file in the directory, and a list of
 * available skills. group_thousands formats the indexed file count.
 */
#include "engine/generation/system_prompt.hpp"

#include "domain/agent/agent.hpp"
#include "core/log/log.hpp"

#include <sys/utsname.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

namespace velmora::generation {
namespace {

namespace fs = std::filesystem;

// Text made only of whitespace gives an empty string.
std::string strip(std::string_view text) {
  constexpr std::string_view ws = " \t\n\r\v\f";
  const auto begin = text.find_first_not_of(ws);
  if (begin == std::string_view::npos) return {};
  const auto end = text.find_last_not_of(ws);
  return std::string(text.substr(begin, end - begin + 1));
}

// Rejects stray continuation bytes, lead bytes F8 to FF, truncated sequences, overlong forms,
// surrogates and code points above 0x10FFFF. For example, C0 80 decodes to 0 with a length of 2,
// below 0x80, and is rejected.
bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t len;
    unsigned int cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4, cp = c & 0x07;
    } else {
      return false;
    }
    if (i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
        cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += len;
  }
  return true;
}

std::string platform_name() {
  struct utsname info {};
  // When uname fails, "Linux" is used.
  if (uname(&info) == 0) return info.sysname;
  return "Linux";
}

std::string environment_section(const SystemPromptInputs& in) {
  std::string cwd;
  if (in.directory && !in.directory->empty()) {
    cwd = *in.directory;
  } else {
    std::error_code ec;
    // The error_code overload returns an empty path on failure instead of throwing.
    cwd = fs::current_path(ec).string();
  }

  // tzset reloads tzname and daylight from the environment before they are read below.
  tzset();
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char date[16], clock[8], year[8];
  // "YYYY-MM-DD" needs 11 bytes with its terminator and fits the 16-byte buffer.
  std::strftime(date, sizeof date, "%Y-%m-%d", &local);
  std::strftime(clock, sizeof clock, "%H:%M", &local);
  std::strftime(year, sizeof year, "%Y", &local);
  // The zone's daylight-saving name whenever it has daylight saving at all, as the prompt has
  // always named it, not the name in force today.
  const std::string tz = daylight ? tzname[1] : tzname[0];

  std::string out = "# Environment\n- Working directory: " + cwd +
                    "\n- Platform: " + platform_name() + "\n- Current date: " + date + " (" +
                    clock + " " + tz + ")\n- Current year: " + year;

  if (in.workspace && !in.workspace->empty()) {
    const std::string& ws = *in.workspace;
    const std::string output_dir = (fs::path(ws) / "velmora_written").string();
    out +=
        "\n\n# Workspace Restriction\nYou are restricted to the following workspace directory: " +
        ws +
        "\nAll file operations (read, write, edit, glob, grep) and shell command working "
        "directories MUST stay within this directory. Attempting to access paths outside "
        "will be blocked.\nAlways use paths relative to or inside: " +
        ws +
        "\n\n# Default Output Directory\nWhen creating new files and the user does not "
        "specify a location, place them in: " +
        output_dir +
        "\nThis directory is auto-created for you. Use it to keep generated files "
        "organized.\nIf the user explicitly specifies a different path (within the "
        "workspace), use that instead.";
  }

  // A non-string status counts as "unknown" and adds no section.
  if (in.fts_status && in.fts_status->is_object()) {
    const auto& fts = *in.fts_status;
    std::string status = "unknown";
    if (auto it = fts.find("status"); it != fts.end() && it->is_string()) status = *it;
    if (status == "indexed") {
      std::string count;
      if (auto it = fts.find("file_count"); it != fts.end() && it->is_number()) {
        const auto n = it->get<long long>();
        // A count of 0 adds nothing; 12345 files give " (12,345 files)".
        if (n != 0) count = " (" + group_thousands(n) + " files)";
      }
      out += "\n\n# Full-Text Search\n- FTS: enabled, workspace indexed" + count +
             "\n- Full-text search available via `search` tool \xe2\x80\x94 use it for broad "
             "keyword discovery\n- Use `grep` for exact regex pattern matching";
    } else if (status == "indexing") {
      out +=
          "\n\n# Full-Text Search\n- FTS: enabled, workspace indexing in progress\n- Full-text "
          "`search` tool will be available once indexing completes";
    }
  }
  return out;
}

// The first candidate file with text: AGENTS.md, then .velmora/instructions.md, then
// .velmora/instructions. Unreadable files (also undecodable ones) are passed over.
std::optional<std::string> project_instructions(const std::string& directory) {
  // The whole file is read in binary mode. Bad reads and non-UTF-8 text skip to the next
  // candidate, as does text that is only whitespace.
  const fs::path dir(directory);
  for (const fs::path& candidate : {dir / "AGENTS.md", dir / ".velmora" / "instructions.md",
                                    dir / ".velmora" / "instructions"}) {
    std::error_code ec;
    if (!fs::is_regular_file(candidate, ec)) continue;
    std::ifstream file(candidate, std::ios::binary);
    if (!file) continue;
    std::ostringstream buffer;
    buffer << file.rdbuf();
    if (file.bad()) continue;
    const std::string text = buffer.str();
    if (!valid_utf8(text)) {
      log::get("session")->warn("Skipping project instructions that are not UTF-8: {}",
                                candidate.string());
      continue;
    }
    std::string stripped = strip(text);
    if (!stripped.empty()) return stripped;
  }
  return std::nullopt;
}

}  // namespace

// The sign is dropped before grouping and added back after. -1234567 gives digits "1234567" with
// commas before indices 1 and 4, so "-1,234,567". LLONG_MIN works too, since the sign is erased
// from the string, not negated.
std::string group_thousands(long long value) {
  const bool negative = value < 0;
  std::string digits = std::to_string(value);
  if (negative) digits.erase(0, 1);
  std::string out;
  const std::size_t n = digits.size();
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0 && (n - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return negative ? "-" + out : out;
}

// An empty agent prompt adds no section. Skill names are joined with ", ".
std::string build_system_prompt(std::string_view agent_prompt, const SystemPromptInputs& inputs) {
  std::vector<std::string> sections;
  if (!agent_prompt.empty()) sections.emplace_back(agent_prompt);
  sections.push_back(environment_section(inputs));
  if (inputs.directory && !inputs.directory->empty()) {
    if (auto text = project_instructions(*inputs.directory)) {
      sections.push_back("# Project Instructions\n" + *text);
    }
  }
  if (!inputs.skill_names.empty()) {
    std::string names;
    for (const auto& name : inputs.skill_names) {
      if (!names.empty()) names += ", ";
      names += name;
    }
    sections.push_back(
        "# Available Skills\nThe following skills are available via the `skill` tool: " + names +
        "\n\nSkills provide detailed workflows, API references, and bundled resource files "
        "(scripts, templates) for domain-specific tasks.\nLoad a skill when you need its "
        "specialized workflow (e.g. advanced table extraction, structured data "
        "processing).\n\nIMPORTANT: Do NOT load a skill just to read a file. The `read` tool "
        "already handles ALL file types natively (PDF, DOCX, XLSX, PPTX, images, etc.). Simply "
        "call `read` directly \xe2\x80\x94 no skill needed.");
  }
  std::string out;
  for (const auto& section : sections) {
    if (!out.empty()) out += "\n\n";
    out += section;
  }
  return out;
}

// An agent without a system prompt passes an empty view, so its section is left out.
std::string build_system_prompt(const AgentInfo& agent, const SystemPromptInputs& inputs) {
  return build_system_prompt(
      agent.system_prompt ? std::string_view(*agent.system_prompt) : std::string_view(), inputs);
}

}  // namespace velmora::generation
