// The artifact tool on a generation's artifact cache, and the search tool over a real workspace
// index: results, refusals and the texts the model sees.
#include "domain/fts/index_manager.hpp"
#include "domain/tool/artifact_cache.hpp"
#include "domain/tool/builtin/artifact.hpp"
#include "domain/tool/builtin/search.hpp"
#include "fixtures/files.hpp"
#include "fixtures/run_awaitable.hpp"
#include "fixtures/tool_runner.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <filesystem>

#include <unistd.h>

namespace velmora {
namespace {
using json = nlohmann::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// One artifact call in a sequence. An empty error means the call must succeed, and content is
// compared only when it is non-empty.
struct Step {
  const char* what;
  json args;
  std::string output;  // expected output, or
  std::string error;   // expected error
  std::string content = {};  // the cached content afterwards, when given
};

// The steps share one cache and run in order, so each relies on what the earlier ones left. The
// three early failures happen before page exists.
TEST(ArtifactTool, CommandsChangeTheJobsCacheInOrder) {
  ArtifactTool tool;
  auto cache = std::make_shared<ArtifactCache>();
  ToolContext ctx;
  // The cache is shared through the context, so the test can read it after each call.
  ctx.artifacts = cache;
  const std::string dup = "<p>a</p><p>a</p>";
  // dup is 16 characters long, so the not-found message gives 16. Replacing "<p>a" (4 chars) with
  // "<p>é" changes only the first of the two copies. The result is still 16 characters though 17
  // bytes, as the "length in characters" step shows. The 20 MiB rewrite is over the cap of
  // 10485760 bytes and leaves the content as it was.
  const std::vector<Step> steps = {
      {"create without title", {{"command", "create"}, {"identifier", "page"}, {"type", "html"}, {"content", "x"}},
       "", "'create' requires 'type', 'title', and 'content' parameters."},
      {"update before create", {{"command", "update"}, {"identifier", "page"}, {"old_str", "a"}},
       "", "No artifact found with identifier 'page'. Use 'create' command first."},
      {"rewrite before create", {{"command", "rewrite"}, {"identifier", "page"}, {"content", "x"}},
       "", "No artifact found with identifier 'page'. Use 'create' command first."},
      {"create", {{"command", "create"}, {"identifier", "page"}, {"type", "html"}, {"title", "Page"}, {"content", dup}},
       "Artifact 'Page' created.", ""},
      {"update without old_str", {{"command", "update"}, {"identifier", "page"}, {"new_str", "b"}},
       "", "'update' requires 'old_str' parameter."},
      {"update of a missing text", {{"command", "update"}, {"identifier", "page"}, {"old_str", "zz"}},
       "", "old_str not found in artifact 'page'. The content may have changed. Current content length: 16 chars."},
      {"update of a repeated text", {{"command", "update"}, {"identifier", "page"}, {"old_str", "<p>a"}, {"new_str", "<p>é"}},
       "Artifact 'page' updated (4 chars replaced).", "", "<p>é</p><p>a</p>"},
      {"length in characters", {{"command", "update"}, {"identifier", "page"}, {"old_str", "nope"}},
       "", "old_str not found in artifact 'page'. The content may have changed. Current content length: 16 chars."},
      {"rewrite without content", {{"command", "rewrite"}, {"identifier", "page"}},
       "", "'rewrite' requires 'content' parameter."},
      {"rewrite", {{"command", "rewrite"}, {"identifier", "page"}, {"content", "<h1>New</h1>"}, {"title", "Renamed"}},
       "Artifact 'page' rewritten.", ""},
      {"too large", {{"command", "rewrite"}, {"identifier", "page"}, {"content", std::string(20 * 1024 * 1024, 'x')}},
       "", "Artifact content too large (20971520 bytes, max 10485760)."},
      {"unknown command", {{"command", "delete"}, {"identifier", "page"}},
       "", "Invalid arguments for artifact: Parameter 'command': must be one of ['create', 'update', 'rewrite'], got 'delete'"},
  };
  for (const auto& s : steps) {
    auto r = testing::run_tool(tool, s.args, std::nullopt, &ctx);
    // value_or("") lets a success match the empty expected error.
    EXPECT_EQ(r.error.value_or(""), s.error) << s.what;
    EXPECT_EQ(r.output, s.output) << s.what;
    if (!s.content.empty()) {
      EXPECT_EQ((*cache)["page"].content, s.content) << s.what;
    }
  }
  // After all steps, page holds the last rewrite's content and new title. Its type stays html
  // because that rewrite gave none.
  ASSERT_TRUE((*cache).count("page"));
  const auto& entry = (*cache).at("page");
  EXPECT_EQ(entry.content, "<h1>New</h1>");
  EXPECT_EQ(entry.title, "Renamed");
  EXPECT_EQ(entry.type, "html");
}

TEST(ArtifactTool, MetadataCarriesTheWholeContentAndTheLanguageRules) {
  ArtifactTool tool;
  auto cache = std::make_shared<ArtifactCache>();
  ToolContext ctx;
  ctx.artifacts = cache;
  auto created = testing::run_tool(tool, {{"command", "create"}, {"identifier", "calc"}, {"type", "code"},
                                          {"title", "Calc"}, {"content", "x = 1\ny = 2\n"}}, std::nullopt, &ctx);
  // With no language given on create, the metadata reports null. The metadata carries the whole
  // content, not just the change.
  EXPECT_EQ(created.metadata, (json{{"command", "create"}, {"type", "code"}, {"title", "Calc"}, {"identifier", "calc"},
                                    {"language", nullptr}, {"content", "x = 1\ny = 2\n"}}));
  // No language stored: the given one is reported, but not kept.
  auto updated = testing::run_tool(tool, {{"command", "update"}, {"identifier", "calc"}, {"old_str", "y = 2"},
                                          {"new_str", "y = 3"}, {"language", "python"}}, std::nullopt, &ctx);
  // The language passed to update appears in the metadata, yet the cache keeps the empty language
  // the artifact was created with.
  EXPECT_EQ(updated.metadata, (json{{"command", "update"}, {"type", "code"}, {"title", "Calc"}, {"identifier", "calc"},
                                    {"language", "python"}, {"content", "x = 1\ny = 3\n"}}));
  EXPECT_EQ((*cache).at("calc").language, "");

  testing::run_tool(tool, {{"command", "create"}, {"identifier", "sh"}, {"type", "code"}, {"title", "Sh"},
                           {"content", "ls"}, {"language", "bash"}},
                    std::nullopt, &ctx);
  // The stored bash wins over the zsh given to rewrite, while the given type markdown replaces
  // code.
  auto rewritten = testing::run_tool(tool, {{"command", "rewrite"}, {"identifier", "sh"}, {"content", "pwd"},
                                            {"type", "markdown"}, {"language", "zsh"}}, std::nullopt, &ctx);
  EXPECT_EQ(rewritten.metadata, (json{{"command", "rewrite"}, {"type", "markdown"}, {"title", "Sh"}, {"identifier", "sh"},
                                      {"language", "bash"}, {"content", "pwd"}}));

  // Without a cache the call works on a map of its own, so nothing carries over.
  ToolContext lone;
  // This context has no artifacts cache, so calc, which was made in the other cache, is not found.
  auto r = testing::run_tool(tool, {{"command", "update"}, {"identifier", "calc"}, {"old_str", "x"}}, std::nullopt, &lone);
  EXPECT_EQ(r.error.value_or(""), "No artifact found with identifier 'calc'. Use 'create' command first.");
}

// A small workspace under the temp folder, named by process id so that parallel test processes do
// not share it; it is wiped first and again on destruction. Every file mentions quokka, but only
// orbit.py and notes.md are expected in results; node_modules and .env must stay out.
struct Indexed {
  fs::path root = fs::temp_directory_path() / ("velmora-search-" + std::to_string(::getpid()));
  fs::path ws = root / "ws";
  Indexed() {
    fs::remove_all(root);
    fixtures::write_file(ws / "src/orbit.py", "def launch():\n    return 'quokka telescope'\n");
    fixtures::write_file(ws / "docs/notes.md", "The quokka is a small marsupial.\n");
    fixtures::write_file(ws / "node_modules/pkg/index.js", "quokka inside a dependency\n");
    fixtures::write_file(ws / ".env", "QUOKKA_KEY=quokka-secret\n");
  }
  ~Indexed() { fs::remove_all(root); }
};

TEST(SearchTool, FindsWorkspaceFilesAndTakesAnyQueryText) {
  Indexed tree;
  boost::asio::io_context io;
  IndexManager::Options options;
  // The index lives inside root, so the fixture's cleanup removes it too.
  options.folder = tree.root / "fts";
  auto manager = IndexManager::create(io.get_executor(), options);
  SearchTool tool;
  // One coroutine from indexing to shutdown: the index's watcher keeps the loop busy until then.
  fixtures::run(io, [&]() -> asio::awaitable<void> {
    co_await manager->ensure_index(tree.ws.string(), "s1");
    // Indexing runs in the background, so the status is polled every 50 ms, up to 1200 times,
    // which is about a minute.
    for (int i = 0; i < 1200 && manager->index_status("s1")["status"] != "indexed"; ++i) {
      asio::steady_timer t(io, 50ms);
      co_await t.async_wait(asio::use_awaitable);
    }
    EXPECT_EQ(manager->index_status("s1")["status"], "indexed");

    // Arguments are built apart from the co_await (GCC 12 cannot keep a braced list across one).
    auto search = [&](std::string query, std::string file_types = {}) -> asio::awaitable<ToolResult> {
      json args;
      args["query"] = query;
      if (!file_types.empty()) args["file_types"] = file_types;
      // Each search gets a context naming the index manager, the indexed workspace and the session
      // that owns the index.
      ToolContext ctx;
      ctx.index_manager = manager;
      ctx.workspace = tree.ws.string();
      ctx.session_id = "s1";
      ctx.call_id = "c1";
      co_return co_await tool(std::move(args), ctx);
    };

    auto r = co_await search("quokka");
    EXPECT_FALSE(r.error) << r.error.value_or("");
    // There are two results because the copies in node_modules and .env are excluded, as checked
    // below.
    EXPECT_EQ(r.title.value_or(""), "2 results for \"quokka\"");
    EXPECT_NE(r.output.find("src/orbit.py  [score: "), std::string::npos) << r.output;
    // Matches in the snippet are marked with >>> and <<<.
    EXPECT_NE(r.output.find("\n   The >>>quokka<<< is a small marsupial."), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("node_modules"), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find(".env"), std::string::npos) << r.output;
    EXPECT_EQ(r.metadata["count"], 2);
    EXPECT_EQ(r.metadata["source"], "fts");

    // Restricting to md files leaves only notes.md, listed as result 1.
    r = co_await search("quokka", "md");
    EXPECT_EQ(r.metadata["count"], 1);
    EXPECT_EQ(r.output.rfind("1. docs/notes.md", 0), 0u) << r.output;

    // Query syntax of the index is plain text to the model: never a failure.
    const std::vector<std::string> syntax = {"\"quokka", "quok*", "NEAR(quokka telescope", "(quokka", "quokka)",
                                             "AND quokka OR"};
    for (const auto& q : syntax) {
      r = co_await search(q);
      EXPECT_FALSE(r.error) << q << ": " << r.error.value_or("");
    }
    // An unbalanced query with no match is still a success, with the no-results text and title.
    r = co_await search("NEAR(zebra");
    EXPECT_EQ(r.output, "(no results)");
    EXPECT_EQ(r.title.value_or(""), "No results for \"NEAR(zebra\"");

    // Shutting down inside the coroutine stops the watcher, so the loop can end.
    co_await manager->shutdown();
  }());
}

// The index manager is checked before the workspace. With neither, the FTS message comes back;
// with a manager built from default options but no workspace, the workspace message does.
TEST(SearchTool, RefusesWithoutIndexOrWorkspace) {
  SearchTool tool;
  auto r = testing::run_tool(tool, {{"query", "x"}});
  EXPECT_EQ(r.error.value_or(""),
            "Search tool requires FTS indexing to be enabled. Set VELMORA_FTS_ENABLED=true and select a workspace.");
  boost::asio::io_context io;
  ToolContext ctx;
  ctx.index_manager = IndexManager::create(io.get_executor(), {});
  r = testing::run_tool(tool, {{"query", "x"}}, std::nullopt, &ctx);
  EXPECT_EQ(r.error.value_or(""), "No workspace set for this session.");
}

}  // namespace
}  // namespace velmora
