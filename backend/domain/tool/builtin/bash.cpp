/*
 * Runs a command line through /bin/sh -c as a child process under a time limit, a capture limit
 * and the generation's abort as its stop token, then formats stdout, stderr and the exit code into
 * a tool result. The working directory is the given cwd, or else the workspace's default output
 * folder, and is checked against the workspace before it is created. Time-outs and aborts return
 * failures carrying a flag in the metadata instead of output.
 */
#include "domain/tool/support/command_output.hpp"
#include "domain/tool/builtin/command_tools.hpp"
#include "domain/tool/support/process_output.hpp"
#include "domain/tool/support/text_util.hpp"
#include "domain/workspace/paths.hpp"
#include "common/child_process.hpp"
#include "core/async/abort_stop.hpp"

#include <cerrno>
#include <filesystem>

namespace velmora {
namespace {
namespace fs = std::filesystem;
using json = nlohmann::json;

// Keeps a runaway command from exhausting memory; far above what the output truncation keeps.
constexpr std::size_t kCaptureLimit = 64 * 1024 * 1024;
}  // namespace

// Stdout comes first, then stderr under a header; out "ok", err "bad" and exit 2 give "Exit code:
// 2\nok\nSTDERR:\nbad".
std::string format_command_output(const std::string& out, const std::string& err, int exit_code) {
  std::string text;
  if (!out.empty()) text = out;
  if (!err.empty()) text += (text.empty() ? "" : "\n") + std::string("STDERR:\n") + err;
  if (text.empty()) text = "(no output)";
  if (exit_code != 0) text = "Exit code: " + std::to_string(exit_code) + "\n" + text;
  return text;
}

std::string BashTool::description() const {
  return "Execute a shell command. Returns stdout and stderr. Commands run in the project "
         "directory. Timeout defaults to 120 seconds (max 600).";
}

json BashTool::parameters_schema() const {
  return {{"type", "object"},
          {"properties",
           {{"command", {{"type", "string"}, {"description", "The command line to run"}}},
            {"timeout", {{"type", "integer"}, {"description", "Timeout in seconds (default 120, max 600)"}}},
            {"cwd", {{"type", "string"}, {"description", "Working directory of the command"}}}}},
          {"required", {"command"}}};
}

asio::awaitable<ToolResult> BashTool::execute(json args, const ToolContext& ctx) {
  // at() throws when command is absent and get throws when it is not a string; neither is caught
  // here.
  const std::string command = args.at("command").get<std::string>();
  long long timeout = kDefaultTimeout;
  if (args.contains("timeout") && args["timeout"].is_number_integer())
    timeout = args["timeout"].get<long long>();
  // Only the upper bound is applied here; a zero or negative timeout is clamped to zero
  // milliseconds when the limits are built.
  timeout = std::min<long long>(timeout, kMaxTimeout);

  std::optional<std::string> cwd;
  if (args.contains("cwd") && args["cwd"].is_string()) cwd = args["cwd"].get<std::string>();
  else if (ctx.workspace && !ctx.workspace->empty()) cwd = get_default_output_dir(ctx.workspace);
  try {
    // validate_cwd may return a different path, and its result is what the command runs in.
    cwd = validate_cwd(cwd, ctx.workspace);
  } catch (const WorkspaceViolation& e) {
    co_return ToolResult::fail(e.what());
  }
  if (cwd) {
    std::error_code ec;
    // ec is set when creation fails; a path that already exists still counts as usable.
    fs::create_directories(*cwd, ec);
    if (ec && !fs::exists(*cwd)) {
      // Fall back to the workspace, or to the server's own folder.
      if (ctx.workspace && !ctx.workspace->empty()) cwd = ctx.workspace;
      else cwd.reset();
    }
  }

  process::Spec spec;
  spec.argv = {"/bin/sh", "-c", command};
  spec.cwd = cwd;
  AbortStop abort(ctx.abort_event);
  process::RunLimits limits;
  // Seconds become milliseconds: the default 120 gives 120000 ms.
  limits.timeout = std::chrono::milliseconds(std::max<long long>(timeout, 0) * 1000);
  limits.max_capture = kCaptureLimit;
  limits.stop = abort.token();
  process::RunResult res;
  try {
    // Named, not temporaries of the co_await expression (CONTRIBUTING.md, "Coroutines and GCC 12").
    auto run = process::run(std::move(spec), std::move(limits));
    res = co_await std::move(run);
  } catch (const process::SpawnError& e) {
    // Only a missing shell and a permission error become tool failures; other spawn errors
    // propagate to the caller.
    if (e.error_code == ENOENT) co_return ToolResult::fail("Shell not found");
    if (e.error_code == EACCES) co_return ToolResult::fail("Permission denied");
    throw;
  }
  if (res.timed_out) {
    ToolResult r = ToolResult::fail("Command timed out after " + std::to_string(timeout) + "s");
    r.metadata = {{"timeout", true}};
    co_return r;
  }
  if (res.stopped) {
    ToolResult r = ToolResult::fail("Command aborted");
    r.metadata = {{"aborted", true}};
    co_return r;
  }
  ToolResult r;
  r.output = format_command_output(decode_subprocess_output(res.out),
                                   decode_subprocess_output(res.err), res.exit_code);
  // The title is the command line cut by text::prefix to 80.
  r.title = text::prefix(command, 80);
  r.metadata = {{"exit_code", res.exit_code}};
  // A non-zero exit still returns the output; error is set beside it rather than turning the
  // result into a fail.
  if (res.exit_code != 0) r.error = "Command failed with exit code " + std::to_string(res.exit_code);
  co_return r;
}

}  // namespace velmora
