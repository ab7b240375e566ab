// The permission rules as the running backend applies them to real tool calls: a table of
// session rules × tool calls, each answered "deny" when the user is asked, with what reached the
// disk checked afterwards.
#include "fixtures/chat_road.hpp"
#include "fixtures/files.hpp"

#include <gtest/gtest.h>

#include <filesystem>

using namespace velmora;
using namespace std::chrono_literals;
using namespace velmora::fixtures::chat_road;
using fixtures::ChatScript;
using fixtures::ModelService;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// How a case must end. kRan means no consent request and one tool-result. kAskedAndRefused means
// exactly one request, answered deny, then the refusal error. kDenied means no request and the
// rule's own error.
enum class Outcome { kRan, kAskedAndRefused, kDenied };

// One row of the table. An empty untouched or written path skips that disk check, and
// asked_mentions is only checked when a request came.
struct Case {
  std::string name;
  json rules;  // the session's rules
  std::string tool;
  json args;
  Outcome outcome;
  std::vector<std::string> asked_mentions;  // texts the consent request must show
  std::string untouched;                    // a file that must not exist afterwards
  std::string written;                      // a file that must exist afterwards
};

// Builds one session rule in the shape the session PATCH takes, with a pattern of "*" unless one
// is given.
json rule(const std::string& action, const std::string& permission, const std::string& pattern = "*") {
  return {{"action", action}, {"permission", permission}, {"pattern", pattern}};
}

// Gives a 66-character name such as sixty 'p's followed by "3.txt". Six of these make the
// apply_patch request long, and that case checks each name still appears in the consent message.
std::string long_name(char c, int i) { return std::string(60, c) + std::to_string(i) + ".txt"; }

