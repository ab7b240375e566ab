# Applies the remote-access wiring. ROOT = backend dir; P maps logical names to paths.
import sys, os, re
ROOT = sys.argv[1]
P = dict(
  settings_hpp='app/config/settings.hpp', settings_cpp='app/config/settings.cpp',
  router_hpp='app/api/router.hpp', router_cpp='app/api/router.cpp',
  app_hpp='app/main/application.hpp', app_cpp='app/main/application.cpp', state_hpp='app/main/app_state.hpp',
  job_hpp='app/streaming/generation_job.hpp', chat_cpp='app/api/chat.cpp', proc_cpp='app/session/processor.cpp',
  tunnel_hpp='app/remote/tunnel_manager.hpp', tunnel_cpp='app/remote/tunnel_manager.cpp',
)
if len(sys.argv) > 2:
  for kv in sys.argv[2:]:
    k, v = kv.split('=', 1); P[k] = v
def edit(key, old, new, count=1):
  p = os.path.join(ROOT, P[key]); s = open(p).read()
  if old not in s: raise SystemExit(f"{key}: not found: {old[:80]!r}")
  s = s.replace(old, new, count); open(p, 'w').write(s)

edit('settings_hpp', '  // Extra origins allowed to call the API cross-origin',
'''  // The tunnel program to run (empty: `cloudflared` on the search path, then data/bin) and the
  // address its pinned release is downloaded from (empty: the publisher's); tests point them
  // at fixtures.
  std::string tunnel_program_path;
  std::string tunnel_download_url;
  // Extra origins allowed to call the API cross-origin''')
edit('settings_cpp', '      {"allowed_origins", text(&Settings::allowed_origins)},',
'''      {"allowed_origins", text(&Settings::allowed_origins)},
      {"tunnel_program_path", text(&Settings::tunnel_program_path)},
      {"tunnel_download_url", text(&Settings::tunnel_download_url)},''')
edit('router_hpp', 'void register_fts_routes(http::Router& r, StatePtr state);',
     'void register_fts_routes(http::Router& r, StatePtr state);\nvoid register_remote_routes(http::Router& r, StatePtr state);')
edit('router_cpp', '  register_fts_routes(r, state);\n', '  register_fts_routes(r, state);\n  register_remote_routes(r, state);\n')
edit('state_hpp', '''
  // The tunnel's public address while one is up (set by the tunnel manager); with remote access
  // on, pages from it may call the API cross-origin.
  std::string tunnel_public_url;
''', '')
edit('app_hpp', '#include <filesystem>', '#include <filesystem>\n#include "app/main/remote_guard.hpp"')
edit('app_hpp', '  std::unique_ptr<http::Router> router_;', '  std::unique_ptr<http::Router> router_;\n  RemoteGuard guard_;')
edit('app_cpp', '#include "app/main/request_policy.hpp"', '#include "app/main/request_policy.hpp"\n#include "app/remote/tunnel_manager.hpp"')
edit('app_cpp', '    if (!state_->tunnel_public_url.empty()) policy.tunnel_origins.push_back(state_->tunnel_public_url);',
'''    if (state_->tunnel_manager)
      if (auto url = state_->tunnel_manager->tunnel_url()) policy.tunnel_origins.push_back(*url);''')
