#include "host/server.hpp"

#include "api/errors.hpp"
#include "common/spawn_logged.hpp"

#include "core/log/log.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <list>
#include <vector>

namespace velmora::http {
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using asio::use_awaitable;

namespace {

struct Connection {
  beast::tcp_stream stream;
  bool streaming = false;  // inside a streamed response
  bool busy = false;       // a request is being handled
  explicit Connection(tcp::socket s) : stream(std::move(s)) {}
};

void split_target(std::string_view target, Request& req) {
  auto q = target.find('?');
  std::string_view path = target.substr(0, q);
  req.path = normalise_path(percent_decode(path));
  if (q == std::string_view::npos) return;
  std::string_view rest = target.substr(q + 1);
  while (!rest.empty()) {
    auto amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    if (!pair.empty()) {
      auto eq = pair.find('=');
      std::string key = percent_decode(pair.substr(0, eq), true);
      std::string value = eq == std::string_view::npos ? "" : percent_decode(pair.substr(eq + 1), true);
      req.query.emplace_back(std::move(key), std::move(value));
    }
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
}

const char* reason(int status) {
  return bhttp::obsolete_reason(static_cast<bhttp::status>(status)).data();
}

class ChunkWriter final : public StreamWriter {
 public:
  ChunkWriter(Connection& c, const bool& server_stopping, std::chrono::seconds write_timeout)
      : conn_(c), stopping_(server_stopping), write_timeout_(write_timeout) {}
  // The chunk's size line, the chunk and its end in one gathered write, copying none.
  asio::awaitable<bool> write(std::string_view chunk) override {
    if (closed()) co_return false;
    if (chunk.empty()) co_return true;
    char head[24];
    char* end = std::to_chars(head, head + sizeof head - 2, chunk.size(), 16).ptr;
    *end++ = '\r';
    *end++ = '\n';
    const std::array<asio::const_buffer, 3> buffers{
        asio::buffer(head, static_cast<std::size_t>(end - head)),
        asio::buffer(chunk.data(), chunk.size()), asio::buffer("\r\n", 2)};
    conn_.stream.expires_after(write_timeout_);
    auto [ec, n] = co_await asio::async_write(conn_.stream, buffers, asio::as_tuple(use_awaitable));
    conn_.stream.expires_never();
    if (ec) failed_ = true;
    co_return !failed_;
  }
  bool closed() const override { return failed_ || stopping_; }
  bool failed() const { return failed_; }

 private:
  Connection& conn_;
  const bool& stopping_;
  std::chrono::seconds write_timeout_;
  bool failed_ = false;
};

// How much of a streamed body a handler left unread is read and dropped to keep the connection.
constexpr std::uint64_t kDrainBudget = 1024 * 1024;

// Makes room in `buffer` for the rest of a body of `length` bytes, up to kBodyReadRoom; true
// when it grew the buffer (to be given back once the body is read).
constexpr std::size_t kBodyReadRoom = 64 * 1024;
bool body_room(beast::flat_buffer& buffer, boost::optional<std::uint64_t> length) {
  if (!length) return false;
  const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(*length, kBodyReadRoom));
  if (buffer.capacity() - buffer.size() >= want) return false;
  buffer.reserve(buffer.size() + want);
  return true;
}

// A streamed body has no bound on its size, so no bound on its total time either; instead it
// must keep up a minimum rate: at least kMinBodyRate bytes a second over every window of
// kRateWindow, or the connection is closed (a client trickling bytes would hold it forever).
constexpr std::chrono::seconds kRateWindow{15};
constexpr std::uint64_t kMinBodyRate = 4096;

// The body of a streamed request, read from the connection as the handler asks for it.
class BodyStream final : public BodyReader {
 public:
  using Parser = bhttp::request_parser<bhttp::buffer_body>;
  BodyStream(Connection& c, beast::flat_buffer& buffer, Parser& parser, bool expect_continue,
             std::chrono::seconds timeout, std::chrono::seconds write_timeout)
      : conn_(c), buffer_(buffer), parser_(parser), continue_pending_(expect_continue),
        timeout_(timeout), write_timeout_(write_timeout), chunk_(1024 * 1024) {
    buffer_.reserve(64 * 1024);  // socket reads are sized by the buffer's free room
  }

