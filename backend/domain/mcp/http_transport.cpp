// Remote MCP servers: streamable HTTP (every message a POST, answered with JSON or an SSE
// stream, the session named by Mcp-Session-Id) and the older SSE transport (a GET stream that
// first names the address to POST to, then carries every answer).
#include "domain/mcp/transport.hpp"

#include "common/spawn_logged.hpp"
#include "core/json/json_parse.hpp"
#include "core/log/log.hpp"
#include "infra/http/http_client.hpp"
#include "infra/http/sse_reader.hpp"
#include "common/text.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url.hpp>

namespace velmora::mcp {
namespace {

// Limit for setting up the connection, used by every request of both transports except the
// session-ending DELETE.
constexpr auto kConnectTimeout = std::chrono::milliseconds(10'000);
// A tool call may run for minutes before its answer comes; the session's own limits end it.
constexpr auto kAnswerIdle = std::chrono::milliseconds(330'000);
// Whole-request limit for an SSE-transport POST, whose real answer comes back on the stream, not
// in this response.
constexpr auto kPostTimeout = std::chrono::milliseconds(30'000);
// Used as both the connect limit and the total limit of the DELETE sent from close, so closing
// never waits long on a silent server.
constexpr auto kDeleteTimeout = std::chrono::milliseconds(2'000);
// How much of a failing response's body is read and quoted in the error text.
constexpr std::size_t kErrorBodyChars = 300;

std::shared_ptr<spdlog::logger> http_transport_log() { return log::get("mcp"); }

// Integer division by 1 MiB, so the figure is rounded down, and a limit below 1 MiB would read "0
// MB".
std::string too_large() {
  return "MCP server sent a message larger than " +
         std::to_string(kMaxMessageBytes / (1024 * 1024)) + " MB";
}

// Reads at most `limit` bytes of the body (the rest is not waited for).
asio::awaitable<std::string> read_start(net::ResponseStream& stream, std::size_t limit) {
  // Pieces are appended whole, so the last one can overshoot the limit; the resize trims it. A
  // stream that ends early gives a shorter body, and one with no pieces gives an empty string.
  std::string body;
  while (body.size() < limit) {
    auto piece = co_await stream.read();
    if (!piece) break;
    body += *piece;
  }
  if (body.size() > limit) body.resize(limit);
  co_return body;
}

// Lower-casing and a prefix test (rfind at position 0) let "Text/Event-Stream; charset=utf-8"
// match. A missing header gives "", which does not match.
bool is_event_stream(const net::ResponseHead& head) {
  auto ct = text::lower(head.header("content-type").value_or(""));
  return ct.rfind("text/event-stream", 0) == 0;
}

// Whether `message` answers the request with this id.
bool answers(const nlohmann::json& message, const nlohmann::json& id) {
  // Only responses count: the message needs a result or an error, so a server request that reuses
  // the same id does not end the wait. In a batch array, a single matching element is enough.
  auto one = [&](const nlohmann::json& m) {
    return m.is_object() && m.contains("id") && m["id"] == id &&
           (m.contains("result") || m.contains("error"));
  };
  if (message.is_array()) {
    for (const auto& m : message)
      if (one(m)) return true;
    return false;
  }
  return one(message);
}

// Keeps the streams in flight so that closing the transport stops them.
class StreamSet {
 public:
  // Expired entries are pruned on each open, so the list holds only streams still alive. Because
  // it keeps weak pointers, the set never keeps a stream alive on its own.
  std::shared_ptr<net::ResponseStream> open(asio::any_io_executor ex, net::OutboundRequest req) {
    auto s = std::make_shared<net::ResponseStream>(ex, std::move(req));
    std::erase_if(streams_, [](const auto& w) { return w.expired(); });
    streams_.push_back(s);
    return s;
  }
  // Streams that have already been destroyed are skipped. The list is emptied, so a second call
  // does nothing.
  void cancel_all() {
    for (auto& w : streams_)
      if (auto s = w.lock()) s->cancel();
    streams_.clear();
  }

 private:
  std::vector<std::weak_ptr<net::ResponseStream>> streams_;
};

// Each send posts one message and reads its answer within the same call (hence answers_inline).
// open has nothing to set up, because the session id comes from the first response.
class StreamableHttpTransport : public Transport,
                                public std::enable_shared_from_this<StreamableHttpTransport> {
 public:
  explicit StreamableHttpTransport(HttpParams p) : params_(std::move(p)) {}

  asio::awaitable<void> open(Clock::time_point) override { co_return; }
  bool answers_inline() const override { return true; }
  void set_protocol_version(const std::string& v) override { protocol_version_ = v; }

  asio::awaitable<void> send(const nlohmann::json& message) override {
    if (closed_) throw std::runtime_error("Connection closed");
    auto self = shared_from_this();  // the answer may outlive the caller's interest
    net::OutboundRequest req;
    req.method = "POST";
    req.url = params_.url;
    req.headers = params_.headers;
    req.headers.emplace_back("Content-Type", "application/json");
    req.headers.emplace_back("Accept", "application/json, text/event-stream");
    if (!session_id_.empty()) req.headers.emplace_back("Mcp-Session-Id", session_id_);
    if (!protocol_version_.empty()) req.headers.emplace_back("MCP-Protocol-Version", protocol_version_);
    req.body = message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    req.connect_timeout = kConnectTimeout;
    req.idle_timeout = kAnswerIdle;
    auto ex = co_await asio::this_coro::executor;
    auto stream = streams_.open(ex, std::move(req));
    net::ResponseHead head = co_await stream->head();
    // Any response that carries a session id, even a failing one, replaces the stored id, and
    // every later POST sends it back.
    if (auto sid = head.header("mcp-session-id"); sid && !sid->empty()) session_id_ = *sid;
    if (head.status < 200 || head.status >= 300) {
      // The 401 callback runs before the body is read, so the owner learns of the challenge even
      // if the read then fails.
      if (head.status == 401 && params_.on_challenge) params_.on_challenge();
      std::string body = co_await read_start(*stream, kErrorBodyChars);
      // A 404 on a request that carried a session id means the server no longer knows that
      // session. Clearing the id makes the next send start without one.
      if (head.status == 404 && !session_id_.empty()) session_id_.clear();
      throw std::runtime_error(net::status_failure_text(head.status, body, kErrorBodyChars));
    }
    // Notifications and non-object messages give a null id. read_events then never stops early and
    // reads until the server ends the stream.
    const nlohmann::json id = message.is_object() && message.contains("id") ? message["id"] : nlohmann::json();
    if (is_event_stream(head)) {
      co_await read_events(*stream, id);
      co_return;
    }
    // A JSON answer is gathered in full. The size check runs after each piece, so reading stops as
    // soon as the total passes kMaxMessageBytes.
    std::string body;
    while (auto piece = co_await stream->read()) {
      body += *piece;
      if (body.size() > kMaxMessageBytes) throw std::runtime_error(too_large());
    }
    if (text::trim(body).empty()) co_return;  // 202 for notifications and answers
    auto parsed = json_text::parse_or_discard(body);
    // Only an object or a batch array counts as a message. A bare number or string is rejected
    // like unparseable text.
    if (parsed.is_discarded() || !(parsed.is_object() || parsed.is_array()))
      throw std::runtime_error("MCP server answered with malformed JSON");
    deliver(std::move(parsed));
  }

  // Running it a second time does nothing. The streams are cancelled before the DELETE, and
  // report_closed runs whether or not the DELETE succeeded.
  asio::awaitable<void> close() override {
    if (closed_) co_return;
    closed_ = true;
    streams_.cancel_all();
    if (!session_id_.empty()) {
      // Ends the server's session; a server that does not answer at once is left to expire it.
      net::OutboundRequest req;
      req.method = "DELETE";
      req.url = params_.url;
      req.headers = params_.headers;
      req.headers.emplace_back("Mcp-Session-Id", session_id_);
      if (!protocol_version_.empty()) req.headers.emplace_back("MCP-Protocol-Version", protocol_version_);
      req.connect_timeout = kDeleteTimeout;
      req.total_timeout = kDeleteTimeout;
      try {
        co_await net::fetch(std::move(req));
      } catch (const std::exception& e) {
        http_transport_log()->debug("MCP session end not confirmed: {}", e.what());
      }
    }
    report_closed("Connection closed");
  }

 private:
  // pending_bytes counts the bytes fed since the last complete event, so the cap limits the size
  // of one event, not of the whole stream. For example, many small events pass, while a single
  // event that keeps growing past kMaxMessageBytes throws. Events other than "message", empty data
  // and unparseable data are skipped. Every parsed message is delivered, including server
  // requests, and reading stops, cancelling the stream, after the batch that held the answer to
  // id.
  asio::awaitable<void> read_events(net::ResponseStream& stream, const nlohmann::json& id) {
    sse::Reader reader;
    std::size_t pending_bytes = 0;
    while (auto piece = co_await stream.read()) {
      pending_bytes += piece->size();
      auto events = reader.feed(*piece);
      if (!events.empty()) pending_bytes = 0;
      if (pending_bytes > kMaxMessageBytes) throw std::runtime_error(too_large());
      bool done = false;
      for (auto& ev : events) {
        if (ev.event != "message" || ev.data.empty()) continue;
        auto msg = json_text::parse_or_discard(ev.data);
        if (msg.is_discarded()) continue;
        if (!id.is_null() && answers(msg, id)) done = true;
        deliver(std::move(msg));
      }
      if (done) {
        stream.cancel();
        co_return;
      }
    }
  }

  HttpParams params_;
  // Empty until a response names a session, and cleared again on a 404.
  std::string session_id_;
  std::string protocol_version_;
  StreamSet streams_;
  bool closed_ = false;
};

// Legacy transport. open sends a GET, starts read_stream in the background and waits until an
// endpoint event, a failure or the deadline. send then posts to that endpoint and checks only the
// status, because answers arrive on the stream and are delivered by read_stream.
class SseTransport : public Transport, public std::enable_shared_from_this<SseTransport> {
 public:
  explicit SseTransport(HttpParams p) : params_(std::move(p)) {}

  asio::awaitable<void> open(Clock::time_point deadline) override {
    auto ex = co_await asio::this_coro::executor;
    net::OutboundRequest req;
    req.url = params_.url;
    req.headers = params_.headers;
    req.headers.emplace_back("Accept", "text/event-stream");
    req.connect_timeout = kConnectTimeout;
    req.idle_timeout = std::chrono::milliseconds(0);  // the stream may stay quiet for hours
    stream_ = streams_.open(ex, std::move(req));
    // Used only as a wake-up signal. fail and the endpoint event cancel it to end the wait in open
    // early.
    wake_ = std::make_shared<asio::steady_timer>(ex);
    auto self = shared_from_this();
    spawn_logged(ex, "mcp-http-stream", read_stream(self));
    // The as_tuple wait does not throw when cancelled. The loop checks its three conditions again
    // after each wake, and the timer firing at the deadline ends it.
    wake_->expires_at(deadline);
    while (endpoint_.empty() && failure_.empty() && Clock::now() < deadline)
      co_await wake_->async_wait(asio::as_tuple(asio::use_awaitable));
    if (!failure_.empty()) throw std::runtime_error(failure_);
    if (endpoint_.empty()) throw std::runtime_error("No endpoint event from the SSE stream in time");
  }

  asio::awaitable<void> send(const nlohmann::json& message) override {
    // Once the stream has failed, the failure's own text is reported instead of the generic one.
    if (closed_ || endpoint_.empty())
      throw std::runtime_error(failure_.empty() ? "Connection closed" : failure_);
    net::OutboundRequest req;
    req.method = "POST";
    req.url = endpoint_;
    req.headers = params_.headers;
    req.headers.emplace_back("Content-Type", "application/json");
    if (!protocol_version_.empty()) req.headers.emplace_back("MCP-Protocol-Version", protocol_version_);
    req.body = message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    req.connect_timeout = kConnectTimeout;
    req.total_timeout = kPostTimeout;
    // The answer body of this POST only feeds the error text, so a small cap is enough.
    req.max_body_bytes = 64 * 1024;
    auto res = co_await net::fetch(std::move(req));
    if (res.status == 401 && params_.on_challenge) params_.on_challenge();
    if (res.status < 200 || res.status >= 300)
      throw std::runtime_error(net::status_failure_text(res.status, res.body, kErrorBodyChars));
  }

  void set_protocol_version(const std::string& v) override { protocol_version_ = v; }

  // No DELETE is sent, because this transport keeps no session id. Cancelling the GET stream makes
  // read_stream end.
  asio::awaitable<void> close() override {
    if (closed_) co_return;
    closed_ = true;
    streams_.cancel_all();
    report_closed("Connection closed");
    co_return;
  }

 private:
  // Only the first reason is kept, and later calls report that same text. Cancelling wake_ lets a
  // waiting open see the failure at once.
  void fail(std::string why) {
    if (failure_.empty()) failure_ = std::move(why);
    if (wake_) wake_->cancel();
    report_closed(failure_);
  }

  // The endpoint event names the POST address relative to the stream's; it must stay on the
  // same origin, so that a server cannot send the client's requests (and its token) elsewhere.
  bool take_endpoint(const std::string& data) {
    const std::string address = text::trim(data);  // the parsed views point into it
    auto base = boost::urls::parse_uri(params_.url);
    auto ref = boost::urls::parse_uri_reference(address);
    if (!base || !ref) return false;
    boost::urls::url out;
    if (!boost::urls::resolve(*base, *ref, out)) return false;
    auto origin = [](const auto& u) {
      return text::lower(u.scheme()) + "://" + text::lower(u.encoded_host_and_port());
    };
    if (origin(out) != origin(*base)) return false;
    endpoint_ = std::string(out.buffer());
    return true;
  }

  // Static, holding its own shared pointer, so the transport stays alive for as long as the stream
  // is read. Anything other than exactly 200 is a failure.
  static asio::awaitable<void> read_stream(std::shared_ptr<SseTransport> self) {
    try {
      auto head = co_await self->stream_->head();
      if (head.status != 200) {
        if (head.status == 401 && self->params_.on_challenge) self->params_.on_challenge();
        std::string body = co_await read_start(*self->stream_, kErrorBodyChars);
        self->fail(net::status_failure_text(head.status, body, kErrorBodyChars));
        co_return;
      }
      if (!is_event_stream(head)) {
        self->fail("Not an SSE stream: " + head.header("content-type").value_or("no content type"));
        co_return;
      }
      sse::Reader reader;
      std::size_t pending_bytes = 0;
      while (auto piece = co_await self->stream_->read()) {
        pending_bytes += piece->size();
        auto events = reader.feed(*piece);
        if (!events.empty()) pending_bytes = 0;
        if (pending_bytes > kMaxMessageBytes) {
          self->stream_->cancel();
          self->fail(too_large());
          co_return;
        }
        for (auto& ev : events) {
          if (ev.event == "endpoint") {
            if (!self->take_endpoint(ev.data)) {
              self->stream_->cancel();
              self->fail("The SSE endpoint event names another origin or no address");
              co_return;
            }
            // Each endpoint event replaces endpoint_, so a later one redirects the following
            // POSTs, still only within the same origin.
            if (self->wake_) self->wake_->cancel();
          } else if (ev.event == "message" && !ev.data.empty()) {
            auto msg = json_text::parse_or_discard(ev.data);
            if (!msg.is_discarded()) self->deliver(std::move(msg));
          }
        }
      }
      // A stream that ends normally is still a failure for this transport, because no further
      // answers can arrive.
      self->fail("SSE stream ended");
    } catch (const std::exception& e) {
      self->fail(e.what());
    }
  }

  HttpParams params_;
  StreamSet streams_;
  std::shared_ptr<net::ResponseStream> stream_;
  std::shared_ptr<asio::steady_timer> wake_;
  std::string endpoint_;
  std::string failure_;
  std::string protocol_version_;
  bool closed_ = false;
};

}  // namespace

// Both transports use shared_from_this, so they must be owned by a shared_ptr, as these factories
// ensure.
std::shared_ptr<Transport> make_streamable_http_transport(HttpParams params) {
  return std::make_shared<StreamableHttpTransport>(std::move(params));
}

std::shared_ptr<Transport> make_sse_transport(HttpParams params) {
  return std::make_shared<SseTransport>(std::move(params));
}

}  // namespace velmora::mcp
