// The real backend: custom agents at start-up and the stream route of a job that does not exist.
#include "fixtures/backend_process.hpp"
#include "fixtures/chat_road.hpp"

#include <gtest/gtest.h>

#include <fstream>

using namespace velmora::fixtures;

TEST(BackendStream, StartsWithCustomAgentsAndAnswersUnknownStreams) {
  BackendOptions opts;
  // "helper" is a valid agent; the "broken" agent carries a permission rule that the test expects
  // the loader to reject, logged under its name.
  opts.env["VELMORA_AGENTS"] =
      R"({"helper": {"description": "Helps"}, "broken": {"permissions": {"rules": [{"action": "often"}]}}})";
  opts.env["VELMORA_PROJECT_DIR"] = "project";
  opts.prepare = [](const std::filesystem::path& data) {
    std::filesystem::create_directories(data / "project/.agents");
    std::ofstream(data / "project/.agents/docs.md") << "---\ndescription: Docs\n---\nWrite docs.";
    // This front matter is a YAML list rather than a mapping, so loading bad.md is expected to
    // fail while docs.md still loads.
    std::ofstream(data / "project/.agents/bad.md") << "---\n[1, 2]\n---\n";
  };
  BackendProcess backend(opts);
  EXPECT_TRUE(backend.wait_for_log("Loaded custom agent 'helper' from config"));
  EXPECT_TRUE(backend.wait_for_log("Failed to load custom agent 'broken' from config"));
  EXPECT_TRUE(backend.wait_for_log("Loaded custom agent 'docs'"));
  EXPECT_TRUE(backend.wait_for_log("Failed to load agent from project/.agents/bad.md"));

  // The job id is unknown, yet the route still answers 200 with an event stream: a single
  // agent-error event, numbered 1 whatever last_event_id asks for.
  auto res = backend.client().get("/api/chat/stream/01HZZZZZZZZZZZZZZZZZZZZZZZ?last_event_id=3");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.header("Content-Type"), "text/event-stream");
  EXPECT_EQ(res.body, "id: 1\nevent: agent-error\ndata: {\"error_message\": \"Job not found\"}\n\n");
  // A fractional last_event_id is rejected with 422 for any stream id.
  EXPECT_EQ(backend.client().get("/api/chat/stream/x?last_event_id=1.5").status, 422);
  EXPECT_EQ(backend.stop(), 0);
}

// A model far faster than any client: a reading client still receives every delta, in order,
// whether the deltas come as separate writes or packed into a few large reads.
TEST(BackendStream, BurstOfDeltasArrivesWholeAtAReadingClient) {
  namespace road = velmora::fixtures::chat_road;
  constexpr int kDeltas = 50000;
  // Pieces cycle through the digits 0 to 9, so the expected text is "0123456789" repeated 5000
  // times, and a lost or swapped delta changes it.
  auto piece = [](int i) { return std::to_string(i % 10); };
  ChatScript separate;
  for (int i = 0; i < kDeltas; ++i) separate.text(piece(i));
  separate.finish("stop");
  std::string block;
  for (int i = 0; i < kDeltas; ++i)
    block += "data: {\"choices\": [{\"index\": 0, \"delta\": {\"content\": \"" + piece(i) + "\"}}]}\n\n";
  ChatScript packed;
  packed.raw(block).finish("stop");
  std::string expected;
  for (int i = 0; i < kDeltas; ++i) expected += piece(i);

  // Each pass builds its own model service and chat, so the two runs share no state.
  for (const auto& [label, script] : {std::pair{"separate writes", separate}, std::pair{"large reads", packed}}) {
    ModelService svc;
    svc.set_models(road::listing());
    road::Chat chat(svc);
    svc.push_chat(script);
    auto stream_id = chat.prompt({{"text", "go"}})["stream_id"].get<std::string>();
    auto events = chat.all_events(stream_id);
    std::string text;
    long long last_id = 0;
    bool in_order = true;
    for (const auto& f : events) {
      if (f.event == "text-delta") text += f.json()["text"].get<std::string>();
      // Frames without an id are skipped; the rest must count 1, 2, 3 and onward, so a gap such as
      // 1, 2, 4 clears in_order for good.
      if (!f.id.empty()) {
        in_order = in_order && std::stoll(f.id) == last_id + 1;
        last_id = std::stoll(f.id);
      }
    }
    // A desync event means a subscriber queue overflowed and events were dropped.
    EXPECT_TRUE(road::of_kind(events, "desync").empty()) << label;
    EXPECT_EQ(road::of_kind(events, "text-delta").size(), static_cast<std::size_t>(kDeltas)) << label;
    EXPECT_EQ(text, expected) << label;
    EXPECT_TRUE(in_order) << label;
    // Asserting first keeps back() from being called on an empty list.
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().event, "done") << label;
  }
}
