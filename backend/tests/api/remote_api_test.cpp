// Remote access against the running backend: the guard as a table of requests, the remote
// routes, the pairing code read back by zbarimg, and the tunnel started through a fake program
// on the backend's PATH; the remote approval mode for tasks a phone starts.
#include "fixtures/eventually.hpp"
#include "fixtures/backend_process.hpp"
#include "fixtures/chat_road.hpp"
#include "fixtures/files.hpp"
#include "fixtures/zbar.hpp"
#include "domain/mcp/mcp_support.hpp"

#include <SQLiteCpp/SQLiteCpp.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <signal.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <set>
#include <thread>

namespace velmora {
namespace {

using fixtures::BackendOptions;
using fixtures::BackendProcess;
using fixtures::Headers;
using fixtures::zbar_read;
using nlohmann::json;
namespace fs = std::filesystem;

fs::path fake_tunnel_dir() { return fs::path(VELMORA_FIXTURES_DIR) / "fake_tunnel"; }

constexpr const char* kManualUrl = "https://phone.example.test";

BackendOptions remote_options(std::map<std::string, std::string> env = {}) {
  BackendOptions o;
  o.env = {{"VELMORA_REMOTE_TUNNEL_MODE", "manual"}, {"VELMORA_REMOTE_TUNNEL_URL", kManualUrl}};
  for (auto& [k, v] : env) o.env[k] = v;
  return o;
}

std::string enable(BackendProcess& b) {
  auto r = b.client().post("/api/remote/enable");
  EXPECT_EQ(r.status, 200) << r.body;
  return r.json().value("token", "");
}

std::string detail(const fixtures::HttpResponse& r) {
  auto j = json::parse(r.body, nullptr, false);
  return j.is_object() ? j.value("detail", "") : r.body;
}

// Through the tunnel: the public Host and the forwarding header the tunnel adds.
Headers tunnelled(std::string client = "203.0.113.7") {
  return {{"Host", "phone.example.test"}, {"X-Forwarded-For", client}};
}

struct GuardCase {
  const char* name;
  const char* method;
  std::string target;  // "{token}" is replaced by the right token, "{TOKEN}" by it upper-cased
  Headers headers;
  int status;
  std::string detail;  // empty: not checked
};

std::string fill(std::string s, const std::string& token) {
  std::string upper = token;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (auto [key, value] : {std::pair<std::string, std::string>{"{token}", token}, {"{TOKEN}", upper}})
    for (auto at = s.find(key); at != std::string::npos; at = s.find(key)) s.replace(at, key.size(), value);
  return s;
}

void run_cases(BackendProcess& b, const std::string& token, const std::vector<GuardCase>& cases) {
  for (const auto& c : cases) {
    Headers h;
    for (const auto& [k, v] : c.headers) h[k] = fill(v, token);
    auto r = b.client().request(c.method, fill(c.target, token), {}, h);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    if (!c.detail.empty()) EXPECT_EQ(detail(r), c.detail) << c.name;
  }
}

Headers with(Headers h, std::string name, std::string value) {
  h[name] = std::move(value);
  return h;
}

TEST(RemoteGuard, RequestsWhileRemoteAccessIsOn) {
  BackendProcess b(remote_options());
  std::string token = enable(b);
  ASSERT_EQ(token.size(), 54u);
  // Every case comes from its own client address so that no limit interferes.
  int n = 0;
  auto from = [&] { return tunnelled("198.51.100." + std::to_string(++n)); };
  std::vector<GuardCase> cases = {
      {"local, no token", "GET", "/api/sessions", {}, 200, ""},
      {"tunnel, no token", "GET", "/api/sessions", from(), 401, "Authentication required"},
      {"tunnel, bearer", "GET", "/api/sessions", with(from(), "Authorization", "Bearer {token}"), 200, ""},
      {"tunnel, query token", "GET", "/api/sessions?token={token}", from(), 200, ""},
      {"tunnel, empty query token", "GET", "/api/sessions?token=", from(), 401, "Authentication required"},
      {"tunnel, lower-case scheme", "GET", "/api/sessions", with(from(), "Authorization", "bearer {token}"), 401,
       "Authentication required"},
      {"tunnel, token in another case", "GET", "/api/sessions", with(from(), "Authorization", "Bearer {TOKEN}"), 401,
       "Invalid token"},
      {"tunnel, non-ASCII token", "GET", "/api/sessions", with(from(), "Authorization", "Bearer {token}\xc3\xa9"), 401,
       "Invalid token"},
      {"tunnel, lifecycle route", "GET", "/livez", from(), 200, ""},
      {"tunnel, local-only route with token", "GET", "/api/remote/status",
       with(from(), "Authorization", "Bearer {token}"), 403, "This endpoint is only accessible from localhost"},
      {"tunnel, enable with token", "POST", "/api/remote/enable", with(from(), "Authorization", "Bearer {token}"), 403,
       "This endpoint is only accessible from localhost"},
      {"tunnel, provider info with token", "GET", "/api/remote/provider-info",
       with(from(), "Authorization", "Bearer {token}"), 200, ""},
      {"tunnel, shutdown", "POST", "/shutdown", from(), 403, "This endpoint is only accessible from localhost"},
      {"foreign Host without forwarding", "GET", "/api/sessions", {{"Host", "rebound.example"}}, 401,
       "Authentication required"},
      {"loopback peer forwarding for itself", "GET", "/api/sessions", {{"X-Forwarded-For", "127.0.0.1"}}, 401,
       "Authentication required"},
  };
  run_cases(b, token, cases);
  // Refusals carry no cross-origin headers, even for an allowed origin.
  auto r = b.client().get("/api/sessions", with(tunnelled("192.0.2.9"), "Origin", kManualUrl));
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.body, R"({"detail": "Authentication required"})");
  EXPECT_FALSE(r.header("access-control-allow-origin"));
  // The token never reaches the log.
  EXPECT_EQ(b.stderr_text().find(token), std::string::npos);
}

TEST(RemoteGuard, RequestsWhileRemoteAccessIsOff) {
  BackendProcess b(remote_options());
  std::vector<GuardCase> cases = {
      {"loopback Host with forwarding: the route answers", "GET", "/api/sessions", {{"X-Forwarded-For", "203.0.113.7"}},
       200, ""},
      {"public Host", "GET", "/api/sessions", tunnelled(), 403, "Host not allowed"},
      {"public Host, lifecycle route", "GET", "/livez", tunnelled(), 403, "Host not allowed"},
      {"forwarded, local-only route", "GET", "/api/remote/status", {{"X-Forwarded-For", "203.0.113.7"}}, 403,
       "This endpoint is only accessible from localhost"},
  };
  run_cases(b, "", cases);
}

TEST(RemoteGuard, LimitsPerClientAndTokenChanges) {
  BackendProcess b(remote_options());
  std::string token = enable(b);
  Headers ok = with(tunnelled("203.0.113.50"), "Authorization", "Bearer " + token);
  for (int i = 0; i < 120; ++i) ASSERT_EQ(b.client().get("/api/remote/provider-info", ok).status, 200) << i;
  auto refused = b.client().get("/api/remote/provider-info", ok);
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(detail(refused), "Rate limit exceeded");
  // A forged chain still ends in the same client; another phone is not affected.
  EXPECT_EQ(b.client().get("/api/remote/provider-info", with(ok, "X-Forwarded-For", "10.1.1.1, 203.0.113.50")).status, 429);
  EXPECT_EQ(b.client().get("/api/remote/provider-info", with(ok, "X-Forwarded-For", "203.0.113.51")).status, 200);

  Headers wrong = with(tunnelled("203.0.113.60"), "Authorization", "Bearer velmora_rt_wrong");
  for (int i = 0; i < 5; ++i) EXPECT_EQ(detail(b.client().get("/api/sessions", wrong)), "Invalid token");
  auto blocked = b.client().get("/api/sessions", with(wrong, "Authorization", "Bearer " + token));
  EXPECT_EQ(blocked.status, 429);
  EXPECT_EQ(detail(blocked), "Too many failed authentication attempts");

  // Rotation: the old token stops working at once.
  Headers phone = with(tunnelled("203.0.113.70"), "Authorization", "Bearer " + token);
  auto rotated = b.client().post("/api/remote/rotate-token").json();
  EXPECT_EQ(detail(b.client().get("/api/sessions", phone)), "Invalid token");
  EXPECT_EQ(b.client().get("/api/sessions", with(phone, "Authorization", "Bearer " + rotated["token"].get<std::string>())).status, 200);
  EXPECT_EQ(rotated["token_preview"], rotated["token"].get<std::string>().substr(0, 16) + "...");

  // A deleted token file refuses every token.
  fs::remove(b.data_dir() / "data" / "remote_token.json");
  EXPECT_EQ(detail(b.client().get("/api/sessions", with(tunnelled("203.0.113.80"), "Authorization",
                                                        "Bearer " + rotated["token"].get<std::string>()))),
            "Invalid token");
}

TEST(RemoteRoutes, ManualModeStatusConfigAndThePairingCode) {
  BackendProcess b(remote_options({{"VELMORA_REMOTE_TUNNEL_URL", ""}}));
  auto c = b.client();
  EXPECT_EQ(detail(c.get("/api/remote/qr")), "Remote access not enabled — no token");
  auto first = c.post("/api/remote/enable").json();
  EXPECT_TRUE(first["tunnel_url"].is_null());
  EXPECT_EQ(c.get("/api/remote/qr").status, 400);
  EXPECT_EQ(detail(c.get("/api/remote/qr")), "No tunnel URL available");

  auto bad = c.patch_json("/api/remote/config", {{"permission_mode", "ask"}, {"tunnel_mode", "ssh"}});
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(detail(bad), "Invalid tunnel_mode");
  EXPECT_EQ(detail(c.patch_json("/api/remote/config", {{"permission_mode", "always"}})), "Invalid permission_mode");
  EXPECT_EQ(c.patch_json("/api/remote/config", {{"tunnel_url", kManualUrl}}).json(), json({{"status", "updated"}}));

  auto status = c.get("/api/remote/status").json();
  std::string token = first["token"];
  EXPECT_EQ(status["enabled"], true);
  EXPECT_EQ(status["permission_mode"], "ask");
  EXPECT_EQ(status["tunnel_mode"], "manual");
  EXPECT_EQ(status["tunnel_url"], kManualUrl);
  EXPECT_EQ(status["token_preview"], token.substr(0, 16) + "...");
  EXPECT_EQ(status["active_tasks"], 0);

  auto qr = c.get("/api/remote/qr?t=123");
  ASSERT_EQ(qr.status, 200);
  EXPECT_EQ(qr.header("content-type"), "image/png");
  fs::path png = b.data_dir() / "qr.png";
  fixtures::write_file(png, qr.body);
  EXPECT_EQ(zbar_read(png), std::string(kManualUrl) + "/m?token=" + token);

  // The token survives a disable only as far as the next enable: that one makes a new one.
  EXPECT_EQ(c.post("/api/remote/disable").json(), json({{"status", "disabled"}}));
  EXPECT_FALSE(fs::exists(b.data_dir() / "data" / "remote_token.json"));
  EXPECT_EQ(c.get("/api/remote/status").json()["enabled"], false);
  std::string second = c.post("/api/remote/enable").json()["token"];
  EXPECT_NE(second, token);
  EXPECT_EQ(c.get("/api/remote/tasks").json(), json::array());
}

BackendOptions tunnel_options(const fs::path& log, const char* mode = "normal") {
  BackendOptions o;
  std::string path = fake_tunnel_dir().string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
  o.env = {{"PATH", path}, {"FAKE_TUNNEL_LOG", log.string()}, {"FAKE_TUNNEL_MODE", mode}};
  return o;
}

TEST(RemoteRoutes, EnableStartsOneTunnelAndTheQrCarriesItsAddress) {
  fixtures::TempDir tmp;
  fs::path log = tmp.path() / "starts.log";
  BackendProcess b(tunnel_options(log));
  auto c = b.client();
  auto first = c.post("/api/remote/enable");
  ASSERT_EQ(first.status, 200) << first.body;
  auto second = c.post("/api/remote/enable").json();
  EXPECT_EQ(second, first.json());
  std::string url = second["tunnel_url"];
  EXPECT_EQ(url.rfind("https://fake-", 0), 0u) << url;
  std::string starts = fixtures::read_file(log);
  EXPECT_EQ(std::count(starts.begin(), starts.end(), '\n'), 1) << starts;
  EXPECT_NE(starts.find("tunnel --url http://127.0.0.1:" + std::to_string(b.port())), std::string::npos) << starts;
  EXPECT_EQ(c.get("/api/remote/status").json()["tunnel_url"], url);

  fs::path png = b.data_dir() / "qr.png";
  fixtures::write_file(png, c.get("/api/remote/qr").body);
  EXPECT_EQ(zbar_read(png), url + "/m?token=" + second["token"].get<std::string>());

  // Pages of the tunnel's origin may call the API, with the token.
  auto cross = c.get("/api/remote/provider-info",
                     {{"Host", url.substr(8)}, {"X-Forwarded-For", "203.0.113.7"}, {"Origin", url},
                      {"Authorization", "Bearer " + second["token"].get<std::string>()}});
  EXPECT_EQ(cross.status, 200) << cross.body;
  EXPECT_EQ(cross.header("access-control-allow-origin"), url);

  EXPECT_EQ(c.post("/api/remote/disable").status, 200);
  EXPECT_TRUE(c.get("/api/remote/status").json()["tunnel_url"].is_null());
}

TEST(RemoteRoutes, ATunnelThatFailsLeavesRemoteAccessOnForTheNextTry) {
  fixtures::TempDir tmp;
  BackendProcess b(tunnel_options(tmp.path() / "starts.log", "exit"));
  auto r = b.client().post("/api/remote/enable");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(detail(r), "Failed to start tunnel: cloudflared exited without providing a tunnel URL");
  auto status = b.client().get("/api/remote/status").json();
  EXPECT_EQ(status["enabled"], true);
  EXPECT_FALSE(status["token_preview"].is_null());
  EXPECT_TRUE(status["tunnel_url"].is_null());
}

// An enable while the tunnel is starting waits for that start and answers its address; no second
// program is started.
TEST(RemoteRoutes, EnableWhileTheTunnelStartsAnswersItsAddress) {
  for (bool at_startup : {true, false}) {
    SCOPED_TRACE(at_startup ? "remote access on at start-up" : "two enables at once");
    fixtures::TempDir tmp;
    fs::path log = tmp.path() / "starts.log";
    BackendOptions o = tunnel_options(log, "slow");
    o.env["FAKE_TUNNEL_DELAY"] = "2";
    if (at_startup) o.env["VELMORA_REMOTE_ACCESS_ENABLED"] = "true";
    BackendProcess b(o);
    std::vector<fixtures::HttpResponse> answers(at_startup ? 1 : 2);
    if (at_startup) {
      // The program runs and has not printed its address yet.
      ASSERT_TRUE(fixtures::eventually(
          [&] { return fs::exists(log) && !fixtures::read_file(log).empty(); }));
      answers[0] = b.client().post("/api/remote/enable");
    } else {
      std::vector<std::thread> callers;
      for (auto& a : answers)
        callers.emplace_back([&b, &a] { a = b.client().post("/api/remote/enable"); });
      for (auto& t : callers) t.join();
    }
    for (const auto& a : answers) {
      ASSERT_EQ(a.status, 200) << a.body;
      EXPECT_EQ(a.json(), answers[0].json());
    }
    auto url = answers[0].json()["tunnel_url"];
    ASSERT_TRUE(url.is_string()) << answers[0].body;
    EXPECT_EQ(url.get<std::string>().rfind("https://fake-", 0), 0u) << url;
    std::string starts = fixtures::read_file(log);
    EXPECT_EQ(std::count(starts.begin(), starts.end(), '\n'), 1) << starts;
    EXPECT_EQ(b.client().get("/api/remote/status").json()["tunnel_url"], url);
  }
}

// Start-up with remote access on: the tunnel comes up in the background, or only a warning is
// logged; shutdown ends the tunnel program.
TEST(RemoteRoutes, StartUpTunnelAndShutdown) {
  struct Case {
    const char* mode;
    const char* log_line;
    bool up;
  };
  for (const Case& k : {Case{"normal", "Remote access tunnel: https://fake-", true},
                        Case{"exit", "Failed to start remote tunnel on startup: cloudflared exited", false}}) {
    SCOPED_TRACE(k.mode);
    fixtures::TempDir tmp;
    fs::path log = tmp.path() / "starts.log";
    BackendOptions o = tunnel_options(log, k.mode);
    o.env["VELMORA_REMOTE_ACCESS_ENABLED"] = "true";
    BackendProcess b(o);
    ASSERT_TRUE(b.wait_for_log(k.log_line)) << b.stderr_text();
    auto status = b.client().get("/api/remote/status").json();
    EXPECT_EQ(status["enabled"], true);
    EXPECT_EQ(status["tunnel_url"].is_string(), k.up) << status.dump();
    if (!k.up) continue;
    int pid = std::stoi(fixtures::read_file(log));
    EXPECT_EQ(b.stop(), 0);
    // The backend waits for its child before it exits, so the program is gone by now.
    EXPECT_NE(::kill(pid, 0), 0);
  }
}

// Tasks a phone starts follow the approval mode; the desktop's own tasks ask as always.
struct ApprovalCase {
  const char* name;
  bool remote;
  const char* mode;
  std::optional<const char*> answer;  // the answer to the permission request; none: no request
  bool written;
  const char* error;  // the tool error, if the tool is refused
};

TEST(RemoteApproval, ModeDecidesForTasksStartedThroughTheGuard) {
  using namespace fixtures::chat_road;
  fixtures::ModelService svc;
  svc.set_models(listing());
  Chat chat(svc, {{"VELMORA_OPENROUTER_API_KEY", "sk-or-test-key-0000"},
                  {"VELMORA_OPENROUTER_BASE_URL", svc.url("/api/v1")},
                  {"VELMORA_REMOTE_TUNNEL_MODE", "manual"},
                  {"VELMORA_REMOTE_TUNNEL_URL", kManualUrl}});
  auto c = chat.client();
  std::string token = c.post("/api/remote/enable").json().value("token", "");
  ASSERT_FALSE(token.empty());
  Headers phone = with(tunnelled(), "Authorization", "Bearer " + token);
  fixtures::TempDir dir;

  const std::vector<ApprovalCase> cases = {
      {"remote, deny", true, "deny", std::nullopt, false, "Remote approval mode denies the tool: write"},
      {"remote, auto", true, "auto", "allow", true, nullptr},
      {"remote, ask", true, "ask", "allow", true, nullptr},
      {"local under deny", false, "deny", "deny", false, "User denied permission for: write"},
  };
  int n = 0;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    ASSERT_EQ(c.patch_json("/api/remote/config", {{"permission_mode", k.mode}}).status, 200);
    fs::path file = dir.path() / ("note" + std::to_string(++n) + ".txt");
    svc.push_chat(tool_step("w" + std::to_string(n), "write", {{"file_path", file.string()}, {"content", "hi"}}));
    svc.push_chat(fixtures::ChatScript().text("done").finish("stop"));
    auto r = c.post_json("/api/chat/prompt", {{"text", "write it"}, {"model", kModel}}, k.remote ? phone : Headers{});
    ASSERT_EQ(r.status, 200) << r.body;
    std::string stream_id = r.json()["stream_id"];
    auto s = chat.open(stream_id);
    std::vector<fixtures::SseFrame> events;
    if (k.answer) {
      auto upto = s->read_until("permission-request");
      ASSERT_TRUE(upto);
      events = *upto;
      auto ask = upto->back().json();
      EXPECT_EQ(chat.post("/api/chat/respond",
                          {{"stream_id", stream_id}, {"call_id", ask["call_id"]}, {"response", *k.answer}})["status"],
                "submitted");
    }
    while (auto f = s->next_event(60s))
      if (f->event != "heartbeat") events.push_back(*f);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().event, "done");
    EXPECT_EQ(of_kind(events, "permission-request").size(), k.answer ? 1u : 0u);
    auto errors = of_kind(events, "tool-error");
    if (k.error) {
      ASSERT_EQ(errors.size(), 1u);
      EXPECT_EQ(errors[0]["error"], k.error);
    } else {
      EXPECT_TRUE(errors.empty());
    }
    EXPECT_EQ(fs::exists(file), k.written);
    // The next case's scripts must not meet this task's title request: wait until it has ended.
    ASSERT_TRUE(fixtures::eventually([&] {
      auto tasks = c.get("/api/remote/tasks").json();
      return std::all_of(tasks.begin(), tasks.end(), [](const json& t) { return t["status"] == "completed"; });
    }));
  }
}