  asio::awaitable<std::string_view> read() override {
    if (parser_.is_done()) co_return std::string_view{};
    if (failed_) throw HttpError(400, "Incomplete request body");
    if (continue_pending_) {
      // The client holds the body back until it hears that the request was accepted.
      continue_pending_ = false;
      static const std::string line = "HTTP/1.1 100 Continue\r\n\r\n";
      conn_.stream.expires_after(write_timeout_);
      auto [ec, n] = co_await asio::async_write(conn_.stream, asio::buffer(line),
                                                asio::as_tuple(use_awaitable));
      conn_.stream.expires_never();
      if (ec) fail();
    }
    auto& body = parser_.get().body();
    while (!parser_.is_done()) {
      body.data = chunk_.data();
      body.size = chunk_.size();
      conn_.stream.expires_at(read_deadline());
      auto [ec, n] = co_await bhttp::async_read_some(conn_.stream, buffer_, parser_,
                                                     asio::as_tuple(use_awaitable));
      conn_.stream.expires_never();
      if (ec && ec != bhttp::error::need_buffer) fail();
      std::size_t got = chunk_.size() - body.size;
      count(got);
      if (got == 0) continue;
      // Fill the piece with what has already arrived, without waiting for more: fewer, larger
      // pieces make the handler's hand-offs to worker threads cheap.
      boost::system::error_code avail_ec;
      while (!parser_.is_done() && got < chunk_.size() &&
             conn_.stream.socket().available(avail_ec) > 0) {
        body.data = chunk_.data() + got;
        body.size = chunk_.size() - got;
        conn_.stream.expires_at(read_deadline());
        auto [ec2, n2] = co_await bhttp::async_read_some(conn_.stream, buffer_, parser_,
                                                         asio::as_tuple(use_awaitable));
        conn_.stream.expires_never();
        if (ec2 && ec2 != bhttp::error::need_buffer) fail();
        std::size_t before = got;
        got = chunk_.size() - body.size;
        count(got - before);
      }
      co_return std::string_view(chunk_.data(), got);
    }
    co_return std::string_view{};
  }

  // Reads and drops the rest of the body up to `budget` bytes; true when all of it arrived.
  asio::awaitable<bool> drain(std::uint64_t budget) {
    if (continue_pending_ || failed_) co_return false;  // the client waits for our answer
    timeout_ = std::chrono::seconds(10);
    try {
      while (!parser_.is_done()) {
        std::string_view piece = co_await read();
        if (piece.size() > budget) co_return false;
        budget -= piece.size();
      }
    } catch (const HttpError&) {
      co_return false;
    }
    co_return true;
  }

  bool done() const { return parser_.is_done(); }
  bool failed() const { return failed_; }

 private:
  [[noreturn]] void fail() {
    failed_ = true;
    throw HttpError(400, "Incomplete request body");
  }
  using Clock = std::chrono::steady_clock;
  static constexpr std::uint64_t kWindowBytes = kMinBodyRate * kRateWindow.count();
  // The idle limit, or less while the current window still lacks bytes. Only time spent
  // waiting for the client counts: a handler busy with what it read does not slow the client.
  Clock::time_point read_deadline() {
    read_started_ = Clock::now();
    auto deadline = read_started_ + timeout_;
    if (window_bytes_ < kWindowBytes)
      deadline = std::min(deadline, read_started_ + (kRateWindow - window_waited_));
    return deadline;
  }
  void count(std::size_t bytes) {
    window_waited_ += Clock::now() - read_started_;
    window_bytes_ += bytes;
    if (window_waited_ < kRateWindow) return;
    if (window_bytes_ < kWindowBytes) fail();
    window_waited_ = {};
    window_bytes_ = 0;
  }
  Connection& conn_;
  beast::flat_buffer& buffer_;
  Parser& parser_;
  bool continue_pending_;
  std::chrono::seconds timeout_;
  std::chrono::seconds write_timeout_;
  std::vector<char> chunk_;
  bool failed_ = false;
  Clock::time_point read_started_{};
  Clock::duration window_waited_{};
  std::uint64_t window_bytes_ = 0;
};

}  // namespace

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  asio::io_context& io;
  App app;
  Options options;
  tcp::acceptor acceptor;
  bool stopping = false;
  bool accepting = true;
  std::list<std::weak_ptr<Connection>> connections;
  std::size_t in_flight = 0;

