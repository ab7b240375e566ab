// A conversation's messages with their parts: one page, or one message
// (/api/messages/{session_id}...).
#include "core/http/query.hpp"
#include "api/router.hpp"
#include "engine/conversation/store.hpp"
#include "infra/storage/database.hpp"

namespace velmora::api {

void register_messages_routes(http::Router& r, std::shared_ptr<storage::Database> db) {
  r.get("/api/messages/{session_id}",
        [db](http::Request& req) -> asio::awaitable<http::Response> {
          std::string id = req.param("session_id");
          // The limit defaults to 50 and is kept within 1..200 by query_int.
          long long limit = http::query_int(req, "limit", 50, 1, 200);
          // A negative offset asks for the last page.
          long long offset = http::query_int(req, "offset", -1);
          // Capturing by reference is sound because the read is awaited before `id`, `limit` and
          // `offset` go out of scope. An unknown session is not turned into a 404 here.
          auto page = co_await db->read([&](SQLite::Database& c) {
            return conversation::get_messages(c, id, limit, offset);
          });
          co_return http::Response::json_body(conversation::to_json(page));
        });

  r.get("/api/messages/{session_id}/{message_id}",
        [db](http::Request& req) -> asio::awaitable<http::Response> {
          std::string sid = req.param("session_id");
          std::string mid = req.param("message_id");
          // Returns an empty optional when the message is not found in that session.
          auto message = co_await db->read([&](SQLite::Database& c) {
            return conversation::get_message_with_parts(c, sid, mid);
          });
          // Only this single-message route turns an absent message into a 404.
          if (!message) throw http::HttpError(404, "Message not found");
          co_return http::Response::json_body(conversation::to_json(*message));
        });
}

}  // namespace velmora::api
