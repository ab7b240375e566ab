#include "infra/http/http_client.hpp"
#include "infra/http/helper_process.hpp"
#include "infra/http/sse_reader.hpp"
#include "fixtures/model_service.hpp"
#include "fixtures/run_awaitable.hpp"
#include "fixtures/eventually.hpp"
#include "fixtures/processes.hpp"
#include "fixtures/test_paths.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <csignal>
#include <thread>

#include <unistd.h>

using namespace velmora;
namespace asio = boost::asio;
using namespace std::chrono_literals;
using fixtures::ChatScript;
using fixtures::ModelService;

namespace {

using fixtures::run;

// A streaming chat completion request to the fixture, shared by the streaming tests.
net::OutboundRequest chat_request(const ModelService& svc) {
  net::OutboundRequest r;
  r.method = "POST";
  r.url = svc.url("/v1/chat/completions");
  r.headers = {{"Content-Type", "application/json"}};
  r.body = R"({"model":"m","stream":true})";
  return r;
}

// Binding port 0 lets the system pick a free port. The acceptor closes on return, so a connection
// to that port is refused.
std::uint16_t refused_port() {
  boost::asio::io_context io;
  asio::ip::tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();  // closed when `a` goes away
}

}  // namespace

// Every case runs with the transfers in this process and in the backend's helper process.
class HttpClient : public ::testing::TestWithParam<bool> {
 protected:
  // Helper mode is turned on before any transfer in the test.
  void SetUp() override {
    if (GetParam()) net::use_helper_process({VELMORA_BACKEND_BIN, "--outbound-http-helper"});
  }
  // Stops the helper and clears the setting, so the next test starts in whichever mode its
  // parameter asks for.
  void TearDown() override {
    net::stop_helper_process();
    net::use_helper_process({});
  }
  bool via_helper() const { return GetParam(); }
};

// The parameter picks the name suffix, InProcess or InTheHelper.
INSTANTIATE_TEST_SUITE_P(Transfers, HttpClient, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "InTheHelper" : "InProcess"; });

TEST_P(HttpClient, FetchReturnsStatusHeadersAndBody) {
  ModelService svc;
  svc.set_models(nlohmann::json::array({fixtures::model_entry("a/b", "A B")}));
  boost::asio::io_context io;
  net::OutboundRequest r;
  r.url = svc.url("/api/v1/models");
  r.headers = {{"Authorization", "Bearer k1"}};
  auto res = run(io, net::fetch(r));
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.header("Content-Type").value_or(""), "application/json");
  EXPECT_EQ(nlohmann::json::parse(res.body)["data"][0]["id"], "a/b");
  // The fixture records every request it gets by path. bearer() reads the token from the
  // Authorization header.
  ASSERT_EQ(svc.requests("/models").size(), 1u);
  EXPECT_EQ(svc.requests("/models")[0].bearer().value_or(""), "k1");
}

