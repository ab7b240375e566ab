// Usage statistics of the last N days (/api/usage).
#include "api/router.hpp"
#include "core/http/query.hpp"
#include "engine/conversation/usage_stats.hpp"
#include "infra/storage/database.hpp"

namespace velmora::api {

void register_usage_routes(http::Router& r, std::shared_ptr<storage::Database> db) {
  r.get("/api/usage", [db](http::Request& req) -> asio::awaitable<http::Response> {
    // days defaults to 30, and query_int is given the range 1 to 365.
    long long days = http::query_int(req, "days", 30, 1, 365);
    // The read is awaited right here, so the lambda's by-reference capture of days stays valid for
    // as long as it runs.
    auto stats =
        co_await db->read([&](SQLite::Database& c) { return conversation::usage_stats(c, days); });
    // error_handler_t::replace turns invalid UTF-8 in stored text into U+FFFD instead of throwing,
    // and ensure_ascii is off.
    co_return http::Response::text(
        stats.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace),
        "application/json");
  });
}

}  // namespace velmora::api