// Every road a phone can start, under each approval mode, for a safe tool (read), a command,
// a file change and a connector's tool. A custom agent asks before each of the four, and so
// does the sub-agent through its caller's conversation rules, so every call meets the approval
// mode; the agent's prompt and the sub-agent's task carry marks that route the model's scripts.
enum class Road { prompt, run_now, scheduled, subagent };
enum class Outcome { runs, asks, refused };  // asks: the phone is asked, says "allow", it runs

const char* road_name(Road r) {
  switch (r) {
    case Road::prompt: return "prompt";
    case Road::run_now: return "run-now";
    case Road::scheduled: return "scheduled run";
    case Road::subagent: return "sub-agent";
  }
  return "";
}

constexpr const char* kMainMark = "MAIN-AGENT-MARK";
constexpr const char* kHelperMark = "HELPER-AGENT-MARK";
const std::vector<std::string> kTools = {"read", "bash", "edit", "every_echo"};

json asking_rules() {
  json rules = json::array({{{"action", "allow"}, {"permission", "*"}}});
  for (const auto& t : kTools) rules.push_back({{"action", "ask"}, {"permission", t}});
  return {{"rules", rules}};
}

std::string agents_setting() {
  return json{{"phone", {{"mode", "primary"}, {"permissions", asking_rules()}, {"system_prompt", kMainMark}}}}.dump();
}

