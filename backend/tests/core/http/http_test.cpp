// The HTTP core in-process: router, error conventions, request bounds, streamed responses and
// the server's stop.
#include "core/http/http.hpp"
#include "host/request_policy.hpp"
#include "host/server.hpp"
#include "fixtures/eventually.hpp"
#include "fixtures/http_client.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace velmora::http {
namespace {
using fixtures::HttpClient;
using namespace std::chrono_literals;

// Returns a handler that answers with its own name and every bound path parameter, so a test can
// tell which route matched and what it captured.
Handler echo(std::string name) {
  return [name](Request& req) -> asio::awaitable<Response> {
    json params = json::object();
    for (const auto& [k, v] : req.params) params[k] = v;
    co_return Response::json_body({{"route", name}, {"params", params}});
  };
}

// Builds a request with only a method and a path, which is all routing reads.
asio::awaitable<Response> run(Router& r, std::string method, std::string path) {
  Request req;
  req.method = std::move(method);
  req.path = std::move(path);
  co_return co_await r.dispatch(req);
}

// Runs dispatch on a private io_context, and io.run() returns once the single coroutine finishes.
// The completion handler rethrows, so an exception from a route fails the test and out is never
// left unset.
Response dispatch(Router& r, std::string method, std::string path) {
  asio::io_context io;
  std::optional<Response> out;
  asio::co_spawn(io, run(r, method, path), [&](std::exception_ptr ep, Response res) {
    if (ep) std::rethrow_exception(ep);
    out = std::move(res);
  });
  io.run();
  return std::move(*out);
}

// Routes are tried in the order they were added, so the literal "/sessions/search" wins over
// "{session_id}". A plain parameter takes exactly one non-empty segment, while {name:path} takes
// the rest including slashes and may be empty. HEAD is served by the GET route. A path matched
// only under other methods answers 405, and any other miss answers 404.
TEST(Router, MatchesInOrderWithParametersAndAnswers404And405) {
  Router r;
  r.get("/sessions/search", echo("search"));
  r.get("/sessions/{session_id}", echo("one"));
  r.del("/sessions/{session_id}", echo("delete"));
  r.get("/fts/index/{workspace:path}", echo("fts"));
  r.get("/m/{rest:path}", echo("mobile"));
  struct Case {
    std::string method, path;
    int status;
    std::string route;
    json params;
  } cases[] = {
      {"GET", "/sessions/search", 200, "search", json::object()},
      {"GET", "/sessions/abc", 200, "one", {{"session_id", "abc"}}},
      {"HEAD", "/sessions/abc", 200, "one", {{"session_id", "abc"}}},
      {"DELETE", "/sessions/abc", 200, "delete", {{"session_id", "abc"}}},
      {"POST", "/sessions/abc", 405, "", nullptr},
      {"GET", "/sessions/abc/more", 404, "", nullptr},
      {"GET", "/sessions", 404, "", nullptr},
      {"GET", "/fts/index/home/u/project", 200, "fts", {{"workspace", "home/u/project"}}},
      {"GET", "/m/", 200, "mobile", {{"rest", ""}}},
      {"GET", "/m/task/x/y", 200, "mobile", {{"rest", "task/x/y"}}},
      {"GET", "/nothing", 404, "", nullptr},
  };
  // Error rows leave route and params unset because only the "detail" text of the JSON error body
  // is checked.
  for (const auto& c : cases) {
    Response res = dispatch(r, c.method, c.path);
    EXPECT_EQ(res.status, c.status) << c.method << " " << c.path;
    json body = json::parse(res.body);
    if (c.status == 200) {
      EXPECT_EQ(body["route"], c.route) << c.path;
      EXPECT_EQ(body["params"], c.params) << c.path;
    } else {
      EXPECT_EQ(body["detail"], c.status == 404 ? "Not Found" : "Method Not Allowed");
    }
  }
}

// Each helper throws HttpError 422 whose detail is an array of problems. Each problem carries loc
// ["body", field] and a type naming what went wrong.
TEST(Validation, FieldHelpersAnswer422WithAListOfProblems) {
  // Returns the 422 detail. If fn does not throw, it records a failure and returns null.
  auto detail_of = [](auto fn) -> json {
    try {
      fn();
    } catch (const HttpError& e) {
      EXPECT_EQ(e.status, 422);
      return e.detail;
    }
    ADD_FAILURE() << "no 422";
    return nullptr;
  };
  json d = detail_of([] { require_string(json::object(), "text"); });
  ASSERT_TRUE(d.is_array());
  EXPECT_EQ(d[0]["loc"], (json{"body", "text"}));
  EXPECT_EQ(d[0]["type"], "missing");
  d = detail_of([] { require_string(json{{"text", 5}}, "text"); });
  EXPECT_EQ(d[0]["type"], "string_type");
  d = detail_of([] { optional_int(json{{"n", "x"}}, "n"); });
  EXPECT_EQ(d[0]["type"], "int_type");
  d = detail_of([] { optional_bool(json{{"b", 1}}, "b"); });
  EXPECT_EQ(d[0]["type"], "bool_type");
  Request bad;
  bad.body = "{not json";
  d = detail_of([&] { bad.json_body(); });
  EXPECT_EQ(d[0]["type"], "json_invalid");
  // An explicit null is treated as absent, not as a type error.
  EXPECT_FALSE(optional_string(json{{"s", nullptr}}, "s").has_value());
}

// A host is loopback by name (case-insensitive) or address, with an optional numeric port, and
// IPv6 only in brackets. Suffixes after a loopback name, a non-numeric port and the empty string
// are rejected.
TEST(RequestPolicy, LoopbackHostsAndAllowedOrigins) {
  for (const char* h : {"127.0.0.1", "127.0.0.1:8000", "localhost", "LOCALHOST:1", "[::1]", "[::1]:9"})
    EXPECT_TRUE(is_loopback_host(h)) << h;
  for (const char* h : {"evil.com", "127.0.0.1.evil.com", "localhost.evil", "[::2]", "127.0.0.1:x", "",
                        "[::1]evil", "10.0.0.1"})
    EXPECT_FALSE(is_loopback_host(h)) << h;
  // Allowed: the app scheme, http on a loopback host with exactly the configured port, and each
  // entry of extra_origins. That list is comma-separated, with spaces and a trailing slash
  // ignored. The scheme must match, so https on the right port is refused.
  OriginPolicy p;
  p.port = 8123;
  p.extra_origins = "http://localhost:3000, https://dev.example/";
  for (const char* o : {"velmora-app://localhost", "http://127.0.0.1:8123", "http://localhost:8123",
                        "http://localhost:3000", "https://dev.example"})
    EXPECT_TRUE(p.allows(o)) << o;
  for (const char* o : {"http://127.0.0.1:8124", "https://127.0.0.1:8123", "null", "http://evil.com",
                        "https://tunnel.example"})
    EXPECT_FALSE(p.allows(o)) << o;
  // A tunnel URL is compared by scheme and host only, path and query dropped, and only while
  // remote_access is on.
  p.tunnel_origins = {"https://tunnel.example/m?token=1"};
  EXPECT_FALSE(p.allows("https://tunnel.example"));  // only while remote access is on
  p.remote_access = true;
  EXPECT_TRUE(p.allows("https://tunnel.example"));
}

constexpr std::uint64_t kFnvBasis = 1469598103934665603ull;
// 64-bit FNV-1a: XOR each byte in, then multiply, wrapping modulo 2^64. Passing a previous digest
// as h continues it, so fnv1a(b, fnv1a(a)) equals fnv1a(a + b), and a body digested piece by piece
// matches its whole-body digest.
std::uint64_t fnv1a(std::string_view data, std::uint64_t h = kFnvBasis) {
  for (unsigned char c : data) h = (h ^ c) * 1099511628211ull;
  return h;
}

// A real server on a loopback port, run on its own thread.
class ServerTest : public ::testing::Test {
 protected:
  // Adds every route before the Server is built, then listens and starts the io thread. It takes
  // Options by value so streams_body can be filled in, and it must run once, before client() or
  // port().
  void start(Server::Options options = {}) {
    // A gathered body: it is bounded by max_body_bytes and fully in req.body before the handler
    // runs.
    router.post("/echo", [](Request& req) -> asio::awaitable<Response> {
      co_return Response::text(req.body);
    });
    // Streamed bodies: /sink reads all of it and answers its length and FNV-1a digest;
    // /ignore reads none of it.
    router.post(
        "/sink",
        [](Request& req) -> asio::awaitable<Response> {
          // On streamed routes read() yields pieces until an empty view marks the end of the body,
          // and req.body stays empty.
          std::uint64_t bytes = 0, digest = kFnvBasis;
          while (true) {
            std::string_view piece = co_await req.body_reader->read();
            if (piece.empty()) break;
            bytes += piece.size();
            digest = fnv1a(piece, digest);
          }
          co_return Response::json_body({{"bytes", bytes}, {"digest", digest}, {"body", req.body}});
        },
        BodyMode::streamed);
    // Answers without touching body_reader, leaving the server to deal with the unread body.
    router.post(
        "/ignore", [](Request&) -> asio::awaitable<Response> { co_return Response::text("ignored"); },
        BodyMode::streamed);
    // Lets the server ask the router, from the head alone, whether a route streams. It then knows
    // whether to gather the body, apply max_body_bytes or answer Expect: 100-continue up front.
    options.streams_body = [this](const Request& req) { return router.streams_body(req); };
    // The throw always happens. The unreachable co_return makes the lambda a coroutine.
    router.get("/fail", [](Request&) -> asio::awaitable<Response> {
      throw HttpError(409, "Conflict here");
      co_return Response{};
    });
    router.get("/stream", [this](Request&) -> asio::awaitable<Response> {
      // Sends one event, then polls closed() every 20 ms, and sets stream_ended only after the
      // server closes the writer.
      co_return Response::streamed("text/event-stream", [this](StreamWriter& out) -> asio::awaitable<void> {
        // Sends one frame, then waits for the server to close (polling as a producer does).
        co_await out.write("event: hello\ndata: {\"n\":1}\n\n");
        // The timer runs on the stream coroutine's own executor.
        asio::steady_timer t(co_await asio::this_coro::executor);
        while (!out.closed()) {
          t.expires_after(20ms);
          co_await t.async_wait(asio::use_awaitable);
        }
        stream_ended = true;
      });
    });
    // Writes until the client is dropped: a client that never reads fills the socket buffers.
    router.get("/flood", [this](Request&) -> asio::awaitable<Response> {
      // write() returns false once the chunk cannot be delivered, which ends the loop and sets
      // flood_ended.
      co_return Response::streamed("text/plain", [this](StreamWriter& out) -> asio::awaitable<void> {
        // 64 KiB chunks fill the socket buffers of a client that never reads within a few writes.
        const std::string chunk(64 * 1024, 'x');
        while (co_await out.write(chunk)) {
        }
        flood_ended = true;
      });
    });
    // Turns an HttpError from any route into an error response with its status and detail. Other
    // exceptions pass through to the Server.
    server = std::make_unique<Server>(io, [this](Request& req) -> asio::awaitable<Response> {
      try {
        co_return co_await router.dispatch(req);
      } catch (const HttpError& e) {
        co_return Response::error(e.status, e.detail);
      }
    }, options);
    // Port 0 lets the OS choose a free port, and port() reads it back.
    server->listen("127.0.0.1", 0);
    server->start();
    // The server runs on its own thread so the test thread can act as a blocking client.
    thread = std::thread([this] { io.run(); });
  }
  // stop() is a coroutine, so it is spawned on the server's io_context and the test thread blocks
  // on a promise until it completes. Any exception from stop is dropped. This needs the io thread
  // to be running.
  void stop_server(std::chrono::milliseconds grace) {
    std::promise<void> done;
    asio::co_spawn(io, server->stop(grace), [&](std::exception_ptr) { done.set_value(); });
    done.get_future().wait();
  }
  // Stops gracefully unless the test already did, then stops io and joins the thread. When start()
  // never ran, server is null and only the io stop and join happen.
  void TearDown() override {
    if (server && !server->stopping()) stop_server(100ms);
    io.stop();
    if (thread.joinable()) thread.join();
  }
  HttpClient client() const { return HttpClient(server->port()); }

