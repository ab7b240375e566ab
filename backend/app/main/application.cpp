#include "app/main/application.hpp"

#include "app/agent/agent.hpp"
#include "app/api/router.hpp"
#include "app/config/settings.hpp"
#include "app/main/log.hpp"
#include "app/storage/database.hpp"
#include "app/streaming/stream_manager.hpp"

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

  // 5. Agents: the built-in ones, then custom agents from the setting and the project folder.
  st.agent_registry = std::make_shared<AgentRegistry>();
  st.agent_registry->load_custom_agents(st.settings->agents, st.settings->project_dir);
  co_return;
}

asio::awaitable<void> Application::shutdown() {
  auto logger = log::get("main");
  // 1. Running generations: abort, give them 8 s, then cancel what still runs.
  if (auto streams = state_->stream_manager) {
    try {
      int aborted = streams->abort_all();
      if (aborted != 0) {
        constexpr double kWaitSeconds = 8.0;
        logger->info("Shutdown: aborted {} active generation job(s), waiting up to {:.1f}s", aborted,
                     kWaitSeconds);
        int cancelled = co_await streams->wait_for_tasks(std::chrono::milliseconds(8000));
        if (cancelled != 0) logger->warn("Shutdown: force-cancelled {} lingering task(s)", cancelled);
      }
    } catch (const std::exception& e) {
      logger->error("Shutdown: stopping generations failed: {}", e.what());
    }
  }
  if (state_->db) state_->db->dispose();
  co_return;
}

}  // namespace velmora
