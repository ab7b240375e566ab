#include "api/app_state.hpp"

#include "engine/streaming/stream_manager.hpp"

namespace velmora {

std::shared_ptr<StreamManager> ensure_stream_manager(AppState& state) {
  if (!state.stream_manager) state.stream_manager = std::make_shared<StreamManager>();
  return state.stream_manager;
}

}  // namespace velmora
