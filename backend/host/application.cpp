#include "host/application.hpp"

#include "common/spawn_logged.hpp"
#include "domain/agent/agent.hpp"
#include "api/errors.hpp"
#include "api/router.hpp"
#include "infra/config/settings.hpp"
#include "domain/fts/index_manager.hpp"
#include "core/async/async.hpp"
#include "core/log/log.hpp"
#include "host/app_data.hpp"
#include "host/request_policy.hpp"
#include "domain/remote/tunnel_manager.hpp"
#include "domain/plugin/plugin_manager.hpp"
#include "domain/skill/skill_registry.hpp"
#include "host/web_export.hpp"
#include "infra/config/state_files.hpp"
#include "domain/provider/account.hpp"
#include "domain/provider/openai_signin.hpp"
#include "domain/provider/openai_subscription.hpp"
#include "domain/provider/openrouter.hpp"
#include "domain/provider/registry.hpp"
#include "infra/storage/database.hpp"
#include "infra/storage/upload_index.hpp"
#include "engine/conversation/store.hpp"
#include "engine/conversation/todo_store.hpp"
#include "engine/generation/search_quota.hpp"
#include "engine/scheduler/headless_run.hpp"
#include "engine/scheduler/task_scheduler.hpp"
#include "engine/streaming/stream_manager.hpp"
#include "domain/tool/builtin/command_tools.hpp"
#include "domain/tool/builtin/file_tools.hpp"
#include "infra/document/document_text.hpp"
#include "domain/tool/invalid_tool.hpp"
#include "domain/tool/builtin/artifact.hpp"
#include "domain/tool/builtin/plan.hpp"
#include "domain/tool/builtin/search.hpp"
#include "domain/tool/builtin/skill.hpp"
#include "engine/generation/task_tool.hpp"
#include "domain/tool/builtin/question.hpp"
#include "domain/tool/builtin/todo.hpp"
#include "domain/tool/tool_registry.hpp"
#include "domain/tool/builtin/web_fetch.hpp"
#include "domain/tool/builtin/web_search.hpp"
#include "domain/tool/truncation.hpp"
#include "domain/mcp/mcp_manager.hpp"
#include "domain/connector/connector_registry.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>

