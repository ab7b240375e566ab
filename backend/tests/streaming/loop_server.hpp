// A real http::Server on a loopback port with the API routes and its event loop on a thread
// of its own, so tests can make jobs that no chat route has started yet.
#pragma once
#include "app/api/router.hpp"
#include "app/main/app_state.hpp"
#include "app/main/server.hpp"
#include "app/streaming/stream_manager.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <functional>
#include <future>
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

}  // namespace velmora::testing
