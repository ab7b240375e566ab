// HTTP/1.1 server on Boost.Beast: one coroutine per connection on the io_context thread.
#pragma once
#include "core/http/http.hpp"

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <memory>

namespace velmora::http {

class Server {
 public:
  using App = std::function<asio::awaitable<Response>(Request&)>;

  struct Options {
    std::size_t max_header_bytes = 64 * 1024;
    std::uint64_t max_body_bytes = 512ull * 1024 * 1024;
    std::chrono::seconds idle_timeout{120};  // keep-alive connection without a request
    // Every write to a client (headers, whole bodies, each streamed chunk, the last chunk, the
    // 100 Continue line) must finish within this; a client that stops reading is dropped.
    std::chrono::seconds write_timeout{60};
    // Requests for which this answers true get their body through Request::body_reader, read
    // while the handler runs and with no size bound; all others are read whole first.
    std::function<bool(const Request&)> streams_body;
  };

  Server(asio::io_context& io, App app, Options options);
  Server(asio::io_context& io, App app) : Server(io, std::move(app), Options{}) {}
  ~Server();

  // Binds and listens; throws std::system_error when the port is taken.
  void listen(const std::string& address, std::uint16_t port);
  std::uint16_t port() const;
  // Starts accepting (spawned on the io_context).
  void start();
  // Takes no new connection; open ones, streamed responses among them, go on until stop().
  void stop_accepting();
  // Stops accepting, ends open streamed responses and waits up to `grace` for requests in flight.
  asio::awaitable<void> stop(std::chrono::milliseconds grace);
  bool stopping() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace velmora::http
