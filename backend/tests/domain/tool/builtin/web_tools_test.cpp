// web_fetch and web_search against loopback stand-ins for pages, the hosted search call and the
// public search page.
#include "infra/config/settings.hpp"
#include "domain/tool/builtin/web_fetch.hpp"
#include "domain/tool/builtin/web_search.hpp"
#include "domain/tool/support/web_text.hpp"
#include "fixtures/model_service.hpp"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

namespace velmora {
namespace {
using json = nlohmann::json;
using fixtures::Answer;
using fixtures::ModelService;

// Runs one tool call to completion on a private io_context: the coroutine is spawned with
// use_future, io.run() returns once it has finished, and fut.get() hands back its ToolResult or
// rethrows whatever escaped the coroutine.
ToolResult call(ToolDefinition& tool, json args) {
  asio::io_context io;
  ToolContext ctx;
  ctx.call_id = "c1";
  auto fut = asio::co_spawn(io, tool(std::move(args), ctx), asio::use_future);
  io.run();
  return fut.get();
}

// Settings of one test, installed as the process-wide record.
std::shared_ptr<Settings> fresh_settings() {
  auto s = std::make_shared<Settings>();
  s->port = 0;
  return s;
}

Answer page(int status, std::string body, std::string content_type) {
  return Answer(status, json(std::move(body)), {{"Content-Type", std::move(content_type)}});
}

// A page that never ends: headers, then bytes until the client goes away.
class EndlessPage {
 public:
  // Binds to loopback port 0 so the kernel picks a free port, which getsockname then reads back
  // into port_.
  EndlessPage() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 4);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // The thread serves a single connection. It reads the request once without parsing it, sends
    // headers with no Content-Length, then sends 64 KiB chunks until stop_ is set or send fails
    // because the client closed. MSG_NOSIGNAL makes a send to a closed peer return an error
    // instead of raising SIGPIPE.
    thread_ = std::thread([this] {
      int c = ::accept(fd_, nullptr, nullptr);
      // accept fails here when the destructor shuts the listening socket down before any client
      // connected, and the thread then ends without serving.
      if (c < 0) return;
      char buf[4096];
      (void)::recv(c, buf, sizeof buf, 0);
      std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nConnection: close\r\n\r\n";
      (void)::send(c, head.data(), head.size(), MSG_NOSIGNAL);
      std::string chunk(64 * 1024, 'a');
      while (!stop_ && ::send(c, chunk.data(), chunk.size(), MSG_NOSIGNAL) > 0) sent_ += chunk.size();
      ::close(c);
    });
  }
  // The order matters: stop_ ends the send loop, and shutdown wakes an accept still blocked on
  // fd_. Only after both can join return; joining first could wait forever when no client ever
  // came.
  ~EndlessPage() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  // The server ignores the path and answers any request the same way.
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/stream"; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> sent_{0};
};

// In the HTML case, style and script contents are dropped, tags are stripped and whitespace runs
// collapse to single spaces, while entities stay as written. A charset parameter, quoted or not,
// selects the decoding to UTF-8. Invalid UTF-8 becomes U+FFFD.
TEST(WebFetch, PagesComeBackAsText) {
  auto settings = fresh_settings();
  ModelService svc;
  const std::string html =
      "<html><head><title>T</title><STYLE type=\"text/css\">body { color: red; }</STYLE>\n"
      "<script src=\"x.js\"></script><Script>\nvar a = '<b>';\n</SCRIPT></head>\n"
      "<body><h1>Hello</h1>\n\n  <p>Fish &amp; chips</p><br/>done</body></html>";
  const std::string json_text = "{\n  \"a\": [1, 2]\n}";
  struct Case {
    std::string name, body, type, want;
  } cases[] = {
      {"html", html, "text/html; charset=utf-8", "T Hello Fish &amp; chips done"},
      {"json", json_text, "application/json", json_text},
      {"latin1", "caf\xe9 cr\xe8me", "text/plain; charset=ISO-8859-1", "caf\xc3\xa9 cr\xc3\xa8me"},
      {"cp1251", "\xcf\xf0\xe8\xe2\xe5\xf2", "text/html; charset=\"windows-1251\"",
       "\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82"},
      {"bad utf-8", "a\xff" "b", "text/plain", "a\xef\xbf\xbd" "b"},
  };
  WebFetchTool tool(settings);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    svc.push_answer("/p", page(200, c.body, c.type));
    auto r = call(tool, {{"url", svc.url("/p")}});
    ASSERT_TRUE(r.success()) << *r.error;
    EXPECT_EQ(r.output, c.want);
    EXPECT_EQ(r.metadata["status_code"], 200);
    EXPECT_EQ(r.metadata["url"], svc.url("/p"));
    // The length is the count of characters from text::length, not of bytes.
    EXPECT_EQ(r.metadata["length"], text::length(c.want));
    // The title keeps at most the first 60 characters of the URL.
    EXPECT_EQ(*r.title, "Fetched " + svc.url("/p").substr(0, 60));
  }
  auto reqs = svc.requests("/p");
  ASSERT_FALSE(reqs.empty());
  EXPECT_EQ(reqs[0].headers["user-agent"], "Velmora/0.1 (tool; web_fetch)");
}

