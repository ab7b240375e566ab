/*
 * Creates the session table inside a transaction; later runs leave an existing table alone.
 */
#include "app/storage/database.hpp"

namespace velmora::storage {

void Database::create_all() {
  transaction_sync([](SQLite::Database& db) {
    db.exec("CREATE TABLE IF NOT EXISTS session (id VARCHAR NOT NULL PRIMARY KEY)");
  });
}

}  // namespace velmora::storage
