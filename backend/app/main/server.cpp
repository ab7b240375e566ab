/*
 * A small HTTP/1.1 server on Beast. accept_loop takes connections and spawns serve for each one;
 * serve reads requests one at a time, passes each to the App callback, and writes either a whole
 * response with Content-Length or a chunked streamed response through ChunkWriter. Impl is shared
 * by the coroutines it spawns, each of which holds self. Its stopping flag, connections list and
 * in_flight count are what stop() uses to close idle connections, end streams and wait for running
 * handlers. listen must be called before start, because accept_loop needs an open acceptor.
 */
#include "app/main/server.hpp"

#include "app/main/log.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <list>
#include <sstream>

namespace velmora::http {
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using asio::use_awaitable;

namespace {

// busy lets stop() cancel only the connections that are waiting for a request, and leave those
// with a request in progress open until the grace period ends.
struct Connection {
  beast::tcp_stream stream;
  bool streaming = false;  // inside a streamed response
  bool busy = false;       // a request is being handled
  explicit Connection(tcp::socket s) : stream(std::move(s)) {}
};

// The path is percent-decoded and normalised. Query pairs are split on '&' and then at the first
// '=', and kept in order with duplicates: "/a?x=1&&y&x=2" gives x=1, y="" and x=2, and the empty
// piece between "&&" is dropped.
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

// Frames each piece as an HTTP/1.1 chunk: size in hex, CRLF, data, CRLF, so "hello" goes out as
// "5\r\nhello\r\n". Empty pieces are skipped, because a zero-size chunk would end the body early.
class ChunkWriter final : public StreamWriter {
 public:
  ChunkWriter(Connection& c, const bool& server_stopping) : conn_(c), stopping_(server_stopping) {}
  asio::awaitable<bool> write(std::string_view chunk) override {
    // stopping_ refers to Impl::stopping, so once stop() sets it every later write returns false
    // and the producer can end the stream.
    if (closed()) co_return false;
    if (chunk.empty()) co_return true;
    std::ostringstream head;
    head << std::hex << chunk.size() << "\r\n";
    std::string frame = head.str();
    frame.append(chunk);
    frame.append("\r\n");
    // Each chunk has 30 s to go out, and a stalled peer marks the writer as failed. The expiry is
    // cleared afterwards so the stream may idle between chunks.
    conn_.stream.expires_after(std::chrono::seconds(30));
    auto [ec, n] = co_await asio::async_write(conn_.stream, asio::buffer(frame),
                                              asio::as_tuple(use_awaitable));
    conn_.stream.expires_never();
    if (ec) failed_ = true;
    co_return !failed_;
  }
  bool closed() const override { return failed_ || stopping_; }
  bool failed() const { return failed_; }

 private:
  Connection& conn_;
  const bool& stopping_;
  bool failed_ = false;
};

}  // namespace

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  asio::io_context& io;
  App app;
  Options options;
  tcp::acceptor acceptor;
  bool stopping = false;
  // Holds weak pointers so that the list does not keep finished connections alive; expired entries
  // are pruned on each accepted connection.
  std::list<std::weak_ptr<Connection>> connections;
  // Counts requests from dispatch until their response has been written; stop() polls it.
  std::size_t in_flight = 0;

  Impl(asio::io_context& i, App a, Options o)
      : io(i), app(std::move(a)), options(o), acceptor(i) {}

