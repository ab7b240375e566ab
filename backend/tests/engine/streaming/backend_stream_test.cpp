// The real backend: custom agents at start-up and the stream route of a job that does not exist.
#include "fixtures/backend_process.hpp"

#include <gtest/gtest.h>

#include <fstream>

using namespace velmora::fixtures;

TEST(BackendStream, StartsWithCustomAgentsAndAnswersUnknownStreams) {
  BackendOptions opts;
  opts.env["VELMORA_AGENTS"] =
      R"({"helper": {"description": "Helps"}, "broken": {"permissions": {"rules": [{"action": "often"}]}}})";
  opts.env["VELMORA_PROJECT_DIR"] = "project";
  opts.prepare = [](const std::filesystem::path& data) {
    std::filesystem::create_directories(data / "project/.agents");
    std::ofstream(data / "project/.agents/docs.md") << "---\ndescription: Docs\n---\nWrite docs.";
    std::ofstream(data / "project/.agents/bad.md") << "---\n[1, 2]\n---\n";
  };
  BackendProcess backend(opts);
  EXPECT_TRUE(backend.wait_for_log("Loaded custom agent 'helper' from config"));
  EXPECT_TRUE(backend.wait_for_log("Failed to load custom agent 'broken' from config"));
  EXPECT_TRUE(backend.wait_for_log("Loaded custom agent 'docs'"));
  EXPECT_TRUE(backend.wait_for_log("Failed to load agent from project/.agents/bad.md"));

  auto res = backend.client().get("/api/chat/stream/01HZZZZZZZZZZZZZZZZZZZZZZZ?last_event_id=3");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.header("Content-Type"), "text/event-stream");
  EXPECT_EQ(res.body, "id: 1\nevent: agent-error\ndata: {\"error_message\": \"Job not found\"}\n\n");
  EXPECT_EQ(backend.client().get("/api/chat/stream/x?last_event_id=1.5").status, 422);
  EXPECT_EQ(backend.stop(), 0);
}
