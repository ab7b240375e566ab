#include "supervisor/loopback_http.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace velmora::desktop {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

asio::awaitable<HttpOutcome> loopback_request(std::string method, std::uint16_t port,
                                              std::string target,
                                              std::chrono::milliseconds timeout) {
  HttpOutcome out;
  auto ex = co_await asio::this_coro::executor;
  beast::tcp_stream stream(ex);
  boost::system::error_code ec;
  // One expiry covers connect, write and header read together; it is not reset between steps, so a
  // slow connect leaves less time for the reply.
  stream.expires_after(timeout);
  asio::ip::tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), port);
  co_await stream.async_connect(ep, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    out.error = ec.message();
    co_return out;
  }
  http::request<http::empty_body> req(http::string_to_verb(method), target, 11);
  req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  req.set(http::field::connection, "close");
  if (req.method() == http::verb::post) req.content_length(0);
  co_await http::async_write(stream, req, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    out.error = ec.message();
    co_return out;
  }
  beast::flat_buffer buf;
  http::response_parser<http::empty_body> parser;
  // skip(true) makes the parser treat the response as bodiless, so async_read_header finishes at
  // the end of the header.
  parser.skip(true);
  co_await http::async_read_header(stream, buf, parser,
                                   asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    out.error = ec == beast::error::timeout ? "request timed out" : ec.message();
    co_return out;
  }
  out.answered = true;
  out.status = static_cast<int>(parser.get().result_int());
  stream.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ec);
  co_return out;
}

}  // namespace velmora::desktop