  asio::awaitable<void> accept_loop() {
    // Holding self keeps Impl alive for as long as the loop runs, even after the Server object is
    // gone.
    auto self = shared_from_this();
    while (!stopping) {
      auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(use_awaitable));
      if (ec) {
        // Other accept errors are skipped and accepting goes on.
        if (stopping || ec == asio::error::operation_aborted) break;
        continue;
      }
      // Streamed responses write many small pieces: without this, Nagle's algorithm holds each
      // one back until the peer's (delayed) acknowledgement of the previous one.
      boost::system::error_code nodelay_ec;
      socket.set_option(tcp::no_delay(true), nodelay_ec);
      auto conn = std::make_shared<Connection>(std::move(socket));
      connections.remove_if([](const auto& w) { return w.expired(); });
      connections.push_back(conn);
      // serve is detached; the connection lives through the shared_ptr in serve's frame, and the
      // list only observes it.
      asio::co_spawn(io, serve(conn), asio::detached);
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
        // An IPv4 client on a dual-stack socket appears as ::ffff:a.b.c.d and is reported as plain
        // a.b.c.d.
        if (addr.is_v6() && addr.to_v6().is_v4_mapped())
          addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
        peer = addr.to_string();
      }
    }
    while (!stopping) {
      // A Beast parser handles one message, so there is a fresh one per request. The buffer is
      // kept across requests, so bytes already read for a pipelined next request are not lost.
      bhttp::request_parser<bhttp::string_body> parser;
      parser.header_limit(static_cast<std::uint32_t>(options.max_header_bytes));
      parser.body_limit(options.max_body_bytes);
      // The idle timeout covers both waiting for a request and reading it. The expiry is cleared
      // before handling, so a slow handler is not cut off.
      conn->stream.expires_after(options.idle_timeout);
      auto [ec, n] = co_await bhttp::async_read(conn->stream, buffer, parser,
                                                asio::as_tuple(use_awaitable));
      if (ec) {
        // Oversized or malformed requests get an answer; a closed or idle connection does not.
        std::optional<Response> refusal;
        if (ec == bhttp::error::body_limit) refusal = Response::error(413, "Request body too large");
        else if (ec == bhttp::error::header_limit)
          refusal = Response::error(431, "Request header fields too large");
        else if (ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category() &&
                 ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message)
          refusal = Response::error(400, "Bad Request");
        // A refusal is sent with keep-alive off, and the loop ends after it whether or not it was
        // written.
        if (refusal && !stopping) co_await write_whole(*conn, *refusal, false, false);
        break;
      }
      conn->stream.expires_never();
      auto& msg = parser.get();
      Request req;
      req.method = std::string(msg.method_string());
      req.target = std::string(msg.target());
      split_target(req.target, req);
      // For a repeated header name, only the last value is kept.
      for (const auto& f : msg) req.headers[std::string(f.name_string())] = std::string(f.value());
      req.body = std::move(msg.body());
      req.peer_address = peer;
      bool keep_alive = msg.keep_alive();
      bool head_only = req.method == "HEAD";

      Response res;
      // busy and in_flight cover both the handler and the response write, so stop() waits until
      // the response has been sent, not just produced.
      conn->busy = true;
      ++in_flight;
      try {
        res = co_await app(req);
      } catch (const HttpError& e) {
        res = Response::error(e.status, e.detail);
      } catch (const std::exception& e) {
        log::get("http")->error("Unhandled error in {} {}: {}", req.method, req.path, e.what());
        res = Response::text("Internal Server Error", "text/plain; charset=utf-8", 500);
      }
      bool ok;
      if (res.stream) {
        ok = co_await write_streamed(*conn, res, keep_alive);
      } else {
        ok = co_await write_whole(*conn, res, keep_alive, head_only);
      }
      --in_flight;
      conn->busy = false;
      // The connection ends after a failed write, after a request without keep-alive, or once the
      // server is stopping.
      if (!ok || !keep_alive || stopping) break;
    }
    boost::system::error_code ignore;
    // A shutdown error is ignored, because the peer may already be gone.
    conn->stream.socket().shutdown(tcp::socket::shutdown_both, ignore);
    conn->stream.close();
  }

  // Builds the status line, the response headers, then either Content-Length when the length is
  // known or chunked transfer encoding. Example: a 404 with length 9 and keep-alive off gives
  // "HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\nConnection: close\r\n\r\n".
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
    // For HEAD, Content-Length still gives the body's size while the body itself is left out.
    std::string data = head_block(res, keep_alive, res.body.size());
    if (!head_only) data += res.body;
    conn.stream.expires_after(std::chrono::seconds(60));
    auto [ec, n] = co_await asio::async_write(conn.stream, asio::buffer(data),
                                              asio::as_tuple(use_awaitable));
    conn.stream.expires_never();
    co_return !ec;
  }

  asio::awaitable<bool> write_streamed(Connection& conn, Response& res, bool keep_alive) {
    std::string head = head_block(res, keep_alive, std::nullopt);
    auto [ec, n] = co_await asio::async_write(conn.stream, asio::buffer(head),
                                              asio::as_tuple(use_awaitable));
    if (ec) co_return false;
    conn.streaming = true;
    ChunkWriter writer(conn, stopping);
    try {
      // If the stream throws, this returns false without the terminating chunk, and serve then
      // closes the connection, so the client sees an incomplete body.
      co_await res.stream(writer);
    } catch (const std::exception& e) {
      log::get("http")->error("Streamed response failed: {}", e.what());
      conn.streaming = false;
      co_return false;
    }
    conn.streaming = false;
    // After a failed chunk write the final chunk is not attempted, and the caller closes the
    // connection.
    if (writer.failed()) co_return false;
    // A zero-size chunk with an empty trailer ends a chunked body.
    static const std::string last = "0\r\n\r\n";
    auto [ec2, n2] = co_await asio::async_write(conn.stream, asio::buffer(last),
                                                asio::as_tuple(use_awaitable));
    co_return !ec2;
  }
};

Server::Server(asio::io_context& io, App app, Options options)
    : impl_(std::make_shared<Impl>(io, std::move(app), options)) {}

Server::~Server() = default;

// reuse_address lets a restarted server bind while old sockets on the port are in TIME_WAIT. No
// error_code is passed, so a failure to open, bind or listen throws.
void Server::listen(const std::string& address, std::uint16_t port) {
  tcp::endpoint ep(asio::ip::make_address(address), port);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(asio::socket_base::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen(asio::socket_base::max_listen_connections);
}

// After listening on port 0, this gives the port the system chose.
std::uint16_t Server::port() const { return impl_->acceptor.local_endpoint().port(); }

void Server::start() { asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached); }

bool Server::stopping() const { return impl_->stopping; }

// Sets the flag, closes the acceptor and cancels the pending reads of idle connections. It then
// polls every 20 ms until in_flight reaches zero or the grace period has passed, and finally
// closes every remaining socket. With a 5000 ms grace, a handler still running after 5 s has its
// socket closed under it.
asio::awaitable<void> Server::stop(std::chrono::milliseconds grace) {
  // Copying the shared_ptr keeps Impl alive while stop is suspended, even if the Server is
  // destroyed.
  auto impl = impl_;
  impl->stopping = true;
  boost::system::error_code ignore;
  impl->acceptor.close(ignore);
  // Idle keep-alive connections are closed now; streamed responses see closed() and end.
  for (auto& weak : impl->connections) {
    // Cancelling the pending read of an idle connection ends its serve loop; connections marked
    // busy are left to finish.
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
