// A real http::Server on a loopback port with the chat routes, its event loop on a thread of
// its own, and a plain socket client that reads the raw (de-chunked) body of a response.
#pragma once
#include "app/api/router.hpp"
#include "app/main/app_state.hpp"
#include "app/main/server.hpp"
#include "app/streaming/stream_manager.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>

namespace velmora::testing {

class LoopServer {
 public:
  // `extra` may add test-only routes.
  explicit LoopServer(std::function<void(http::Router&, std::shared_ptr<AppState>)> extra = {})
      : work_(io_.get_executor()) {
    state_ = std::make_shared<AppState>(io_);
    api::register_api_routes(router_, state_);
    if (extra) extra(router_, state_);
    server_ = std::make_unique<http::Server>(io_, [this](http::Request& req) { return router_.dispatch(req); });
    server_->listen("127.0.0.1", 0);
    server_->start();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~LoopServer() {
    on_loop([this] { state_->stream_manager.reset(); });
    work_.reset();
    io_.stop();
    thread_.join();
  }

  std::uint16_t port() const { return server_->port(); }
  std::shared_ptr<AppState> state() { return state_; }

  // Runs fn on the event loop and waits for its result.
  template <class F>
  auto on_loop(F fn) -> decltype(fn()) {
    std::packaged_task<decltype(fn())()> task(std::move(fn));
    auto fut = task.get_future();
    boost::asio::post(io_, [&task] { task(); });
    return fut.get();
  }

  GenerationJobPtr create_job(const std::string& stream_id, const std::string& session_id = "SESSION") {
    return on_loop([&] { return ensure_stream_manager(*state_)->create_job(stream_id, session_id); });
  }

 private:
  boost::asio::io_context io_{1};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::shared_ptr<AppState> state_;
  http::Router router_;
  std::unique_ptr<http::Server> server_;
  std::thread thread_;
};

// One GET over a plain socket; the body is de-chunked as it arrives.
class RawGet {
 public:
  RawGet(std::uint16_t port, const std::string& target, const std::string& extra_headers = "") {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
      throw std::runtime_error("connect failed");
    std::string req = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra_headers + "\r\n";
    if (::send(fd_, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size()))
      throw std::runtime_error("send failed");
  }
  ~RawGet() { close(); }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  // Reads until `pred(body)` holds, the body ends, or the time-out passes; returns pred's value.
  bool read_until(const std::function<bool(const std::string&)>& pred,
                  std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!pred(body_)) {
      if (ended_) return false;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[65536];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        ended_ = true;
        continue;
      }
      raw_.append(buf, static_cast<std::size_t>(n));
      parse();
    }
    return true;
  }
  bool read_contains(const std::string& needle, std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    return read_until([&](const std::string& b) { return b.find(needle) != std::string::npos; }, timeout);
  }
  // Reads to the end of the body (the terminating chunk or the connection's end).
  const std::string& read_all(std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    read_until([this](const std::string&) { return ended_; }, timeout);
    return body_;
  }

  int status() const { return status_; }
  const std::string& head() const { return head_; }
  const std::string& body() const { return body_; }
  bool ended() const { return ended_; }

 private:
  void parse() {
    if (status_ == 0) {
      auto end = raw_.find("\r\n\r\n");
      if (end == std::string::npos) return;
      head_ = raw_.substr(0, end + 2);
      raw_.erase(0, end + 4);
      status_ = std::stoi(head_.substr(9, 3));
      chunked_ = head_.find("Transfer-Encoding: chunked") != std::string::npos;
      if (!chunked_) {
        auto cl = head_.find("Content-Length: ");
        remaining_ = cl == std::string::npos ? 0 : std::stoul(head_.substr(cl + 16));
      }
    }
    if (!chunked_) {
      std::size_t take = std::min(remaining_, raw_.size());
      body_.append(raw_, 0, take);
      raw_.erase(0, take);
      remaining_ -= take;
      if (remaining_ == 0) ended_ = true;
      return;
    }
    while (true) {
      auto line_end = raw_.find("\r\n");
      if (line_end == std::string::npos) return;
      std::size_t size = std::stoul(raw_.substr(0, line_end), nullptr, 16);
      if (raw_.size() < line_end + 2 + size + 2) return;
      if (size == 0) {
        ended_ = true;
        raw_.clear();
        return;
      }
      body_.append(raw_, line_end + 2, size);
      raw_.erase(0, line_end + 2 + size + 2);
    }
  }

  int fd_ = -1;
  std::string raw_, head_, body_;
  int status_ = 0;
  bool chunked_ = false;
  std::size_t remaining_ = 0;
  bool ended_ = false;
};

}  // namespace velmora::testing
