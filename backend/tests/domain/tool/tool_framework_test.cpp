// The tool contract: argument checks, the call operator, the registry's choice of tools.
#include "domain/agent/agent.hpp"
#include "domain/tool/invalid_tool.hpp"
#include "domain/tool/tool_registry.hpp"
#include "fixtures/run_awaitable.hpp"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <filesystem>
#include <functional>
#include <fstream>

namespace velmora {
namespace {
using json = nlohmann::json;
namespace fs = std::filesystem;

using fixtures::run;

// A tool whose schema and behaviour each test chooses.
class FakeTool : public ToolDefinition {
 public:
  // Keeps the id and the schema each test passes in; the description is always "fake " followed by
  // the id.
  FakeTool(std::string id, json schema) : id_(std::move(id)), schema_(std::move(schema)) {}
  std::string id() const override { return id_; }
  std::string description() const override { return "fake " + id_; }
  json parameters_schema() const override { return schema_; }
  // Counts the call and records the arguments before any throw. That lets tests tell whether the
  // call operator reached execute and what it passed, including on the throwing path.
  asio::awaitable<ToolResult> execute(json args, const ToolContext&) override {
    ++calls;
    last_args = args;
    if (throw_message) throw std::runtime_error(*throw_message);
    co_return result;
  }
  // Number of times execute ran. A zero after a call means the call operator refused before
  // running the tool.
  int calls = 0;
  json last_args;
  // Returned unchanged by execute; tests set it to a failure, output or metadata before calling.
  ToolResult result;
  // When set, execute throws std::runtime_error with this text instead of returning the result.
  std::optional<std::string> throw_message;

 private:
  std::string id_;
  json schema_;
};

// A tool whose texts a test changes between requests; `fixed` is its fixed_spec().
class TextsTool : public ToolDefinition {
 public:
  // The description and schema are public fields, so a test can change them between spec requests
  // and check whether the registry notices.
  TextsTool(std::string id, bool fixed, std::string description)
      : description_text(std::move(description)), fixed(fixed), id_(std::move(id)) {}
  std::string id() const override { return id_; }
  // The method is const, so the counter is mutable. It lets the spec-list test see whether a fixed
  // tool is asked for its description again.
  std::string description() const override {
    ++asked;
    return description_text;
  }
  json parameters_schema() const override { return schema; }
  // The test below checks that an unchanged spec list does not ask a tool reporting true here
  // again.
  bool fixed_spec() const override { return fixed; }
  asio::awaitable<ToolResult> execute(json, const ToolContext&) override { co_return ToolResult::ok(""); }
  std::string description_text;
  // The integer default 1 is later swapped for 1.0, -0.0 and 0.0. These values compare equal under
  // json's == in pairs but dump to different text.
  json schema = {{"type", "object"}, {"properties", {{"n", {{"type", "integer"}, {"default", 1}}}}}};
  bool fixed;
  mutable int asked = 0;

