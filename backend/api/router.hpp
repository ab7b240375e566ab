// Route registration: each resource file adds its routes to the router, given the services
// it uses (api/services.hpp); register_api_routes calls them in their fixed order.
#pragma once
#include "api/services.hpp"
#include "core/http/http.hpp"

#include <memory>

namespace velmora::generation {
// Only a forward declaration is needed because register_chat_routes takes it by const reference;
// router.cpp includes the full definition.
struct GenerationServices;
}

namespace velmora::api {

// Lifecycle routes at the root: /livez, /health, /shutdown.
void register_health_routes(http::Router& r, std::shared_ptr<ProviderRegistry> providers);
// Every resource's routes under /api, in their fixed order.
void register_api_routes(http::Router& r, const Services& services);

void register_models_routes(http::Router& r, std::shared_ptr<Settings> settings,
                            std::shared_ptr<ProviderRegistry> providers);
// The chat routes get the generation bundle and the executor that generations run on, besides the
// stream manager.
void register_chat_routes(http::Router& r, const generation::GenerationServices& generation,
                          std::shared_ptr<StreamManager> streams, boost::asio::any_io_executor executor);
void register_agents_routes(http::Router& r, std::shared_ptr<AgentRegistry> agents);
// index is null while full-text search is off; the sessions routes then skip indexing and index
// clean-up.
void register_sessions_routes(http::Router& r, std::shared_ptr<storage::Database> db,
                              std::shared_ptr<IndexManager> index, std::shared_ptr<StreamManager> streams);
void register_messages_routes(http::Router& r, std::shared_ptr<storage::Database> db);
// The artifacts routes use no service.
void register_artifacts_routes(http::Router& r);
void register_usage_routes(http::Router& r, std::shared_ptr<storage::Database> db);
void register_config_routes(http::Router& r, std::shared_ptr<Settings> settings,
                            std::shared_ptr<ProviderRegistry> providers);
// The sign-in object is shared by every subscription route handler.
void register_openai_subscription_routes(http::Router& r, std::shared_ptr<OpenAISignIn> signin);
void register_tools_routes(http::Router& r, std::shared_ptr<ToolRegistry> tools);
void register_skills_routes(http::Router& r, std::shared_ptr<SkillRegistry> skills);
void register_files_routes(http::Router& r, std::shared_ptr<IndexManager> index);
void register_fts_routes(http::Router& r, std::shared_ptr<IndexManager> index);
void register_automations_routes(http::Router& r, std::shared_ptr<storage::Database> db,
                                 std::shared_ptr<TaskScheduler> scheduler, boost::asio::any_io_executor executor,
                                 std::shared_ptr<Settings> settings);
// settings and tunnel must be set for the remote routes; providers and streams may be null.
void register_remote_routes(http::Router& r, std::shared_ptr<Settings> settings,
                            std::shared_ptr<TunnelManager> tunnel, std::shared_ptr<ProviderRegistry> providers,
                            std::shared_ptr<StreamManager> streams);
void register_connectors_routes(http::Router& r, std::shared_ptr<ConnectorRegistry> connectors,
                                std::shared_ptr<Settings> settings);
void register_google_routes(http::Router& r, std::shared_ptr<ConnectorRegistry> connectors,
                            std::shared_ptr<Settings> settings);
// plugins may be null: the status routes then answer an empty object, a detail request gives 404
// and toggles report failure.
void register_plugins_routes(http::Router& r, std::shared_ptr<PluginManager> plugins);

}  // namespace velmora::api