// Request bodies of every size arrive whole, also past the sizes the helper's pipe reads in one go.
TEST_P(HttpClient, RequestBodiesArriveWhole) {
  ModelService svc;
  // The sizes run from empty to just over 3 MiB. The +7 avoids a round size.
  std::vector<std::size_t> sizes = {0, 100, 70 * 1024, 300 * 1024, 3 * 1024 * 1024 + 7};
  std::string big;
  // The body is built from counters joined by commas, so a chunk that is misplaced or repeated
  // changes the content, not only the size.
  for (std::size_t i = 0; big.size() < sizes.back(); ++i) big += std::to_string(i) + ",";
  for (std::size_t size : sizes) {
    SCOPED_TRACE(size);
    // Each request needs its own queued answer on /echo.
    svc.push_answer("/echo", {200, "ok", {}});
    boost::asio::io_context io;
    net::OutboundRequest r;
    r.method = "POST";
    r.url = svc.url("/echo");
    r.body = big.substr(0, size);
    auto res = run(io, net::fetch(r));
    EXPECT_EQ(res.status, 200);
    auto got = svc.requests("/echo");
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back().body.size(), size);
    // EXPECT_TRUE on == avoids printing megabytes of body when it fails.
    EXPECT_TRUE(got.back().body == r.body);
  }
  // Several at once, each its own: in the helper one may take the body slot while the others
  // go by the pipe meanwhile; and one larger than the slot.
  std::vector<std::string> bodies;
  // Four distinct 300 KiB bodies, told apart by their first character, plus one 9 MiB body.
  for (char c : std::string("abcd")) bodies.push_back(c + big.substr(0, 300 * 1024));
  bodies.push_back(std::string(9 * 1024 * 1024, 'z'));
  boost::asio::io_context io;
  std::vector<int> statuses;
  for (const auto& body : bodies) {
    svc.push_answer("/echo", {200, "ok", {}});
    net::OutboundRequest r;
    r.method = "POST";
    r.url = svc.url("/echo");
    r.body = body;
    // All five are spawned on one io_context, so they run at the same time. The handler records -1
    // if the transfer threw.
    asio::co_spawn(io, net::fetch(std::move(r)), [&](std::exception_ptr e, net::FetchResult res) {
      statuses.push_back(e ? -1 : res.status);
    });
  }
  io.run();
  EXPECT_EQ(statuses, std::vector<int>(bodies.size(), 200));
  auto got = svc.requests("/echo");
  // Earlier requests are recorded too, so only the last five are compared. They are sorted because
  // the order of arrival is not fixed.
  ASSERT_GE(got.size(), bodies.size());
  std::vector<std::string> arrived;
  for (auto it = got.end() - static_cast<std::ptrdiff_t>(bodies.size()); it != got.end(); ++it)
    arrived.push_back(it->body);
  std::sort(arrived.begin(), arrived.end());
  std::sort(bodies.begin(), bodies.end());
  EXPECT_TRUE(arrived == bodies);
}

TEST_P(HttpClient, ErrorStatusKeepsHeadersAndFailureTextNamesStatusAndBody) {
  ModelService svc;
  svc.push_chat(ChatScript::http_error(429, R"({"error":"slow down please"})", {{"Retry-After", "2"}}));
  boost::asio::io_context io;
  auto res = run(io, net::fetch(chat_request(svc)));
  EXPECT_EQ(res.status, 429);
  EXPECT_EQ(res.header("retry-after").value_or(""), "2");
  // The failure text is "HTTP <status>: <body>". The body is cut to 200 characters (300 'x' give
  // 200), and a body of only spaces gives just "HTTP 502".
  EXPECT_EQ(net::status_failure_text(res.status, res.body), R"(HTTP 429: {"error":"slow down please"})");
  EXPECT_EQ(net::status_failure_text(500, std::string(300, 'x')).size(), std::string("HTTP 500: ").size() + 200);
  EXPECT_EQ(net::status_failure_text(502, "  "), "HTTP 502");
}

TEST_P(HttpClient, StreamDeliversPiecesAsTheyArrive) {
  ModelService svc;
  // The pause is long enough that a busy machine still delivers "a" on its own.
  svc.push_chat(ChatScript().text("a").pause(1000ms).text("b").finish("stop"));
  boost::asio::io_context io;
  auto pieces = run(io, [&]() -> asio::awaitable<std::vector<std::string>> {
    net::ResponseStream s(co_await asio::this_coro::executor, chat_request(svc));
    auto head = co_await s.head();
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.header("content-type").value_or(""), "text/event-stream");
    std::vector<std::string> out;
    while (auto p = co_await s.read()) out.push_back(*p);
    co_return out;
  }());
  std::string all;
  for (auto& p : pieces) all += p;
  // The 1 s pause between "a" and "b" must split the body into at least two pieces.
  EXPECT_GE(pieces.size(), 2u);  // the pause splits the body
  EXPECT_NE(all.find("\"content\":\"a\""), std::string::npos);
  EXPECT_NE(all.find("data: [DONE]"), std::string::npos);
}