 private:
  std::string id_;
};

// Covers each JSON type the validator names, plus an enum, a property with no type and two
// required names in the order command, timeout.
json bash_like_schema() {
  return {{"type", "object"},
          {"properties",
           {{"command", {{"type", "string"}}},
            {"timeout", {{"type", "integer"}}},
            {"ratio", {{"type", "number"}}},
            {"flag", {{"type", "boolean"}}},
            {"items", {{"type", "array"}}},
            {"opts", {{"type", "object"}}},
            {"mode", {{"type", "string"}, {"enum", {"enter", "exit"}}}},
            {"free", json::object()}}},
          {"required", {"command", "timeout"}}};
}

// validate_args returns nullopt when the arguments pass and otherwise the message for the first
// failure. Found types are named as null, float, bool, str, list and dict. "1e3" parses as a
// float, so it fails as an integer even though its value is whole, while an integer passes as a
// number.
TEST(ValidateArgs, MessagesFollowTheFirstFailure) {
  FakeTool tool("bash", bash_like_schema());
  struct Case {
    const char* args;
    std::optional<std::string> expected;
  } cases[] = {
      {R"({"command": "ls", "timeout": 5})", std::nullopt},
      {R"({"timeout": 5})", "Missing required parameter: 'command'"},
      // required names are checked in list order before any type
      {R"({"flag": 3})", "Missing required parameter: 'command'"},
      // null counts as present, then fails its type
      {R"({"command": null, "timeout": 5})", "Parameter 'command': expected string, got null"},
      {R"({"command": "ls", "timeout": 5.0})", "Parameter 'timeout': expected integer, got float"},
      {R"({"command": "ls", "timeout": 1e3})", "Parameter 'timeout': expected integer, got float"},
      {R"({"command": "ls", "timeout": true})", "Parameter 'timeout': expected integer, got bool"},
      {R"({"command": "ls", "timeout": "5"})", "Parameter 'timeout': expected integer, got str"},
      {R"({"command": "ls", "timeout": 5, "ratio": 2})", std::nullopt},
      {R"({"command": "ls", "timeout": 5, "ratio": 2.5})", std::nullopt},
      {R"({"command": "ls", "timeout": 5, "ratio": false})",
       "Parameter 'ratio': expected number, got bool"},
      {R"({"command": "ls", "timeout": 5, "flag": "yes"})",
       "Parameter 'flag': expected boolean, got str"},
      {R"({"command": "ls", "timeout": 5, "items": {}})",
       "Parameter 'items': expected array, got dict"},
      {R"({"command": "ls", "timeout": 5, "opts": []})",
       "Parameter 'opts': expected object, got list"},
      {R"({"command": ["ls"], "timeout": 5})", "Parameter 'command': expected string, got list"},
      {R"({"command": "ls", "timeout": 5, "mode": "enter"})", std::nullopt},
      {R"({"command": "ls", "timeout": 5, "mode": "start"})",
       "Parameter 'mode': must be one of ['enter', 'exit'], got 'start'"},
      // unknown keys and properties without a type place no demand
      {R"({"command": "ls", "timeout": 5, "unknown": [1], "free": {"a": 1}})", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    // Each case string is parsed fresh, so the JSON number type comes from its literal (5 versus
    // 5.0).
    EXPECT_EQ(tool.validate_args(json::parse(c.args)), c.expected);
  }
}

TEST(CallOperator, RefusesInvalidArgumentsWithoutRunning) {
  // The enum is checked before execute: an argument outside it is reported with the allowed values
  // in a bracketed, quoted list.
  FakeTool plan("plan",
                {{"type", "object"},
                 {"properties", {{"command", {{"type", "string"}, {"enum", {"enter", "exit"}}}}}},
                 {"required", {"command"}}});
  ToolContext ctx;
  // The call operator validates first and never reaches execute; its error is the validation
  // message prefixed with "Invalid arguments for <id>: ".
  auto r = run(plan(json{{"command", "start"}}, ctx));
  EXPECT_EQ(plan.calls, 0);
  EXPECT_FALSE(r.success());
  EXPECT_EQ(*r.error,
            "Invalid arguments for plan: Parameter 'command': must be one of ['enter', 'exit'], "
            "got 'start'");

  // The same tool accepts a valid command together with a key the schema does not declare, so this
  // call runs.
  auto ok = run(plan(json{{"command", "enter"}, {"extra", 1}}, ctx));
  EXPECT_EQ(plan.calls, 1);
  EXPECT_TRUE(ok.success());
  EXPECT_EQ(plan.last_args["extra"], 1);  // unknown keys reach execute unchecked
}

TEST(CallOperator, TurnsFailuresIntoResults) {
  // A schema with no required names and no properties, so an empty object passes validation and
  // the throw inside execute is reached.
  FakeTool tool("x", {{"type", "object"}, {"properties", json::object()}});
  tool.throw_message = "disk on fire";
  ToolContext ctx;
  // The exception does not escape the call operator. Its message becomes the error, with empty
  // output and an empty metadata object.
  auto r = run(tool(json::object(), ctx));
  ASSERT_TRUE(r.error);
  EXPECT_EQ(*r.error, "disk on fire");
  EXPECT_EQ(r.output, "");
  EXPECT_EQ(r.metadata, json::object());
}

// Gives each test its own workspace named by process id and test name, and puts it in the context.
// That is where the call operator saves the full text of over-long output.
class CallOperatorTruncation : public ::testing::Test {
 protected:
  void SetUp() override {
    ws = fs::temp_directory_path() /
         ("velmora_call_" + std::to_string(::getpid()) + "_" +
          ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears anything left by an earlier run with the same process id and test name before
    // recreating the folder.
    fs::remove_all(ws);
    fs::create_directories(ws);
    ctx.workspace = ws.string();
  }
  void TearDown() override { fs::remove_all(ws); }
  fs::path ws;
  ToolContext ctx;
};

// A failure with no output gets no "truncated" key, not even false, and keeps its error.
TEST_F(CallOperatorTruncation, EmptyOutputGetsNoTruncatedKey) {
  FakeTool tool("x", {{"type", "object"}});
  tool.result = ToolResult::fail("failed");
  auto r = run(tool(json::object(), ctx));
  EXPECT_FALSE(r.metadata.contains("truncated"));
  EXPECT_EQ(*r.error, "failed");
}

// 2500 newline-terminated lines produce the "...501 lines truncated..." marker, while the error
// and the tool's own metadata survive the cut.
TEST_F(CallOperatorTruncation, LongOutputIsCutWithErrorKept) {
  FakeTool tool("bash", {{"type", "object"}});
  std::string big;
  for (int i = 0; i < 2500; ++i) big += "line " + std::to_string(i) + "\n";
  // Error and output are both set, so cutting the output must not drop the error.
  tool.result = ToolResult::fail("Exit code 1", big);
  // The tool's own metadata key must survive next to the "truncated" and "output_path" keys added
  // by the call operator.
  tool.result.metadata = {{"exit_code", 1}};

  auto agent = std::make_shared<AgentInfo>();
  agent->tools = {"read", "grep"};  // no task tool: the hint points at Grep and Read
  ctx.agent = agent;
  auto r = run(tool(json::object(), ctx));
  EXPECT_EQ(*r.error, "Exit code 1");
  EXPECT_EQ(r.metadata["truncated"], true);
  EXPECT_EQ(r.metadata["exit_code"], 1);
  std::string path = r.metadata["output_path"];
  // The full output is saved under .velmora/tool-output inside the context's workspace.
  EXPECT_EQ(fs::path(path).parent_path(), ws / ".velmora" / "tool-output");
  std::ifstream in(path);
  std::string saved((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The saved file holds the whole output byte for byte, not the cut version.
  EXPECT_EQ(saved, big);
  EXPECT_NE(r.output.find("...501 lines truncated..."), std::string::npos);
  EXPECT_NE(r.output.find("Use Grep to search the full content"), std::string::npos);

  agent->tools = {};  // every tool, the task tool among them
  r = run(tool(json::object(), ctx));
  EXPECT_NE(r.output.find("Use the Task tool to have explore agent process this file"),
            std::string::npos);
}

// publish_metadata does nothing without a publish_fn. With one, it sends "tool_metadata" with
// call_id, title and metadata in that key order. When called with no arguments, title is null and
// metadata is an empty object.
TEST(Context, PublishesMetadataInItsOrder) {
  ToolContext ctx;
  ctx.call_id = "call-7";
  ctx.publish_metadata("ignored");  // no hook: nothing happens
  std::vector<std::pair<std::string, std::string>> sent;
  ctx.publish_fn = [&](const std::string& event, nlohmann::ordered_json data) {
    sent.emplace_back(event, data.dump());
  };
  ctx.publish_metadata("Loading skill", json{{"name", "pdf"}});
  ctx.publish_metadata();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].first, "tool_metadata");
  EXPECT_EQ(sent[0].second,
            R"({"call_id":"call-7","title":"Loading skill","metadata":{"name":"pdf"}})");
  EXPECT_EQ(sent[1].second, R"({"call_id":"call-7","title":null,"metadata":{}})");
  EXPECT_FALSE(ctx.is_aborted());
}

// The missing tool's name is read from "name"; when the key is absent the message says 'unknown'.
TEST(InvalidToolTest, NamesTheUnknownTool) {
  InvalidTool tool;
  ToolContext ctx;
  auto r = run(tool(json{{"name", "Frobnicate"}}, ctx));
  EXPECT_EQ(*r.error, "Tool 'Frobnicate' is not available. Check the tool name and try again.");
  r = run(tool(json::object(), ctx));
  EXPECT_EQ(*r.error, "Tool 'unknown' is not available. Check the tool name and try again.");
}

// Reduces a tool list to its ids, so order and membership compare as plain strings.
std::vector<std::string> ids(const std::vector<ToolPtr>& tools) {
  std::vector<std::string> out;
  for (const auto& t : tools) out.push_back(t->id());
  return out;
}

// Replacing an id keeps its place in the order, and get returns the replacement. Lookup is
// case-sensitive. Unregistering an unknown id is ignored. A re-registered id goes to the end.
TEST(ToolRegistry, KeepsOrderOnReplaceAndLooksUpExactly) {
  ToolRegistry reg;
  for (const char* id : {"read", "write", "bash"})
    reg.register_tool(std::make_shared<FakeTool>(id, json{{"type", "object"}}));
  auto replacement = std::make_shared<FakeTool>("write", json{{"type", "object"}});
  reg.register_tool(replacement);
  EXPECT_EQ(ids(reg.all_tools()), (std::vector<std::string>{"read", "write", "bash"}));
  EXPECT_EQ(reg.get("write"), replacement);
  EXPECT_EQ(reg.get("Read"), nullptr);
  reg.unregister("read");
  reg.unregister("nope");
  EXPECT_EQ(ids(reg.all_tools()), (std::vector<std::string>{"write", "bash"}));
  reg.register_tool(std::make_shared<FakeTool>("read", json{{"type", "object"}}));
  EXPECT_EQ(ids(reg.all_tools()), (std::vector<std::string>{"write", "bash", "read"}));
  EXPECT_NE(reg.get("bash"), nullptr);
}

// resolve_for_agent chooses tools from permission rules, the agent's own tool list, optional extra
// rules and an exclusion list.
TEST(ToolRegistry, ResolvesToolsForAgents) {
  ToolRegistry reg;
  for (const char* id : {"read", "write", "bash", "task", "web_search", "invalid"})
    reg.register_tool(std::make_shared<FakeTool>(id, json{{"type", "object"}}));
  // Wraps a rule list into a Ruleset, to keep the cases short.
  auto rules = [](std::vector<PermissionRule> r) { return Ruleset{std::move(r)}; };

  AgentInfo all;
  // A single allow rule with no tool name offers every registered tool in registration order,
  // "invalid" included.
  all.permissions = rules({PermissionRule::make("allow")});
  EXPECT_EQ(ids(reg.resolve_for_agent(all)),
            (std::vector<std::string>{"read", "write", "bash", "task", "web_search", "invalid"}));

  AgentInfo listed;  // its own list order; unregistered ids are skipped; "ask" keeps a tool
  listed.tools = {"bash", "grep", "read"};
  // The result follows the agent's list order (bash before read), not registration order.
  listed.permissions = rules({PermissionRule::make("allow"), PermissionRule::make("ask", "bash")});
  EXPECT_EQ(ids(reg.resolve_for_agent(listed)), (std::vector<std::string>{"bash", "read"}));

  AgentInfo none;  // denies everything, allows nothing
  none.permissions = rules({PermissionRule::make("deny")});
  EXPECT_TRUE(reg.resolve_for_agent(none).empty());
  AgentInfo bare;  // no rules at all: nothing matches, so nothing is offered
  EXPECT_TRUE(reg.resolve_for_agent(bare).empty());

  AgentInfo partial;
  // The agent denies write; the extra rules deny bash and allow write; web_search is excluded. The
  // result keeps write and drops bash, so for both tools the extra rules win over the agent's own.
  partial.permissions =
      rules({PermissionRule::make("allow"), PermissionRule::make("deny", "write")});
  Ruleset extra =
      rules({PermissionRule::make("deny", "bash"), PermissionRule::make("allow", "write")});
  EXPECT_EQ(ids(reg.resolve_for_agent(partial, &extra, {"web_search"})),
            (std::vector<std::string>{"read", "write", "task", "invalid"}));

  // The same choice drives the spec list: six tools minus web_search gives five, with "invalid"
  // last.
  auto specs = reg.to_openai_specs(all, nullptr, {"web_search"});
  ASSERT_EQ(specs.size(), 5u);
  // Each spec is an OpenAI function entry holding the tool's id, description and parameters
  // schema.
  EXPECT_EQ(specs[4], (json{{"type", "function"},
                            {"function",
                             {{"name", "invalid"},
                              {"description", "fake invalid"},
                              {"parameters", {{"type", "object"}}}}}}));
}

// The kept specs are what the tools answer now, dumped as a fresh list would be.
TEST(ToolRegistry, SpecListFollowsTheToolsTexts) {
  // One tool reports a fixed spec and the other does not, so both the reuse and the rebuild paths
  // are exercised.
  ToolRegistry reg;
  auto fixed = std::make_shared<TextsTool>("read", true, "reads");
  auto changing = std::make_shared<TextsTool>("skill", false, "No skills are currently available.");
  reg.register_tool(fixed);
  reg.register_tool(changing);
  AgentInfo all;
  all.permissions = Ruleset{{PermissionRule::make("allow")}};
  // Builds the spec list and checks that both its text and its specs equal a dump of each resolved
  // tool's current to_openai_spec. So any reuse must give what a fresh build would.
  auto current = [&](const std::vector<std::string>& exclude = {}) {
    auto list = reg.openai_spec_list(all, nullptr, exclude);
    json specs = json::array();
    for (const auto& t : reg.resolve_for_agent(all, nullptr, exclude)) specs.push_back(t->to_openai_spec());
    EXPECT_EQ(list->text, specs.dump());
    EXPECT_EQ(list->specs.dump(), specs.dump());
    return list;
  };

  auto first = current();
  // Unchanged: the same list, and a fixed tool is not asked again.
  const int asked = fixed->asked;
  // With nothing changed, the registry returns the very same list object.
  EXPECT_EQ(reg.openai_spec_list(all), first);
  EXPECT_EQ(fixed->asked, asked);

  struct Change {
    const char* name;
    std::function<void()> apply;
  };
  // Each change must alter the list text. The 1.0, -0.0 and 0.0 defaults equal their predecessor
  // under json's == but dump differently, so comparing by == would miss them.
  const std::vector<Change> changes = {
      {"a skill appears in the description",
       [&] { changing->description_text = "<available_skills><skill>pdf</skill></available_skills>"; }},
      {"a schema default becomes 1.0, equal to 1 for json's ==",
       [&] { changing->schema["properties"]["n"]["default"] = 1.0; }},
      {"and -0.0", [&] { changing->schema["properties"]["n"]["default"] = -0.0; }},
      {"and 0.0", [&] { changing->schema["properties"]["n"]["default"] = 0.0; }},
      {"a property is added", [&] { changing->schema["properties"]["m"] = {{"type", "string"}}; }},
      {"the fixed tool is replaced under its id",
       [&] { reg.register_tool(std::make_shared<TextsTool>("read", true, "reads \"quoted\"")); }},
      {"a tool comes", [&] { reg.register_tool(std::make_shared<TextsTool>("mcp_fetch", false, "[MCP: web] fetch")); }},
      {"a tool goes", [&] { reg.unregister("skill"); }},
      {"it comes back with its old texts",
       [&] { reg.register_tool(std::make_shared<TextsTool>("skill", false, "No skills are currently available.")); }},
  };
  // The state before the first change; each change is then compared only with the one just before
  // it.
  ToolSpecListPtr before = current();
  for (const auto& c : changes) {
    SCOPED_TRACE(c.name);
    c.apply();
    auto after = current();
    // Checked against the previous list, so a change that is missed shows up under its own trace
    // name.
    EXPECT_NE(after->text, before->text);
    before = after;
  }
  // Another choice of tools and back.
  EXPECT_EQ(current({"read"})->specs.size(), 2u);
  EXPECT_EQ(current()->specs.size(), 3u);
}

}  // namespace
}  // namespace velmora
