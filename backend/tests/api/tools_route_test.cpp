// The tool routes and the start-up clean-up of old spill files, against the real backend.
#include "fixtures/backend_process.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>

namespace velmora {
namespace {
namespace fs = std::filesystem;
using json = nlohmann::json;

TEST(ToolsRoute, ListsAndDescribesTools) {
  fs::path stale, fresh;
  fixtures::BackendOptions options;
  options.prepare = [&](const fs::path& data) {
    // The project folder is the data folder: its spill folder is cleaned at start.
    fs::path dir = data / ".velmora" / "tool-output";
    fs::create_directories(dir);
    stale = dir / "01OLD.txt";
    fresh = dir / "01NEW.txt";
    std::ofstream(stale) << "old";
    std::ofstream(fresh) << "new";
    fs::last_write_time(stale, fs::file_time_type::clock::now() - std::chrono::hours(24 * 8));
  };
  fixtures::BackendProcess backend(options);
  auto client = backend.client();

  auto list = client.get("/api/tools");
  ASSERT_EQ(list.status, 200);
  json tools = list.json();
  ASSERT_TRUE(tools.is_array());
  for (const auto& t : tools) {
    EXPECT_NE(t["id"], "invalid");
    EXPECT_EQ(t.size(), 2u);
    EXPECT_TRUE(t["description"].is_string());
  }

  auto invalid = client.get("/api/tools/invalid");
  ASSERT_EQ(invalid.status, 200);
  json body = invalid.json();
  EXPECT_EQ(body["id"], "invalid");
  EXPECT_EQ(body["description"], "Fallback for unrecognized tool calls");
  EXPECT_EQ(body["parameters"]["type"], "object");
  EXPECT_EQ(body["parameters"]["properties"]["name"]["type"], "string");

  auto missing = client.get("/api/tools/Invalid");  // ids match exactly
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.json(), (json{{"detail", "Tool not found: Invalid"}}));

  EXPECT_FALSE(fs::exists(stale));
  EXPECT_TRUE(fs::exists(fresh));
  EXPECT_NE(backend.stderr_text().find("Cleaned up 1 old tool output files"), std::string::npos);
}

}  // namespace
}  // namespace velmora