TEST_P(HttpClient, TransportFailures) {
  struct Case {
    const char* name;
    ChatScript script;
    std::chrono::milliseconds idle;
    net::TransportErrorKind kind;
    const char* text;
    bool some_data_first;
  };
  // In the read-idle case, the 30 s pause after "a" is longer than the 2 s idle limit, which gives
  // read_timeout. In the drop case, the script fails after "a", which gives kind other. In both,
  // some data arrives before the failure.
  std::vector<Case> cases = {
      // The idle limit leaves a loaded machine time to deliver the first piece.
      {"read idle", ChatScript().text("a").pause(30000ms).text("b"), 2000ms, net::TransportErrorKind::read_timeout,
       "Read timeout", true},
      {"mid-stream drop", ChatScript().text("a").fail(), 10s, net::TransportErrorKind::other, "Connection error", true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ModelService svc;
    svc.push_chat(c.script);
    boost::asio::io_context io;
    auto req = chat_request(svc);
    req.idle_timeout = c.idle;
    // The coroutine returns what it read along with any caught error, so the partial data can be
    // checked.
    auto [data, err] = run(io, [&]() -> asio::awaitable<std::pair<std::string, std::optional<net::TransportError>>> {
      net::ResponseStream s(co_await asio::this_coro::executor, req);
      std::string got;
      try {
        co_await s.head();
        while (auto p = co_await s.read()) got += *p;
      } catch (const net::TransportError& e) {
        co_return std::pair{got, std::optional<net::TransportError>(e)};
      }
      co_return std::pair{got, std::optional<net::TransportError>()};
    }());
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ(err->kind, c.kind) << err->what();
    EXPECT_NE(std::string(err->what()).find(c.text), std::string::npos) << err->what();
    EXPECT_EQ(!data.empty(), c.some_data_first);
  }
  boost::asio::io_context io;
  net::OutboundRequest r;
  // Connecting to a closed port must fail with the connect kind.
  r.url = "http://127.0.0.1:" + std::to_string(refused_port()) + "/models";
  try {
    run(io, net::fetch(r));
    FAIL() << "expected a failure";
  } catch (const net::TransportError& e) {
    EXPECT_EQ(e.kind, net::TransportErrorKind::connect);
    EXPECT_NE(std::string(e.what()).find("Connection error"), std::string::npos) << e.what();
  }
}

// A timer calls cancel() 200 ms into a read that is waiting on a 20 s pause. That read must end
// with no value and cancelled() must be true.
TEST_P(HttpClient, CancelStopsAWaitingRead) {
  ModelService svc;
  svc.push_chat(ChatScript().text("a").pause(20000ms).text("b"));
  boost::asio::io_context io;
  auto start = std::chrono::steady_clock::now();
  auto result = run(io, [&]() -> asio::awaitable<std::optional<std::string>> {
    auto ex = co_await asio::this_coro::executor;
    net::ResponseStream s(ex, chat_request(svc));
    co_await s.head();
    auto first = co_await s.read();
    EXPECT_TRUE(first.has_value());
    asio::steady_timer t(ex);
    t.expires_after(200ms);
    // The handler runs on the same executor while the coroutine is suspended in read().
    t.async_wait([&](auto) { s.cancel(); });
    auto second = co_await s.read();
    EXPECT_TRUE(s.cancelled());
    co_return second;
  }());
  EXPECT_FALSE(result.has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);  // not the scripted 20 s pause
}

// The outbound stack is let go between transfers and opened again for the next one; a transfer
// that goes quiet for longer than that while it runs keeps it.
TEST_P(HttpClient, TransfersAcrossTheStackClosingWhenIdle) {
  // A 20 ms idle close means the stack closes between rounds. Each transfer's 300 ms pause is
  // longer than that and must still finish. Restore puts back 30 s when the test ends, even if it
  // fails.
  net::set_close_when_idle(20ms);
  struct Restore {
    ~Restore() { net::set_close_when_idle(30s); }
  } restore;
  ModelService svc;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    svc.push_chat(ChatScript().text("a").pause(300ms).text("b").finish("stop"));
    boost::asio::io_context io;
    auto got = run(io, [&]() -> asio::awaitable<std::string> {
      net::ResponseStream s(co_await asio::this_coro::executor, chat_request(svc));
      EXPECT_EQ((co_await s.head()).status, 200);
      std::string all;
      while (auto p = co_await s.read()) all += *p;
      co_return all;
    }());
    EXPECT_NE(got.find("\"content\":\"a\""), std::string::npos) << got;
    EXPECT_NE(got.find("\"content\":\"b\""), std::string::npos) << got;
    EXPECT_NE(got.find("data: [DONE]"), std::string::npos) << got;
    // The 100 ms sleep is longer than the idle close, so the stack is let go before the next round
    // opens it again.
    std::this_thread::sleep_for(100ms);
    // The helper has exited meanwhile.
    if (via_helper()) {
      // eventually() polls, since the helper may take a moment to exit.
      EXPECT_TRUE(fixtures::eventually([] { return fixtures::outbound_helpers(::getpid()).empty(); }));
    }
  }
}

