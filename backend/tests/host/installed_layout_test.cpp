// The backend as `cmake --install` lays it out, started from there: it finds the data it ships
// (the connector catalog, the phone's pages) beside itself, with no source tree to fall back on.
#include "fixtures/backend_process.hpp"
#include "fixtures/files.hpp"
#include "fixtures/pdf_tools.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace velmora {
namespace {
namespace fs = std::filesystem;
using fixtures::BackendOptions;
using fixtures::BackendProcess;
using fixtures::TempDir;
using fixtures::write_file;
using json = nlohmann::json;

std::string quoted(const fs::path& p) { return "'" + p.string() + "'"; }

TEST(InstalledBackend, ServesTheShippedConnectorCatalog) {
  // The backend's part of the install, from what the build already made.
  TempDir prefix;
  std::string out = fixtures::run_command(quoted(VELMORA_CMAKE_BIN) + " --install " + quoted(VELMORA_BUILD_DIR) +
                                          " --prefix " + quoted(prefix.path()) + " --component backend 2>&1; echo exit $?");
  ASSERT_TRUE(out.ends_with("exit 0\n")) << out;
  fs::path program;
  for (const auto& e : fs::recursive_directory_iterator(prefix.path()))
    if (e.path().filename() == "velmora-backend") program = e.path();
  ASSERT_FALSE(program.empty()) << out;

  // A plugin's server named like a catalog entry takes the catalog's name, description and
  // category; without the catalog they would be made from the id.
  TempDir project;
  fs::path plugin = project.path() / ".velmora" / "plugins" / "kit";
  write_file(plugin / ".claude-plugin" / "plugin.json", json{{"name", "kit"}}.dump());
  write_file(plugin / "skills" / "s" / "SKILL.md", "A plugin is loaded with its skills.");
  std::string dead = "http://127.0.0.1:" + std::to_string(fixtures::free_port()) + "/mcp";
  write_file(plugin / ".mcp.json", json{{"mcpServers", {{"github", {{"type", "http"}, {"url", dead}}}}}}.dump());

  BackendOptions o;
  o.program = program;
  o.env["VELMORA_PROJECT_DIR"] = project.path().string();
  BackendProcess backend(o);
  auto res = backend.client().get("/api/connectors");
  ASSERT_EQ(res.status, 200) << res.body;
  json github = json::parse(res.body)["connectors"].value("github", json());
  EXPECT_EQ(github["name"], "GitHub") << res.body << backend.stderr_text();
  EXPECT_EQ(github["description"], "Repositories, issues and pull requests");
  EXPECT_EQ(github["category"], "dev-tools");

  // With a web build, the phone's pages come from the export installed beside the backend.
  if (fs::exists(fs::path(VELMORA_SOURCE_DIR) / "frontend" / "out" / "m.html")) {
    auto page = backend.client().get("/m");
    EXPECT_EQ(page.status, 200) << backend.stderr_text();
    EXPECT_NE(page.body.find("<html"), std::string::npos);
  }
}

}  // namespace
}  // namespace velmora