  Impl(asio::io_context& i, App a, Options o)
      : io(i), app(std::move(a)), options(o), acceptor(i) {}

  asio::awaitable<void> accept_loop() {
    auto self = shared_from_this();
    // Out of descriptors (or another accept failure), the listening socket stays readable: an
    // immediate retry would spin. Wait, longer each time, while open connections go on.
    constexpr std::chrono::milliseconds kFirstPause{10}, kLongestPause{1000};
    std::chrono::milliseconds pause = kFirstPause;
    asio::steady_timer backoff(io);
    while (!stopping && accepting) {
      auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(use_awaitable));
      if (ec) {
        if (stopping || !accepting || ec == asio::error::operation_aborted) break;
        if (pause == kFirstPause) log::get("http")->warn("Accepting a connection failed: {}", ec.message());
        backoff.expires_after(pause);
        co_await backoff.async_wait(asio::as_tuple(use_awaitable));
        pause = std::min(pause * 2, kLongestPause);
        continue;
      }
      pause = kFirstPause;
      // Streamed responses write many small pieces: without this, Nagle's algorithm holds each
      // one back until the peer's (delayed) acknowledgement of the previous one.
      boost::system::error_code nodelay_ec;
      socket.set_option(tcp::no_delay(true), nodelay_ec);
      auto conn = std::make_shared<Connection>(std::move(socket));
      connections.remove_if([](const auto& w) { return w.expired(); });
      connections.push_back(conn);
      spawn_logged(io, "http-connection", serve(conn));
    }
  }

  asio::awaitable<void> serve(std::shared_ptr<Connection> conn) {
    auto self = shared_from_this();
    beast::flat_buffer buffer;
    std::string peer;
    {
      boost::system::error_code ec;
      auto ep = conn->stream.socket().remote_endpoint(ec);
      if (!ec) {
        auto addr = ep.address();
        if (addr.is_v6() && addr.to_v6().is_v4_mapped())
          addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
        peer = addr.to_string();
      }
    }
    bool linger = false;  // the peer may still be sending a body we did not read
    while (!stopping) {
      bhttp::request_parser<bhttp::empty_body> head_parser;
      head_parser.header_limit(static_cast<std::uint32_t>(options.max_header_bytes));
      head_parser.body_limit(boost::none);  // the route decides, once the header is known
      conn->stream.expires_after(options.idle_timeout);
      auto [ec, n] = co_await bhttp::async_read_header(conn->stream, buffer, head_parser,
                                                       asio::as_tuple(use_awaitable));
      if (ec) {
        co_await refuse(*conn, ec);
        break;
      }
      conn->stream.expires_never();
      Request req;
      {
        const auto& head = head_parser.get();
        req.method = std::string(head.method_string());
        req.target = std::string(head.target());
        split_target(req.target, req);
        for (const auto& f : head) req.headers[std::string(f.name_string())] = std::string(f.value());
      }
      req.peer_address = peer;
      bool keep_alive = head_parser.get().keep_alive();
      bool expect_continue = head_parser.get().version() >= 11 && !head_parser.is_done() &&
                             beast::iequals(head_parser.get()[bhttp::field::expect], "100-continue");

      if (!(options.streams_body && options.streams_body(req))) {
        bhttp::request_parser<bhttp::string_body> parser(std::move(head_parser));
        if (parser.content_length() && *parser.content_length() > options.max_body_bytes) {
          co_await refuse(*conn, bhttp::error::body_limit);
          linger = true;
          break;
        }
        parser.body_limit(options.max_body_bytes);
        if (expect_continue && !co_await send_continue(*conn, options.write_timeout)) break;
        if (!parser.is_done()) {
          // Socket reads are sized by the buffer's free room: a body larger than what the header
          // left would otherwise arrive a kilobyte per read.
          const bool large = body_room(buffer, parser.content_length());
          conn->stream.expires_after(options.idle_timeout);
          auto [ec2, n2] = co_await bhttp::async_read(conn->stream, buffer, parser,
                                                      asio::as_tuple(use_awaitable));
          if (large && buffer.size() == 0) buffer.shrink_to_fit();
          if (ec2) {
            co_await refuse(*conn, ec2);
            linger = ec2 == bhttp::error::body_limit;
            break;
          }
          conn->stream.expires_never();
        }
        req.body = std::move(parser.get().body());
        if (!co_await respond(*conn, req, keep_alive)) break;
        continue;
      }

      bhttp::request_parser<bhttp::buffer_body> parser(std::move(head_parser));
      parser.body_limit(boost::none);
      BodyStream body(*conn, buffer, parser, expect_continue, options.idle_timeout, options.write_timeout);
      req.body_reader = &body;
      conn->busy = true;
      ++in_flight;
      Response res = co_await run_app(req);
      // What the handler left unread is drained when it is small, so that the connection can
      // serve the next request; otherwise the answer closes the connection.
      if (!body.done() && !co_await body.drain(kDrainBudget)) {
        keep_alive = false;
        linger = !body.failed();
      }
      bool ok = co_await write_response(*conn, res, keep_alive, req.method == "HEAD");
      --in_flight;
      conn->busy = false;
      if (!ok || !keep_alive || stopping) break;
    }
    boost::system::error_code ignore;
    if (linger) {
      // Closing a socket with unread input resets the connection, which can destroy the answer
      // before the peer has read it: stop sending, then swallow its input for a moment.
      conn->stream.socket().shutdown(tcp::socket::shutdown_send, ignore);
      conn->stream.expires_after(std::chrono::seconds(2));
      std::array<char, 16384> sink;
      for (;;) {
        auto [ec, n] = co_await conn->stream.async_read_some(asio::buffer(sink),
                                                             asio::as_tuple(use_awaitable));
        if (ec) break;
      }
    }
    conn->stream.socket().shutdown(tcp::socket::shutdown_both, ignore);
    conn->stream.close();
  }

  // Oversized or malformed requests get an answer; a closed or idle connection does not.
  asio::awaitable<void> refuse(Connection& conn, boost::system::error_code ec) {
    std::optional<Response> refusal;
    if (ec == bhttp::error::body_limit) refusal = Response::error(413, "Request body too large");
    else if (ec == bhttp::error::header_limit)
      refusal = Response::error(431, "Request header fields too large");
    else if (ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category() &&
             ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message)
      refusal = Response::error(400, "Bad Request");
    if (refusal && !stopping) co_await write_whole(conn, *refusal, false, false);
  }

  static asio::awaitable<bool> send_continue(Connection& conn, std::chrono::seconds write_timeout) {
    static const std::string line = "HTTP/1.1 100 Continue\r\n\r\n";
    conn.stream.expires_after(write_timeout);
    auto [ec, n] = co_await asio::async_write(conn.stream, asio::buffer(line),
                                              asio::as_tuple(use_awaitable));
    conn.stream.expires_never();
    co_return !ec;
  }

  asio::awaitable<Response> run_app(Request& req) {
    Response res;
    try {
      res = co_await app(req);
    } catch (...) {
      res = api::error_response(req, std::current_exception());
    }
    co_return res;
  }

  asio::awaitable<bool> write_response(Connection& conn, Response& res, bool keep_alive, bool head_only) {
    if (res.stream) co_return co_await write_streamed(conn, res, keep_alive);
    co_return co_await write_whole(conn, res, keep_alive, head_only);
  }

  // Handles one request whose body has been read; false when the connection must end.
  asio::awaitable<bool> respond(Connection& conn, Request& req, bool keep_alive) {
    conn.busy = true;
    ++in_flight;
    Response res = co_await run_app(req);
    bool ok = co_await write_response(conn, res, keep_alive, req.method == "HEAD");
    --in_flight;
    conn.busy = false;
    co_return ok && keep_alive && !stopping;
  }

  static std::string head_block(const Response& res, bool keep_alive, std::optional<std::size_t> length) {
    std::string out = "HTTP/1.1 " + std::to_string(res.status) + " " + reason(res.status) + "\r\n";
    for (const auto& [k, v] : res.headers) out += k + ": " + v + "\r\n";
    if (length) {
      out += "Content-Length: " + std::to_string(*length) + "\r\n";
    } else {
      out += "Transfer-Encoding: chunked\r\n";
    }
    if (!keep_alive) out += "Connection: close\r\n";
    out += "\r\n";
    return out;
  }

  asio::awaitable<bool> write_whole(Connection& conn, const Response& res, bool keep_alive,
                                    bool head_only) {
    std::string data = head_block(res, keep_alive, res.body.size());
    if (!head_only) data += res.body;
    conn.stream.expires_after(options.write_timeout);
    auto [ec, n] = co_await asio::async_write(conn.stream, asio::buffer(data),
                                              asio::as_tuple(use_awaitable));
    conn.stream.expires_never();
    co_return !ec;
  }

  asio::awaitable<bool> write_streamed(Connection& conn, Response& res, bool keep_alive) {
    std::string head = head_block(res, keep_alive, std::nullopt);
    conn.stream.expires_after(options.write_timeout);
    auto [ec, n] = co_await asio::async_write(conn.stream, asio::buffer(head),
                                              asio::as_tuple(use_awaitable));
    conn.stream.expires_never();
    if (ec) co_return false;
    conn.streaming = true;
    ChunkWriter writer(conn, stopping, options.write_timeout);
    try {
      co_await res.stream(writer);
    } catch (const std::exception& e) {
      log::get("http")->error("Streamed response failed: {}", e.what());
      conn.streaming = false;
      co_return false;
    }
    conn.streaming = false;
    if (writer.failed()) co_return false;
    static const std::string last = "0\r\n\r\n";
    conn.stream.expires_after(options.write_timeout);
    auto [ec2, n2] = co_await asio::async_write(conn.stream, asio::buffer(last),
                                                asio::as_tuple(use_awaitable));
    conn.stream.expires_never();
    co_return !ec2;
  }
};