  asio::io_context io;
  Router router;
  std::unique_ptr<Server> server;
  std::thread thread;
  // Atomic because the flags are set on the io thread and read from the test thread.
  std::atomic<bool> stream_ended{false};
  std::atomic<bool> flood_ended{false};
};

// Bounds: a 4096-byte body exceeds the 1024-byte limit and gives 413. A 4096-byte header exceeds
// the 2048-byte limit and gives 431. A malformed request line gives 400. None of these stops the
// server from answering later requests.
TEST_F(ServerTest, ErrorsAndRequestBounds) {
  Server::Options o;
  o.max_body_bytes = 1024;
  o.max_header_bytes = 2048;
  start(o);
  auto c = client();
  EXPECT_EQ(c.post("/echo", "hello").body, "hello");
  auto fail = c.get("/fail");
  EXPECT_EQ(fail.status, 409);
  EXPECT_EQ(fail.json(), (json{{"detail", "Conflict here"}}));
  EXPECT_EQ(fail.header("content-type"), "application/json");
  auto big = c.post("/echo", std::string(4096, 'x'));
  EXPECT_EQ(big.status, 413);
  EXPECT_EQ(big.json()["detail"], "Request body too large");
  auto head = c.get("/echo", {{"X-Big", std::string(4096, 'h')}});
  EXPECT_EQ(head.status, 431);
  auto garbage = c.raw("NOT A REQUEST\r\n\r\n");
  EXPECT_EQ(garbage.status, 400);
  // The server still answers after all of that.
  EXPECT_EQ(c.post("/echo", "again").body, "again");
}

// Deterministic bytes that vary with the index and with each 4096-byte block, so a dropped,
// doubled or shifted byte changes the data. For example, i=1 gives 131, i=2 gives 262&0xFF=6, and
// i=4096 gives 1 because 4096*131 is a multiple of 256.
std::string pattern_bytes(std::size_t n) {
  std::string out(n, '\0');
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>((i * 131 + i / 4096) & 0xFF);
  return out;
}

// Builds a request head ending in the blank line. Each header in extra must end in \r\n, and the
// caller appends the body.
std::string post_head(std::string_view target, std::string_view extra) {
  return "POST " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + std::string(extra) + "\r\n";
}

// Encodes a chunked body: each piece as a hex size line, the data and CRLF, then the zero-size
// terminator. The 3145745-byte body cut at 70000 (hex 11170) gives 44 full chunks and a last chunk
// of 65745.
std::string chunked(std::string_view body, std::size_t piece) {
  std::string out;
  for (std::size_t i = 0; i < body.size(); i += piece) {
    auto part = body.substr(i, piece);
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", part.size());
    out += size;
    out += part;
    out += "\r\n";
  }
  return out + "0\r\n\r\n";
}

// The sizes straddle 64 KiB. The second send puts a whole second request in the same write, so it
// has to be parsed from the bytes that follow the first body.
TEST_F(ServerTest, GatheredBodiesOfAnySizeArriveWholeAndKeepTheConnection) {
  Server::Options o;
  o.max_body_bytes = 4 * 1024 * 1024;
  start(o);
  fixtures::RawConnection conn(server->port());
  // Around the read room a body is given, sent alone or with the next request right behind it
  // (which must survive the room being made and given back).
  for (std::size_t size : {std::size_t{1}, std::size_t{3000}, std::size_t{64 * 1024 - 1},
                           std::size_t{64 * 1024 + 1}, std::size_t{300 * 1024 + 7}}) {
    const std::string body = pattern_bytes(size);
    const std::string request =
        post_head("/echo", "Content-Length: " + std::to_string(size) + "\r\n") + body;
    ASSERT_TRUE(conn.send(request));
    auto alone = conn.read_response();
    ASSERT_EQ(alone.status, 200) << size;
    // EXPECT_TRUE on == keeps a failure from printing hundreds of kilobytes.
    EXPECT_TRUE(alone.body == body) << size;
    ASSERT_TRUE(conn.send(request + post_head("/echo", "Content-Length: 5\r\n") + "after"));
    auto first = conn.read_response();
    EXPECT_TRUE(first.body == body) << size;
    EXPECT_EQ(conn.read_response().body, "after") << size;
  }
}

// The bound is 1024, but /sink streams 3 MiB both with a length and chunked. The empty "body"
// field shows that nothing was gathered.
TEST_F(ServerTest, StreamedBodiesHaveNoBoundAndKeepTheConnection) {
  Server::Options o;
  o.max_body_bytes = 1024;
  start(o);
  const std::string body = pattern_bytes(3 * 1024 * 1024 + 17);
  fixtures::RawConnection conn(server->port());
  // Far over the bound, with a length and chunked, one after another on one connection.
  ASSERT_TRUE(conn.send(post_head("/sink", "Content-Length: " + std::to_string(body.size()) + "\r\n") + body));
  auto first = conn.read_response();
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.json()["bytes"], body.size());
  EXPECT_EQ(first.json()["digest"], fnv1a(body));
  EXPECT_EQ(first.json()["body"], "");  // nothing was gathered in memory
  ASSERT_TRUE(conn.send(post_head("/sink", "Transfer-Encoding: chunked\r\n") + chunked(body, 70000)));
  auto second = conn.read_response();
  ASSERT_EQ(second.status, 200) << second.body;
  EXPECT_EQ(second.json()["bytes"], body.size());
  EXPECT_EQ(second.json()["digest"], fnv1a(body));
  // A small body the handler left unread is drained: the connection serves the next request.
  ASSERT_TRUE(conn.send(post_head("/ignore", "Content-Length: 20000\r\n") + std::string(20000, 'i')));
  auto ignored = conn.read_response();
  EXPECT_EQ(ignored.status, 200);
  // No Connection header means the connection stays open after the unread 20000 bytes were
  // drained.
  EXPECT_FALSE(ignored.header("connection"));
  // Other routes keep their bound, on the same connection.
  ASSERT_TRUE(conn.send(post_head("/echo", "Content-Length: 5\r\n") + "hello"));
  EXPECT_EQ(conn.read_response().body, "hello");
  // 4096 bytes on a gathered route still gets 413, and the server then closes the connection.
  ASSERT_TRUE(conn.send(post_head("/echo", "Content-Length: 4096\r\n") + std::string(4096, 'x')));
  EXPECT_EQ(conn.read_response().status, 413);
  EXPECT_TRUE(conn.wait_closed());

