// The database of a request: the engine that start-up made, or a 500 "Database not initialized"
// before it has run.
#pragma once
#include "api/app_state.hpp"

#include <memory>

namespace velmora {

std::shared_ptr<storage::Database> get_db(const AppState& state);

}  // namespace velmora
