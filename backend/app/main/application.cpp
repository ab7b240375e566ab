#include "app/main/application.hpp"

#include "app/api/router.hpp"
#include "app/config/settings.hpp"
#include "app/main/log.hpp"
#include "app/storage/database.hpp"

namespace velmora {

Application::Application(boost::asio::io_context& io, std::shared_ptr<Settings> settings)
    : state_(std::make_shared<AppState>(io)), router_(std::make_unique<http::Router>()) {
  if (!settings) settings = std::make_shared<Settings>(Settings::load());
  set_settings(settings);
  state_->settings = settings;
  api::register_health_routes(*router_, state_);
  api::register_api_routes(*router_, state_);
}

Application::~Application() = default;

asio::awaitable<http::Response> Application::handle(http::Request& req) {
  co_return co_await router_->dispatch(req);
}

asio::awaitable<void> Application::startup() {
  auto& st = *state_;
  st.db = storage::Database::open(*st.settings);
  st.db->create_all();
  co_return;
}

asio::awaitable<void> Application::shutdown() {
  if (state_->db) state_->db->dispose();
  co_return;
}

}  // namespace velmora
