/*
 * Hands out the shared database from the application state, answering 500 while that pointer is
 * null.
 */
#include "app/dependencies/db.hpp"

#include "app/main/http.hpp"
#include "app/storage/database.hpp"

namespace velmora {

std::shared_ptr<storage::Database> get_db(const AppState& state) {
  if (!state.db) throw http::HttpError(500, "Database not initialized");
  return state.db;
}

}  // namespace velmora