// The files one run works on: one to read, one the command creates, one to edit.
struct RunFiles {
  fs::path read, touched, edited;
  RunFiles(const fs::path& dir, const std::string& tag)
      : read(dir / (tag + "-read.txt")), touched(dir / (tag + "-touched")), edited(dir / (tag + "-edit.txt")) {
    fixtures::write_file(read, "contents of " + tag);
    fixtures::write_file(edited, "before");
  }
  json tool_args(const std::string& tool, const std::string& tag) const {
    if (tool == "read") return {{"file_path", read.string()}};
    if (tool == "bash") return {{"command", "touch " + touched.string()}};
    if (tool == "edit") return {{"file_path", edited.string()}, {"old_string", "before"}, {"new_string", "after"}};
    return {{"message", "echo " + tag}};
  }
  bool effect(const std::string& tool) const {
    if (tool == "bash") return fs::exists(touched);
    if (tool == "edit") return fixtures::read_file(edited) == "after";
    return false;  // read and echo change nothing: their stored results show that they ran
  }
};

// One step calling the four tools (after the gate, when one is named), then an answer; only
// for requests carrying `marks`.
void push_work(fixtures::ModelService& svc, const RunFiles& files, const std::string& tag,
               std::vector<std::string> marks, const std::string& gate = "") {
  fixtures::ChatScript work, answer;
  for (const auto& m : marks) {
    work.match(m);
    answer.match(m);
  }
  if (!gate.empty()) work.gate(gate);
  for (std::size_t i = 0; i < kTools.size(); ++i)
    work.tool_call(static_cast<int>(i), tag + "-" + kTools[i], kTools[i], files.tool_args(kTools[i], tag).dump());
  svc.push_chat(work.finish("tool_calls").usage(5, 1));
  svc.push_chat(answer.text("done " + tag).finish("stop").usage(5, 1));
}

