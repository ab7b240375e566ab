/*
 * Starts a backend process, checks that /livez and /health answer "ok" and that the database file
 * exists under its data directory, then stops it through /shutdown. It then waits for the process
 * to exit and looks for the shutdown message in its stderr.
 */
#include "fixtures/backend_process.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace velmora {
namespace {
using fixtures::BackendProcess;

TEST(Lifecycle, LivezHealthAndShutdown) {
  BackendProcess backend;
  auto client = backend.client();
  auto live = client.get("/livez");
  EXPECT_EQ(live.status, 200);
  EXPECT_EQ(live.json(), (nlohmann::json{{"status", "ok"}}));
  auto health = client.get("/health");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.json()["status"], "ok");
  EXPECT_TRUE(health.json()["providers"].is_object());
  EXPECT_TRUE(std::filesystem::exists(backend.data_dir() / "data" / "velmora.db"));

  auto down = client.post("/shutdown");
  EXPECT_EQ(down.status, 200);
  EXPECT_EQ(down.json(), (nlohmann::json{{"status", "shutting_down"}}));
  // The exit wait is bounded at 20 seconds. An empty optional means the process was still running,
  // so the test stops there.
  auto code = backend.wait_exit(std::chrono::seconds(20));
  ASSERT_TRUE(code.has_value());
  EXPECT_TRUE(backend.stderr_text().find("Shutdown requested via /shutdown endpoint") != std::string::npos);
}

}  // namespace
}  // namespace velmora
