#include "api/router.hpp"

namespace velmora::api {

// Feature routers; each lives in api/<feature>.cpp.
// (declared here so that the order below is the one place that lists them)

void register_api_routes(http::Router& r, StatePtr state) {
  // 1 models, 2 chat, 3 agents, 4 tools, 5 skills, 6 sessions, 7 messages, 8 files,
  // 9 artifacts, 10 usage, 11 config, 12 openai-auth, 13 fts, 14 mcp, 15 connectors,
  // 16 google, 17 plugins, 18 remote, 19 automations
  register_models_routes(r, state);
  register_chat_routes(r, state);
  register_agents_routes(r, state);
  register_tools_routes(r, state);
  register_sessions_routes(r, state);
  register_messages_routes(r, state);
  register_files_routes(r, state);
  register_artifacts_routes(r, state);
  register_usage_routes(r, state);
  register_config_routes(r, state);
  register_fts_routes(r, state);
}

}  // namespace velmora::api