// The tool parts stored for a conversation and its sub-agents' conversations, by tool.
std::map<std::string, json> stored_tools(const fixtures::chat_road::Chat& chat, const std::string& session_id) {
  std::vector<std::string> sessions = {session_id};
  {
    SQLite::Database db(chat.db_path().string(), SQLite::OPEN_READONLY, 10000);
    SQLite::Statement q(db, "SELECT id FROM session WHERE parent_id = ?");
    q.bind(1, session_id);
    while (q.executeStep()) sessions.push_back(q.getColumn(0).getString());
  }
  std::map<std::string, json> out;
  for (const auto& s : sessions)
    for (const auto& p : fixtures::chat_road::parts_of(chat.messages(s), "assistant"))
      if (p.value("type", "") == "tool") out[p["tool"]] = p;
  return out;
}

// Follows a job's stream to its end, answering every permission request with "allow" as the
// phone; the permissions asked for.
std::set<std::string> follow_and_allow(fixtures::chat_road::Chat& chat, const std::string& stream_id,
                                       const Headers& phone) {
  std::set<std::string> asked;
  auto s = chat.client().open_stream("/api/chat/stream/" + stream_id, phone);
  std::string last;
  while (auto f = s->next_event(std::chrono::seconds(120))) {
    if (f->event == "heartbeat") continue;
    last = f->event;
    if (f->event != "permission-request") continue;
    auto ask = f->json();
    asked.insert(ask["permission"]);
    json answer = {{"stream_id", stream_id}, {"call_id", ask["call_id"]}, {"response", "allow"}};
    auto r = chat.client().post_json("/api/chat/respond", answer, phone);
    EXPECT_EQ(r.json()["status"], "submitted") << r.body;
  }
  EXPECT_TRUE(s->ended());
  EXPECT_EQ(last, "done");
  return asked;
}