  // A large unread rest is not drained: the answer arrives whole and closes the connection.
  fixtures::RawConnection big(server->port());
  // Declares 1 GiB but sends only 2 MiB. The answer must come without the rest, marked Connection:
  // close.
  ASSERT_TRUE(big.send(post_head("/ignore", "Content-Length: 1073741824\r\n") + std::string(2 * 1024 * 1024, 'b')));
  auto refused = big.read_response();
  EXPECT_EQ(refused.status, 200);
  EXPECT_EQ(refused.body, "ignored");
  EXPECT_EQ(refused.header("connection"), "close");
  EXPECT_TRUE(big.wait_closed());
}

// 100 Continue comes only for routes whose body will be read: the streamed /sink and the gathered
// /echo.
TEST_F(ServerTest, ExpectContinueIsAnsweredOnlyWhenTheBodyIsWanted) {
  start();
  fixtures::RawConnection conn(server->port());
  for (std::string target : {"/sink", "/echo"}) {
    ASSERT_TRUE(conn.send(post_head(target, "Content-Length: 5\r\nExpect: 100-continue\r\n")));
    EXPECT_EQ(conn.read_response().status, 100) << target;
    ASSERT_TRUE(conn.send("hello"));
    auto done = conn.read_response();
    ASSERT_EQ(done.status, 200) << target;
    if (target == "/sink") EXPECT_EQ(done.json()["bytes"], 5);
    else EXPECT_EQ(done.body, "hello");
  }
  // A handler that answers without reading: no "100 Continue", and the client that held its
  // body back is told the connection ends.
  ASSERT_TRUE(conn.send(post_head("/ignore", "Content-Length: 5\r\nExpect: 100-continue\r\n")));
  auto answer = conn.read_response();
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.header("connection"), "close");
  EXPECT_TRUE(conn.wait_closed());
}