TEST(WebFetch, LengthLimitAndBodyCap) {
  auto settings = fresh_settings();
  ModelService svc;
  WebFetchTool tool(settings);
  svc.push_answer("/long", page(200, std::string(120000, 'x'), "text/plain; charset=utf-8"));
  auto r = call(tool, {{"url", svc.url("/long")}});
  ASSERT_TRUE(r.success()) << *r.error;
  // With no max_length the limit is 50000 characters. The 32-byte notice is appended after the cut
  // and is counted in length, giving 50032.
  const std::string notice = "\n\n... [truncated at 50000 chars]";
  EXPECT_EQ(r.output, std::string(50000, 'x') + notice);
  EXPECT_EQ(r.metadata["length"], 50000 + notice.size());

  // Characters are counted, not bytes.
  svc.push_answer("/short", page(200, "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9", "text/plain"));
  // Five two-byte characters (10 bytes) are cut to four characters (8 bytes). The length is 4 plus
  // the 28-byte notice, giving 32.
  r = call(tool, {{"url", svc.url("/short")}, {"max_length", 4}});
  EXPECT_EQ(r.output, "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\n\n... [truncated at 4 chars]");
  EXPECT_EQ(r.metadata["length"], 4 + std::string("\n\n... [truncated at 4 chars]").size());
  // A body without end: the read stops at the cap instead of running into the time limit.
  EndlessPage endless;
  // The body never ends, so success here shows the read stopped once enough text had arrived
  // rather than waiting for the end of the stream.
  r = call(tool, {{"url", endless.url()}, {"max_length", 1000}});
  ASSERT_TRUE(r.success()) << *r.error;
  EXPECT_EQ(r.output, std::string(1000, 'a') + "\n\n... [truncated at 1000 chars]");
}

