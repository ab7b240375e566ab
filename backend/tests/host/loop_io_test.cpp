// The event loop never waits for the disk: the real backend, run under strace, writes state
// files and serves the web export while its main thread (the one event loop) neither flushes a
// file nor opens a file of the export.
#include "fixtures/backend_process.hpp"
#include "fixtures/files.hpp"
#include "fixtures/syscall_trace.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <filesystem>

using velmora::fixtures::read_file;
using velmora::fixtures::write_file;

namespace velmora {
namespace {
namespace fs = std::filesystem;
using json = nlohmann::json;

// The program linked into a package folder beside a web export, as the shipped layout has it.
fs::path place_program(const fs::path& package_dir) {
  fs::create_directories(package_dir);
  fs::path target = package_dir / "velmora-backend";
  std::error_code ec;
  fs::create_hard_link(VELMORA_BACKEND_BIN, target, ec);
  if (ec) fs::copy_file(VELMORA_BACKEND_BIN, target);
  return target;
}

unsigned loop_mode_of(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

TEST(EventLoop, StateFilesAndTheWebExportStayOffTheLoopThread) {
  fixtures::TempDir root;
  fs::path package = root.path() / "package";
  fs::path web = package / "frontend_out";
  write_file(web / "index.html", "INDEX");
  write_file(web / "404.html", "NOTFOUND");
  write_file(web / "m.html", "MOBILE");
  write_file(web / "favicon.svg", "<svg/>");
  write_file(web / "_next" / "static" / "app.js", "JS");
  fs::path project = root.path() / "project";
  write_file(project / ".velmora" / "plugins" / "writer" / ".claude-plugin" / "plugin.json", R"({"name": "writer"})");
  write_file(project / ".velmora" / "plugins" / "writer" / "skills" / "outline" / "SKILL.md", "Outline");

  fixtures::SyscallTrace trace(root.path(), "fsync,open,openat", "", place_program(package));
  fixtures::BackendOptions o;
  o.program = trace.program();
  o.env["VELMORA_PROJECT_DIR"] = project.string();
  o.dotenv = "VELMORA_PROXY_URL=https://proxy.example\nKEEP=1\n";
  fixtures::BackendProcess backend(o);
  auto c = backend.client();

  // Routes that change state files: each answers once its file is written.
  auto added = c.post_json("/api/connectors", {{"id", "mine"}, {"name", "Mine"}, {"url", "http://127.0.0.1:9/mcp"}});
  ASSERT_TRUE(added.json()["success"]) << added.body;
  EXPECT_TRUE(c.post_json("/api/connectors/mine/token", {{"token", "pat-1"}}).json()["success"]);
  EXPECT_TRUE(c.post("/api/plugins/writer/enable").json()["success"]);
  EXPECT_EQ(c.del("/api/config/velmora-account").status, 200);
  auto rotated = c.post("/api/remote/rotate-token");
  ASSERT_EQ(rotated.status, 200);
  fs::path state = project / ".velmora";
  EXPECT_EQ(json::parse(read_file(state / "connectors.json"))["enabled"], json({"mine"}));
  EXPECT_EQ(json::parse(read_file(state / "mcp-tokens.json"))["mine"]["access_token"], "pat-1");
  EXPECT_EQ(json::parse(read_file(state / "plugins.enabled.json")), json({"writer"}));
  EXPECT_EQ(read_file(backend.data_dir() / ".env"), "VELMORA_PROXY_URL=\nKEEP=1\nVELMORA_PROXY_TOKEN=\n");
  EXPECT_EQ(json::parse(read_file(backend.data_dir() / "data" / "remote_token.json"))["token"], rotated.json()["token"]);
  for (const fs::path& f : {state / "connectors.json", state / "mcp-tokens.json", state / "plugins.enabled.json",
                            backend.data_dir() / ".env", backend.data_dir() / "data" / "remote_token.json"})
    EXPECT_EQ(loop_mode_of(f), 0600u) << f;

  // The web export: pages, assets and the not-found page.
  EXPECT_EQ(c.get("/m").body, "MOBILE");
  EXPECT_EQ(c.get("/_next/static/app.js").body, "JS");
  EXPECT_EQ(c.get("/favicon.svg").body, "<svg/>");
  EXPECT_EQ(c.get("/_next/static/missing.js").status, 404);

  pid_t loop = trace.loop_thread();
  ASSERT_NE(loop, 0);
  const std::string export_dir = fs::canonical(web).string() + "/";
  std::size_t flushed_elsewhere = 0, read_elsewhere = 0;
  for (const auto& call : trace.calls()) {
    // State files are flushed with fsync (the database's own fdatasync calls are not counted).
    bool flush = call.name == "fsync";
    bool export_file = (call.name == "open" || call.name == "openat") &&
                       call.line.find(export_dir) != std::string::npos && call.line.find("O_DIRECTORY") == std::string::npos;
    if (call.thread == loop) {
      EXPECT_FALSE(flush) << call.line;
      EXPECT_FALSE(export_file) << call.line;
    } else {
      flushed_elsewhere += flush;
      read_elsewhere += export_file;
    }
  }
  // The trace saw the work, on the worker threads.
  EXPECT_GE(flushed_elsewhere, 10u);
  EXPECT_GE(read_elsewhere, 3u);
}

}  // namespace
}  // namespace velmora
