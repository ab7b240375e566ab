/*
 * Lists the regular files under a search folder whose path relative to that folder matches a glob
 * pattern, newest first. `execute` hands `glob_files` to `run_blocking`, so the walk and the stats
 * run off the event loop. `glob_files` resolves and confines the root to the workspace, compiles
 * the pattern, and walks the tree, handing each directory to `may_match_below`. It then stats each
 * matching file for its modification time, sorts the results and caps the listing at `kMaxFiles`.
 */
#include "core/async/async.hpp"
#include "domain/tool/support/file_match.hpp"
#include "domain/tool/builtin/file_tools.hpp"
#include "domain/workspace/paths.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

namespace velmora {
namespace {
namespace fs = std::filesystem;
using json = nlohmann::json;

// For example, 620 matches list 500 paths and end with "120 more matches"; the `count` metadata
// then reports 500, not 620.
constexpr std::size_t kMaxFiles = 500;

// "." (the default) means the workspace when there is one.
std::string search_root(const json& args, const std::optional<std::string>& workspace) {
  std::string path = args.contains("path") && args["path"].is_string() ? args["path"].get<std::string>() : ".";
  if (path == "." && workspace && !workspace->empty()) path = *workspace;
  return path;
}

ToolResult glob_files(const json& args, const std::optional<std::string>& workspace) {
  std::string pattern_text = args.at("pattern").get<std::string>();
  std::string root;
  try {
    // A path that `resolve_and_validate` rejects becomes a failed result instead of an exception
    // leaving the tool.
    root = resolve_and_validate(search_root(args, workspace), workspace);
  } catch (const WorkspaceViolation& e) {
    return ToolResult::fail(e.what());
  }
  std::error_code ec;
  if (!fs::is_directory(root, ec)) return ToolResult::fail("Directory not found: " + root);
  std::optional<GlobPattern> pattern;
  try {
    // A malformed pattern throws `std::invalid_argument`, which is reported as a failed result.
    pattern.emplace(pattern_text);
  } catch (const std::invalid_argument& e) {
    return ToolResult::fail(std::string("Invalid glob pattern: ") + e.what());
  }
  std::optional<std::string> resolved_ws;
  if (workspace && !workspace->empty()) resolved_ws = resolve_path(*workspace);

  struct Found {
    std::string path;
    struct timespec mtime;
  };
  std::vector<Found> found;
  walk_files(
      root,
      [&](const std::string& abs, const std::string& rel) {
        if (!pattern->matches(rel)) return true;
        struct stat st;
        // `stat` follows symlinks, so a link to a regular file is listed with its target's time; a
        // failed `stat` or a non-regular entry is passed over.
        if (::stat(abs.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return true;
        found.push_back({abs, st.st_mtim});
        return true;
      },
      [&](const std::string& rel_dir) { return pattern->may_match_below(rel_dir); }, resolved_ws);

  // Newest first, comparing seconds and then nanoseconds; the stable sort keeps the walk's order
  // for equal times.
  std::stable_sort(found.begin(), found.end(), [](const Found& a, const Found& b) {
    if (a.mtime.tv_sec != b.mtime.tv_sec) return a.mtime.tv_sec > b.mtime.tv_sec;
    return a.mtime.tv_nsec > b.mtime.tv_nsec;
  });
  std::size_t shown = std::min(found.size(), kMaxFiles);
  std::string out;
  for (std::size_t i = 0; i < shown; ++i) {
    if (i) out += '\n';
    out += found[i].path;
  }
  bool truncated = found.size() > kMaxFiles;
  if (truncated) out += "\n\n... (" + std::to_string(found.size() - kMaxFiles) + " more matches)";
  // This replaces the output that would otherwise be empty.
  if (found.empty()) out = "(no matches)";
  return ToolResult::ok(std::move(out), std::to_string(shown) + " files matching " + pattern_text,
                        json{{"count", shown}, {"truncated", truncated}, {"source", "filesystem"}});
}

}  // namespace

std::string GlobTool::description() const {
  return "Find files matching a glob pattern, such as \"**/*.py\" for every Python file at any "
         "depth or \"src/**/*.ts\" for every TypeScript file below src. Returns matching file "
         "paths sorted by modification time, newest first.";
}

json GlobTool::parameters_schema() const {
  return {{"type", "object"},
          {"properties",
           {{"pattern", {{"type", "string"}, {"description", "Glob pattern relative to the search folder"}}},
            {"path", {{"type", "string"}, {"description", "Folder to search (default: the workspace)"}}}}},
          {"required", {"pattern"}}};
}

asio::awaitable<ToolResult> GlobTool::execute(json args, const ToolContext& ctx) {
  auto workspace = ctx.workspace;
  // The lambda captures coroutine locals by reference; they outlive the awaited call, and copying
  // the workspace first keeps the lambda from reading `ctx`.
  co_return co_await run_blocking([&args, &workspace] { return glob_files(args, workspace); });
}

}  // namespace velmora