TEST(WebFetch, StatusRedirectsAndRefusedAddresses) {
  auto settings = fresh_settings();
  ModelService svc;
  WebFetchTool tool(settings);

  svc.push_answer("/missing", page(404, "<h1>nope</h1>", "text/html"));
  auto r = call(tool, {{"url", svc.url("/missing")}});
  // A 404 becomes an error naming the status and the URL; the page body is not shown.
  EXPECT_EQ(r.error.value_or(""), "HTTP 404: " + svc.url("/missing"));

  svc.push_answer("/old", Answer(302, json(""), {{"Location", "/new"}}));
  svc.push_answer("/new", page(200, "moved here", "text/plain"));
  r = call(tool, {{"url", svc.url("/old")}});
  ASSERT_TRUE(r.success()) << *r.error;
  EXPECT_EQ(r.output, "moved here");

  struct Case {
    std::string name, location, want;
  } refused[] = {
      {"metadata", "http://169.254.169.254/latest/meta-data/", "link-local or metadata address"},
      {"link-local v6", "http://[fe80::1]:8080/", "link-local or metadata address"},
      {"file scheme", "file:///etc/passwd", "Request failed: "},
  };
  // Each redirect target goes through the same checks as the first URL, and a refusal comes back
  // as "Request failed: " plus the reason. For the file scheme only the prefix is checked.
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    svc.push_answer("/hop", Answer(301, json(""), {{"Location", c.location}}));
    r = call(tool, {{"url", svc.url("/hop")}});
    ASSERT_FALSE(r.success());
    EXPECT_EQ(r.error->rfind("Request failed: ", 0), 0u) << *r.error;
    EXPECT_NE(r.error->find(c.want), std::string::npos) << *r.error;
  }

  // Direct requests to refused places.
  r = call(tool, {{"url", "http://169.254.169.254/"}});
  EXPECT_NE(r.error.value_or("").find("link-local or metadata address"), std::string::npos);
  // A non-http scheme asked for directly gets its own message, while behind a redirect it only
  // gets the generic prefix.
  r = call(tool, {{"url", "ftp://example.com/x"}});
  EXPECT_NE(r.error.value_or("").find("only http and https"), std::string::npos);
  r = call(tool, {{"url", "not a url"}});
  EXPECT_FALSE(r.success());

  // The backend's own port, also when a redirect leads there.
  std::size_t before = svc.requests("/self").size();
  // settings is a shared record, so the tool sees the new port without being rebuilt. The
  // unchanged request count proves the refusal happens before any connection is made.
  settings->port = svc.port();
  r = call(tool, {{"url", svc.url("/self")}});
  EXPECT_NE(r.error.value_or("").find("is the backend itself"), std::string::npos) << r.error.value_or("");
  EXPECT_EQ(svc.requests("/self").size(), before);
  ModelService other;
  // The redirect uses the name localhost rather than a literal address, and it is still refused,
  // so the check applies to the resolved address at the backend's port.
  other.push_answer("/jump", Answer(302, json(""), {{"Location", "http://localhost:" + std::to_string(svc.port()) + "/self"}}));
  r = call(tool, {{"url", other.url("/jump")}});
  EXPECT_NE(r.error.value_or("").find("is the backend itself"), std::string::npos) << r.error.value_or("");
  EXPECT_EQ(svc.requests("/self").size(), before);
}

