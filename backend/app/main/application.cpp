#include "app/main/application.hpp"

#include "app/agent/agent.hpp"
#include "app/api/router.hpp"
#include "app/config/settings.hpp"
#include "app/main/log.hpp"
#include "app/provider/account.hpp"
#include "app/provider/openrouter.hpp"
#include "app/provider/registry.hpp"
#include "app/storage/database.hpp"
#include "app/streaming/stream_manager.hpp"
#include "app/tool/command_tools.hpp"
#include "app/tool/file_tools.hpp"
#include "app/tool/invalid_tool.hpp"
#include "app/tool/tool_registry.hpp"
#include "app/tool/truncation.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>

namespace velmora {
namespace {

// Start-up's network work (model listings, the proxy token refresh) shares one time budget,
// so that the server begins serving soon even when a service hangs; the model routes list
// again on the first request when the index is still empty.
constexpr auto kProviderStartupBudget = std::chrono::seconds(12);

template <class T>
asio::awaitable<std::pair<std::optional<T>, std::exception_ptr>> captured(asio::awaitable<T> work) {
  try {
    co_return std::pair{std::optional<T>(co_await std::move(work)), std::exception_ptr()};
  } catch (...) {
    co_return std::pair{std::optional<T>(), std::current_exception()};
  }
}

// The work's result, or its failure, or a failure once the deadline has passed (which
// cancels the work). `||` waits for a success, so failures are carried as values.
template <class T>
asio::awaitable<T> within(std::chrono::steady_clock::time_point deadline, asio::awaitable<T> work) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  auto r = co_await (captured(std::move(work)) || timer.async_wait(asio::use_awaitable));
  if (r.index() == 1) throw std::runtime_error("no answer within the start-up time limit");
  auto [value, failure] = std::get<0>(std::move(r));
  if (failure) std::rethrow_exception(failure);
  co_return std::move(*value);
}

// Start-up step 4: the providers from the stored credentials, and their model lists.
asio::awaitable<std::shared_ptr<ProviderRegistry>> start_providers(std::shared_ptr<Settings> settings) {
  auto logger = log::get("main");
  auto registry = std::make_shared<ProviderRegistry>();
  auto deadline = std::chrono::steady_clock::now() + kProviderStartupBudget;
  const auto& s = *settings;
  if (!s.proxy_url.empty() && !s.proxy_token.empty()) {
    registry->register_provider(make_proxy_provider(s.proxy_url, s.proxy_token));
    std::string failure;
    try {
      co_await within(deadline, registry->refresh_models());
    } catch (const std::exception& e) {
      failure = e.what();
    }
    if (!failure.empty()) {
      logger->warn("Failed to load models from proxy on startup: {}", failure);
      bool refreshed = false;
      if (!s.proxy_refresh_token.empty()) {
        try {
          refreshed = co_await within(deadline, refresh_proxy_token(settings, registry));
        } catch (const std::exception& e) {
          logger->warn("Proxy token refresh error: {}", e.what());
        }
      }
      if (refreshed) {
        failure.clear();
        try {
          co_await within(deadline, registry->refresh_models());
        } catch (const std::exception& e) {
          failure = e.what();
        }
        if (!failure.empty()) logger->warn("Still failed after token refresh: {}", failure);
      }
    }
  } else if (!s.openrouter_api_key.empty()) {
    registry->register_provider(std::make_shared<OpenRouterProvider>(s.openrouter_api_key));
    std::string failure;
    try {
      co_await within(deadline, registry->refresh_models());
    } catch (const std::exception& e) {
      failure = e.what();
    }
    if (!failure.empty())
      logger->warn("Failed to load models on startup: {} — will retry on first request", failure);
  } else {
    logger->warn("No OPENROUTER_API_KEY set — provider disabled");
  }
  co_return registry;
}

}  // namespace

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

  // 4. Providers and their model lists.
  st.provider_registry = co_await start_providers(st.settings);

  // 5. Agents: the built-in ones, then custom agents from the setting and the project folder.
  st.agent_registry = std::make_shared<AgentRegistry>();
  st.agent_registry->load_custom_agents(st.settings->agents, st.settings->project_dir);

  // 9. Tools: the built-in tools in their fixed order, then the connector tools.
  {
    auto tools = std::make_shared<ToolRegistry>();
    tools->register_tool(std::make_shared<ReadTool>());
    tools->register_tool(std::make_shared<WriteTool>());
    tools->register_tool(std::make_shared<EditTool>());
    tools->register_tool(std::make_shared<ApplyPatchTool>());
    tools->register_tool(std::make_shared<BashTool>());
    tools->register_tool(std::make_shared<CodeExecuteTool>());
    tools->register_tool(std::make_shared<GlobTool>());
    tools->register_tool(std::make_shared<GrepTool>());
    // question, todo, task, web_fetch, web_search come next.
    tools->register_tool(std::make_shared<InvalidTool>());
    // plan, submit_plan, artifact, skill, then search while full-text search is on.
    st.tool_registry = tools;
  }

  // 10. Spilled tool outputs older than the retention time.
  cleanup_old_outputs(st.settings->project_dir);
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