TEST(ConsentRules, RulesTimesToolCalls) {
  ModelService svc;
  svc.set_models(listing());
  Chat chat(svc);
  fixtures::TempDir tmp;
  fs::path ws = tmp.path() / "ws";
  fs::create_directories(ws / "sub");
  // The workspace holds .env, a plain file, x.env for the patch case, and notes.txt as a symlink
  // to .env. Reading notes.txt must therefore be judged as reading .env.
  fixtures::write_file(ws / ".env", "API_KEY=hidden-value\n");
  fixtures::write_file(ws / "plain.txt", "plain words\n");
  fixtures::write_file(ws / "x.env", "A=1\n");
  fs::create_symlink(ws / ".env", ws / "notes.txt");
  const std::string w = ws.string();

  // One patch adding six files, for the case whose consent message must name every path. The last
  // name is also checked not to exist after the refusal.
  std::string many_files = "*** Begin Patch\n";
  std::vector<std::string> many_names;
  for (int i = 0; i < 6; ++i) {
    many_names.push_back(long_name('p', i));
    many_files += "*** Add File: " + w + "/" + many_names.back() + "\n+line\n";
  }
  many_files += "*** End Patch";

  // Asks before reads of paths matching *.env. The read cases reach .env through a trailing slash,
  // a trailing "/.", a "sub/.." detour and a link, and each must be asked about. plain.txt runs
  // without a question.
  const json ask_env = json::array({rule("ask", "read", "*.env")});
  std::vector<Case> cases = {
      {"code_execute asks as bash", json::array(), "code_execute",
       {{"code", "open(r'" + w + "/ran1', 'w').write('x')"}}, Outcome::kAskedAndRefused, {}, w + "/ran1", ""},
      {"code_execute allowed by a bash rule", json::array({rule("allow", "bash")}), "code_execute",
       {{"code", "open(r'" + w + "/ran2', 'w').write('x')"}}, Outcome::kRan, {}, "", w + "/ran2"},
      {"code_execute denied by a bash rule", json::array({rule("deny", "bash")}), "code_execute",
       {{"code", "open(r'" + w + "/ran3', 'w').write('x')"}}, Outcome::kDenied, {}, w + "/ran3", ""},
      {"apply_patch denied when one path is denied", json::array({rule("allow", "edit"), rule("deny", "edit", "*.env")}),
       "apply_patch",
       {{"patch_text", "*** Begin Patch\n*** Add File: " + w + "/new.txt\n+hello\n*** Update File: " + w +
                           "/x.env\n@@\n-A=1\n+A=2\n*** End Patch"}},
       Outcome::kDenied, {}, w + "/new.txt", ""},
      {"apply_patch allowed per path", json::array({rule("allow", "edit")}), "apply_patch",
       {{"patch_text", "*** Begin Patch\n*** Add File: " + w + "/made.txt\n+hello\n*** End Patch"}}, Outcome::kRan, {},
       "", w + "/made.txt"},
      {"apply_patch asks with every path", json::array(), "apply_patch", {{"patch_text", many_files}},
       Outcome::kAskedAndRefused, many_names, w + "/" + many_names.back(), ""},
      {"read .env/ asks", ask_env, "read", {{"file_path", w + "/.env/"}}, Outcome::kAskedAndRefused, {".env"}, "", ""},
      {"read .env/. asks", ask_env, "read", {{"file_path", w + "/.env/."}}, Outcome::kAskedAndRefused, {}, "", ""},
      {"read sub/../.env asks", ask_env, "read", {{"file_path", "sub/../.env"}}, Outcome::kAskedAndRefused, {}, "", ""},
      {"read a link to .env asks", ask_env, "read", {{"file_path", "notes.txt"}}, Outcome::kAskedAndRefused, {}, "", ""},
      {"read a plain file runs", ask_env, "read", {{"file_path", "plain.txt"}}, Outcome::kRan, {}, "", ""},
      {"workspace-relative rule", json::array({rule("deny", "read", "sub/*")}), "read",
       {{"file_path", w + "/./sub/../sub/f.txt"}}, Outcome::kDenied, {}, "", ""},
      {"write matched on the normalised path", json::array({rule("allow", "write"), rule("deny", "write", "*/sub/w.txt")}),
       "write", {{"file_path", w + "/sub//w.txt"}, {"content", "x"}}, Outcome::kDenied, {}, w + "/sub/w.txt", ""},
  };

  // Each case gets its own session, with its rules set by PATCH, and two scripted model replies:
  // the tool call, then a plain "done" that stops.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto created = chat.client().post_json("/api/sessions", {{"title", c.name}});
    ASSERT_EQ(created.status, 201) << created.body;
    std::string sid = created.json()["id"];
    auto changed = chat.client().patch_json("/api/sessions/" + sid, {{"permission", c.rules}});
    ASSERT_EQ(changed.status, 200) << changed.body;
    svc.push_chat(tool_step("call-1", c.tool, c.args));
    svc.push_chat(ChatScript().text("done").finish("stop"));
    auto started = chat.prompt({{"text", "go"}, {"session_id", sid}, {"workspace", w}});
    std::string stream = started["stream_id"];
    auto s = chat.open(stream);
    std::vector<json> asked, errors, results;
    // Reads events until done, or until none arrives within 60 seconds. Every consent request is
    // answered deny by its call id.
    while (auto f = s->next_event(60s)) {
      if (f->event == "permission-request") {
        asked.push_back(f->json());
        chat.post("/api/chat/respond", {{"stream_id", stream}, {"call_id", f->json()["call_id"]}, {"response", "deny"}});
      }
      if (f->event == "tool-error") errors.push_back(f->json());
      if (f->event == "tool-result") results.push_back(f->json());
      if (f->event == "done") break;
    }
    // Renders the first collected event for failure messages, or "(none)" when nothing was
    // collected.
    auto first = [](const std::vector<json>& v) { return v.empty() ? std::string("(none)") : v.front().dump(); };
    switch (c.outcome) {
      case Outcome::kRan:
        EXPECT_TRUE(asked.empty()) << first(asked);
        EXPECT_EQ(results.size(), 1u) << first(errors);
        break;
      case Outcome::kAskedAndRefused:
        EXPECT_EQ(asked.size(), 1u) << first(errors) << first(results);
        if (!asked.empty()) {
          EXPECT_EQ(asked[0]["permission"], c.tool);
          for (const auto& text : c.asked_mentions)
            EXPECT_NE(asked[0]["message"].get<std::string>().find(text), std::string::npos)
                << text << " not in " << asked[0]["message"];
        }
        // The whole error event is compared as dumped JSON, so the call id and wording must match
        // exactly. A refusal differs from kDenied only in this text.
        EXPECT_EQ(first(errors), json({{"call_id", "call-1"}, {"error", "User denied permission for: " + c.tool}}).dump());
        EXPECT_TRUE(results.empty());
        break;
      case Outcome::kDenied:
        EXPECT_TRUE(asked.empty()) << first(asked);
        EXPECT_EQ(first(errors), json({{"call_id", "call-1"}, {"error", "Permission denied for tool: " + c.tool}}).dump());
        EXPECT_TRUE(results.empty());
        break;
    }
    // The disk checks show whether the tool really acted: a denied or refused call must leave no
    // file, and an allowed one must have made its file.
    if (!c.untouched.empty()) EXPECT_FALSE(fs::exists(c.untouched)) << c.untouched;
    if (!c.written.empty()) EXPECT_TRUE(fs::exists(c.written)) << c.written;
  }
  // After every case, x.env still holds its first content, so the denied patch changed none of its
  // paths.
  EXPECT_EQ(fixtures::read_file(ws / "x.env"), "A=1\n");
}

}  // namespace