TEST(WebFetch, AddressPolicy) {
  struct Case {
    std::string ip;
    unsigned port;
    bool refused;
  } cases[] = {
      {"169.254.169.254", 80, true}, {"169.254.1.1", 443, true}, {"fe80::1", 80, true},
      {"::ffff:169.254.169.254", 80, true}, {"127.0.0.1", 8000, true}, {"::1", 8000, true},
      {"0.0.0.0", 8000, true}, {"127.0.0.1", 8001, false}, {"93.184.216.34", 8000, false},
      {"10.0.0.1", 80, false}, {"2001:db8::1", 443, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(refused_fetch_address(c.ip, c.port, 8000).has_value(), c.refused) << c.ip << ":" << c.port;
}

// The hosted search answer as text, so that member order is what the service sent.
std::string proxy_body(const std::string& results, const std::string& billing) {
  // The body is built as a string because a nlohmann::json object stores its keys sorted, which
  // would lose the order the attributes test relies on.
  return "{\"results\": " + results + ", \"billing\": " + billing + "}";
}

TEST(WebSearch, HostedProxySearch) {
  auto settings = fresh_settings();
  ModelService svc;
  settings->proxy_url = svc.url() + "//";
  settings->proxy_token = "tok-1";
  settings->web_search_page_url = svc.url();
  WebSearchTool tool(settings);

  svc.set_search_results(json::array({
      {{"title", "First"}, {"link", "https://a.example/1"}, {"snippet", "one"}},
      {{"title", "Second"}, {"link", "https://a.example/2"}, {"snippet", ""}},
      {{"title", "Third"}, {"link", "https://a.example/3"}, {"snippet", "three"}},
  }));
  // max_results 2 cuts three results to two and is sent as num. The empty snippet of the second
  // result leaves out its snippet line.
  auto r = call(tool, {{"query", "velmora docs"}, {"max_results", 2}});
  ASSERT_TRUE(r.success()) << *r.error;
  EXPECT_EQ(r.output, "1. First\n   https://a.example/1\n   one\n\n2. Second\n   https://a.example/2\n");
  EXPECT_EQ(*r.title, "Search: velmora docs (2 results)");
  EXPECT_EQ(r.metadata["count"], 2);
  EXPECT_EQ(r.metadata["query"], "velmora docs");
  EXPECT_EQ(r.metadata["results"][1], json({{"url", "https://a.example/2"}, {"title", "Second"}, {"snippet", ""}}));
  EXPECT_EQ(r.metadata["charged"], false);
  EXPECT_EQ(r.metadata["daily_searches_used"], 1);
  EXPECT_EQ(r.metadata["daily_search_limit"], 20);
  auto reqs = svc.requests("/api/search");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path, "/api/search");
  EXPECT_EQ(reqs[0].bearer().value_or(""), "tok-1");
  // The request body carries exactly the query and the count, nothing else.
  EXPECT_EQ(reqs[0].json_body(), json({{"q", "velmora docs"}, {"num", 2}}));

  // Knowledge graph, first five attributes in the service's order, charged search.
  svc.push_answer("/api/search",
                  Answer(200, json(proxy_body(
                                  R"({"knowledgeGraph": {"title": "Velmora", "type": "Program", "description": "A local assistant.",
                                      "attributes": {"z": "1", "y": "2", "x": "3", "w": "4", "v": "5", "u": "6"}},
                                      "organic": [{"title": "Home", "link": "https://v.example"}]})",
                                  R"({"charged": true, "credits_deducted": 0.5, "daily_searches_used": 21})"))));
  // The knowledge graph is printed before the organic results, with attributes capped at five in
  // the order received, so u is dropped. A billing record without daily_search_limit reports 0.
  r = call(tool, {{"query", "velmora"}});
  ASSERT_TRUE(r.success()) << *r.error;
  EXPECT_EQ(r.output,
            "[Knowledge Graph] Velmora\n   Type: Program\n   A local assistant.\n   z: 1\n   y: 2\n   x: 3\n"
            "   w: 4\n   v: 5\n\n1. Home\n   https://v.example\n");
  EXPECT_EQ(r.metadata["charged"], true);
  EXPECT_EQ(r.metadata["credits_deducted"], 0.5);
  EXPECT_EQ(r.metadata["daily_search_limit"], 0);

  // A knowledge graph alone: no results, billing metadata only.
  svc.push_answer("/api/search", Answer(200, json(proxy_body(R"({"knowledgeGraph": {"title": "K"}})", "{}"))));
  // The title shortens the 80-character query to 50 characters. With no results it also drops the
  // "(n results)" suffix, and the metadata holds only billing fields, with zeros for the absent
  // ones.
  r = call(tool, {{"query", std::string(80, 'q')}});
  ASSERT_TRUE(r.success()) << *r.error;
  EXPECT_EQ(r.output, "No results found.");
  EXPECT_EQ(*r.title, "Search: " + std::string(50, 'q'));
  EXPECT_EQ(r.metadata, json({{"charged", false}, {"credits_deducted", 0}, {"daily_searches_used", 0},
                              {"daily_search_limit", 0}}));

  struct Case {
    int status;
    std::string body, want;
  } failures[] = {
      {429, R"({"detail": "limit"})", "Daily search limit reached"},
      {402, R"({"detail": "credits"})", "Insufficient credits for web search"},
      {500, R"({"detail": "boom"})", "Search failed: HTTP 500"},
      {401, R"({"detail": "Invalid token"})", "Search failed: HTTP 401"},
  };
  // 429 and 402 map to fixed messages. Any other status becomes "Search failed: HTTP n", and the
  // service's detail text is not shown.
  for (const auto& c : failures) {
    svc.push_answer("/api/search", Answer(c.status, json(c.body)));
    r = call(tool, {{"query", "x"}});
    EXPECT_EQ(r.error.value_or(""), c.want);
  }
  svc.push_answer("/api/search", Answer(200, json("<html>not json</html>")));
  r = call(tool, {{"query", "x"}});
  EXPECT_EQ(r.error.value_or("").rfind("Search failed: ", 0), 0u);
  // Signed in: the public page is never asked, not even when the proxy fails.
  EXPECT_TRUE(svc.requests("/html/").empty());

  // Signing out takes effect on the next call (one settings record).
  settings->proxy_token.clear();
  // With the token cleared, the very next call goes to the public page instead of the proxy.
  svc.push_answer("/html/", page(200, "<html><body>nothing</body></html>", "text/html"));
  r = call(tool, {{"query", "x"}});
  EXPECT_EQ(r.output, "No results found.");
  EXPECT_EQ(svc.requests("/html/").size(), 1u);
}

