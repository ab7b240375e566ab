/*
 * Tests connector naming and the connector registry. The naming tests cover URL normalisation and
 * turning dashed ids into titles. The Registry fixture writes a one-entry catalog on each make()
 * and keeps saved state in project/.velmora/connectors.json. The tests fold plugin server lists
 * into connectors, deduplicated by normalised URL, and register custom connectors that are written
 * back to the state file. They also check that unreadable state falls back to defaults.
 */
#include "domain/connector/connector_registry.hpp"
#include "fixtures/run_awaitable.hpp"
#include "fixtures/backend_process.hpp"
#include "fixtures/files.hpp"
#include "infra/config/settings.hpp"

#include <gtest/gtest.h>

namespace velmora {
namespace {
namespace fs = std::filesystem;
using fixtures::read_file;
using fixtures::write_file;
using nlohmann::json;
using nlohmann::ordered_json;

TEST(ConnectorNames, UrlNormalisationAndTitles) {
  // Scheme and host are lowercased while path case is kept, and user info and port survive; the
  // query, the fragment and trailing slashes are dropped.
  const std::pair<const char*, const char*> urls[] = {
      {"HTTPS://Api.Example.COM/MCP/", "https://api.example.com/MCP"},
      {"https://user@Host:8443/a//?q=1#f", "https://user@host:8443/a"},
      {"http://host", "http://host"},
  };
  for (const auto& [in, out] : urls) EXPECT_EQ(normalise_connector_url(in), out) << in;
  EXPECT_EQ(connector_title("google-workspace"), "Google Workspace");
  // Each dash-separated word gets a capital first letter and lowercase for the rest; a letter
  // after a digit is capitalised too, so "sERVER2x" becomes "Server2X".
  EXPECT_EQ(connector_title("mY-sERVER2x"), "My Server2X");
}

class Registry : public ::testing::Test {
 protected:
  fs::path project() const { return tmp_.path() / "project"; }
  fs::path state() const { return project() / ".velmora" / "connectors.json"; }
  // Each call rewrites the catalog and builds a fresh registry, which reads whatever state file
  // the test has written.
  ConnectorRegistry make() {
    write_file(tmp_.path() / "catalog.json", R"({"gh": {"name": "GitHub", "category": "dev-tools"}})");
    return ConnectorRegistry(project().string(), tmp_.path() / "catalog.json", std::make_shared<Settings>());
  }
  fixtures::TempDir tmp_;
};

TEST_F(Registry, FoldsPluginServers) {
  write_file(state(), R"({"enabled": ["gh"], "custom": [], "theme": "kept"})");
  auto reg = make();
  // The returned ids show "p:gh" taken as the catalog's gh; "broken" has no url and "junk" is not
  // an object, so neither yields an id.
  auto a = reg.register_from_plugin("a", ordered_json::parse(R"({
      "p:gh": {"type": "remote", "url": "https://GH.example/mcp/"},
      "local-one": {"type": "local", "command": ["srv"], "environment": {"K": "v"}, "enabled": true},
      "broken": {"type": "remote"},
      "junk": 3})"));
  EXPECT_EQ(a, (std::vector<std::string>{"gh", "local-one"}));
  auto b = reg.register_from_plugin("b", ordered_json::parse(R"({
      "other": {"type": "remote", "url": "https://gh.example/mcp"},
      "local-one": {"type": "local", "command": ["else"]}})"));
  // b's "other" has the same normalised URL as a's gh, so it joins gh rather than adding a
  // connector; both plugins then appear in referenced_by.
  EXPECT_EQ(b, (std::vector<std::string>{"gh", "local-one"}));
  const auto* gh = reg.get("gh");
  ASSERT_TRUE(gh);
  EXPECT_EQ(gh->name, "GitHub");
  EXPECT_EQ(gh->description, "Gh integration");
  EXPECT_EQ(gh->category, "dev-tools");
  EXPECT_TRUE(gh->enabled);
  EXPECT_EQ(gh->referenced_by, (std::vector<std::string>{"a", "b"}));
  const auto* local = reg.get("local-one");
  EXPECT_EQ(local->type, "local");
  // Only command and environment are kept from the local server's entry, and b's second local-one
  // leaves a's config as it was.
  EXPECT_EQ(*local->config, json({{"command", {"srv"}}, {"environment", {{"K", "v"}}}}));

  fixtures::run(reg.register_custom("mine", "Mine", "https://mine.example/mcp"));
  // An id already taken, here by a catalog or plugin connector, throws ConnectorExists instead of
  // being overwritten.
  EXPECT_THROW(fixtures::run(reg.register_custom("gh", "x", "https://x.example")), ConnectorExists);
  auto saved = ordered_json::parse(read_file(state()));
  // Saving rewrites the state file but keeps keys that the registry does not use, such as theme.
  EXPECT_EQ(saved["theme"], "kept");
  EXPECT_EQ(saved["custom"].dump(),
            R"([{"id":"mine","name":"Mine","url":"https://mine.example/mcp","description":"","category":"custom"}])");
}

TEST_F(Registry, UnreadableStateGivesDefaults) {
  // Invalid JSON, a JSON value that is not an object and bytes that are not UTF-8 each give empty
  // defaults; the next save writes an empty enabled list.
  for (const char* text : {"not json", "[1, 2]", "\xff\xfe"}) {
    write_file(state(), text);
    auto reg = make();
    EXPECT_TRUE(reg.status().empty());
    fixtures::run(reg.register_custom("x", "X", "https://x.example"));
    EXPECT_EQ(json::parse(read_file(state()))["enabled"], json::array());
  }
}

}  // namespace
}  // namespace velmora
