// Usage statistics of the last N days: cost, tokens, activity and answer times, all computed by
// the database from the stored conversations.
#pragma once
#include <nlohmann/json.hpp>

namespace SQLite {
class Database;
}

namespace velmora::conversation {

// The statistics of the `days` days up to now, as /api/usage answers them, inside the caller's
// transaction.
nlohmann::ordered_json usage_stats(SQLite::Database& connection, long long days);

}  // namespace velmora::conversation