// Upper-cases the body on the thread it runs on and ends a completed transfer with the count of
// bytes it was given: a piece given twice shows there.
struct UpperCase final : net::BodyFilter {
  // Atomic because at_end runs on the transfer thread while the test reads the count afterwards.
  std::atomic<int> ends{0};
  std::size_t seen = 0;
  std::atomic<bool> on_caller{false};
  // Captured at construction, which is on the test's thread. The piece callback compares against
  // it.
  std::thread::id caller = std::this_thread::get_id();
  void piece(std::string_view bytes, std::string& out) override {
    // This only flags the case. The test expects it never to happen.
    if (std::this_thread::get_id() == caller) on_caller = true;
    seen += bytes.size();
    for (char c : bytes) out.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  }
  void at_end(std::string& out) override {
    ++ends;
    // seen holds the total bytes given, so a piece given twice makes the number too large.
    out += "<END " + std::to_string(seen) + ">";
  }
};

TEST_P(HttpClient, BodyFilterTurnsASuccessfulBodyOnTheTransferThread) {
  std::string big;  // past the buffer's high mark, so that a reader that waits pauses the transfer
  while (big.size() < 3u * 1024 * 1024) big += "data: piece " + std::to_string(big.size()) + "\n\n";
  // The expected body for the success case, upper-cased the same way piece() does it.
  std::string upper = big;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    const char* name;
    ChatScript script;
    bool wait_first;  // the reader lets the buffer fill before reading
    int status;
    std::string body;  // what the reader gets
    bool failed;
    int ends;
  };
  std::vector<Case> cases;
  // The slow reader gets the whole body upper-cased plus one end marker giving the full size, so
  // each byte was filtered exactly once despite the pause.
  cases.push_back({"large body, slow reader", ChatScript().raw(big).no_done(), true, 200,
                   upper + "<END " + std::to_string(big.size()) + ">", false, 1});
  // An error status body arrives unchanged and at_end is never called.
  cases.push_back({"error status is not filtered", ChatScript::http_error(429, "slow down"), false, 429, "slow down",
                   false, 0});
  // The piece that came before the failure is filtered, but a failed transfer gets no end marker.
  cases.push_back({"a failed transfer gets no end", ChatScript().raw("data: a\n\n").pause(100ms).fail(), false, 200,
                   "DATA: A\n\n", true, 0});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ModelService svc;
    svc.push_chat(c.script);
    // Shared so the test can still read the counters after the transfer has finished with the
    // filter.
    auto filter = std::make_shared<UpperCase>();
    boost::asio::io_context io;
    std::string got;
    bool failed = false;
    int status = run(io, [&]() -> asio::awaitable<int> {
      auto ex = co_await asio::this_coro::executor;
      auto r = chat_request(svc);
      r.body_filter = filter;
      net::ResponseStream s(ex, std::move(r));
      auto head = co_await s.head();
      // Waiting 300 ms before reading lets the buffer pass its high mark, so the transfer pauses.
      if (c.wait_first) {
        asio::steady_timer t(ex);
        t.expires_after(300ms);
        co_await t.async_wait(asio::use_awaitable);
      }
      try {
        while (auto p = co_await s.read()) got += *p;
      } catch (const net::TransportError&) {
        failed = true;
      }
      co_return head.status;
    }());
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(got.size(), c.body.size());
    EXPECT_TRUE(got == c.body);
    EXPECT_EQ(failed, c.failed);
    EXPECT_EQ(filter->ends.load(), c.ends);
    EXPECT_FALSE(filter->on_caller.load());
  }
}