namespace velmora {
namespace {

// Start-up's network work (model listings, the proxy token refresh) shares one time budget,
// so that the server begins serving soon even when a service hangs; the model routes list
// again on the first request when the index is still empty.
constexpr auto kProviderStartupBudget = std::chrono::seconds(12);
constexpr auto kSubscriptionStartupBudget = std::chrono::seconds(5);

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

asio::awaitable<bool> token_checked(std::shared_ptr<OpenAISubscriptionProvider> provider) {
  co_await provider->ensure_valid_token();
  co_return true;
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
    registry->register_provider(make_openrouter_provider(s.openrouter_api_key, s));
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

  // The subscription from its saved tokens, whatever happened above. Its own refresh and listing
  // get a short budget of their own when the shared one is spent, so that its models are listed.
  if (auto subscription = saved_subscription_provider(settings)) {
    registry->register_provider(subscription);
    logger->info("OpenAI subscription provider registered from saved tokens");
    auto own = std::max(deadline, std::chrono::steady_clock::now() + kSubscriptionStartupBudget);
    try {
      co_await within(own, token_checked(subscription));
    } catch (const std::exception& e) {
      logger->warn("Startup token refresh failed: {} — user may need to re-authorize", e.what());
    }
    try {
      co_await within(own, registry->refresh_models());
    } catch (const std::exception& e) {
      logger->warn("Failed to refresh models after subscription provider registration: {}", e.what());
    }
  }
  co_return registry;
}

// Start-up step 12, in the background so that serving begins at once. A tunnel that does not
// come up leaves no process behind; remote access stays as the settings say.
asio::awaitable<void> start_startup_tunnel(std::shared_ptr<TunnelManager> tunnel) {
  auto logger = log::get("main");
  std::string failure;
  try {
    std::string url = co_await tunnel->start();
    logger->info("Remote access tunnel: {}", url);
    co_return;
  } catch (const std::exception& e) {
    failure = e.what();
  }
  logger->warn("Failed to start remote tunnel on startup: {} — remote access disabled", failure);
  co_await tunnel->stop();
}

}  // namespace

Application::Application(boost::asio::io_context& io, std::shared_ptr<Settings> settings)
    : router_(std::make_unique<http::Router>()) {
  if (!settings) settings = std::make_shared<Settings>(Settings::load());
  services_.executor = io.get_executor();
  services_.settings = std::move(settings);
  frontend_dir_ = find_web_export();
}

// Route order is match order: the lifecycle routes, the /api routes, then the web export.
void Application::register_routes() {
  api::register_health_routes(*router_, services_.providers);
  api::register_api_routes(*router_, services_);
  if (frontend_dir_) register_web_export_routes(*router_, *frontend_dir_);
}

Application::~Application() = default;

asio::awaitable<http::Response> Application::handle(http::Request& req) {
  const Settings& s = *services_.settings;
  OriginPolicy policy;
  policy.port = static_cast<std::uint16_t>(s.port);
  policy.remote_access = s.remote_access_enabled;
  policy.extra_origins = s.allowed_origins;
  if (s.remote_access_enabled) {
    if (s.remote_tunnel_mode == "manual" && !s.remote_tunnel_url.empty())
      policy.tunnel_origins.push_back(s.remote_tunnel_url);
    if (services_.tunnel)
      if (auto url = services_.tunnel->tunnel_url()) policy.tunnel_origins.push_back(*url);
  }

  // 1. DNS rebinding: only loopback Host names unless remote access is on.
  if (auto refusal = refuse_host(req, policy)) co_return *refusal;
  // 2. The remote-access guard, outside the cross-origin handling, so that its refusals carry
  //    no cross-origin headers.
  if (auto refusal = guard_.check(req, &s)) co_return *refusal;
  // 3. Cross-origin: foreign origins are refused before routing; allowed ones get CORS headers.
  if (auto refusal = refuse_origin(req, policy)) co_return *refusal;
  if (is_preflight(req)) co_return preflight_response(req);
  http::Response res;
  try {
    res = co_await router_->dispatch(req);
  } catch (...) {
    res = api::error_response(req, std::current_exception());
  }
  add_cors_headers(req, res);
  co_return res;
}

// Start-up, in this order; each step may use what the earlier ones made. A step that throws
// ends start-up (main reports it and exits); steps whose failures are only logged catch them.
asio::awaitable<void> Application::startup() {
  auto& st = services_;
  // 1. The settings record is st.settings (made by the constructor, port set by main).
  // 2. Errors escaping unawaited background work are logged by the event loop (run.cpp).

  // 3. Database: engine, tables and indexes, the column auto-migration.
  st.db = storage::Database::open(*st.settings);
  st.todos = std::make_shared<DatabaseTodoStore>(st.db);
  st.search_quota = std::make_shared<generation::SearchQuota>();
  auto create_tables = [db = st.db] { db->create_all(); };
  co_await run_blocking(std::move(create_tables));
  // Replies that a killed process left half-written keep their text and end as aborted ones.
  try {
    int closed = co_await st.db->transaction(
        [](SQLite::Database& c) { return conversation::close_interrupted_messages(c); });
    if (closed != 0) log::get("main")->info("Closed {} reply(ies) interrupted by the previous run", closed);
  } catch (const std::exception& e) {
    log::get("main")->warn("Could not close interrupted replies: {}", e.what());
  }

  // 4. Providers and their model lists.
  st.providers = co_await start_providers(st.settings);

  // 5. Agents: the built-in ones, then custom agents from the setting and the project folder.
  st.agents = std::make_shared<AgentRegistry>();
  st.agents->load_custom_agents(st.settings->agents, st.settings->project_dir);

  // Skills: the built-in folder, the home folder's and the project folder's.
  st.skills = std::make_shared<SkillRegistry>(find_app_data() / "skills");
  st.skills->scan(st.settings->project_dir);

  // Connectors and plugins: the plugins' skills and sub-agents source by source, their servers
  // folded into connectors; then the MCP manager on every connector (connected below).
  {
    auto logger = log::get("main");
    st.connectors = std::make_shared<ConnectorRegistry>(st.settings->project_dir,
                                                        find_app_data() / "connectors.json", st.settings);
    st.plugins = std::make_shared<PluginManager>(st.skills, st.agents, st.settings->project_dir);
    for (auto& [source, result] : load_plugins_by_source(find_app_data() / "plugins", st.settings->project_dir)) {
      for (const auto& e : result.errors) logger->warn("Plugin: {}", e);
      std::map<std::string, std::vector<std::string>> ids;
      for (const auto& [plugin, servers] : result.mcp_by_plugin)
        ids[plugin] = st.connectors->register_from_plugin(plugin, servers);
      st.plugins->register_loaded(result, source, ids);
    }
    if (auto n = st.plugins->status().size(); n > 0) logger->info("Plugin manager: {} plugins loaded", n);
    st.connectors->startup();
    st.mcp = st.connectors->mcp_manager();
  }

  // 6. Tools: the built-in tools in their fixed order.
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
    tools->register_tool(std::make_shared<QuestionTool>());
    tools->register_tool(std::make_shared<TodoTool>());
    generation::GenerationServices children{st.settings, st.db,    st.providers,       st.agents,
                                         nullptr,     st.todos, st.search_quota, nullptr};
    tools->register_tool(std::make_shared<generation::TaskTool>(std::move(children), tools));
    tools->register_tool(std::make_shared<WebFetchTool>(st.settings));
    tools->register_tool(std::make_shared<WebSearchTool>(st.settings));
    tools->register_tool(std::make_shared<InvalidTool>());
    tools->register_tool(std::make_shared<PlanTool>());
    tools->register_tool(std::make_shared<SubmitPlanTool>());
    tools->register_tool(std::make_shared<ArtifactTool>());
    tools->register_tool(std::make_shared<SkillTool>(st.skills));
    if (st.settings->fts_enabled) tools->register_tool(std::make_shared<SearchTool>());
    st.tools = tools;
  }

