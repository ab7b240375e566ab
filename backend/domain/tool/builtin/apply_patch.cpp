/*
 * Implements the apply_patch tool: parses a patch of add, delete and update hunks, resolves every
 * path against the workspace, replays all hunks in memory, and writes only once every hunk has
 * applied. Overlay records what earlier hunks did to each path (new content, or nullopt for a
 * deletion), so a later hunk sees files an earlier one added or removed. The in-memory pass yields
 * Steps that are then carried out in order, and the result lists one note per hunk followed by the
 * unified diffs. execute hands the work to run_blocking.
 */
#include "core/async/async.hpp"
#include "common/utf8.hpp"
#include "domain/tool/support/file_io.hpp"
#include "domain/tool/builtin/file_tools.hpp"
#include "domain/tool/support/patch.hpp"
#include "domain/tool/support/process_output.hpp"
#include "domain/workspace/paths.hpp"
#include "core/text/diff.hpp"
#include "common/text.hpp"

#include <filesystem>
#include <map>
#include <system_error>

namespace velmora {
namespace {
namespace fs = std::filesystem;
using json = nlohmann::json;
using patch::HunkType;

// One file change, decided before anything is written.
struct Step {
  // kWrite uses content; kRemove ignores it.
  enum Kind { kWrite, kRemove } kind;
  std::string path;
  std::string content;
};

// The files as earlier hunks of the same patch leave them, over the files on disk.
class Overlay {
 public:
  // Overlay entries win over the disk: a path deleted earlier in the patch reads as nullopt even
  // while the file is still on disk.
  std::optional<std::string> read(const std::string& path) const {
    auto it = files_.find(path);
    if (it != files_.end()) return it->second;
    std::error_code ec;
    if (!fs::exists(path, ec)) return std::nullopt;
    return tool_io::read_bytes(path);
  }
  bool exists(const std::string& path) const {
    auto it = files_.find(path);
    if (it != files_.end()) return it->second.has_value();
    std::error_code ec;
    return fs::exists(path, ec);
  }
  bool is_directory(const std::string& path) const {
    // A path the patch has written or deleted counts as a file, never a folder.
    if (files_.count(path)) return false;
    std::error_code ec;
    return fs::is_directory(path, ec);
  }
  // nullopt marks the path as deleted.
  void set(const std::string& path, std::optional<std::string> content) { files_[path] = std::move(content); }

