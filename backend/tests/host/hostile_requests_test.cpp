// Requests an attacker would send, against the real backend: values nested far too deeply (in
// requests and in what the model streams) and bodies that are not UTF-8.
#include "fixtures/backend_process.hpp"
#include "fixtures/chat_road.hpp"

#include <gtest/gtest.h>


#include <filesystem>

namespace velmora {
namespace {
using json = nlohmann::json;
using namespace std::chrono_literals;

constexpr int kDeep = 100000;

std::string deep_array(int levels) { return std::string(levels, '[') + std::string(levels, ']'); }
std::string deep_object(int levels) {
  std::string out;
  for (int i = 0; i < levels; ++i) out += "{\"a\":";
  out += "1";
  out += std::string(levels, '}');
  return out;
}

bool valid_utf8(std::string_view s) {
  try {
    (void)json(std::string(s)).dump();
    return true;
  } catch (const json::exception&) {
    return false;
  }
}

TEST(HostileRequests, DeeplyNestedValuesAre422AndTheBackendKeepsServing) {
  fixtures::BackendProcess backend;
  auto client = backend.client();
  auto sid = client.post_json("/api/sessions", json::object()).json()["id"].get<std::string>();
  struct Case {
    std::string path, body;
  } cases[] = {
      {"/api/chat/prompt", R"({"text":"hi","format":)" + deep_object(kDeep) + "}"},
      {"/api/chat/prompt", R"({"text":"hi","attachments":[)" + deep_object(kDeep) + "]}"},
      {"/api/chat/prompt", R"({"text":"hi","permission_presets":)" + deep_object(kDeep) + "}"},
      {"/api/sessions/" + sid, R"({"title":"t","permission":[)" + deep_object(kDeep) + "]}"},
      {"/api/chat/respond", R"({"stream_id":"s","call_id":"c","response":)" + deep_array(kDeep) + "}"},
      {"/api/chat/edit", R"({"session_id":")" + sid + R"(","message_id":"m","text":"x","format":)" +
                             deep_object(kDeep) + "}"},
      {"/api/files/attach", R"({"paths":)" + deep_array(kDeep) + "}"},
      {"/api/chat/prompt", deep_array(kDeep)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + c.body.substr(0, 40));
    bool update = c.path.rfind("/api/sessions/", 0) == 0;
    auto r = client.request(update ? "PATCH" : "POST", c.path, c.body, {{"Content-Type", "application/json"}});
    ASSERT_EQ(r.status, 422) << r.body.substr(0, 300);
    EXPECT_NE(r.body.find("nested too deeply"), std::string::npos) << r.body.substr(0, 300);
    ASSERT_EQ(client.get("/livez").status, 200);
  }
  // Ordinary nesting still passes.
  auto ok = client.patch_json("/api/sessions/" + sid, {{"permission", json::array({{{"action", "ask"}}})}});
  EXPECT_EQ(ok.status, 200) << ok.body;
  EXPECT_TRUE(backend.running());
}

// The model's side of the road: tool-call arguments and whole stream chunks nested far too
// deeply are malformed input, never a crash.
TEST(HostileRequests, DeeplyNestedModelOutputIsMalformedNotFatal) {
  using namespace fixtures::chat_road;
  fixtures::ModelService svc;
  svc.set_models(listing());
  Chat chat(svc);
  struct Case {
    std::string name;
    fixtures::ChatScript script;
  } cases[] = {
      {"tool arguments", fixtures::ChatScript().tool_call(0, "c1", "glob", deep_object(kDeep)).finish("tool_calls")},
      {"whole chunk", fixtures::ChatScript().text("a").raw("data: " + deep_array(kDeep) + "\n\n").finish("stop")},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    svc.push_chat(c.script);
    svc.push_chat(fixtures::ChatScript().text("after").finish("stop"));
    auto started = chat.prompt({{"text", "go"}});
    auto events = chat.all_events(started["stream_id"]);
    ASSERT_FALSE(events.empty());
    EXPECT_TRUE(events.back().event == "done" || events.back().event == "agent-error") << events.back().event;
    ASSERT_TRUE(chat.process().running());
    EXPECT_EQ(chat.client().get("/livez").status, 200);
    svc.reset();
    svc.set_models(listing());
  }
}

TEST(HostileRequests, InvalidUtf8IsA422WithACleanMessage) {
  fixtures::BackendProcess backend;
  auto client = backend.client();
  const std::string bad[] = {"\xff", "\xe6\x96", "\xc0\xaf", "\xed\xa0\x80", "ok\x80"};
  for (const char* path : {"/api/sessions", "/api/chat/prompt", "/api/files/content"}) {
    for (const auto& bytes : bad) {
      SCOPED_TRACE(std::string(path) + " case " + std::to_string(&bytes - bad));
      std::string body = R"({"title":")" + bytes + R"(","text":")" + bytes + R"(","path":")" + bytes + R"("})";
      auto r = client.post(path, body, {{"Content-Type", "application/json"}});
      EXPECT_EQ(r.status, 422) << r.body;
      EXPECT_TRUE(valid_utf8(r.body)) << r.body;
      EXPECT_NE(r.body.find("UTF-8"), std::string::npos) << r.body;
    }
  }
  EXPECT_EQ(client.get("/livez").status, 200);
}

}  // namespace
}  // namespace velmora