// A 302 is queued each round. Without follow_redirects the 302 itself comes back; with it, the
// result is 200 and effective_url names the target.
TEST_P(HttpClient, RedirectsOnlyWhenAsked) {
  ModelService svc;
  svc.set_models(nlohmann::json::array());
  for (bool follow : {false, true}) {
    SCOPED_TRACE(follow);
    svc.push_answer("/old", {302, "", {{"Location", svc.url("/v1/models")}}});
    boost::asio::io_context io;
    net::OutboundRequest r;
    r.url = svc.url("/old");
    r.follow_redirects = follow;
    auto res = run(io, net::fetch(r));
    EXPECT_EQ(res.status, follow ? 200 : 302);
    if (follow) {
      EXPECT_EQ(res.effective_url, svc.url("/v1/models"));
    }
  }
}

// The check sees the numeric address of the connection and runs in this process either way; its
// refusal is the transfer's failure.
TEST_P(HttpClient, AddressCheckDecidesEachConnection) {
  ModelService svc;
  svc.set_models(nlohmann::json::array());
  for (bool refuse : {true, false}) {
    SCOPED_TRACE(refuse);
    std::atomic<int> asked{0};
    std::string seen;
    net::OutboundRequest r;
    r.url = svc.url("/v1/models");
    // The callback gets the numeric IP and port of each connection. Returning a string refuses the
    // connection with that text, and nullopt lets it go ahead.
    r.address_check = [&](const std::string& ip, unsigned port) -> std::optional<std::string> {
      ++asked;
      seen = ip + ":" + std::to_string(port);
      if (refuse) return "Blocked: " + ip;
      return std::nullopt;
    };
    boost::asio::io_context io;
    try {
      auto res = run(io, net::fetch(r));
      EXPECT_FALSE(refuse);
      EXPECT_EQ(res.status, 200);
    } catch (const net::TransportError& e) {
      EXPECT_TRUE(refuse);
      // A refusal shows up as a connect-kind TransportError whose text is exactly the string the
      // check returned.
      EXPECT_EQ(e.kind, net::TransportErrorKind::connect);
      EXPECT_EQ(std::string(e.what()), "Blocked: 127.0.0.1");
    }
    // The callback must be called at least once, and the last address it saw must be the fixture's
    // own.
    EXPECT_GE(asked.load(), 1);
    EXPECT_EQ(seen, "127.0.0.1:" + std::to_string(svc.port()));
  }
}

// A helper that dies breaks off the transfers it ran, and the next transfer starts a new one.
TEST(HttpHelper, AHelperThatDiesFailsItsTransfersAndIsReplaced) {
  // Not parameterised, because this test always uses the helper. Restore stops it and clears the
  // setting even on failure.
  net::use_helper_process({VELMORA_BACKEND_BIN, "--outbound-http-helper"});
  struct Restore {
    ~Restore() {
      net::stop_helper_process();
      net::use_helper_process({});
    }
  } restore;
  ModelService svc;
  // The first stream pauses 20 s after "a", so it is still open when the helper is killed. The
  // second script answers the next fetch.
  svc.push_chat(ChatScript().text("a").pause(20000ms).text("b"));
  svc.push_chat(ChatScript().text("c").finish("stop"));
  boost::asio::io_context io;
  auto [first, failure] = run(io, [&]() -> asio::awaitable<std::pair<std::string, std::string>> {
    net::ResponseStream s(co_await asio::this_coro::executor, chat_request(svc));
    co_await s.head();
    std::string got = *co_await s.read();
    // Exactly one helper child of this process must exist while the stream is open.
    auto helpers = fixtures::outbound_helpers(::getpid());
    EXPECT_EQ(helpers.size(), 1u);
    for (pid_t p : helpers) ::kill(p, SIGKILL);
    try {
      while (auto p = co_await s.read()) got += *p;
    } catch (const net::TransportError& e) {
      co_return std::pair{got, std::string(e.what())};
    }
    co_return std::pair{got, std::string()};
  }());
  EXPECT_NE(first.find("\"content\":\"a\""), std::string::npos) << first;
  // A killed helper fails its open stream with this exact text.
  EXPECT_EQ(failure, "Connection error: the outbound HTTP helper ended");
  // The next fetch starts a new helper and succeeds.
  auto next = run(io, net::fetch(chat_request(svc)));
  EXPECT_EQ(next.status, 200);
  EXPECT_NE(next.body.find("\"content\":\"c\""), std::string::npos) << next.body;
}

