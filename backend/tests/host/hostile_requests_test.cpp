// Requests an attacker would send, against the real backend: values nested far too deeply (in
// requests and in what the model streams), bodies that are not UTF-8, paths with NUL bytes and
// foreign Host names while remote access is on.
#include "fixtures/backend_process.hpp"
#include "fixtures/chat_road.hpp"
#include "fixtures/files.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace velmora {
namespace {
using json = nlohmann::json;
using namespace std::chrono_literals;

// Far deeper than any ordinary request value.
constexpr int kDeep = 100000;

// That many opening brackets, then as many closing ones; for example, 2 gives [[]].
std::string deep_array(int levels) { return std::string(levels, '[') + std::string(levels, ']'); }
// Each level wraps the value in an object with key a; 2 levels give {"a":{"a":1}}.
std::string deep_object(int levels) {
  std::string out;
  for (int i = 0; i < levels; ++i) out += "{\"a\":";
  out += "1";
  out += std::string(levels, '}');
  return out;
}

// nlohmann's dump throws on a string that is not valid UTF-8, so a dump without an exception means
// the bytes are valid.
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
  // Creates a session so the PATCH and edit cases name an existing one.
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
  // Each case puts the deep value in a different field, and the last case sends it as the whole
  // body.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + c.body.substr(0, 40));
    // Session paths are updates and go as PATCH; every other case is sent as a POST.
    bool update = c.path.rfind("/api/sessions/", 0) == 0;
    auto r = client.request(update ? "PATCH" : "POST", c.path, c.body, {{"Content-Type", "application/json"}});
    ASSERT_EQ(r.status, 422) << r.body.substr(0, 300);
    EXPECT_NE(r.body.find("nested too deeply"), std::string::npos) << r.body.substr(0, 300);
    // Checking liveness after every case shows that no single request took the server down.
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
    // A follow-up reply is queued in case the backend asks the model again after the malformed
    // turn.
    svc.push_chat(fixtures::ChatScript().text("after").finish("stop"));
    auto started = chat.prompt({{"text", "go"}});
    auto events = chat.all_events(started["stream_id"]);
    ASSERT_FALSE(events.empty());
    // Either ending counts, as long as the stream ends and the process keeps running.
    EXPECT_TRUE(events.back().event == "done" || events.back().event == "agent-error") << events.back().event;
    ASSERT_TRUE(chat.process().running());
    EXPECT_EQ(chat.client().get("/livez").status, 200);
    // Reset between cases so a script left unused cannot answer the next case's prompt.
    svc.reset();
    svc.set_models(listing());
  }
}

TEST(HostileRequests, InvalidUtf8IsA422WithACleanMessage) {
  fixtures::BackendProcess backend;
  auto client = backend.client();
  // Each entry is a byte sequence the backend must reject as invalid UTF-8.
  const std::string bad[] = {"\xff", "\xe6\x96", "\xc0\xaf", "\xed\xa0\x80", "ok\x80"};
  for (const char* path : {"/api/sessions", "/api/chat/prompt", "/api/files/content"}) {
    for (const auto& bytes : bad) {
      // The element's offset from the start of bad gives its index.
      SCOPED_TRACE(std::string(path) + " case " + std::to_string(&bytes - bad));
      // The same bytes go into title, text and path, so whichever field a route reads holds them.
      std::string body = R"({"title":")" + bytes + R"(","text":")" + bytes + R"(","path":")" + bytes + R"("})";
      auto r = client.post(path, body, {{"Content-Type", "application/json"}});
      EXPECT_EQ(r.status, 422) << r.body;
      // The error text must itself be valid UTF-8.
      EXPECT_TRUE(valid_utf8(r.body)) << r.body;
      EXPECT_NE(r.body.find("UTF-8"), std::string::npos) << r.body;
    }
  }
  EXPECT_EQ(client.get("/livez").status, 200);
}

TEST(HostileRequests, PathsWithNulAreRefused) {
  fixtures::BackendProcess backend;
  auto client = backend.client();
  fixtures::TempDir dir;
  fixtures::write_file(dir.path() / "note.txt", "secret");
  // The path ends in a NUL and .png; cut at the NUL, it would name the real note.txt.
  std::string hidden = (dir.path() / "note.txt").string() + std::string("\0.png", 5);
  struct Case {
    std::string path;
    json body;
  } cases[] = {
      {"/api/files/content", {{"path", hidden}}},
      {"/api/files/content-binary", {{"path", hidden}}},
      {"/api/files/attach", {{"paths", {hidden}}}},
      {"/api/files/search", {{"directory", dir.path().string() + std::string("\0", 1)}, {"query", ""}}},
      {"/api/files/ingest", {{"session_id", "s"}, {"workspace", dir.path().string()}, {"paths", {hidden}}}},
      {"/api/sessions", {{"directory", dir.path().string() + std::string("\0/x", 3)}}},
      {"/api/chat/prompt", {{"text", "hi"}, {"workspace", dir.path().string() + std::string("\0", 1)}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = client.post_json(c.path, c.body);
    EXPECT_EQ(r.status, 400) << r.body;
    // The refusal must neither show the file's contents nor leave out the reason.
    EXPECT_EQ(r.body.find("secret"), std::string::npos) << r.body;
    EXPECT_NE(r.body.find("NUL"), std::string::npos) << r.body;
  }
}

// Remote access switched on from the environment: a foreign Host is never taken as local, so
// without the token it gets the guard's refusal, never a file.
TEST(HostileRequests, RemoteAccessOnLetsForeignHostsInOnlyWithTheToken) {
  fixtures::BackendOptions o;
  // Remote access is switched on through the environment, with a tunnel URL given by hand.
  o.env["VELMORA_REMOTE_ACCESS_ENABLED"] = "true";
  o.env["VELMORA_REMOTE_TUNNEL_MODE"] = "manual";
  o.env["VELMORA_REMOTE_TUNNEL_URL"] = "https://phone.example.test";
  fixtures::BackendProcess backend(o);
  auto client = backend.client();
  auto enabled = client.post("/api/remote/enable");
  ASSERT_EQ(enabled.status, 200) << enabled.body;
  // The token returned on enabling is the one that must let a foreign Host in.
  const std::string token = enabled.json()["token"].get<std::string>();
  fixtures::TempDir dir;
  fixtures::write_file(dir.path() / "a.txt", "private words");
  json body = {{"path", (dir.path() / "a.txt").string()}};
  const std::string port = std::to_string(backend.port());
  // Foreign hosts, with or without a port, get 401 without the right token and 200 with it;
  // loopback names, including the bracketed IPv6 form, get 200 with no token.
  struct Case {
    std::string host;
    std::string authorization;
    int status;
  } cases[] = {
      {"evil.example", "", 401},
      {"evil.example:" + port, "", 401},
      {"192.168.1.5", "Bearer wrong", 401},
      {"evil.example", "Bearer " + token, 200},
      {"127.0.0.1:" + port, "", 200},
      {"localhost", "", 200},
      {"[::1]:" + port, "", 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host + " " + (c.authorization.empty() ? "no token" : c.authorization.substr(0, 12)));
    fixtures::Headers headers = {{"Host", c.host}};
    if (!c.authorization.empty()) headers["Authorization"] = c.authorization;
    auto r = client.post_json("/api/files/content", body, headers);
    EXPECT_EQ(r.status, c.status) << r.body;
    // The file's words must appear in the body exactly when the status is 200.
    EXPECT_EQ(r.body.find("private words") != std::string::npos, c.status == 200) << r.body;
  }
}

}  // namespace
}  // namespace velmora
