// Route registration: each feature file adds its routes to the router.
#pragma once
#include "api/app_state.hpp"
#include "core/http/http.hpp"

#include <memory>

namespace velmora::api {

using StatePtr = std::shared_ptr<AppState>;

// Lifecycle routes at the root: /livez, /health, /shutdown.
void register_health_routes(http::Router& r, StatePtr state);
// Every feature router under /api, in their fixed order.
void register_api_routes(http::Router& r, StatePtr state);

void register_models_routes(http::Router& r, StatePtr state);
void register_chat_routes(http::Router& r, StatePtr state);
void register_agents_routes(http::Router& r, StatePtr state);
void register_sessions_routes(http::Router& r, StatePtr state);
void register_messages_routes(http::Router& r, StatePtr state);
void register_artifacts_routes(http::Router& r, StatePtr state);
void register_usage_routes(http::Router& r, StatePtr state);
void register_config_routes(http::Router& r, StatePtr state);
void register_tools_routes(http::Router& r, StatePtr state);
void register_files_routes(http::Router& r, StatePtr state);
void register_fts_routes(http::Router& r, StatePtr state);

}  // namespace velmora::api