Server::Server(asio::io_context& io, App app, Options options)
    : impl_(std::make_shared<Impl>(io, std::move(app), options)) {}

Server::~Server() = default;

void Server::listen(const std::string& address, std::uint16_t port) {
  tcp::endpoint ep(asio::ip::make_address(address), port);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(asio::socket_base::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen(asio::socket_base::max_listen_connections);
}

std::uint16_t Server::port() const { return impl_->acceptor.local_endpoint().port(); }

void Server::start() { spawn_logged(impl_->io, "http-accept", impl_->accept_loop()); }

bool Server::stopping() const { return impl_->stopping; }

void Server::stop_accepting() {
  boost::system::error_code ignore;
  impl_->accepting = false;
  impl_->acceptor.close(ignore);
}

asio::awaitable<void> Server::stop(std::chrono::milliseconds grace) {
  auto impl = impl_;
  impl->stopping = true;
  boost::system::error_code ignore;
  impl->acceptor.close(ignore);
  // Idle keep-alive connections are closed now; streamed responses see closed() and end.
  for (auto& weak : impl->connections) {
    if (auto c = weak.lock(); c && !c->busy) c->stream.socket().cancel(ignore);
  }
  asio::steady_timer timer(impl->io);
  auto deadline = std::chrono::steady_clock::now() + grace;
  while (impl->in_flight > 0 && std::chrono::steady_clock::now() < deadline) {
    timer.expires_after(std::chrono::milliseconds(20));
    co_await timer.async_wait(asio::as_tuple(use_awaitable));
  }
  for (auto& weak : impl->connections) {
    if (auto c = weak.lock()) c->stream.socket().close(ignore);
  }
  impl->connections.clear();
}

}  // namespace velmora::http
