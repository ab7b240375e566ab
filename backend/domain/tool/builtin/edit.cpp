/*
 * Applies one exact-text edit, or a batch of them, to a file. collect_edits validates the
 * arguments into Edit records. edit_file resolves the path against the workspace, reads and checks
 * the file, applies each edit in order to an in-memory copy and writes the result once. Any
 * failing edit returns before the write, so the file changes whole or not at all. The output is a
 * unified diff of the newline-normalized old text against the new one, and execute runs the file
 * work through run_blocking.
 */
#include "core/async/async.hpp"
#include "domain/tool/support/file_io.hpp"
#include "domain/tool/builtin/file_tools.hpp"
#include "domain/tool/support/process_output.hpp"
#include "domain/tool/support/text_util.hpp"
#include "domain/workspace/paths.hpp"
#include "core/text/diff.hpp"

#include <filesystem>
#include <system_error>
#include <variant>

namespace velmora {
namespace {
namespace fs = std::filesystem;
using json = nlohmann::json;

// With replace_all false the edit must match exactly once.
struct Edit {
  std::string old_string, new_string;
  bool replace_all = false;
};

// Matches do not overlap because the search resumes after each match, so "aa" occurs twice in
// "aaaa", not three times; callers rule out an empty needle first, since the search would not
// advance.
std::size_t count_occurrences(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (std::size_t pos = text.find(needle); pos != std::string::npos;
       pos = text.find(needle, pos + needle.size()))
    ++n;
  return n;
}

// Uses the same non-overlapping scan as count_occurrences, so the count matches the replacements
// made; with all false only the first match changes.
std::string replace_occurrences(const std::string& text, const std::string& from,
                                const std::string& to, bool all) {
  std::string out;
  std::size_t start = 0;
  while (true) {
    auto pos = text.find(from, start);
    if (pos == std::string::npos) break;
    out.append(text, start, pos - start);
    out += to;
    start = pos + from.size();
    if (!all) break;
  }
  out.append(text, start, std::string::npos);
  return out;
}

// The edits of a call, or the message that refuses it.
std::variant<std::vector<Edit>, std::string> collect_edits(const json& args) {
  // The mode is chosen by whether the key is present, not by its value.
  bool single = args.contains("old_string");
  bool batch = args.contains("edits");
  if (single && batch)
    return std::string(
        "Provide either old_string/new_string (single edit) or edits array (batch edit), not both.");
  if (!single && !batch)
    return std::string(
        "Provide old_string and new_string for a single edit, or an edits array for batch edits.");
  std::vector<Edit> edits;
  if (single) {
    if (!args.contains("new_string")) return std::string("new_string is required for single edit mode");
    if (!args["new_string"].is_string()) return std::string("new_string must be a string");
    Edit e;
    e.old_string = args["old_string"].get<std::string>();
    e.new_string = args["new_string"].get<std::string>();
    if (args.contains("replace_all")) {
      if (!args["replace_all"].is_boolean()) return std::string("replace_all must be a boolean");
      e.replace_all = args["replace_all"].get<bool>();
    }
    edits.push_back(std::move(e));
    return edits;
  }
  const json& items = args["edits"];
  // An empty batch is refused, so a call always carries at least one edit.
  if (items.empty()) return std::string("No edits provided");
  std::size_t i = 0;
  for (const auto& item : items) {
    ++i;
    // Edits are numbered from 1 here, the same numbering used when they are applied.
    std::string where = "Edit " + std::to_string(i) + ": ";
    if (!item.is_object()) return where + "each edit must be an object";
    for (const char* key : {"old_string", "new_string"}) {
      if (!item.contains(key)) return where + "missing required key '" + key + "'";
      if (!item[key].is_string()) return where + "'" + key + "' must be a string";
    }
    Edit e;
    e.old_string = item["old_string"].get<std::string>();
    e.new_string = item["new_string"].get<std::string>();
    if (item.contains("replace_all")) {
      if (!item["replace_all"].is_boolean()) return where + "'replace_all' must be a boolean";
      e.replace_all = item["replace_all"].get<bool>();
    }
    edits.push_back(std::move(e));
  }
  return edits;
}

ToolResult edit_file(const json& args, const std::optional<std::string>& workspace) {
  auto collected = collect_edits(args);
  if (auto* msg = std::get_if<std::string>(&collected)) return ToolResult::fail(*msg);
  auto& edits = std::get<std::vector<Edit>>(collected);

  std::string resolved;
  // A path the workspace rules refuse raises WorkspaceViolation, which becomes a failure result.
  try {
    resolved = resolve_for_write(args.at("file_path").get<std::string>(), workspace);
  } catch (const WorkspaceViolation& e) {
    return ToolResult::fail(e.what());
  }
  std::error_code ec;
  // The edit tool never creates files; a missing path fails before anything is read.
  if (!fs::exists(resolved, ec)) return ToolResult::fail("File not found: " + resolved);
  std::string raw;
  try {
    raw = tool_io::read_bytes(resolved);
  } catch (const std::system_error& e) {
    if (e.code() == std::errc::permission_denied) return ToolResult::fail("Permission denied: " + resolved);
    throw;
  }
  // Content that is not valid UTF-8 is treated as binary and refused.
  if (!text::valid_utf8(raw)) return ToolResult::fail("Cannot edit binary file: " + resolved);
  // Edits match against this normalized text, and it is this form that is written back and diffed.
  const std::string old_text = tool_io::normalize_newlines(raw);

  std::string text = old_text;
  long long total = 0;
  // Each edit sees the text left by the ones before it, which is why a later old_string may no
  // longer be found.
  for (std::size_t i = 0; i < edits.size(); ++i) {
    const Edit& e = edits[i];
    std::string prefix = edits.size() > 1 ? "Edit " + std::to_string(i + 1) + ": " : "";
    // Identical strings are refused even with replace_all, since they would change nothing.
    if (e.old_string == e.new_string)
      return ToolResult::fail(prefix + "old_string and new_string are identical");
    if (e.old_string.empty()) {
      // An empty old_string would match between every two characters; it only makes sense as
      // the whole content of an empty file.
      if (!text.empty())
        return ToolResult::fail(prefix + "old_string is empty; an empty old_string can only be used on an empty file");
      text = e.new_string;
      // Filling an empty file counts as one replacement.
      total += 1;
      continue;
    }
    std::size_t count = count_occurrences(text, e.old_string);
    if (count == 0) {
      std::string msg = prefix + "old_string not found in " + resolved;
      if (i > 0) msg += " (may have been modified by a previous edit in this batch)";
      return ToolResult::fail(msg);
    }
    // If old_string "x" occurs 3 times without replace_all, the call is refused with the count;
    // with replace_all all 3 are replaced and total grows by 3.
    if (count > 1 && !e.replace_all)
      return ToolResult::fail(prefix + "old_string found " + std::to_string(count) + " times in " +
                              resolved +
                              ". Provide more context to make it unique, or use replace_all=true.");
    text = replace_occurrences(text, e.old_string, e.new_string, e.replace_all);
    total += e.replace_all ? static_cast<long long>(count) : 1;
  }

  try {
    // The single write happens only after every edit has succeeded.
    tool_io::write_atomic(resolved, text);
  } catch (const std::system_error& e) {
    if (e.code() == std::errc::permission_denied) return ToolResult::fail("Permission denied: " + resolved);
    throw;
  }
  std::string name = text::file_name(resolved);
  // The title names the file and the total replacements; a batch also states how many edits it
  // held.
  std::string title = edits.size() > 1
                          ? "Edited " + name + " (" + std::to_string(edits.size()) + " edits, " +
                                text::plural(total, "replacement") + ")"
                          : "Edited " + name + " (" + text::plural(total, "replacement") + ")";
  return ToolResult::ok(generate_unified_diff(old_text, text, resolved), title,
                        json{{"edits", edits.size()}, {"replacements", total}});
}

}  // namespace

std::string EditTool::description() const {
  return "Make precise edits to a file by replacing exact text. Give one edit at the top level "
         "(old_string, new_string, optional replace_all), or a batch as `edits`, a list of "
         "{old_string, new_string, replace_all} applied in order. A batch succeeds whole or not "
         "at all. old_string must match the file exactly and be unique unless replace_all is true, "
         "which replaces every occurrence.";
}

json EditTool::parameters_schema() const {
  json edit_item = {{"type", "object"},
                    {"properties",
                     {{"old_string", {{"type", "string"}}},
                      {"new_string", {{"type", "string"}}},
                      {"replace_all", {{"type", "boolean"}, {"default", false}}}}},
                    {"required", {"old_string", "new_string"}}};
  return {{"type", "object"},
          {"properties",
           {{"file_path", {{"type", "string"}, {"description", "The file to edit"}}},
            {"old_string", {{"type", "string"}, {"description", "Text to find (single edit)"}}},
            {"new_string", {{"type", "string"}, {"description", "Replacement (single edit)"}}},
            {"replace_all", {{"type", "boolean"}, {"default", false}, {"description", "Replace every occurrence (single edit)"}}},
            {"edits", {{"type", "array"}, {"items", edit_item}, {"description", "Batch of edits applied in order; not combined with old_string/new_string"}}}}},
          {"required", {"file_path"}}};
}

asio::awaitable<ToolResult> EditTool::execute(json args, const ToolContext& ctx) {
  auto workspace = ctx.workspace;
  // args and workspace are captured by reference, which holds because the coroutine awaits
  // run_blocking before it returns.
  co_return co_await run_blocking([&args, &workspace] { return edit_file(args, workspace); });
}

}  // namespace velmora
