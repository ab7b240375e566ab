/*
 * Returns the database engine from the application state, or fails with HTTP 500 while it is
 * unset.
 */
#include "api/db.hpp"

#include "core/http/http.hpp"
#include "infra/storage/database.hpp"

namespace velmora {

std::shared_ptr<storage::Database> get_db(const AppState& state) {
  if (!state.db) throw http::HttpError(500, "Database not initialized");
  return state.db;
}

}  // namespace velmora
