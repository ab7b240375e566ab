// Remote access from a phone: /api/remote. Every route but provider-info answers local requests
// only; a phone's real work goes through the ordinary /api routes behind the request guard.
#include "api/ordered_answer.hpp"
#include "api/router.hpp"
#include "common/async_mutex.hpp"
#include "core/log/log.hpp"
#include "domain/provider/registry.hpp"
#include "domain/remote/qr_code.hpp"
#include "domain/remote/remote_token.hpp"
#include "domain/remote/tunnel_manager.hpp"
#include "engine/streaming/stream_manager.hpp"
#include "infra/config/settings.hpp"

#include <algorithm>

namespace velmora::api {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

auto remote_log() { return log::get("remote"); }

// Throws 403 for any request that is not local; every route here but provider-info calls it before
// doing anything else.
void require_local(const http::Request& req) {
  if (!req.is_local()) throw http::HttpError(403, "This endpoint is only accessible from localhost");
}

// An empty optional becomes JSON null rather than an empty string.
json nullable(const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); }

// Holds the services every remote handler shares; it is built once and captured as a const object,
// and token_lock is reached through a pointer so it can still be locked from that const object.
struct RemoteServices {
  std::shared_ptr<Settings> settings;
  std::shared_ptr<TunnelManager> tunnel;
  std::shared_ptr<ProviderRegistry> providers;
  std::shared_ptr<StreamManager> streams;
  // Enables that overlap make one token between them.
  std::shared_ptr<AsyncMutex> token_lock = std::make_shared<AsyncMutex>();

  // The running tunnel's address, else the configured one in the mode "manual".
  std::optional<std::string> public_address() const {
    // A running tunnel's address wins over configuration; otherwise only the mode "manual" with a
    // non-empty address gives one, and "cloudflare" with no running tunnel gives none. settings
    // must not be null here.
    if (tunnel && tunnel->is_running()) return tunnel->tunnel_url();
    const Settings& s = *settings;
    if (s.remote_tunnel_mode == "manual" && !s.remote_tunnel_url.empty()) return s.remote_tunnel_url;
    return std::nullopt;
  }

  std::vector<std::string> provider_ids() const {
    // With no provider registry the list is empty.
    return providers ? providers->provider_ids() : std::vector<std::string>{};
  }
};

}  // namespace

