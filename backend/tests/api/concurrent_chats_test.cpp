// As many conversations at once as the backend runs generations: every turn of every one ends
// with "done" and leaves its prompt, its reply, its totals and its conversation's title stored.
#include "fixtures/chat_road.hpp"

#include <gtest/gtest.h>

#include <thread>

using namespace velmora;
using namespace std::chrono_literals;
using fixtures::ChatScript;
using fixtures::ModelService;
using nlohmann::json;

using namespace fixtures::chat_road;

namespace {

TEST(ConcurrentChats, TwentyConversationsOfSeveralTurnsStoreEveryTurn) {
  // Twenty clients, one for each generation the stream manager runs at once, so every generation
  // in this test can run at the same time as the others.
  constexpr int kClients = 20;  // the stream manager's own limit
  constexpr int kTurns = 4;
  ModelService svc;
  svc.set_models(listing());
  // Several deltas apart, so that the generations overlap, each with usage to store as totals.
  ChatScript reply;
  // The 5 ms pause after each of the three pieces keeps each generation open long enough to
  // overlap with the other clients' generations.
  for (const char* piece : {"Stored ", "in ", "full."}) reply.text(piece).pause(5ms);
  // The usage of 10 and 3 is what makes the stored total of 13 checked for every answer below.
  reply.finish("stop").usage(10, 3);
  svc.set_default_chat(reply);
  Chat chat(svc);

  struct Client {
    std::string session;
    std::vector<std::vector<std::string>> events;  // of each turn
  };
  std::vector<Client> clients(kClients);
  std::vector<std::thread> threads;
  for (int i = 0; i < kClients; ++i)
    threads.emplace_back([&, i] {
      Client& me = clients[i];
      for (int t = 0; t < kTurns; ++t) {
        json body = {{"text", "client " + std::to_string(i) + " turn " + std::to_string(t)}};
        // The first turn sends no session_id and so opens a conversation; its id is kept and sent
        // with turns 1 to 3 so that all four turns land in the same conversation.
        if (!me.session.empty()) body["session_id"] = me.session;
        json started = chat.prompt(body);
        if (me.session.empty()) me.session = started.value("session_id", "");
        // The event names of each turn are recorded in order and compared only after every thread
        // has joined.
        me.events.push_back(names(chat.all_events(started.value("stream_id", ""))));
      }
    });
  for (auto& t : threads) t.join();

  // One text-delta for each of the three scripted pieces, between the step markers and the final
  // "done".
  const std::vector<std::string> turn = {"step-start", "text-delta",  "text-delta",
                                         "text-delta", "step-finish", "done"};
  for (int i = 0; i < kClients; ++i) {
    SCOPED_TRACE("client " + std::to_string(i));
    const Client& me = clients[i];
    ASSERT_EQ(me.events.size(), static_cast<std::size_t>(kTurns));
    for (const auto& events : me.events) EXPECT_EQ(events, turn);

    auto msgs = chat.messages(me.session);
    // Each turn stores its prompt and then its answer, so turn t sits at 2t and 2t+1; for example,
    // turn 3 is at 6 and 7.
    ASSERT_EQ(msgs.size(), 2u * kTurns);
    for (int t = 0; t < kTurns; ++t) {
      const Stored& prompt = msgs[2 * t];
      const Stored& answer = msgs[2 * t + 1];
      EXPECT_EQ(prompt.data.value("role", ""), "user");
      EXPECT_EQ(stored_text({prompt}, "user"),
                "client " + std::to_string(i) + " turn " + std::to_string(t));
      EXPECT_EQ(answer.data.value("role", ""), "assistant");
      EXPECT_EQ(stored_text({answer}, "assistant"), "Stored in full.");
      std::vector<std::string> kinds;
      for (const auto& p : answer.parts) kinds.push_back(p.value("type", ""));
      EXPECT_EQ(kinds, (std::vector<std::string>{"step-start", "text", "step-finish"}));
      EXPECT_EQ(answer.data["tokens"].value("total", 0), 13) << answer.data.dump();
    }
    EXPECT_EQ(chat.title(me.session), "Stored in full.");
  }
  // Concurrent writes from twenty conversations must not have produced a "database is locked"
  // error in the backend's log.
  const std::string log = chat.process().stderr_text();
  EXPECT_EQ(log.find("database is locked"), std::string::npos) << log;
}

}  // namespace
