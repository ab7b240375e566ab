// A reply cut off by the end of the process: killed outright, the words already shown are still
// there after the restart and the step is closed as an aborted one; stopped by SIGTERM, the
// client's stream ends with its final event and the step is recorded as aborted.
#include "fixtures/eventually.hpp"
#include "fixtures/chat_road.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <thread>

using namespace velmora;
using namespace velmora::fixtures::chat_road;
using fixtures::ChatScript;
using fixtures::ModelService;
using nlohmann::json;

namespace {

std::vector<json> assistant_parts(Chat& chat, const std::string& sid) { return parts_of(chat.messages(sid), "assistant"); }

std::string step_finish_reason(const std::vector<json>& parts) {
  for (const auto& p : parts)
    if (p.value("type", "") == "step-finish") return p.value("reason", "");
  return "(none)";
}

TEST(InterruptedReply, KilledMidReplyKeepsItsWordsAfterTheRestart) {
  ModelService svc;
  svc.set_models(listing());
  Chat chat(svc);
  svc.push_chat(ChatScript().text("Hello ").pause(1500ms).text("world ").pause(1500ms).text("again ").pause(30s).text("never").finish("stop"));
  auto started = chat.prompt({{"text", "talk"}});
  std::string sid = started["session_id"];
  auto s = chat.open(started["stream_id"]);
  int deltas = 0;
  while (deltas < 3) {
    auto f = s->next_event(30s);
    ASSERT_TRUE(f) << "the reply stopped early";
    if (f->event == "text-delta") ++deltas;
  }
  // What the user has seen reaches the database while the reply still streams.
  EXPECT_TRUE(fixtures::eventually([&] { return stored_text(chat.messages(sid), "assistant") == "Hello world again "; }))
      << stored_text(chat.messages(sid), "assistant");

  chat.process().signal(SIGKILL);
  ASSERT_TRUE(chat.process().wait_exit());
  chat.process().restart();

  auto parts = assistant_parts(chat, sid);
  EXPECT_EQ(stored_text(chat.messages(sid), "assistant"), "Hello world again ");
  EXPECT_EQ(step_finish_reason(parts), "aborted");
  for (const auto& p : parts) EXPECT_FALSE(p.contains("streaming")) << p.dump();
  // The conversation goes on normally after the restart.
  svc.push_chat(ChatScript().text("fine").finish("stop"));
  auto next = chat.prompt({{"text", "still there?"}, {"session_id", sid}});
  auto events = chat.all_events(next["stream_id"]);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().event, "done");
}

TEST(InterruptedReply, SigtermEndsTheStreamWithItsFinalEvent) {
  ModelService svc;
  svc.set_models(listing());
  Chat chat(svc);
  svc.push_chat(ChatScript().text("Partial ").pause(15s).text("rest").finish("stop"));
  auto started = chat.prompt({{"text", "talk"}});
  std::string sid = started["session_id"];
  auto s = chat.open(started["stream_id"]);
  for (;;) {
    auto f = s->next_event(30s);
    ASSERT_TRUE(f) << "no text arrived";
    if (f->event == "text-delta") break;
  }
  chat.process().signal(SIGTERM);
  std::vector<std::string> after;
  json done;
  while (auto f = s->next_event(30s)) {
    if (f->event == "heartbeat") continue;
    after.push_back(f->event);
    if (f->event == "done") done = f->json();
  }
  ASSERT_FALSE(after.empty());
  EXPECT_EQ(after.back(), "done");
  EXPECT_EQ(done.value("finish_reason", ""), "aborted");
  EXPECT_EQ(chat.process().wait_exit(), 0);

  auto parts = assistant_parts(chat, sid);
  EXPECT_EQ(stored_text(chat.messages(sid), "assistant"), "Partial ");
  EXPECT_EQ(step_finish_reason(parts), "aborted");
}

}  // namespace
