/*
 * Registers every resource's /api routes on one router in a fixed order, passing each registration
 * only the services it uses from the Services record. The generation bundle is assembled once and
 * handed to the chat routes, while the MCP routes are declared in their own header.
 */
#include "api/router.hpp"

#include "api/mcp_routes.hpp"

#include "engine/generation/turn.hpp"

namespace velmora::api {

// The generation bundle is brace-initialized by position, so its list must follow the member order
// of GenerationServices.
void register_api_routes(http::Router& r, const Services& s) {
  // The resources in their fixed order; a new one is added at its place in this list.
  generation::GenerationServices generation{s.settings, s.db,    s.providers,    s.agents,
                                         s.tools,    s.todos, s.search_quota, s.index, s.skills};
  register_models_routes(r, s.settings, s.providers);
  register_chat_routes(r, generation, s.streams, s.executor);
  register_agents_routes(r, s.agents);
  register_tools_routes(r, s.tools);
  register_skills_routes(r, s.skills);
  register_sessions_routes(r, s.db, s.index, s.streams);
  register_messages_routes(r, s.db);
  register_files_routes(r, s.index);
  register_artifacts_routes(r);
  register_usage_routes(r, s.db);
  register_config_routes(r, s.settings, s.providers);
  register_openai_subscription_routes(r, s.subscription_signin);
  register_fts_routes(r, s.index);
  register_mcp_routes(r, s.connectors, s.settings);
  register_connectors_routes(r, s.connectors, s.settings);
  register_google_routes(r, s.connectors, s.settings);
  register_plugins_routes(r, s.plugins);
  register_automations_routes(r, s.db, s.scheduler, s.executor, s.settings);
  register_remote_routes(r, s.settings, s.tunnel, s.providers, s.streams);
}

}  // namespace velmora::api