  // The connectors' tools follow the connected set; they connect in the background once the
  // routes are up (below), so that a slow server never holds start-up.
  st.connectors->set_tool_registry(st.tools);

  // 7. Spilled tool outputs older than the retention time.
  cleanup_old_outputs(st.settings->project_dir);

  // 8. The upload hash index, rebuilt from the stored files before any request is served.
  co_await run_blocking([] { storage::rebuild_hash_index(); });

  // 9. Full-text search, when fts_enabled.
  if (st.settings->fts_enabled) {
    IndexManager::Options options;
    options.documents.supports = is_supported_binary;
    options.documents.extract = extract_document;
    st.index = IndexManager::create(st.executor, std::move(options));
    log::get("main")->info("FTS5 search enabled");
  }

  // 10. The generation jobs and the subscription sign-in.
  st.streams = std::make_shared<StreamManager>();
  st.subscription_signin = std::make_shared<OpenAISignIn>(
      st.executor, st.settings, [providers = st.providers] { return providers; }, subscription_endpoints);

  // 11. The remote-access tunnel, made now and started on demand (or at once, below).
  {
    TunnelOptions options;
    options.port = static_cast<std::uint16_t>(st.settings->port);
    options.program_path = st.settings->tunnel_program_path;
    options.download_base = st.settings->tunnel_download_url;
    st.tunnel = TunnelManager::create(st.executor, std::move(options));
  }