TEST(RemoteApproval, EveryRoadAPhoneStartsFollowsTheMode) {
  using namespace fixtures::chat_road;
  auto server = testing::mcp::start_everything("streamableHttp");
  fixtures::ModelService svc;
  svc.set_models(listing());
  Chat chat(svc,
            {{"VELMORA_OPENROUTER_API_KEY", "sk-or-test-key-0000"},
             {"VELMORA_OPENROUTER_BASE_URL", svc.url("/api/v1")},
             {"VELMORA_REMOTE_TUNNEL_MODE", "manual"},
             {"VELMORA_REMOTE_TUNNEL_URL", kManualUrl},
             {"VELMORA_AGENTS", agents_setting()}},
            testing::mcp::connectors({{"every", testing::mcp::url(server->port(), "/mcp")}}));
  auto c = chat.client();
  auto connected = [&] {
    auto st = json::parse(chat.client().get("/api/mcp/status").body);
    return st["servers"].contains("every") && st["servers"]["every"]["status"] == "connected";
  };
  ASSERT_TRUE(fixtures::eventually(connected));
  std::string token = c.post("/api/remote/enable").json().value("token", "");
  ASSERT_FALSE(token.empty());
  Headers phone = with(tunnelled(), "Authorization", "Bearer " + token);
  fixtures::TempDir dir;

  // What each tool comes to under each mode, on a road with someone to answer and on a
  // scheduled run, which has nobody.
  struct Expect {
    const char* mode;
    std::map<std::string, Outcome> attended, scheduled;
  };
  const Outcome R = Outcome::runs, A = Outcome::asks, X = Outcome::refused;
  const std::vector<Expect> table = {
      {"auto", {{"read", R}, {"bash", A}, {"edit", A}, {"every_echo", A}},
       {{"read", R}, {"bash", X}, {"edit", X}, {"every_echo", X}}},
      {"ask", {{"read", A}, {"bash", A}, {"edit", A}, {"every_echo", A}},
       {{"read", X}, {"bash", X}, {"edit", X}, {"every_echo", X}}},
      {"deny", {{"read", X}, {"bash", X}, {"edit", X}, {"every_echo", X}},
       {{"read", X}, {"bash", X}, {"edit", X}, {"every_echo", X}}},
  };

  // An automation the phone (or the desktop) creates, to run now or on schedule (daily: never
  // due by itself).
  auto create_automation = [&](const std::string& tag, const Headers& by) {
    auto r = c.post_json("/api/automations",
                         {{"name", tag},
                          {"prompt", "automation " + tag + ": work through the files"},
                          {"agent", "phone"},
                          {"model", kModel},
                          {"schedule_config", {{"type", "interval"}, {"hours", 24}}}},
                         by);
    EXPECT_EQ(r.status, 200) << r.body;
    return r.json().value("id", "");
  };
  auto change_automation = [&](const std::string& id, const Headers& by) {
    EXPECT_EQ(c.patch_json("/api/automations/" + id, {{"description", "checked"}}, by).status, 200);
  };
  // The scheduled runs: one of a phone's automation per mode; and whoever changed one last
  // decides, so a phone's automation changed on the desktop runs unattended again (every ask
  // granted, whatever the mode), and a desktop's automation changed by the phone is the phone's.
  struct Scheduled {
    std::string tag, id;
    Expect expect;
  };
  std::vector<Scheduled> scheduled;
  for (const auto& e : table) {
    std::string tag = std::string("sched-") + e.mode;
    scheduled.push_back({tag, create_automation(tag, phone), e});
  }
  scheduled.push_back({"sched-desk", create_automation("sched-desk", phone),
                       {"deny", {}, {{"read", R}, {"bash", R}, {"edit", R}, {"every_echo", R}}}});
  change_automation(scheduled.back().id, {});
  scheduled.push_back({"sched-phone", create_automation("sched-phone", {}), table.front()});
  change_automation(scheduled.back().id, phone);

  auto check = [&](Road road, const Expect& e, const std::string& tag, const RunFiles& files,
                   const std::string& session_id, const std::set<std::string>& asked) {
    SCOPED_TRACE(std::string(road_name(road)) + ", mode " + e.mode);
    const auto& want = road == Road::scheduled ? e.scheduled : e.attended;
    auto parts = stored_tools(chat, session_id);
    for (const auto& tool : kTools) {
      SCOPED_TRACE(tool);
      Outcome o = want.at(tool);
      ASSERT_TRUE(parts.count(tool)) << ::testing::PrintToString(parts);
      const json& state = parts[tool]["state"];
      EXPECT_EQ(asked.count(tool), o == Outcome::asks ? 1u : 0u);
      if (o == Outcome::refused) {
        EXPECT_EQ(state["status"], "error");
        EXPECT_EQ(state.value("output", ""), "Permission denied by the remote approval mode");
      } else {
        EXPECT_EQ(state["status"], "completed") << state.dump();
      }
      if (tool == "bash" || tool == "edit") {
        EXPECT_EQ(files.effect(tool), o != Outcome::refused);
      }
      if (tool == "read" && o != Outcome::refused) {
        EXPECT_NE(state.value("output", "").find("contents of " + tag), std::string::npos);
      }
      if (tool == "every_echo" && o != Outcome::refused) {
        EXPECT_EQ(state.value("output", ""), "Echo: echo " + tag);
      }
    }
    // What the approval mode grants by itself is logged with its arguments.
    bool logged = chat.process().stderr_text().find("Granted 'read' for a remote task (approval mode auto), arguments: " +
                                                     files.tool_args("read", tag).dump()) != std::string::npos;
    EXPECT_EQ(logged, std::string(e.mode) == "auto");
  };
  auto all_completed = [&] {
    auto tasks = c.get("/api/remote/tasks").json();
    return std::all_of(tasks.begin(), tasks.end(), [](const json& t) { return t["status"] == "completed"; });
  };

  int n = 0;
  for (const auto& e : table) {
    ASSERT_EQ(c.patch_json("/api/remote/config", {{"permission_mode", e.mode}}).status, 200);
    for (Road road : {Road::prompt, Road::subagent, Road::run_now}) {
      const std::string tag = "run" + std::to_string(++n);
      RunFiles files(dir.path(), tag);
      std::string session_id, stream_id;
      if (road == Road::subagent) {
        // The general sub-agent asks before commands and file changes; the conversation's own
        // rules, which it inherits, make it ask before the other two.
        auto made = c.post_json("/api/sessions", json::object(), phone);
        ASSERT_EQ(made.status, 201) << made.body;
        session_id = made.json()["id"];
        json rules = {{{"action", "ask"}, {"permission", "read"}}, {{"action", "ask"}, {"permission", "every_echo"}}};
        ASSERT_EQ(c.patch_json("/api/sessions/" + session_id, {{"permission", rules}}, phone).status, 200);
        fixtures::ChatScript delegate;
        delegate.match(kMainMark).match(tag);
        delegate.tool_call(0, tag + "-task", "task",
                           json{{"description", "helper " + tag},
                                {"prompt", tag + " " + kHelperMark + ": work through the files"},
                                {"agent", "general"}}
                               .dump());
        svc.push_chat(delegate.finish("tool_calls").usage(5, 1));
        push_work(svc, files, tag, {kHelperMark, tag});
        svc.push_chat(fixtures::ChatScript().match(kMainMark).match(tag).text("delegated").finish("stop"));
      } else {
        push_work(svc, files, tag, {kMainMark, tag});
      }
      if (road == Road::run_now) {
        std::string id = create_automation(tag, phone);
        auto r = c.post("/api/automations/" + id + "/run", "", phone);
        ASSERT_EQ(r.status, 200) << r.body;
        // The run is a task of the phone's, listed with the others until it ends.
        ASSERT_TRUE(fixtures::eventually([&] {
          auto a = c.get("/api/automations/" + id).json();
          if (!a["last_session_id"].is_string()) return false;
          session_id = a["last_session_id"];
          for (const auto& t : c.get("/api/remote/tasks").json())
            if (t["session_id"] == session_id) stream_id = t["stream_id"];
          return !stream_id.empty();
        })) << road_name(road) << " " << e.mode;
      } else {
        std::string text = tag + ": work through the files";
        json body = {{"text", text}, {"model", kModel}, {"agent", "phone"}};
        if (!session_id.empty()) body["session_id"] = session_id;
        auto r = c.post_json("/api/chat/prompt", body, phone);
        ASSERT_EQ(r.status, 200) << r.body;
        stream_id = r.json()["stream_id"];
        session_id = r.json()["session_id"];
      }
      auto asked = follow_and_allow(chat, stream_id, phone);
      ASSERT_TRUE(fixtures::eventually(all_completed));
      check(road, e, tag, files, session_id, asked);
    }
  }

  // Each scheduled run is made due and caught up at the next start, under its mode, with remote
  // access switched off since. Its first step waits until the connector is back.
  for (const auto& k : scheduled) {
    const std::string& tag = k.tag;
    const Expect& e = k.expect;
    RunFiles files(dir.path(), tag);
    push_work(svc, files, tag, {kMainMark, tag}, tag);
    ASSERT_EQ(chat.process().stop(), 0);
    fixtures::write_file(chat.process().data_dir() / ".env",
                         std::string("VELMORA_REMOTE_PERMISSION_MODE=") + e.mode + "\n");
    {
      SQLite::Database db(chat.db_path().string(), SQLite::OPEN_READWRITE);
      SQLite::Statement u(db,
                          "UPDATE scheduled_task SET next_run_at = strftime('%Y-%m-%d %H:%M:%f000', 'now', "
                          "'-1 minute') WHERE id = ?");
      u.bind(1, k.id);
      ASSERT_EQ(u.exec(), 1);
    }
    chat.process().restart();
    ASSERT_TRUE(fixtures::eventually(connected));
    svc.open_gate(tag);
    std::string session_id;
    ASSERT_TRUE(fixtures::eventually([&] {
      auto runs = chat.client().get("/api/automations/" + k.id + "/runs").json();
      if (runs.empty() || runs.back()["status"] == "running") return false;
      EXPECT_EQ(runs.back()["triggered_by"], "schedule");
      session_id = runs.back()["session_id"];
      return true;
    })) << tag;
    SCOPED_TRACE(tag);
    check(Road::scheduled, e, tag, files, session_id, {});
  }
}

}  // namespace
}  // namespace velmora
