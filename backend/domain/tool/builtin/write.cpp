/*
 * Writes a tool call's "content" to "file_path" and reports whether the file was created or
 * updated. The path is first checked against the workspace by resolve_for_write, then missing
 * parent folders are made and the file is replaced atomically. execute runs this blocking work off
 * the coroutine through run_blocking.
 */
#include "core/async/async.hpp"
#include "domain/tool/support/file_io.hpp"
#include "domain/tool/builtin/file_tools.hpp"
#include "domain/tool/support/text_util.hpp"
#include "domain/workspace/paths.hpp"

#include <algorithm>
#include <filesystem>
#include <system_error>

namespace velmora {
namespace {
namespace fs = std::filesystem;
using json = nlohmann::json;

ToolResult write_file(const json& args, const std::optional<std::string>& workspace) {
  std::string resolved;
  try {
    // A path outside the workspace becomes a failed result rather than an exception; a missing
    // argument still throws from at().
    resolved = resolve_for_write(args.at("file_path").get<std::string>(), workspace);
  } catch (const WorkspaceViolation& e) {
    return ToolResult::fail(e.what());
  }
  const std::string content = args.at("content").get<std::string>();
  try {
    fs::path parent = fs::path(resolved).parent_path();
    if (!parent.empty()) fs::create_directories(parent);
    std::error_code ec;
    // With the error_code overload an error counts as "not there", so the report says "Created".
    bool existed = fs::exists(resolved, ec);
    tool_io::write_atomic(resolved, content);
    long long lines = std::count(content.begin(), content.end(), '\n');
    // A final line without a newline still counts: "a\nb" gives 1 + 1 = 2, "a\n" gives 1 and ""
    // gives 0.
    if (!content.empty() && content.back() != '\n') ++lines;
    std::string verb = existed ? "Updated" : "Created";
    return ToolResult::ok(verb + " " + resolved + " (" + std::to_string(lines) + " lines)",
                          verb + " " + text::file_name(resolved));
  } catch (const std::system_error& e) {
    // Only permission errors become a result; any other filesystem error propagates to the caller.
    if (e.code() == std::errc::permission_denied) return ToolResult::fail("Permission denied: " + resolved);
    throw;
  }
}

}  // namespace

std::string WriteTool::description() const {
  return "Create a new file or overwrite an existing file with the given content.";
}

json WriteTool::parameters_schema() const {
  return {{"type", "object"},
          {"properties",
           {{"file_path", {{"type", "string"}, {"description", "Absolute or relative path of the file"}}},
            {"content", {{"type", "string"}, {"description", "The complete new content"}}}}},
          {"required", {"file_path", "content"}}};
}

asio::awaitable<ToolResult> WriteTool::execute(json args, const ToolContext& ctx) {
  auto workspace = ctx.workspace;
  // The lambda holds references into this coroutine frame, which stays alive until the awaited
  // call returns.
  co_return co_await run_blocking([&args, &workspace] { return write_file(args, workspace); });
}

}  // namespace velmora
