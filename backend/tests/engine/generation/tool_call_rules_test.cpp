// The pure decisions of a tool call: payload repair, the repeat guard, the permission answer.
#include "domain/agent/permission.hpp"
#include "engine/generation/tool_call_rules.hpp"

#include <gtest/gtest.h>

namespace velmora::generation {
namespace {
using json = nlohmann::json;

// repair_tool_call turns the model's call record into a name, an argument object and a call id.
// Null arguments become an empty object. A "function" record gives its name only when the outer
// name is empty. A one-element list of such records is unwrapped. A "parameters" wrapper is
// stripped. Plain text is kept under "_raw". A non-string id gives an empty call id.
TEST(ToolCallRules, RepairReadsWrappedPayloads) {
  struct Case {
    const char* name;
    json call;
    std::string want_name;
    json want_args;
    std::string want_id;
  } cases[] = {
      {"plain", {{"name", "read"}, {"arguments", {{"file_path", "a"}}}, {"id", "c1"}}, "read", {{"file_path", "a"}}, "c1"},
      {"no arguments", {{"name", "glob"}, {"arguments", nullptr}}, "glob", json::object(), ""},
      {"function record",
       {{"name", ""}, {"arguments", {{"function", {{"name", "grep"}, {"parameters", {{"pattern", "x"}}}}}}}},
       "grep", {{"pattern", "x"}}, ""},
      {"function record keeps the given name",
       {{"name", "read"}, {"arguments", {{"function", {{"name", "grep"}, {"parameters", {{"p", 1}}}}}}}},
       "read", {{"p", 1}}, ""},
      {"list of function records",
       {{"arguments", json::array({{{"function", {{"name", "edit"}, {"parameters", {{"old", "a"}}}}}}})}},
       "edit", {{"old", "a"}}, ""},
      {"parameters wrapper", {{"name", "bash"}, {"arguments", {{"parameters", {{"command", "ls"}}}}}}, "bash",
       {{"command", "ls"}}, ""},
      {"text arguments", {{"name", "bash"}, {"arguments", "ls -l"}}, "bash", {{"_raw", "ls -l"}}, ""},
      {"number id is ignored", {{"name", "todo"}, {"arguments", json::object()}, {"id", 7}}, "todo", json::object(), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RepairedCall got = repair_tool_call(c.call);
    EXPECT_EQ(got.name, c.want_name);
    // The repaired arguments are converted to json so they can be compared with the expected
    // object.
    EXPECT_EQ(json(got.args), c.want_args);
    EXPECT_EQ(got.call_id, c.want_id);
  }
}

// call_signature ignores key order, as the reordered parse shows. is_doom_loop is true only when
// the last three signatures in the history are identical. Fewer than three entries, or any break
// among the last three, gives false.
TEST(ToolCallRules, DoomLoopNeedsTheSameCallThreeTimesInARow) {
  const auto a = call_signature("read", {{"file_path", "a"}, {"limit", 1}});
  const auto a_reordered = call_signature("read", json::parse(R"({"limit": 1, "file_path": "a"})"));
  const auto b = call_signature("read", {{"file_path", "b"}});
  EXPECT_EQ(a, a_reordered);
  struct Case {
    const char* name;
    std::vector<std::string> history;
    bool loop;
  } cases[] = {
      {"empty", {}, false},
      {"twice", {a, a}, false},
      {"three times", {a, a, a}, true},
      {"three times after others", {b, a, a, a}, true},
      {"interrupted", {a, a, b, a}, false},
      {"different calls", {a, b, a}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_doom_loop(c.history), c.loop);
  }
}

// Each ruleset starts with a catch-all allow and adds one narrower rule; in every case the
// narrower rule decides for the tool or path it names. An empty ruleset refuses.
TEST(ToolCallRules, PermissionDecision) {
  auto rules = [](std::vector<PermissionRule> r) { return Ruleset{std::move(r)}; };
  const Ruleset allow_all = rules({PermissionRule::make("allow")});
  const Ruleset ask_edit = rules({PermissionRule::make("allow"), PermissionRule::make("ask", "edit")});
  const Ruleset deny_edit = rules({PermissionRule::make("allow"), PermissionRule::make("deny", "edit")});
  const Ruleset secrets = rules({PermissionRule::make("allow"), PermissionRule::make("deny", "read", "*.env")});
  const Ruleset deny_patch = rules({PermissionRule::make("allow"), PermissionRule::make("deny", "apply_patch")});
  const Ruleset deny_bash = rules({PermissionRule::make("allow"), PermissionRule::make("deny", "bash")});
  const Ruleset no_env_edits = rules({PermissionRule::make("allow"), PermissionRule::make("deny", "edit", "*.env")});
  // A patch that adds notes.txt and updates prod.env. Paths are taken from the Add File and Update
  // File lines.
  const json env_patch = {{"patch_text",
                           "*** Begin Patch\n*** Add File: notes.txt\n+a\n*** Update File: prod.env\n@@\n-A=1\n+A=2\n"
                           "*** End Patch"}};
  struct Case {
    const char* name;
    std::string tool;
    json args;
    const Ruleset& rules;
    std::string want;
  } cases[] = {
      {"allowed", "bash", {{"command", "ls"}}, allow_all, "allow"},
      {"no rule is a refusal", "bash", json::object(), Ruleset{}, "deny"},
      {"file tools are judged on their path", "read", {{"file_path", "prod.env"}}, secrets, "deny"},
      {"other paths pass", "read", {{"file_path", "notes.md"}}, secrets, "allow"},
      {"a path of another tool is not looked at", "grep", {{"file_path", "prod.env"}}, secrets, "allow"},
      {"apply_patch asks when edit asks", "apply_patch", json::object(), ask_edit, "ask"},
      {"apply_patch is refused when edit is", "apply_patch", json::object(), deny_edit, "deny"},
      {"apply_patch's own refusal stands", "apply_patch", json::object(), deny_patch, "deny"},
      {"edit itself asks", "edit", {{"file_path", "a.txt"}}, ask_edit, "ask"},
      {"code_execute is judged as bash", "code_execute", {{"code", "print(1)"}}, deny_bash, "deny"},
      {"a patch is refused when one of its paths is", "apply_patch", env_patch, no_env_edits, "deny"},
      {"a patch of other paths passes", "apply_patch",
       {{"patch_text", "*** Begin Patch\n*** Add File: notes.txt\n+a\n*** End Patch"}}, no_env_edits, "allow"},
      {"a path spelt as a folder meets the file's rule", "read", {{"file_path", "/tmp/x/prod.env/."}}, secrets, "deny"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(permission_decision(c.tool, c.args, c.rules).action, c.want);
  }
  // The extracted patch paths are reported in the order they appear in the patch text, even when
  // everything is allowed.
  EXPECT_EQ(permission_decision("apply_patch", env_patch, allow_all).patch_paths,
            (std::vector<std::string>{"notes.txt", "prod.env"}));
}

}  // namespace
}  // namespace velmora::generation