// The first result links through a redirect wrapper whose uddg parameter holds the percent-encoded
// target, and its title spans a line break. The snippets appear once as an anchor and once as a
// div.
const char* kResultPage = R"(<!DOCTYPE html><html><body>
<div class="result results_links">
  <h2 class="result__title">
    <a rel="nofollow" class="result__a" href="//duckduckgo.com/l/?uddg=https%3A%2F%2Fexample.com%2Fa%3Fx%3D1%26y%3D2&amp;rut=abc">Example <b>A</b>
    page</a>
  </h2>
</div>
<div class="result results_links">
  <h2 class="result__title"><a rel="nofollow" class="result__a" href="https://plain.example/b">Plain &amp; B</a></h2>
  <a class="result__snippet" href="https://plain.example/b">The <b>second</b> snippet</a>
</div>
<div class="result results_links">
  <h2 class="result__title"><a class="result__a" href="https://third.example/">Third</a></h2>
  <div class="result__snippet">third
  snippet</div>
</div>
</body></html>)";

TEST(WebSearch, PublicResultPage) {
  auto settings = fresh_settings();
  ModelService svc;
  settings->web_search_page_url = svc.url();
  WebSearchTool tool(settings);

  svc.push_answer("/html/", page(200, kResultPage, "text/html; charset=utf-8"));
  // The query mixes a space, &, / and a non-ASCII letter to exercise the query-string encoding.
  auto r = call(tool, {{"query", "a b&c/é"}});
  ASSERT_TRUE(r.success()) << *r.error;
  // The first result has no snippet of its own, so the snippets pair with the results in order.
  EXPECT_EQ(r.output,
            "1. Example A\n    page\n   https://example.com/a?x=1&y=2\n   The second snippet\n\n"
            "2. Plain &amp; B\n   https://plain.example/b\n   third\n  snippet\n\n"
            "3. Third\n   https://third.example/\n");
  // The title shows the query as typed, not encoded.
  EXPECT_EQ(*r.title, "Search: a b&c/é (3 results)");
  EXPECT_EQ(r.metadata["count"], 3);
  EXPECT_EQ(r.metadata["results"][0]["url"], "https://example.com/a?x=1&y=2");
  auto reqs = svc.requests("/html/");
  ASSERT_EQ(reqs.size(), 1u);
  // The space becomes + and the other special characters are percent-encoded from their UTF-8
  // bytes.
  EXPECT_EQ(reqs[0].target, "/html/?q=a+b%26c%2F%C3%A9");
  // The public page gets a shorter user agent than web_fetch sends.
  EXPECT_EQ(reqs[0].headers["user-agent"], "Velmora/0.1");

  svc.push_answer("/html/", page(200, kResultPage, "text/html"));
  r = call(tool, {{"query", "q"}, {"max_results", 1}});
  EXPECT_EQ(r.metadata["count"], 1);

  svc.push_answer("/html/", page(200, "<html>No results.</html>", "text/html"));
  r = call(tool, {{"query", "nothing"}});
  EXPECT_EQ(r.output, "No results found.");
  EXPECT_EQ(*r.title, "Search: nothing");
  // A page without results leaves the metadata empty, unlike the hosted path, which still reports
  // billing.
  EXPECT_TRUE(r.metadata.empty());

  svc.push_answer("/html/", page(503, "busy", "text/plain"));
  r = call(tool, {{"query", "x"}});
  EXPECT_EQ(r.error.value_or(""), "Search failed: HTTP 503");

  // Nothing is expected to listen on loopback port 1, so the connection fails and is reported with
  // the "Search failed: Connection error" prefix.
  settings->web_search_page_url = "http://127.0.0.1:1";
  r = call(tool, {{"query", "x"}});
  EXPECT_EQ(r.error.value_or("").rfind("Search failed: Connection error", 0), 0u) << r.error.value_or("");
}

}  // namespace
}  // namespace velmora
