// Runs a Python script in a fresh temporary folder. The code is first scanned for import or from
// lines naming a blocked module, then written to script.py in a ScratchDir and run by kInterpreter
// with UTF-8 and no-bytecode environment settings. The child is bounded by a timeout, a byte
// capture limit and the generation's abort. The folder is removed as soon as the run ends, before
// the result is built, and each stream is decoded, normalized and cut to kMaxOutput characters.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include "domain/tool/support/command_output.hpp"
#include "domain/tool/builtin/command_tools.hpp"
#include "domain/tool/support/file_io.hpp"
#include "domain/tool/support/process_output.hpp"
#include "domain/tool/support/text_util.hpp"
#include "common/child_process.hpp"
#include "core/async/abort_stop.hpp"

#include <cerrno>
#include <cstdlib>
#include <filesystem>

namespace velmora {
namespace {
namespace fs = std::filesystem;
using json = nlohmann::json;

// A name matches an entry exactly or as a submodule, so "socket" blocks "socket" and "socket.x"
// but not "socketserver".
constexpr const char* kBlocked[] = {"http.server", "code",       "codeop",     "ctypes",
                                    "shutil",      "signal",     "socket",     "xmlrpc",
                                    "importlib",   "compileall", "py_compile", "subprocess",
                                    "multiprocessing"};

// A folder of its own for one script, removed with everything in it when the call ends.
class ScratchDir {
 public:
  // mkdtemp replaces the trailing XXXXXX in place and creates the folder, which is why tmpl's own
  // buffer is passed and then kept as the path.
  ScratchDir() {
    std::string tmpl = (fs::temp_directory_path() / "velmora_exec_XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::system_error(errno, std::generic_category(), "mkdtemp");
    path_ = tmpl;
  }
  // Removal errors go into ec, so the destructor never throws.
  ~ScratchDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Decoding is lossy, so invalid bytes in the output do not fail the result.
std::string stream_text(const std::string& raw) {
  return text::prefix(tool_io::normalize_newlines(text::decode_utf8_lossy(raw)), CodeExecuteTool::kMaxOutput);
}

}  // namespace

std::optional<std::string> CodeExecuteTool::blocked_import(const std::string& code) {
  // Matches only at a line start after spaces or tabs, capturing the dotted name right after
  // import or from; for "from os.path import x" it captures "os.path".
  static const std::string kPattern = R"(^[^\S\r\n]*(?:import|from)[^\S\r\n]+([\w.]+))";
  int err = 0;
  PCRE2_SIZE off = 0;
  pcre2_code* re = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(kPattern.data()), kPattern.size(),
                                 PCRE2_MULTILINE | PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF,
                                 &err, &off, nullptr);
  if (!re) throw std::runtime_error("import scan pattern does not compile");
  pcre2_match_data* md = pcre2_match_data_create_from_pattern(re, nullptr);
  std::optional<std::string> found;
  PCRE2_SIZE start = 0;
  // The bound allows a last attempt at the very end of the text; each pass starts where the
  // previous match ended.
  while (start <= code.size()) {
    int rc = pcre2_match(re, reinterpret_cast<PCRE2_SPTR>(code.data()), code.size(), start, 0, md, nullptr);
    if (rc < 0) break;
    PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
    // ov[2] and ov[3] bound capture group 1, the module name.
    std::string name = code.substr(ov[2], ov[3] - ov[2]);
    for (const char* b : kBlocked) {
      std::string blocked = b;
      if (name == blocked || name.rfind(blocked + ".", 0) == 0) {
        found = name;
        break;
      }
    }
    if (found) break;
    // Advancing by one after an empty match keeps the loop from matching the same spot forever.
    start = ov[1] > start ? ov[1] : start + 1;
  }
  pcre2_match_data_free(md);
  pcre2_code_free(re);
  return found;
}

std::string CodeExecuteTool::description() const {
  return "Execute Python code in a sandboxed child process and return its output. The Python "
         "environment has pandas, numpy, matplotlib and other common packages installed, so they "
         "are available to import. Every call runs in a fresh, isolated process: nothing "
         "(variables, imports, data) survives from earlier calls, so each call must contain all "
         "of its imports and data loading. Put a multi-step analysis into a single call.";
}

json CodeExecuteTool::parameters_schema() const {
  return {{"type", "object"},
          {"properties",
           {{"code", {{"type", "string"}, {"description", "The Python script to run"}}},
            {"timeout", {{"type", "integer"}, {"description", "Timeout in seconds (default 30, max 120)"}}}}},
          {"required", {"code"}}};
}

asio::awaitable<ToolResult> CodeExecuteTool::execute(json args, const ToolContext& ctx) {
  const std::string code = args.at("code").get<std::string>();
  // A script of only whitespace is refused before any folder is made.
  if (code.find_first_not_of(" \t\r\n\v\f") == std::string::npos) co_return ToolResult::fail("No code provided");
  long long timeout = kDefaultTimeout;
  if (args.contains("timeout") && args["timeout"].is_number_integer())
    timeout = args["timeout"].get<long long>();
  timeout = std::min<long long>(timeout, kMaxTimeout);
  // The scan runs before anything is written, so a refused script never reaches disk.
  if (auto name = blocked_import(code))
    co_return ToolResult::fail("Import '" + *name + "' is not allowed in sandboxed execution");

  std::optional<ScratchDir> dir;
  process::RunResult res;
  AbortStop abort(ctx.abort_event);
  try {
    // Made inside the try so that a mkdtemp failure is reported as "Execution failed" rather than
    // escaping.
    dir.emplace();
    std::string script = dir->path() + "/script.py";
    tool_io::write_atomic(script, code);
    process::Spec spec;
    spec.argv = {kInterpreter, script};
    spec.cwd = dir->path();
    spec.env = process::environment_with(
        {{"PYTHONDONTWRITEBYTECODE", "1"}, {"PYTHONIOENCODING", "utf-8"}, {"PYTHONUTF8", "1"}});
    process::RunLimits limits;
    // The default 30 seconds gives 30000 ms; a negative value becomes 0.
    limits.timeout = std::chrono::milliseconds(std::max<long long>(timeout, 0) * 1000);
    // Far more than the kept 51200 characters, so that the cut falls on characters, not bytes.
    limits.max_capture = kMaxOutput * 4 + 16;
    limits.stop = abort.token();
    auto run = process::run(std::move(spec), std::move(limits));
    res = co_await std::move(run);
  } catch (const process::SpawnError& e) {
    if (e.error_code == ENOENT)
      co_return ToolResult::fail(std::string("Python interpreter not found: '") + kInterpreter + "'");
    co_return ToolResult::fail(std::string("Execution failed: ") + e.what());
  } catch (const std::exception& e) {
    co_return ToolResult::fail(std::string("Execution failed: ") + e.what());
  }
  // Deletes the script and any files it wrote before the result is formed.
  dir.reset();

  if (res.timed_out) {
    ToolResult r = ToolResult::fail("Execution timed out after " + std::to_string(timeout) + "s");
    r.metadata = {{"timeout", true}};
    co_return r;
  }
  if (res.stopped) {
    ToolResult r = ToolResult::fail("Execution aborted");
    r.metadata = {{"aborted", true}};
    co_return r;
  }
  ToolResult r;
  r.output = format_command_output(stream_text(res.out), stream_text(res.err), res.exit_code);
  // Scripts longer than 60 characters are cut to 60 and marked with "...".
  r.title = "python: " + (text::length(code) <= 60 ? code : text::prefix(code, 60) + "...");
  r.metadata = {{"exit_code", res.exit_code}, {"language", "python"}};
  // As in bash, a non-zero exit keeps the output and sets error beside it.
  if (res.exit_code != 0) r.error = "Code execution failed with exit code " + std::to_string(res.exit_code);
  co_return r;
}

}  // namespace velmora