 private:
  std::map<std::string, std::optional<std::string>> files_;
};

// Returns at the first problem with nothing written. Parse errors fail the call only when no hunk
// parsed; otherwise they are appended as warnings.
ToolResult apply_patch_text(const std::string& patch_text, const std::optional<std::string>& workspace) {
  auto parsed = patch::parse_patch(patch_text);
  if (parsed.hunks.empty()) {
    if (!parsed.errors.empty()) return ToolResult::fail("Patch parse errors: " + text::join(parsed.errors, "; "));
    return ToolResult::fail("No file operations found in patch");
  }

  // Every path first: a refused one stops the call before any change.
  struct Resolved {
    std::string path;
    std::optional<std::string> move_to;
  };
  std::vector<Resolved> resolved;
  try {
    for (const auto& h : parsed.hunks) {
      Resolved r;
      // Deleted paths are resolved as existing paths, and added or updated ones as write targets;
      // a move target is a write target too. Any WorkspaceViolation ends the whole call.
      r.path = h.type == HunkType::kDelete ? resolve_and_validate(h.path, workspace)
                                           : resolve_for_write(h.path, workspace);
      if (h.type == HunkType::kUpdate && h.move_to) r.move_to = resolve_for_write(*h.move_to, workspace);
      resolved.push_back(std::move(r));
    }
  } catch (const WorkspaceViolation& e) {
    return ToolResult::fail(e.what());
  }

  // Then every hunk against the files as the hunks before it leave them; nothing is written
  // unless the whole patch applies.
  Overlay overlay;
  std::vector<Step> steps;
  std::vector<std::string> notes, diffs;
  for (std::size_t i = 0; i < parsed.hunks.size(); ++i) {
    const auto& h = parsed.hunks[i];
    const auto& r = resolved[i];
    switch (h.type) {
      case HunkType::kAdd:
        // Checked against the overlay, so re-adding a file deleted earlier in the same patch is
        // allowed.
        if (overlay.exists(r.path)) return ToolResult::fail("Cannot add file '" + h.path + "': already exists");
        overlay.set(r.path, h.contents);
        steps.push_back({Step::kWrite, r.path, h.contents});
        notes.push_back("+ Added " + h.path);
        break;
      case HunkType::kDelete:
        if (!overlay.exists(r.path)) return ToolResult::fail("Cannot delete file '" + h.path + "': not found");
        if (overlay.is_directory(r.path))
          return ToolResult::fail("Cannot delete file '" + h.path + "': is a directory");
        overlay.set(r.path, std::nullopt);
        steps.push_back({Step::kRemove, r.path, {}});
        notes.push_back("- Deleted " + h.path);
        break;
      case HunkType::kUpdate: {
        // An update aimed at a folder reports "not found" as well.
        if (overlay.is_directory(r.path) || !overlay.exists(r.path))
          return ToolResult::fail("Cannot update file '" + h.path + "': not found");
        // exists above guarantees that read returns content here.
        std::string raw = *overlay.read(r.path);
        if (!text::valid_utf8(raw)) return ToolResult::fail("Cannot update binary file: " + h.path);
        // Chunks match against text with normalised newlines, and the result is written in that
        // form.
        std::string old_text = tool_io::normalize_newlines(raw);
        std::string new_text;
        try {
          new_text = patch::apply_chunks(old_text, h.chunks);
        } catch (const patch::ChunkMismatch& e) {
          return ToolResult::fail("Cannot update file '" + h.path + "': " + e.what());
        }
        // An update that changes nothing gives no diff but is still written.
        std::string diff = generate_unified_diff(old_text, new_text, h.path);
        if (!diff.empty()) diffs.push_back(std::move(diff));
        // With a move, the new text goes to the target and the source is removed. "Update a.txt,
        // Move to b.txt", with b.txt absent, gives: write b.txt, then remove a.txt. A move onto
        // the same path only rewrites it.
        if (r.move_to) {
          if (*r.move_to != r.path && overlay.exists(*r.move_to))
            return ToolResult::fail("Cannot move file '" + h.path + "' to '" + *h.move_to +
                                    "': target already exists");
          overlay.set(*r.move_to, new_text);
          steps.push_back({Step::kWrite, *r.move_to, new_text});
          if (*r.move_to != r.path) {
            overlay.set(r.path, std::nullopt);
            steps.push_back({Step::kRemove, r.path, {}});
          }
          notes.push_back("~ Updated " + h.path + " \u2192 " + *h.move_to);
        } else {
          overlay.set(r.path, new_text);
          steps.push_back({Step::kWrite, r.path, new_text});
          notes.push_back("~ Updated " + h.path);
        }
        break;
      }
    }
  }

  // Steps run in the order the hunks produced them; each write first creates any missing parent
  // folders.
  for (const auto& s : steps) {
    if (s.kind == Step::kWrite) {
      fs::path parent = fs::path(s.path).parent_path();
      if (!parent.empty()) fs::create_directories(parent);
      tool_io::write_atomic(s.path, s.content);
    } else {
      fs::remove(s.path);
    }
  }

  // An empty part puts a blank line between the notes and the diffs.
  std::vector<std::string> parts = notes;
  if (!diffs.empty()) {
    parts.emplace_back();
    parts.insert(parts.end(), diffs.begin(), diffs.end());
  }
  std::string output = text::join(parts, "\n");
  if (!parsed.errors.empty()) output += "\nWarnings: " + text::join(parsed.errors, "; ");
  // n counts hunks, so a file touched by two hunks is counted twice in the title.
  std::size_t n = parsed.hunks.size();
  std::string title = "Applied patch (" + std::to_string(n) + (n == 1 ? " file)" : " files)");
  return ToolResult::ok(std::move(output), title, json{{"files", n}});
}

}  // namespace

std::string ApplyPatchTool::description() const {
  return "Create, update or delete files with a lightweight patch. Format:\n"
         "*** Begin Patch\n"
         "*** Add File: path/to/new.txt\n"
         "+first line\n"
         "+second line\n"
         "*** Update File: path/to/existing.py\n"
         "@@ def example():\n"
         "-    return 1\n"
         "+    return 2\n"
         "*** Delete File: path/to/old.txt\n"
         "*** End Patch\n"
         "In an update, \"@@\" starts a chunk (its text is a context line), lines starting with a "
         "blank are context, \"-\" lines are removed and \"+\" lines added; \"*** Move to: \" after "
         "an update renames the file. More economical than single edits for changes to several files.";
}

json ApplyPatchTool::parameters_schema() const {
  return {{"type", "object"},
          {"properties", {{"patch_text", {{"type", "string"}, {"description", "The patch"}}}}},
          {"required", {"patch_text"}}};
}

// Paths are taken from the raw patch text, before workspace resolution; malformed arguments give
// no paths.
std::vector<std::string> ApplyPatchTool::permission_paths(const json& args) {
  if (!args.is_object() || !args.contains("patch_text") || !args["patch_text"].is_string()) return {};
  return patch::patch_file_paths(args["patch_text"].get<std::string>());
}

asio::awaitable<ToolResult> ApplyPatchTool::execute(json args, const ToolContext& ctx) {
  auto workspace = ctx.workspace;
  // at() throws when patch_text is missing.
  std::string text = args.at("patch_text").get<std::string>();
  // text and workspace live in this coroutine's frame, so the lambda's references stay valid until
  // run_blocking returns.
  co_return co_await run_blocking([&text, &workspace] { return apply_patch_text(text, workspace); });
}

}  // namespace velmora