void register_remote_routes(http::Router& r, std::shared_ptr<Settings> settings,
                            std::shared_ptr<TunnelManager> tunnel, std::shared_ptr<ProviderRegistry> providers,
                            std::shared_ptr<StreamManager> streams) {
  // The handlers dereference settings without a check, and tunnel in disable and a cloudflare
  // enable, so both must be set; providers and streams may be null.
  auto svc = std::make_shared<const RemoteServices>(
      RemoteServices{std::move(settings), std::move(tunnel), std::move(providers), std::move(streams)});

  r.post("/api/remote/enable", [svc](http::Request& req) -> asio::awaitable<http::Response> {
    require_local(req);
    Settings& s = *svc->settings;
    const std::filesystem::path token_file = s.remote_token_path;
    std::optional<std::string> token;
    {
      auto guard = co_await svc->token_lock->lock();
      // An existing token is reused, so enabling again keeps an earlier pairing valid; only when
      // none loads is a new one generated and saved, both under the lock.
      token = remote::load_token(token_file);
      if (!token) {
        token = remote::generate_token();
        co_await remote::save_token(*token, token_file);
      }
    }
    // The token lock was released at the closing brace above, so a slow tunnel start below does
    // not hold up another enable's token step.
    s.remote_access_enabled = true;
    json tunnel_url = nullptr;
    // Only the mode "cloudflare" starts a tunnel; "manual" answers the configured address, and any
    // other mode or an empty manual address gives a null tunnel_url.
    if (s.remote_tunnel_mode == "cloudflare") {
      // A start already under way (at start-up, or another enable) is waited for: its address
      // is the answer, and a tunnel that is up is not started again.
      auto& manager = svc->tunnel;
      std::string failure;
      try {
        tunnel_url = co_await manager->start();
      } catch (const std::exception& e) {
        failure = e.what();
      }
      if (!failure.empty()) {
        remote_log()->error("Failed to start tunnel: {}", failure);
        co_return http::Response::error(500, "Failed to start tunnel: " + failure);
      }
    } else if (s.remote_tunnel_mode == "manual" && !s.remote_tunnel_url.empty()) {
      tunnel_url = s.remote_tunnel_url;
    }
    co_return ordered_answer({{"token", *token}, {"tunnel_url", tunnel_url}});
  });

  r.post("/api/remote/disable", [svc](http::Request& req) -> asio::awaitable<http::Response> {
    require_local(req);
    const std::filesystem::path token_file = svc->settings->remote_token_path;
    // The token file is removed before the tunnel stops, and the enabled flag is cleared last.
    co_await remote::delete_token(token_file);
    co_await svc->tunnel->stop();
    svc->settings->remote_access_enabled = false;
    co_return http::Response::json_body({{"status", "disabled"}});
  });

  r.get("/api/remote/status", [svc](http::Request& req) -> asio::awaitable<http::Response> {
    require_local(req);
    const Settings& s = *svc->settings;
    // The token is read from its file on every call and only its preview is answered; with no file
    // token_preview is null.
    auto token = remote::load_token(s.remote_token_path);
    // Counts the stream manager's active jobs, 0 when there is none.
    std::size_t active = svc->streams ? svc->streams->active_jobs().size() : 0;
    co_return ordered_answer({
        {"enabled", s.remote_access_enabled},
        {"tunnel_url", nullable(svc->public_address())},
        {"token_preview", token ? json(remote::token_preview(*token)) : json(nullptr)},
        {"active_tasks", active},
        {"tunnel_mode", s.remote_tunnel_mode},
        {"permission_mode", s.remote_permission_mode},
        {"active_providers", svc->provider_ids()},
    });
  });

  r.get("/api/remote/qr", [svc](http::Request& req) -> asio::awaitable<http::Response> {
    require_local(req);
    auto token = remote::load_token(svc->settings->remote_token_path);
    // A pairing link needs both a stored token and a public address; either missing gives 400.
    if (!token) co_return http::Response::error(400, "Remote access not enabled — no token");
    auto address = svc->public_address();
    if (!address || address->empty()) co_return http::Response::error(400, "No tunnel URL available");
    std::string base = *address;
    while (!base.empty() && base.back() == '/') base.pop_back();
    std::string pairing = base + "/m?token=" + *token;
    std::string png;
    try {
      png = remote::qr_png(pairing);
    } catch (const std::exception& e) {
      remote_log()->warn("QR code unavailable: {}", e.what());
    }
    // When the QR image throws or comes back empty, the pairing link itself is answered as a JSON
    // string with the X-QR-Fallback header set.
    if (png.empty()) {
      auto res = http::Response::json_body(json(pairing));
      res.set_header("X-QR-Fallback", "true");
      co_return res;
    }
    auto res = http::Response::text(std::move(png), "image/png");
    // The image encodes the token, so it is marked not to be cached.
    res.set_header("Cache-Control", "no-store");
    co_return res;
  });

  r.get("/api/remote/provider-info", [svc](http::Request&) -> asio::awaitable<http::Response> {
    auto ids = svc->provider_ids();
    auto has = [&](const char* id) { return std::find(ids.begin(), ids.end(), id) != ids.end(); };
    // "openai-subscription" wins over "openrouter" when both are registered; with neither, primary
    // is null.
    json primary = has("openai-subscription") ? json("chatgpt") : has("openrouter") ? json("openrouter") : json(nullptr);
    co_return ordered_answer({{"providers", ids}, {"primary", primary}});
  });

  r.post("/api/remote/rotate-token", [svc](http::Request& req) -> asio::awaitable<http::Response> {
    require_local(req);
    const std::filesystem::path token_file = svc->settings->remote_token_path;
    // A new token replaces the stored one; both the full token and its preview are answered.
    std::string token = co_await remote::rotate_token(token_file);
    co_return ordered_answer({{"token", token}, {"token_preview", remote::token_preview(token)}});
  });

  r.patch("/api/remote/config", [svc](http::Request& req) -> asio::awaitable<http::Response> {
    require_local(req);
    json body = http::object_body(req);
    auto permission_mode = http::optional_string(body, "permission_mode");
    auto tunnel_mode = http::optional_string(body, "tunnel_mode");
    auto tunnel_url = http::optional_string(body, "tunnel_url");
    Settings& s = *svc->settings;
    // Fields are checked and applied one at a time, so an earlier valid field stays applied when a
    // later one is rejected: {"permission_mode":"ask","tunnel_mode":"x"} answers 400 but leaves
    // permission_mode at "ask".
    if (permission_mode) {
      if (*permission_mode != "auto" && *permission_mode != "ask" && *permission_mode != "deny")
        co_return http::Response::error(400, "Invalid permission_mode");
      s.remote_permission_mode = *permission_mode;
    }
    if (tunnel_mode) {
      if (*tunnel_mode != "cloudflare" && *tunnel_mode != "manual")
        co_return http::Response::error(400, "Invalid tunnel_mode");
      s.remote_tunnel_mode = *tunnel_mode;
    }
    // tunnel_url is taken as given, empty included; an empty one makes public_address give nothing
    // in manual mode.
    if (tunnel_url) s.remote_tunnel_url = *tunnel_url;
    co_return http::Response::json_body({{"status", "updated"}});
  });

  r.get("/api/remote/tasks", [svc](http::Request& req) -> asio::awaitable<http::Response> {
    require_local(req);
    ordered_json list = ordered_json::array();
    if (svc->streams) {
      for (const auto& job : svc->streams->jobs()) {
        // completed is tested first, so a finished job reports "completed" even if it is also
        // waiting for a response.
        const char* status = job->completed()              ? "completed"
                             : job->waiting_for_response() ? "waiting_permission"
                                                           : "running";
        list.push_back({{"stream_id", job->stream_id()}, {"session_id", job->session_id()}, {"status", status}});
      }
    }
    co_return ordered_answer(list);
  });
}

}  // namespace velmora::api