TEST(SseReader, SameEventsWhateverTheSplitPoints) {
  // The stream mixes CRLF, LF and bare CR line ends, comment lines, "data:" with and without a
  // space, multi-line data, an id that carries over, an empty data field, a named event, and a
  // final event with no closing blank line. The keep-alive comment followed by a blank line
  // dispatches nothing.
  const std::string stream =
      ": comment line\r\n"
      "event: update\r\n"
      "data: {\"a\":1}\r\n"
      "\r\n"
      "data: line one\n"
      "data: line two\n"
      "\n"
      "id: 7\r"
      "data:nospace\r"
      "\r"
      ":keep-alive\n\n"
      "data: [DONE]\n\n"
      "data: p1\n\n"
      "data:p2\n\n"
      "data:\n\n"
      "event: named\n"
      "data: n\n\n"
      "data: tail";
  auto whole = [&] {
    sse::Reader r;
    auto ev = r.feed(stream);
    auto rest = r.finish();
    ev.insert(ev.end(), rest.begin(), rest.end());
    return ev;
  }();
  // The nine events are, in order: update, line one/two, nospace, [DONE], p1, p2, empty, named and
  // tail.
  ASSERT_EQ(whole.size(), 9u);
  EXPECT_EQ(whole[0].event, "update");
  EXPECT_EQ(whole[0].data, "{\"a\":1}");
  EXPECT_EQ(whole[1].event, "message");
  EXPECT_EQ(whole[1].data, "line one\nline two");
  EXPECT_EQ(whole[2].data, "nospace");
  EXPECT_EQ(whole[2].id, "7");
  EXPECT_EQ(whole[3].data, "[DONE]");
  EXPECT_EQ(whole[3].id, "7");  // the last event id carries over
  EXPECT_EQ(whole[3].event, "message");
  EXPECT_EQ(whole[6].data, "");
  EXPECT_EQ(whole[7].event, "named");
  EXPECT_EQ(whole[8].data, "tail");  // dispatched at the end of the stream
  // Every first split point a, with second points b stepping by 3 from a, cuts the stream into
  // three pieces. This includes cuts between a CR and its LF, which must not end an extra line.
  // Every cut must give the same events as the whole stream.
  for (size_t a = 0; a <= stream.size(); ++a) {
    for (size_t b = a; b <= stream.size(); b += 3) {
      sse::Reader r;
      std::vector<sse::Event> got;
      for (auto piece : {stream.substr(0, a), stream.substr(a, b - a), stream.substr(b)}) {
        auto ev = r.feed(piece);
        got.insert(got.end(), ev.begin(), ev.end());
      }
      auto rest = r.finish();
      got.insert(got.end(), rest.begin(), rest.end());
      ASSERT_EQ(got.size(), whole.size()) << a << "," << b;
      for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].data, whole[i].data) << a << "," << b;
        EXPECT_EQ(got[i].event, whole[i].event);
        EXPECT_EQ(got[i].id, whole[i].id);
      }
      // Only the data, most of it read in place: the same.
      sse::Reader d;
      std::vector<std::string> data;
      for (auto piece : {stream.substr(0, a), stream.substr(a, b - a), stream.substr(b)})
        d.each_data(piece, [&](std::string_view v) { data.emplace_back(v); });
      d.each_at_end([&](const sse::Event& ev) { data.push_back(ev.data); });
      ASSERT_EQ(data.size(), whole.size()) << a << "," << b;
      for (size_t i = 0; i < data.size(); ++i) EXPECT_EQ(data[i], whole[i].data) << a << "," << b << " #" << i;
    }
  }
}

// The splitter returns whole lines with the "data:" prefix kept. A CR and an LF that arrive in
// separate feeds end one line, and finish() returns the unterminated tail.
TEST(SseReader, LinesKeepDataPrefixForLineBasedParsers) {
  sse::LineSplitter s;
  auto lines = s.feed("data: a\r");
  auto more = s.feed("\ndata:b\nrest");
  lines.insert(lines.end(), more.begin(), more.end());
  auto tail = s.finish();
  lines.insert(lines.end(), tail.begin(), tail.end());
  EXPECT_EQ(lines, (std::vector<std::string>{"data: a", "data:b", "rest"}));
}