  // 12. The scheduler, the last service to start: catch-up runs, next runs, the poll task.
  {
    generation::GenerationServices generation{st.settings, st.db,    st.providers,    st.agents,
                                           st.tools,    st.todos, st.search_quota, st.index};
    auto tasks = std::make_shared<TaskScheduler>(
        st.executor, st.db, [generation, streams = st.streams](std::string id, std::string trigger, bool by_phone) {
          return scheduler::execute_scheduled_task(std::move(id), generation, std::move(trigger),
                                                   scheduler::system_clock(), scheduler::RunOrigin{by_phone, streams});
        });
    co_await tasks->start();
    st.scheduler = tasks;
  }

  // 13. The routes that use all of the above.
  register_routes();

  // 14. The start-up tunnel, when remote access is on in the mode "cloudflare".
  if (st.settings->remote_access_enabled && st.settings->remote_tunnel_mode == "cloudflare")
    spawn_logged(st.executor, "startup-tunnel", start_startup_tunnel(st.tunnel));

  // The MCP connections, one server after another, while requests are served.
  asio::co_spawn(st.executor, st.connectors->connect_all(), [](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      log::get("main")->error("MCP start-up failed: {}", ex.what());
    }
  });
}

// Shutdown, after the server has stopped serving. Every step is guarded on its own: a failing
// step is logged and the next one still runs; the database closes last.
// (Plain try blocks, not helper lambdas: see "Coroutines and GCC 12" in CONTRIBUTING.md.)
asio::awaitable<void> Application::stop_generations() {
  if (generations_stopped_) co_return;
  generations_stopped_ = true;
  auto logger = log::get("main");
  auto& st = services_;
  try {
    if (auto streams = st.streams) {
      int aborted = streams->abort_all();
      if (aborted != 0) {
        constexpr double kWaitSeconds = 8.0;
        logger->info("Shutdown: aborted {} active generation job(s), waiting up to {:.1f}s",
                     aborted, kWaitSeconds);
        int cancelled = co_await streams->wait_for_tasks(std::chrono::milliseconds(8000));
        if (cancelled != 0) logger->warn("Shutdown: force-cancelled {} lingering task(s)", cancelled);
      }
    }
  } catch (const std::exception& e) {
    logger->error("Shutdown: stopping generations failed: {}", e.what());
  }
}

asio::awaitable<void> Application::shutdown() {
  auto logger = log::get("main");
  auto& st = services_;

  // 1. Running generations: abort, give them 8 s together, then cancel what still runs (done
  //    already when the process stopped serving).
  co_await stop_generations();

  // 2. The remote-access tunnel.
  try {
    if (st.tunnel) co_await st.tunnel->stop();
  } catch (const std::exception& e) {
    logger->error("Shutdown: stopping the tunnel failed: {}", e.what());
  }

  // 3. The MCP servers: every connection closed (a start-up still connecting stops).
  try {
    if (st.connectors) co_await st.connectors->shutdown();
  } catch (const std::exception& e) {
    logger->error("Shutdown: closing the MCP servers failed: {}", e.what());
  }

  // 4. The task scheduler: its poll ends; runs in progress go on until the process ends.
  try {
    if (st.scheduler) co_await st.scheduler->stop();
  } catch (const std::exception& e) {
    logger->error("Shutdown: stopping the task scheduler failed: {}", e.what());
  }

  // 5. The full-text index: watchers, passes and databases.
  try {
    if (st.index) co_await st.index->shutdown();
  } catch (const std::exception& e) {
    logger->error("Shutdown: stopping the full-text index failed: {}", e.what());
  }

  // 6. The database engine: its pooled connections are closed.
  try {
    if (st.db) st.db->dispose();
  } catch (const std::exception& e) {
    logger->error("Shutdown: closing the database failed: {}", e.what());
  }

  // 7. State files still being written (the worker pool stops after this).
  co_await state_files::settled();
}

}  // namespace velmora