// Lowers the write time limit to 1 s so a stalled write gives up quickly.
TEST_F(ServerTest, AClientThatStopsReadingIsDroppedAfterTheWriteTimeLimit) {
  Server::Options o;
  o.write_timeout = 1s;
  start(o);
  // A separate io_context and a blocking socket, so the client never reads and never shares the
  // server's loop.
  asio::io_context client_io;
  asio::ip::tcp::socket sock(client_io);
  sock.connect({asio::ip::make_address("127.0.0.1"), server->port()});
  const std::string request = "GET /flood HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  asio::write(sock, asio::buffer(request));
  // Never read: the server's writes stall and must give up on their own time limit.
  EXPECT_TRUE(fixtures::eventually([&] { return flood_ended.load(); }));
}

// The 240 s grace and the 200 s check show that stop() returned because the stream ended, not
// because the grace ran out. The client then sees the stream end.
TEST_F(ServerTest, StopEndsAnOpenStreamPromptly) {
  start();
  auto stream = client().open_stream("/stream");
  EXPECT_EQ(stream->status(), 200);
  auto frame = stream->next_event(10s);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->event, "hello");
  EXPECT_EQ(frame->json()["n"], 1);
  // A grace far beyond any load: stop() returns early only because the stream ended.
  auto t0 = std::chrono::steady_clock::now();
  stop_server(240s);
  EXPECT_TRUE(stream_ended);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 200s);
  EXPECT_TRUE(stream->wait_end(10s));
}

}  // namespace
}  // namespace velmora::http