edit('app_cpp', '''  // 2. The remote-access request guard runs here, outside the cross-origin handling, so that
  //    its refusals carry no CORS headers (RemoteAuthMiddleware).
''', '''  // 2. The remote-access guard, outside the cross-origin handling, so that its refusals carry
  //    no CORS headers.
  if (auto refusal = guard_.check(req, state_->settings.get())) co_return *refusal;
''')
edit('app_cpp', '  // 12. The start-up tunnel, when remote access is on in "cloudflare" mode.\n',
'''  // 12. The start-up tunnel, when remote access is on in "cloudflare" mode. It comes up in the
  //     background so that serving begins at once; only a tunnel that came up is kept.
  if (st.settings->remote_access_enabled && st.settings->remote_tunnel_mode == "cloudflare") {
    auto manager = make_tunnel_manager(st.io.get_executor(), *st.settings);
    auto state = state_;
    asio::co_spawn(st.io, start_startup_tunnel(state, manager), asio::detached);
  }
''')
edit('app_cpp', '''}  // namespace

Application::Application(''', '''asio::awaitable<void> start_startup_tunnel(std::shared_ptr<AppState> state,
                                           std::shared_ptr<TunnelManager> manager) {
  std::string failure;
  try {
    std::string url = co_await manager->start();
    // The enable route may have made its own manager meanwhile; the first one stays.
    if (!state->tunnel_manager) {
      state->tunnel_manager = manager;
      log::get("main")->info("Remote access tunnel: {}", url);
      co_return;
    }
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!failure.empty())
    log::get("main")->warn("Failed to start remote tunnel on startup: {} — remote access disabled", failure);
  co_await manager->stop();
}

}  // namespace

Application::Application(''')
edit('app_cpp', '  // 2. Tunnel manager: stopped.\n', '''  // 2. Tunnel manager: stopped.
  try {
    if (st.tunnel_manager) co_await st.tunnel_manager->stop();
  } catch (const std::exception& e) {
    logger->error("Shutdown: stopping the tunnel failed: {}", e.what());
  }
''')
edit('app_cpp', '#include <boost/asio/steady_timer.hpp>', '#include <boost/asio/co_spawn.hpp>\n#include <boost/asio/detached.hpp>\n#include <boost/asio/steady_timer.hpp>')
edit('job_hpp', '  // Only an interactive job asks the user; never goes back to false.\n  bool interactive = false;',
'''  // Only an interactive job asks the user; never goes back to false.
  bool interactive = false;
  // Started by a phone through the remote-access guard: tool approvals follow the remote
  // approval mode.
  bool remote = false;''')
edit('chat_cpp', '''    job->interactive = true;
    start_generation(state, manager, job, std::move(p), false, "gen-" + stream_id);''',
'''    job->interactive = true;
    job->remote = started_remotely(req, *state);
    start_generation(state, manager, job, std::move(p), false, "gen-" + stream_id);''')
edit('chat_cpp', '''    job->interactive = true;
    start_generation(state, manager, job, std::move(p), true, "gen-edit-" + stream_id);''',
'''    job->interactive = true;
    job->remote = started_remotely(req, *state);
    start_generation(state, manager, job, std::move(p), true, "gen-edit-" + stream_id);''')
print("ok")
edit('proc_cpp', '''  if (action == "ask") {
    if (p_.job->interactive) {''', '''  if (action == "ask") {
    // A phone's task follows the remote approval mode as it stands when the tool is called.
    const std::string remote_mode = p_.job->remote ? get_settings()->remote_permission_mode : std::string();
    if (remote_mode == "deny") {
      publish("tool-error", {{"call_id", call_id}, {"error", "Remote approval mode denies the tool: " + id}});
      co_await store_error_tool_part(id, call_id, args, "Permission denied by the remote approval mode");
      co_return true;
    }
    if (remote_mode == "auto") {
      logger()->warn("Granted '{}' for a remote task (approval mode auto), arguments: {}", id,
                     first_chars(args.dump(), 200));
    } else if (p_.job->interactive) {''')
edit('chat_cpp', 'namespace velmora::api {\nnamespace {\n', '''namespace velmora::api {
namespace {

// A prompt that came through the remote-access guard (remote access on, request not local).
bool started_remotely(const http::Request& req, const AppState& state) {
  return state.settings && state.settings->remote_access_enabled && !req.is_local();
}
''')
print("ok2")
edit('chat_cpp', '#include "app/api/router.hpp"\n', '#include "app/api/router.hpp"\n#include "app/config/settings.hpp"\n')
print("ok3")
edit('tunnel_hpp', '''class TunnelManager : public std::enable_shared_from_this<TunnelManager> {''', '''class TunnelManager;
// A manager for this server's port with the program and download settings.
std::shared_ptr<TunnelManager> make_tunnel_manager(boost::asio::any_io_executor ex, const Settings& settings);

class TunnelManager : public std::enable_shared_from_this<TunnelManager> {''')
edit('tunnel_hpp', 'namespace velmora {\n', 'namespace velmora {\nstruct Settings;\n')
edit('tunnel_cpp', '''std::shared_ptr<TunnelManager> TunnelManager::create(''', '''std::shared_ptr<TunnelManager> make_tunnel_manager(asio::any_io_executor ex, const Settings& settings) {
  TunnelOptions o;
  o.port = static_cast<std::uint16_t>(settings.port);
  o.program_path = settings.tunnel_program_path;
  o.download_base = settings.tunnel_download_url;
  return TunnelManager::create(std::move(ex), std::move(o));
}

std::shared_ptr<TunnelManager> TunnelManager::create(''')
edit('tunnel_cpp', '#include "app/main/async.hpp"\n', '#include "app/config/settings.hpp"\n#include "app/main/async.hpp"\n')
print("ok4")
