/*
 * Tests the shell and code-execution tools, mostly through run_tool and once by awaiting a call
 * directly in an io_context. The BashTool tests cover how stdout, stderr and exit status become
 * output, error and metadata, plus timeouts, abort, cancellation, workspace confinement and
 * truncation. The CodeExecuteTool tests cover Python runs in a temporary folder, exit codes,
 * truncation, available packages and the import scan. CommandDir gives a test a canonical
 * temporary folder; process_alive confirms that a background child started by a command is gone
 * afterwards.
 */
#include "domain/tool/builtin/command_tools.hpp"
#include "engine/streaming/generation_job.hpp"
#include "fixtures/eventually.hpp"
#include "fixtures/tool_runner.hpp"
#include "common/spawn_logged.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <signal.h>

using namespace velmora;
using namespace velmora::testing;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

struct CommandDir {
  std::string path;
  CommandDir() {
    std::string t = (std::filesystem::temp_directory_path() / "velmora_cmd_XXXXXX").string();
    // mkdtemp fills in the XXXXXX. canonical resolves links in the temp path, so the result
    // matches what pwd prints in the tests below.
    path = std::filesystem::canonical(::mkdtemp(t.data())).string();
  }
  ~CommandDir() { std::filesystem::remove_all(path); }
};

// Alive and not a zombie (an orphan waits to be reaped by whatever init the machine runs).
bool process_alive(pid_t pid) {
  // Signal 0 only probes whether the pid exists.
  if (::kill(pid, 0) != 0) return false;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string content((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The state letter follows the last ')' and a space, since the process name in parentheses may
  // itself contain ')'. A 'Z' (zombie) counts as dead; an unreadable or short stat counts as
  // alive.
  auto paren = content.rfind(')');
  return paren == std::string::npos || paren + 2 >= content.size() || content[paren + 2] != 'Z';
}

TEST(BashTool, OutputShapes) {
  BashTool bash;
  struct Case {
    std::string command;
    std::string output;
    std::optional<std::string> error;
    int exit_code;
  } cases[] = {
      {"echo hi", "hi\n", std::nullopt, 0},
      {"echo oops >&2", "STDERR:\noops\n", std::nullopt, 0},
      {"echo a; echo b >&2", "a\n\nSTDERR:\nb\n", std::nullopt, 0},
      {"exit 2", "Exit code: 2\n(no output)", "Command failed with exit code 2", 2},
      {"kill -KILL $$", "Exit code: -9\n(no output)", "Command failed with exit code -9", -9},
      {"printf '\\377ok'", "\uFFFDok", std::nullopt, 0},
  };
  // The cases show that stderr is prefixed "STDERR:\n" and follows stdout after a blank line. A
  // nonzero exit adds an "Exit code: N" header and "(no output)". A signal gives its negated
  // number, such as -9. A byte that is not UTF-8 (0xFF) becomes U+FFFD.
  for (auto& c : cases) {
    auto r = run_tool(bash, {{"command", c.command}});
    EXPECT_EQ(r.output, c.output) << c.command;
    EXPECT_EQ(r.error, c.error) << c.command;
    EXPECT_EQ(r.metadata["exit_code"], c.exit_code) << c.command;
    EXPECT_EQ(r.title, c.command);
  }
}

TEST(BashTool, TimeoutsAndAbort) {
  BashTool bash;
  // A zero timeout expires at once; the metadata then holds only the timeout flag, with no exit
  // code.
  auto r = run_tool(bash, {{"command", "sleep 30"}, {"timeout", 0}});
  EXPECT_EQ(r.error, "Command timed out after 0s");
  EXPECT_EQ(r.metadata, json({{"timeout", true}}));
  EXPECT_EQ(r.output, "");
  r = run_tool(bash, {{"command", "sleep 30"}, {"timeout", 1}});
  EXPECT_EQ(r.error, "Command timed out after 1s");
  // Argument checking rejects 5.0 as a float before the command runs.
  EXPECT_EQ(run_tool(bash, {{"command", "true"}, {"timeout", 5.0}}).error,
            "Invalid arguments for bash: Parameter 'timeout': expected integer, got float");
}

TEST(BashTool, AbortEndsTheCommandAndItsChildren) {
  CommandDir dir;
  std::string pidfile = dir.path + "/pid";
  ToolContext ctx;
  ctx.abort_event = std::make_shared<AbortSignal>();
  std::thread aborter([&] {
    // Waits until the shell has written the background pid, so the abort arrives while wait
    // blocks.
    fixtures::eventually([&] { return std::filesystem::exists(pidfile) && std::filesystem::file_size(pidfile) > 0; });
    ctx.abort_event->set();
  });
  BashTool bash;
  // The sleep runs in the background and the shell waits on it; the abort has to end that sleep
  // too, not just the shell.
  auto r = run_tool(bash, {{"command", "sleep 60 & echo $! > " + pidfile + "; wait"}}, std::nullopt, &ctx);
  aborter.join();
  EXPECT_EQ(r.error, "Command aborted");
  pid_t bg = 0;
  std::ifstream(pidfile) >> bg;
  ASSERT_GT(bg, 0);
  // Polled, because the child may take a moment to die after the abort returns.
  EXPECT_TRUE(fixtures::eventually([&] { return !process_alive(bg); }));
}

// A step's time limit on a call cancels the awaited call; the command's group ends.
TEST(BashTool, ACancelledCallEndsTheCommandAndItsChildren) {
  using namespace boost::asio::experimental::awaitable_operators;
  CommandDir dir;
  std::string pidfile = dir.path + "/pid";
  BashTool bash;
  ToolContext ctx;
  nlohmann::json args = {{"command", "sleep 60 & echo $! > " + pidfile + "; wait"}};
  boost::asio::io_context io;
  bool timer_won = false;
  velmora::spawn_logged(
      io, "tool-call",
      [&]() -> boost::asio::awaitable<void> {
        boost::asio::steady_timer timer(io, 1s);
        auto call = bash(args, ctx);
        // The || operator races the call against the one-second timer and cancels the loser; index
        // 1 means the timer finished first.
        auto which = co_await (std::move(call) || timer.async_wait(boost::asio::use_awaitable));
        timer_won = which.index() == 1;
      });
  // Runs until the race and the cancelled call have both finished.
  io.run();
  EXPECT_TRUE(timer_won);
  pid_t bg = 0;
  std::ifstream(pidfile) >> bg;
  ASSERT_GT(bg, 0);
  EXPECT_TRUE(fixtures::eventually([&] { return !process_alive(bg); }));
}

TEST(BashTool, WorkingFolderAndConfinement) {
  CommandDir ws;
  BashTool bash;
  auto r = run_tool(bash, {{"command", "pwd"}}, ws.path);
  // With a workspace and no cwd, the command runs in the workspace's velmora_written subfolder.
  EXPECT_EQ(r.output, ws.path + "/velmora_written\n");
  std::filesystem::create_directories(ws.path + "/sub");
  EXPECT_EQ(run_tool(bash, {{"command", "pwd"}, {"cwd", ws.path + "/sub"}}, ws.path).output, ws.path + "/sub\n");
  r = run_tool(bash, {{"command", "pwd"}, {"cwd", "/"}}, ws.path);
  // A cwd outside the workspace is refused with this message and the command is not run.
  EXPECT_EQ(r.error, "Access denied: '/' is outside the workspace directory '" + ws.path + "'");
  // Large output is kept whole by the tool and cut by the truncation, which spills it.
  r = run_tool(bash, {{"command", "seq 1 5000"}}, ws.path);
  EXPECT_EQ(r.metadata["truncated"], true);
  // output_path names the spill file that holds the full output.
  EXPECT_TRUE(std::filesystem::exists(r.metadata["output_path"].get<std::string>()));
}

TEST(CodeExecuteTool, RunsScriptsInAThrowAwayFolder) {
  CodeExecuteTool code;
  auto r = run_tool(code, {{"code", "import os\nopen('left.txt','w').write('x')\nprint(os.getcwd())"}});
  ASSERT_FALSE(r.error) << *r.error << r.output;
  // Drops the trailing newline so the printed path can be checked on disk.
  std::string folder = r.output.substr(0, r.output.size() - 1);
  EXPECT_NE(folder.find("velmora_exec_"), std::string::npos);
  // The script's folder, including left.txt, is removed after the run.
  EXPECT_FALSE(std::filesystem::exists(folder));
  EXPECT_EQ(r.metadata, json({{"exit_code", 0}, {"language", "python"}}));
  EXPECT_EQ(r.title, "python: import os\nopen('left.txt','w').write('x')\nprint(os.getcwd())");

  r = run_tool(code, {{"code", "import sys\nprint('\\u00e9')\nsys.exit(4)"}});
  // The exit-code header comes before the script's output, and é passes through unchanged.
  EXPECT_EQ(r.output, "Exit code: 4\n\u00e9\n");
  EXPECT_EQ(r.error, "Code execution failed with exit code 4");

  CommandDir ws;  // the spill file goes there
  r = run_tool(code, {{"code", "print('\u00e9' * 60000, end='')"}}, ws.path);
  EXPECT_EQ(r.metadata["truncated"], true);  // 51200 characters kept, then spilled past the byte cap
  // Code that is only whitespace counts as no code.
  EXPECT_EQ(run_tool(code, {{"code", "  \n"}}).error, "No code provided");
  // The wording differs from bash's timeout message ("Execution", not "Command").
  EXPECT_EQ(run_tool(code, {{"code", "while True: pass"}, {"timeout", 1}}).error, "Execution timed out after 1s");
}

TEST(CodeExecuteTool, DataPackagesAreAvailable) {
  CodeExecuteTool code;
  auto r = run_tool(code, {{"code", "import pandas, numpy\nimport matplotlib\nmatplotlib.use('Agg')\n"
                                    "import matplotlib.pyplot as plt\nprint(int(numpy.arange(4).sum()), len(pandas.DataFrame({'a':[1,2]})))"},
                                   {"timeout", 120}},  // a loaded machine imports slowly
                    std::nullopt);
  EXPECT_EQ(r.output, "6 2\n") << (r.error ? *r.error : "");
}

TEST(CodeExecuteTool, ImportScan) {
  struct Case {
    const char* code;
    std::optional<std::string> blocked;
  } cases[] = {
      {"import os, socket", std::nullopt},
      {"import socket", "socket"},
      {"  from socket import create_connection", "socket"},
      {"import xmlrpc.client", "xmlrpc.client"},
      {"import shutilx", std::nullopt},
      {"x = '''\nimport subprocess\n'''", "subprocess"},
      {"import json\nfrom http.server import HTTPServer", "http.server"},
      {"from http import client", std::nullopt},
  };
  // Each case gives the module name the scan reports, or none. Leading whitespace is allowed,
  // dotted submodules are reported as written, and a line inside a triple-quoted string is still
  // matched.
  for (auto& c : cases) EXPECT_EQ(CodeExecuteTool::blocked_import(c.code), c.blocked) << c.code;
  CodeExecuteTool code;
  // A blocked import stops the run before any code executes, and the error names the module.
  EXPECT_EQ(run_tool(code, {{"code", "import ctypes"}}).error, "Import 'ctypes' is not allowed in sandboxed execution");
}

}  // namespace
