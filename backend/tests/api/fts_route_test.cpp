// The index routes and the files ingest route against the real backend, with the index on and off.
#include "fixtures/eventually.hpp"
#include "fixtures/backend_process.hpp"
#include "fixtures/files.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

using velmora::fixtures::write_file;

namespace velmora {
namespace {
namespace fs = std::filesystem;
using json = nlohmann::json;

// Polls the GET route through fixtures::eventually until the answer's "status" equals `want`. It
// returns the last answer read and ignores eventually's own result, so on a timeout the caller's
// checks still report the most recent status seen.
json poll_status(fixtures::HttpClient& client, const std::string& target, const std::string& want) {
  json last;
  fixtures::eventually([&] {
    last = client.get(target).json();
    return last["status"] == want;
  });
  return last;
}

TEST(FtsRoutes, IndexStatusTriggerAndIngest) {
  fixtures::BackendProcess backend;
  auto client = backend.client();
  fixtures::TempDir tmp;
  fs::path ws = tmp.path() / "ws";
  write_file(ws / "a.txt", "alpha\n");
  write_file(ws / "sub/b.md", "beta\n");
  // This file sits outside the workspace folder, so the workspace pass counts only a.txt and
  // sub/b.md; it is reached only through the ingest route below.
  write_file(tmp.path() / "attached.txt", "gamma\n");

  EXPECT_EQ(client.get("/api/fts/status").json(),
            (json{{"enabled", true}, {"active_workspaces", 0}, {"active_sessions", 0}}));
  std::string target = "/api/fts/index/" + ws.string();
  EXPECT_EQ(client.get(target).json(), (json{{"workspace", ws.string()},
                                             {"session_id", nullptr},
                                             {"status", "not_indexed"},
                                             {"file_count", nullptr},
                                             {"error", nullptr}}));
  // A POST without a session_id is refused with this message, while a GET without one still
  // answers a status whose session_id is null.
  EXPECT_EQ(client.post(target).json()["message"], "session_id required for per-session indexing");
  EXPECT_EQ(client.get(target + "?session_id=s1").json()["status"], "not_indexed");

  auto started = client.post(target + "?session_id=s1");
  ASSERT_EQ(started.status, 200);
  EXPECT_EQ(started.json(), (json{{"workspace", ws.string()}, {"session_id", "s1"},
                                  {"message", "Indexing started in background"}}));
  // Indexing runs in the background, so the status is polled until it reads "indexed"; the count
  // of 2 is a.txt and sub/b.md.
  json status = poll_status(client, target + "?session_id=s1", "indexed");
  EXPECT_EQ(status["status"], "indexed");
  EXPECT_EQ(status["file_count"], 2);
  EXPECT_EQ(status["error"], nullptr);
  EXPECT_TRUE(backend.wait_for_log("FTS: indexing complete (2 files, workspace: " + ws.string() + ")"));
  EXPECT_TRUE(backend.wait_for_log("FileWatcher started for " + ws.string()));

  // The same folder with a trailing slash is the same workspace and database.
  auto again = client.post(target + "/?session_id=s2");
  EXPECT_EQ(again.json()["message"], "Re-indexing started");
  // Counts each start line in the backend's stderr; every search restarts one character past the
  // previous hit, so one line is never counted twice.
  auto passes = [&] {
    std::string log = backend.stderr_text();
    std::size_t n = 0;
    for (auto at = log.find("FTS: starting background index"); at != std::string::npos;
         at = log.find("FTS: starting background index", at + 1))
      ++n;
    return n;
  };
  // Waiting for at least two passes and then asserting exactly two shows that the s2 request
  // started one more pass, not none and not two.
  EXPECT_TRUE(fixtures::eventually([&] { return passes() >= 2; }));
  EXPECT_EQ(passes(), 2u);
  // Two sessions on one workspace: the trailing slash did not add a second workspace entry.
  EXPECT_EQ(client.get("/api/fts/status").json(),
            (json{{"enabled", true}, {"active_workspaces", 1}, {"active_sessions", 2}}));
  EXPECT_EQ(poll_status(client, target + "?session_id=s2", "indexed")["file_count"], 2);
  // Counts the .db files under the backend's data/fts directory; exactly one means both sessions
  // share one database.
  std::size_t dbs = 0;
  for (const auto& e : fs::directory_iterator(backend.data_dir() / "data" / "fts"))
    if (e.path().extension() == ".db") ++dbs;
  EXPECT_EQ(dbs, 1u);

  // The second path does not exist, so only attached.txt is ingested and the count is 1.
  auto ingest = client.post_json("/api/files/ingest",
                                 {{"session_id", "s3"},
                                  {"workspace", ws.string()},
                                  {"paths", {(tmp.path() / "attached.txt").string(), (tmp.path() / "gone").string()}}});
  ASSERT_EQ(ingest.status, 200);
  EXPECT_EQ(ingest.json(), (json{{"ingested", 1}, {"message", "Ingested 1 file(s)"}}));
  // The refusal for an empty session_id is carried in the answer body as ingested 0 with a
  // message; the status code is not checked here.
  EXPECT_EQ(client.post_json("/api/files/ingest", {{"session_id", ""}, {"workspace", ws.string()}, {"paths", json::array()}})
                .json(),
            (json{{"ingested", 0}, {"message", "workspace and session_id required"}}));
  // The stop is expected to yield 0, and the index manager's shutdown line must then be in stderr.
  EXPECT_EQ(backend.stop(), 0);
  EXPECT_NE(backend.stderr_text().find("IndexManager shut down"), std::string::npos);
}

TEST(FtsRoutes, IndexOff) {
  fixtures::BackendOptions options;
  options.env["VELMORA_FTS_ENABLED"] = "false";
  fixtures::BackendProcess backend(options);
  auto client = backend.client();
  EXPECT_EQ(client.get("/api/fts/status").json(),
            (json{{"enabled", false}, {"active_workspaces", 0}, {"active_sessions", 0}}));
  // With the index switched off by the environment variable, both methods on the index route
  // answer 404 with the same detail.
  for (const char* method : {"GET", "POST"}) {
    // The double slash keeps the absolute path /tmp/x after the route prefix, as when a workspace
    // path is appended in the enabled test.
    auto r = client.request(method, "/api/fts/index//tmp/x?session_id=s");
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.json(), (json{{"detail", "FTS is not enabled"}}));
  }
  auto ingest = client.post_json("/api/files/ingest", {{"session_id", "s"}, {"workspace", "/tmp"}, {"paths", json::array()}});
  EXPECT_EQ(ingest.json(), (json{{"ingested", 0}, {"message", "FTS not enabled"}}));
  // With the index off, the start-up line announcing search never appears in stderr.
  EXPECT_EQ(backend.stderr_text().find("FTS5 search enabled"), std::string::npos);
}

}  // namespace
}  // namespace velmora
