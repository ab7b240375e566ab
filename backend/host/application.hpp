// The HTTP application: the services, built once at start-up, the route table, the request
// pipeline and the shutdown sequence.
#pragma once
#include "api/services.hpp"
#include "core/http/http.hpp"
#include "host/remote_guard.hpp"

#include <filesystem>
#include <memory>
#include <optional>

namespace velmora {
namespace asio = boost::asio;

class Application {
 public:
  // Takes the settings record (a new one from the working folder when null).
  Application(boost::asio::io_context& io, std::shared_ptr<Settings> settings);
  ~Application();

  // The one settings record; everything that reads settings was handed this one.
  Settings& settings() { return *services_.settings; }
  http::Router& router() { return *router_; }

  // The full request pipeline: guard, cross-origin handling, routes.
  asio::awaitable<http::Response> handle(http::Request& req);

  // Start-up sequence: builds the services, then the routes; throws when a step that must
  // succeed fails.
  asio::awaitable<void> startup();
  // Shutdown sequence; each step guarded on its own, the database last.
  asio::awaitable<void> shutdown();
  // Its first step alone: aborts the running generations and waits for them (up to 8 s), so
  // that they publish their final events while the event streams are still open.
  asio::awaitable<void> stop_generations();

  // Where the web export was found, if anywhere.
  const std::optional<std::filesystem::path>& frontend_dir() const { return frontend_dir_; }

 private:
  void register_routes();

  api::Services services_;
  std::unique_ptr<http::Router> router_;
  RemoteGuard guard_;
  std::optional<std::filesystem::path> frontend_dir_;
  bool generations_stopped_ = false;
};

}  // namespace velmora
