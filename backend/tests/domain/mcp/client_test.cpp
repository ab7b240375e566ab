// McpClient and McpToolWrapper against the real reference servers over each transport, and
// against servers that misbehave.
#include "domain/mcp/mcp_client.hpp"
#include "domain/mcp/mcp_support.hpp"
#include "common/text.hpp"
#include "core/log/log.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>

#include <spdlog/sinks/ringbuffer_sink.h>

#include <poll.h>

namespace velmora::testing::mcp {
namespace {

ToolResult call(McpClientPtr client, const std::string& tool, json args) {
  json desc;
  for (auto& t : client->list_tools())
    if (t["name"] == tool) desc = t;
  if (desc.is_null()) desc = {{"name", tool}};
  McpToolWrapper wrapper(client, desc);
  ToolContext ctx;
  return run_on(wrapper(std::move(args), ctx));
}

void connect(McpClient& c) { run_on(c.connect()); }
void close(McpClient& c) { run_on(c.close()); }

bool has_tool(const McpClient& c, const std::string& name) {
  for (const auto& t : c.list_tools())
    if (t.value("name", "") == name) return true;
  return false;
}

struct TransportCase {
  const char* name;
  const char* mode;  // "stdio", "streamableHttp" or "sse"
};

class ReferenceServer : public ::testing::TestWithParam<TransportCase> {};

// Runs once per transport. Connect, list, calls and reconnect all reuse one client, so each later
// step also checks that the earlier ones left the session usable.
TEST_P(ReferenceServer, ConnectsListsAndCallsTools) {
  const auto& tc = GetParam();
  std::unique_ptr<ChildServer> http;
  std::shared_ptr<json> config;
  // In stdio mode the client launches node itself. The other modes start the reference server
  // separately and point the client at its port, using /sse for the SSE mode and /mcp for
  // streamable HTTP.
  if (std::string(tc.mode) == "stdio") {
    config = local_config({"node", everything_js(), "stdio"});
  } else {
    http = start_everything(tc.mode);
    config = remote_config(url(http->port(), std::string(tc.mode) == "sse" ? "/sse" : "/mcp"));
  }
  // The server name has a space on purpose. The title and error checks below show that the name is
  // kept verbatim there.
  auto client = std::make_shared<McpClient>("every thing", config);
  connect(*client);
  ASSERT_EQ(client->status(), "connected") << client->error().value_or("");
  EXPECT_FALSE(client->error());
  // The server type follows the config: "local" for the command-based stdio config and "remote"
  // for the URL-based ones.
  EXPECT_EQ(client->server_type(), std::string(tc.mode) == "stdio" ? "local" : "remote");
  ASSERT_TRUE(has_tool(*client, "echo"));
  ASSERT_TRUE(has_tool(*client, "get-sum"));

  // The message has a non-ASCII letter, so the check covers UTF-8 passing through the transport
  // and back unchanged.
  auto echo = call(client, "echo", {{"message", "héllo"}});
  EXPECT_FALSE(echo.error) << *echo.error;
  EXPECT_EQ(echo.output, "Echo: héllo");
  // The title is the client's name and the tool name, joined by a slash.
  EXPECT_EQ(echo.title, "every thing/echo");

  auto sum = call(client, "get-sum", {{"a", 2}, {"b", 3}});
  EXPECT_EQ(sum.output, "The sum of 2 and 3 is 5.");

  // Two texts around an image: the texts joined by one newline, the image an attachment.
  auto image = call(client, "get-tiny-image", json::object());
  EXPECT_FALSE(image.error);
  EXPECT_EQ(image.output, "Here's the image you requested:\nThe image above is the MCP logo.");
  ASSERT_EQ(image.attachments.size(), 1u);
  EXPECT_EQ(image.attachments[0]["mime_type"], "image/png");
  // rfind(prefix, 0) == 0 is a starts-with test. The attachment must be a base64 data URL with the
  // PNG MIME type.
  EXPECT_EQ(image.attachments[0]["url"].get<std::string>().rfind("data:image/png;base64,iVBOR", 0), 0u);

  // A call the server refuses is a tool error, and the connection stays usable.
  auto refused = call(client, "no-such-tool", json::object());
  ASSERT_TRUE(refused.error);
  EXPECT_NE(refused.error->find("no-such-tool"), std::string::npos) << *refused.error;
  // A string where the tool expects a number. Only the presence of an error is pinned, not its
  // text.
  auto bad_args = call(client, "get-sum", {{"a", "two"}, {"b", 3}});
  EXPECT_TRUE(bad_args.error);
  // After both failures the same session still answers normally.
  EXPECT_EQ(call(client, "echo", {{"message", "again"}}).output, "Echo: again");

  // Reconnect gives a fresh working session.
  close(*client);
  EXPECT_EQ(client->status(), "disconnected");
  // Closing drops the tool list as well as the session.
  EXPECT_EQ(client->tool_count(), 0u);
  auto closed = call(client, "echo", {{"message", "x"}});
  // A call on a closed client does not reconnect. The wrapper prefixes the client's own "not
  // connected" text with "MCP tool call failed: ".
  EXPECT_EQ(closed.error, "MCP tool call failed: MCP server 'every thing' is not connected");
  connect(*client);
  ASSERT_EQ(client->status(), "connected");
  EXPECT_EQ(call(client, "echo", {{"message", "back"}}).output, "Echo: back");
  close(*client);
}

// The name lambda turns each case's name field into the test name suffix, for example .../stdio.
INSTANTIATE_TEST_SUITE_P(Transports, ReferenceServer,
                         ::testing::Values(TransportCase{"stdio", "stdio"},
                                           TransportCase{"streamable", "streamableHttp"},
                                           TransportCase{"sse", "sse"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ReferenceServers, FilesystemServerReadsItsFolder) {
  // The inner block destroys the stream, so the text is flushed to disk before the server is asked
  // to read it.
  fixtures::TempDir dir;
  {
    std::ofstream(dir.path() / "note.txt") << "from the workspace";
  }
  // The folder is the server's only command-line argument, and the reads below are judged against
  // it.
  auto client = std::make_shared<McpClient>(
      "files", local_config({"node", filesystem_js(), dir.path().string()}));
  connect(*client);
  ASSERT_EQ(client->status(), "connected") << client->error().value_or("");
  auto read = call(client, "read_text_file", {{"path", (dir.path() / "note.txt").string()}});
  EXPECT_EQ(read.output, "from the workspace") << read.error.value_or("");
  // Outside its folder the server refuses: an error result, not a crash.
  auto outside = call(client, "read_text_file", {{"path", "/etc/hostname"}});
  EXPECT_TRUE(outside.error);
  close(*client);
}

TEST(ReferenceServers, ServerKilledMidCallFailsTheCallAndReconnects) {
  // The client's child only: a marker argument tells it apart from other tests' servers.
  std::string marker = "--marker-" + std::to_string(::getpid());
  auto client = std::make_shared<McpClient>(
      "victim", local_config({"node", everything_js(), "stdio", marker}));
  connect(*client);
  ASSERT_EQ(client->status(), "connected") << client->error().value_or("");

  json desc = {{"name", "trigger-long-running-operation"}};
  McpToolWrapper wrapper(client, desc);
  ToolContext ctx;
  // Kill the server while the call is under way.
  asio::steady_timer timer(loop(), 500ms);
  timer.async_wait([&](auto) {
    // SIGKILL gives the server no chance to answer or shut down cleanly. Every process carrying
    // the marker is killed.
    for (pid_t p : processes_with(marker)) ::kill(p, SIGKILL);
  });
  // Both values make the operation last far longer than the 500 ms before the kill.
  json long_call = {{"duration", 60}, {"steps", 60}};
  std::optional<ToolResult> result = run_on(wrapper(std::move(long_call), ctx));
  ASSERT_TRUE(result);
  ASSERT_TRUE(result->error);
  // Only the prefix is pinned. The rest of the text, the exit details, is left free.
  EXPECT_EQ(result->error->rfind("MCP tool call failed: MCP server process exited", 0), 0u) << *result->error;
  EXPECT_EQ(client->status(), "connected");  // a failed call does not change the state

  // The status still says "connected" after the child died, so an explicit close and connect is
  // what starts a new process.
  close(*client);
  connect(*client);
  EXPECT_EQ(client->status(), "connected");
  EXPECT_EQ(call(client, "echo", {{"message", "alive"}}).output, "Echo: alive");
  close(*client);
}

// The remote counterpart: stopping the HTTP server mid-call must also end the call with an error,
// not a hang. Only the common prefix is checked.
TEST(ReferenceServers, RemoteServerKilledMidCallFailsTheCall) {
  auto server = start_everything("streamableHttp");
  auto client = std::make_shared<McpClient>("remote", remote_config(url(server->port(), "/mcp")));
  connect(*client);
  ASSERT_EQ(client->status(), "connected") << client->error().value_or("");
  // The description is built by hand with just the name, not taken from list_tools.
  McpToolWrapper wrapper(client, {{"name", "trigger-long-running-operation"}});
  ToolContext ctx;
  asio::steady_timer timer(loop(), 500ms);
  timer.async_wait([&](auto) { server->stop(); });
  json long_call = {{"duration", 60}, {"steps", 60}};
  std::optional<ToolResult> result = run_on(wrapper(std::move(long_call), ctx));
  ASSERT_TRUE(result && result->error);
  EXPECT_EQ(result->error->rfind("MCP tool call failed: ", 0), 0u);
  close(*client);
}

// ---------------------------------------------------------------------------------------------

struct BadServerCase {
  // The mode is passed to the misbehaving script to pick its behaviour, and it also names the
  // test.
  const char* mode;
  const char* error_start;  // the start of the "failed" error text
  std::chrono::milliseconds limit = 60s;  // servers that end on their own are never cut short
};

class BadServer : public ::testing::TestWithParam<BadServerCase> {};

// In every case connect returns normally. The failure shows up only as the "failed" status, an
// error text with the expected start and an empty tool list.
TEST_P(BadServer, EndsFailedWithItsReason) {
  McpClientLimits limits;
  // Only the silent case sets a short limit. The others keep the 60 s default because their
  // servers end by themselves.
  limits.connect_timeout = GetParam().limit;
  auto client = std::make_shared<McpClient>(
      "bad", local_config({"python3", misbehaving_py(), GetParam().mode}), limits);
  connect(*client);
  EXPECT_EQ(client->status(), "failed");
  ASSERT_TRUE(client->error());
  EXPECT_EQ(client->error()->rfind(GetParam().error_start, 0), 0u) << *client->error();
  EXPECT_EQ(client->tool_count(), 0u);
  close(*client);
}

// The silent server's wait counts from its request, after the start: its text names what is left
// of the limit then.
INSTANTIATE_TEST_SUITE_P(
    Modes, BadServer,
    ::testing::Values(BadServerCase{"silent", "No answer to 'initialize' within ", 1500ms},
                      BadServerCase{"exit", "MCP server process exited with code 3: boom: cannot start"},
                      BadServerCase{"garbage", "MCP server process exited with code 0"},
                      BadServerCase{"huge", "MCP server sent a message larger than 32 MB"},
                      BadServerCase{"many_tools", "The server lists more than 1000 tools"},
                      BadServerCase{"old_version", "Unsupported MCP protocol version: 1999-01-01"}),
    [](const auto& info) { return std::string(info.param.mode); });

// What a local server sees of the backend's environment, and what the log keeps of what it
// prints: the backend's settings and secrets stay out, configured secrets are masked.
TEST(ReferenceServers, LocalServerEnvironmentAndMaskedOutput) {
  // One name is lower-case so that the later check, which lower-cases keys, shows that backend
  // variables are held back regardless of case.
  const std::map<std::string, std::string> backend_env = {
      {"VELMORA_PROXY_TOKEN", "proxy-token-1"},
      {"VELMORA_GOOGLE_CLIENT_SECRET", "google-secret-1"},
      {"velmora_openrouter_api_key", "sk-or-1"},
      {"VELMORA_PORT", "8123"}};
  // setenv with overwrite set to 1 puts these into the test process's own environment. They are
  // unset again near the end of the test.
  for (const auto& [k, v] : backend_env) ::setenv(k.c_str(), v.c_str(), 1);
  // The ring buffer keeps the last 200 formatted messages of the "mcp" logger, which is where the
  // server's stderr lines are expected to land.
  auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(200);
  log::get("mcp")->sinks().push_back(sink);
  // Two of these names look secret and should be masked in logs. PLAIN should appear as is.
  // VELMORA_FOR_THE_SERVER is configured explicitly and must reach the server despite its prefix.
  const json configured = {{"SERVICE_API_KEY", "key-123456"},
                           {"Refresh_Token", "rt-abcdef"},
                           {"PLAIN", "plain-value"},
                           {"VELMORA_FOR_THE_SERVER", "given"}};
  // The shell prints the configured values to stderr, then execs node. Inside sh -c, "$0" is the
  // first argument after the script, here the everything_js() path.
  auto config = local_config(
      {"sh", "-c",
       "echo \"starting: $SERVICE_API_KEY $Refresh_Token $PLAIN\" >&2; exec node \"$0\" stdio",
       everything_js()});
  (*config)["environment"] = configured;
  auto client = std::make_shared<McpClient>("env", config);
  connect(*client);
  ASSERT_EQ(client->status(), "connected") << client->error().value_or("");
  // get-env returns the server's environment as JSON text, which is parsed next.
  auto seen = call(client, "get-env", json::object());
  ASSERT_FALSE(seen.error) << *seen.error;
  json env = json::parse(seen.output);
  for (const auto& [k, v] : env.items())
    if (text::lower(k).rfind("velmora_", 0) == 0) EXPECT_EQ(k, "VELMORA_FOR_THE_SERVER") << v;
  for (const auto& [k, v] : configured.items()) EXPECT_EQ(env.value(k, ""), v) << k;
  // Ordinary variables such as PATH and HOME still pass through with the test process's values.
  for (const char* kept : {"PATH", "HOME"})
    EXPECT_EQ(env.value(kept, ""), std::getenv(kept)) << kept;
  close(*client);

  // A server that fails shows its last line as the reason, masked too.
  auto failing = local_config({"sh", "-c", "echo \"refused $SERVICE_API_KEY\" >&2; exit 3"});
  (*failing)["environment"] = configured;
  // This server prints one line and exits with code 3 before any handshake.
  McpClient broken("broken", failing);
  connect(broken);
  // The last stderr line becomes the failure reason, with the configured secret replaced by ***.
  EXPECT_EQ(broken.error().value_or(""), "MCP server process exited with code 3: refused ***");

  std::string logged;
  // Captured lines are joined, and the sink and environment are cleaned up before the remaining
  // checks. An ASSERT failure earlier in the test would skip this cleanup.
  for (const auto& line : sink->last_formatted()) logged += line;
  log::get("mcp")->sinks().pop_back();
  for (const auto& [k, v] : backend_env) ::unsetenv(k.c_str());
  // The logged line carries the server name in brackets. Both secret-looking values are masked,
  // while PLAIN's value is shown.
  EXPECT_NE(logged.find("[env] starting: *** *** plain-value"), std::string::npos) << logged;
  for (const char* secret : {"key-123456", "rt-abcdef"})
    EXPECT_EQ(logged.find(secret), std::string::npos) << logged;
}

// The two URL cases give the same message for "remote" and for "sse" with an empty URL. An empty
// command array counts as missing. A program that cannot be found reports without the server-name
// prefix.
TEST(MisbehavingServer, ConfigurationProblemsNameTheServer) {
  struct Case {
    json config;
    std::string error;
  } cases[] = {
      {{{"type", "local"}}, "MCP server 'cfg': 'command' is required for local type"},
      {{{"command", json::array()}}, "MCP server 'cfg': 'command' is required for local type"},
      {{{"type", "remote"}}, "MCP server 'cfg': 'url' is required for remote type"},
      {{{"type", "sse"}, {"url", ""}}, "MCP server 'cfg': 'url' is required for remote type"},
      {{{"command", {"no-such-program-velmora"}}}, "Cannot start 'no-such-program-velmora': program not found"},
  };
  for (const auto& c : cases) {
    // Each case gets a fresh client, and errors come back through status() and error() rather than
    // exceptions.
    McpClient client("cfg", std::make_shared<json>(c.config));
    connect(client);
    EXPECT_EQ(client.status(), "failed") << c.config;
    EXPECT_EQ(client.error().value_or(""), c.error) << c.config;
  }
  // Closing a client that never connected leaves it disconnected without error.
  McpClient idle("idle", std::make_shared<json>(json::object()));
  close(idle);
  EXPECT_EQ(idle.status(), "disconnected");
  EXPECT_FALSE(idle.error());
}

// A loopback listener that accepts connections and never answers.
struct SilentListener {
  // sin_port stays zero from value-initialisation, so bind lets the kernel pick a free port.
  // getsockname reads it back.
  SilentListener() {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ::listen(fd, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    // The port is converted from network byte order. The socket never calls accept, so clients
    // complete the TCP handshake into the backlog of 16 and then receive nothing.
    port = ntohs(a.sin_port);
  }
  ~SilentListener() { ::close(fd); }
  // A client's connection waits in the accept queue.
  bool has_caller() const {
    // A zero timeout makes poll a non-blocking check. A listening socket is readable when a
    // connection is waiting in its queue.
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
  }
  int fd;
  std::uint16_t port;
};

// The 800 ms limit bounds the wait. The pinned reason is the missing SSE endpoint event, even
// though the URL path is /mcp.
TEST(MisbehavingServer, RemoteServerThatNeverAnswersFailsInTime) {
  SilentListener server;
  McpClientLimits limits;
  limits.connect_timeout = 800ms;
  McpClient client("hang", remote_config(url(server.port, "/mcp")), limits);
  connect(client);
  EXPECT_EQ(client.status(), "failed");
  EXPECT_EQ(client.error().value_or(""), "No endpoint event from the SSE stream in time");
}

TEST(MisbehavingServer, CancelledRemoteConnectIsATransportFailure) {
  SilentListener server;
  McpClientLimits limits;
  limits.connect_timeout = 300s;  // only the cancellation can end this attempt
  auto config = remote_config(url(server.port, "/mcp"));
  auto client = std::make_shared<McpClient>("hang", config, limits);
  asio::cancellation_signal cancel;
  // connect is spawned with a future-based completion bound to the cancellation slot, so the test
  // can cancel it and later see when the coroutine ends.
  auto done = asio::co_spawn(loop(), client->connect(), asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
  // Asio requires restart() before running the context again if an earlier run returned for lack
  // of work. Cancellation is emitted only once the client's TCP connection is queued, so it
  // interrupts the wait for an answer, not the socket connect.
  loop().restart();
  while (!server.has_caller()) loop().run_one_for(20ms);
  cancel.emit(asio::cancellation_type::terminal);
  while (done.wait_for(0s) != std::future_status::ready) loop().run_one_for(20ms);
  // future::get rethrows any exception that escaped the coroutine.
  EXPECT_NO_THROW(done.get());  // connect never raises, cancelled or not
  EXPECT_EQ(client->status(), "failed");
  // The reason is "MCP transport failed: " followed by the operation-aborted message that
  // cancellation produces.
  EXPECT_EQ(client->error().value_or(""), "MCP transport failed: Operation canceled");
  // The same client connects normally afterwards.
  auto everything = start_everything("streamableHttp");
  (*config)["url"] = url(everything->port(), "/mcp");  // the record is shared, never copied
  // connect reads the updated URL through the same shared config object.
  connect(*client);
  EXPECT_EQ(client->status(), "connected") << client->error().value_or("");
  close(*client);
}

// call_timeout is 2 s, while the "slow" tool is asked to sleep 30 s, so the call must time out.
TEST(MisbehavingServer, LateAndMalformedAnswersAreToolErrors) {
  McpClientLimits limits;
  limits.call_timeout = 2s;
  auto client = std::make_shared<McpClient>("odd", local_config({"python3", misbehaving_py(), "good"}), limits);
  connect(*client);
  ASSERT_EQ(client->status(), "connected") << client->error().value_or("");
  auto late = call(client, "slow", {{"seconds", 30}});
  // The timeout text states the limit in whole seconds.
  EXPECT_EQ(late.error, "MCP tool call failed: No answer to 'tools/call' within 2 s");
  // The late answer is dropped; the next call gets its own.
  auto fast = call(client, "fast", json::object());
  EXPECT_EQ(fast.output, "fast") << fast.error.value_or("");
  auto malformed = call(client, "malformed", json::object());
  // A result that is not a JSON object is rejected with this exact text.
  EXPECT_EQ(malformed.error, "MCP tool call failed: Malformed tool result: not an object");
  // An answer nested too deeply is not taken as a message; the client and the next call live on.
  auto deep = call(client, "deep", json::object());
  // A too-deeply nested answer produces the same timeout error as no answer at all.
  EXPECT_EQ(deep.error, "MCP tool call failed: No answer to 'tools/call' within 2 s");
  EXPECT_EQ(call(client, "fast", json::object()).output, "fast");
  close(*client);
}

// The paged server spreads its tools over several list pages. All three are collected, and the
// index 2 check shows their order is kept.
TEST(MisbehavingServer, PagedListsAreFollowedAndLongNamesCapped) {
  auto paged = std::make_shared<McpClient>("p", local_config({"python3", misbehaving_py(), "paged"}));
  connect(*paged);
  ASSERT_EQ(paged->status(), "connected");
  ASSERT_EQ(paged->tool_count(), 3u);
  EXPECT_EQ(paged->list_tools()[2]["name"], "p2");
  close(*paged);

  auto named = std::make_shared<McpClient>("long", local_config({"python3", misbehaving_py(), "long_name"}));
  connect(*named);
  ASSERT_EQ(named->status(), "connected");
  auto tools = named->list_tools();
  ASSERT_EQ(tools.size(), 2u);
  // tool_id caps ids at 64 characters. The two long names share a prefix, yet their cut ids still
  // differ.
  std::string a = named->tool_id(tools[0]["name"]), b = named->tool_id(tools[1]["name"]);
  EXPECT_EQ(a.size(), 64u);
  EXPECT_EQ(b.size(), 64u);
  EXPECT_NE(a, b);  // cut names stay apart
  EXPECT_EQ(a.rfind("long_nnnn", 0), 0u);
  close(*named);
}

// ---------------------------------------------------------------------------------------------

TEST(McpToolWrapper, IdsDescriptionsAndSchemas) {
  // An empty config is enough here: only the wrapper's metadata is checked, and no connection is
  // made.
  auto client = std::make_shared<McpClient>("my server.v2", std::make_shared<json>(json::object()));
  McpToolWrapper w(client, {{"name", "read.file"}, {"description", "Reads"}, {"inputSchema", "nonsense"}});
  // The id is the sanitised server name and the sanitised tool name, joined by an underscore. The
  // space and the dots become underscores.
  EXPECT_EQ(w.id(), "my_server_v2_read_file");
  EXPECT_EQ(w.description(), "[MCP: my server.v2] Reads");
  // An inputSchema that is not an object is replaced by an empty object schema.
  EXPECT_EQ(w.parameters_schema(), json({{"type", "object"}, {"properties", json::object()}}));

  McpToolWrapper bare(client, {{"name", "x"}, {"description", ""},
                               {"inputSchema", {{"type", "array"}, {"required", {"a"}}}}});
  // An empty description falls back to a text naming the server.
  EXPECT_EQ(bare.description(), "[MCP: my server.v2] MCP tool from my server.v2");
  // A non-object type is forced to "object", "required" is kept and an empty "properties" is
  // added.
  EXPECT_EQ(bare.parameters_schema(),
            json({{"type", "object"}, {"required", {"a"}}, {"properties", json::object()}}));
  // Letters, digits and "-" stay, while space, "." and "/" become "_". The é is two bytes in
  // UTF-8, so it yields two underscores.
  EXPECT_EQ(sanitise_name("a b.c/d-é"), "a_b_c_d-__");
}

TEST(McpToolWrapper, ResultContentBecomesOutputAndAttachments) {
  struct Case {
    // Each case lists the expected output, the error and, for every attachment, its MIME type and
    // the expected URL, compared in full.
    const char* name;
    json result;
    std::string output;
    std::optional<std::string> error;
    std::vector<std::pair<std::string, std::string>> attachments;  // mime, url start
  } cases[] = {
      {"texts and image without type",
       {{"content", {{{"type", "text"}, {"text", "a"}}, {{"type", "image"}, {"data", "AAA"}}, {{"type", "text"}, {"text", "b"}}}}},
       "a\nb", std::nullopt, {{"image/png", "data:image/png;base64,AAA"}}},
      {"resources: text kept, blob attached, others skipped",
       {{"content", {{{"type", "resource"}, {"resource", {{"uri", "x"}, {"text", "doc"}}}},
                     {{"type", "resource"}, {"resource", {{"uri", "y"}, {"blob", "QkI="}}}},
                     {{"type", "resource"}, {"resource", {{"uri", "z"}, {"blob", "Q0M="}, {"mimeType", "text/csv"}}}},
                     {{"type", "resource_link"}, {"uri", "file:///a"}},
                     {{"type", "audio"}, {"data", "AAA"}}}}},
       "doc", std::nullopt,
       {{"application/octet-stream", "data:application/octet-stream;base64,QkI="}, {"text/csv", "data:text/csv;base64,Q0M="}}},
      {"error with text", {{"isError", true}, {"content", {{{"type", "text"}, {"text", "bad input"}}, {{"type", "image"}, {"data", "A"}}}}},
       "", "bad input", {}},
      {"error without text", {{"isError", true}, {"content", json::array()}}, "", "MCP tool returned an error", {}},
      {"no content", json::object(), "", std::nullopt, {}},
  };
  // The conversion is called directly on raw results, with no client or server involved.
  for (const auto& c : cases) {
    ToolResult r = mcp_result_to_tool_result(c.result, "srv", "tool");
    EXPECT_EQ(r.error, c.error) << c.name;
    // Output and title are checked only for successful results.
    if (!c.error) {
      EXPECT_EQ(r.output, c.output) << c.name;
      EXPECT_EQ(r.title, "srv/tool") << c.name;
    }
    ASSERT_EQ(r.attachments.size(), c.attachments.size()) << c.name;
    for (std::size_t i = 0; i < c.attachments.size(); ++i) {
      // Every attachment has type "file", whatever its source.
      EXPECT_EQ(r.attachments[i]["type"], "file") << c.name;
      EXPECT_EQ(r.attachments[i]["mime_type"], c.attachments[i].first) << c.name;
      EXPECT_EQ(r.attachments[i]["url"], c.attachments[i].second) << c.name;
    }
  }
}

}  // namespace
}  // namespace velmora::testing::mcp
