// Chat routes under /api/chat.
#include "app/api/router.hpp"
#include "app/streaming/sse_response.hpp"
#include "app/streaming/stream_manager.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace velmora::api {
namespace {

// Accepts an optional leading '+' and then requires the whole rest to be a base-10 long long.
// "+42" gives 42 and "-5" gives -5; "42x", "", "+" and out-of-range values give nullopt.
std::optional<long long> parse_integer(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  long long v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || p != text.data() + text.size() || text.empty()) return std::nullopt;
  return v;
}

}  // namespace

void register_chat_routes(http::Router& r, StatePtr state) {
  // The event stream of one generation; resumes after the larger of the query value
  // `last_event_id` and the Last-Event-ID header that browsers send on reconnect.
  r.get("/api/chat/stream/{stream_id}", [state](http::Request& req) -> asio::awaitable<http::Response> {
    long long last_event_id = 0;
    // A malformed query value is answered with a validation error, while a malformed header below
    // is silently ignored.
    if (auto q = req.query_param("last_event_id")) {
      auto v = parse_integer(*q);
      if (!v)
        http::throw_validation({{{"query", "last_event_id"},
                                 "Input should be a valid integer, unable to parse string as an integer",
                                 "int_parsing"}});
      last_event_id = *v;
    }
    if (auto h = req.header("Last-Event-ID")) {
      // The larger value wins: query 5 with header 9 resumes after 9.
      if (auto v = parse_integer(*h)) last_event_id = std::max(last_event_id, *v);
    }
    // The match is a case-insensitive substring test, so both "Close" and "keep-alive, close" set
    // the flag.
    bool peer_closes = false;
    if (auto c = req.header("Connection")) {
      std::string v = *c;
      std::transform(v.begin(), v.end(), v.begin(), [](unsigned char ch) { return std::tolower(ch); });
      peer_closes = v.find("close") != std::string::npos;
    }
    auto manager = ensure_stream_manager(*state);
    auto job = manager->get_job(req.param("stream_id"));
    // An unknown stream id is answered through sse_job_not_found, not a thrown HttpError; both
    // answers receive peer_closes.
    if (!job) co_return sse_job_not_found(peer_closes);
    co_return sse_job_response(std::move(job), last_event_id, _HEARTBEAT_INTERVAL, peer_closes);
  });
}

}  // namespace velmora::api
