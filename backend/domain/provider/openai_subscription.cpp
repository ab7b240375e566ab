/*
 * Implements the subscription provider. build_wham_request turns a ChatRequest into the responses
 * endpoint's body, and WhamChunkStream posts it with the account's bearer token. The stream then
 * feeds the event-stream lines through WhamStreamParser into queued chunks. Token state lives in
 * one State shared by the provider and every stream it makes, so a refresh done for one stream is
 * used by all. A stream first calls ensure_valid, which refreshes within 300 s of expiry, and
 * after a 401 it forces one refresh and retries once. refresh_lock serialises refreshes, and
 * refreshed tokens are written to the env file and the settings record.
 */
#include "domain/provider/openai_subscription.hpp"

#include "infra/config/env_file.hpp"
#include "infra/config/settings.hpp"
#include "core/log/log.hpp"
#include "common/async_mutex.hpp"
#include "infra/http/http_client.hpp"
#include "infra/http/sse_reader.hpp"
#include "core/json/json_parse.hpp"
#include "domain/provider/queued_chunk_stream.hpp"

#include <boost/system/system_error.hpp>

#include <cmath>

namespace velmora {
namespace {

using ojson = nlohmann::ordered_json;

auto openai_subscription_log() { return log::get("openai_subscription"); }

// Listed model ids carry this prefix; start() strips it before the id goes into the request body.
constexpr const char* kModelPrefix = "openai-subscription/";
constexpr auto kChatTimeout = std::chrono::seconds(120);
constexpr auto kConnectTimeout = std::chrono::seconds(10);
// Seconds before expiry at which ensure_valid already refreshes, passed to
// openai_oauth::is_token_expired.
constexpr int kRefreshBufferSeconds = 300;

// Gives an empty string for a non-object, a missing key or a non-string value, so callers treat
// all three alike.
std::string text_of(const json& obj, const char* key) {
  if (!obj.is_object()) return {};
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Answers a static null value when the key is absent or obj is not an object, so lookups can be
// chained, as in member(member(ev, "response"), "error"), without checks.
const json& member(const json& obj, const char* key) {
  static const json none;
  if (!obj.is_object()) return none;
  auto it = obj.find(key);
  return it == obj.end() ? none : *it;
}

// Integers as they are, finite floats truncated toward zero (12.9 gives 12), and anything else,
// including NaN, infinity or a missing key, counts as 0.
long long count_of(const json& obj, const char* key) {
  const json& v = member(obj, key);
  if (v.is_number_integer()) return v.get<long long>();
  if (v.is_number_float() && std::isfinite(v.get<double>())) return static_cast<long long>(v.get<double>());
  return 0;
}

// Text as it is; anything else as its JSON text.
std::string text_or_json(const json& content) {
  if (content.is_string()) return content.get<std::string>();
  if (content.is_null()) return {};
  return content.dump();
}

// Keeps error texts short: at most n bytes of s.
std::string first_chars(const std::string& s, std::size_t n) { return s.size() <= n ? s : s.substr(0, n); }

// A header name that occurs twice keeps only its last value.
std::map<std::string, std::string> header_map(const net::Headers& headers) {
  std::map<std::string, std::string> out;
  for (const auto& [k, v] : headers) out[k] = v;
  return out;
}

}  // namespace

// ---- request translation --------------------------------------------------------------------

ojson translate_content(const json& content) {
  // A plain string passes through unchanged; an array is mapped part by part, skipping entries
  // that are not objects.
  if (content.is_string()) return content.get<std::string>();
  if (content.is_array()) {
    ojson out = ojson::array();
    for (const auto& part : content) {
      if (!part.is_object()) continue;
      std::string type = text_of(part, "type");
      if (type == "text") {
        out.push_back({{"type", "input_text"}, {"text", text_of(part, "text")}});
      } else if (type == "image_url") {
        const json& image = member(part, "image_url");
        // The image address may be a bare string or an object with "url"; the output always
        // carries a string, empty when neither form is present.
        std::string url = image.is_string() ? image.get<std::string>() : text_of(image, "url");
        out.push_back({{"type", "input_image"}, {"image_url", url}});
      } else {
        // Unknown part types are copied as they are; parse(dump()) converts the json value into
        // ordered_json.
        out.push_back(ojson::parse(part.dump()));
      }
    }
    return out;
  }
  // Any other content (null, number, object) becomes text, with null giving an empty string.
  return text_or_json(content);
}

// Keeps only entries of type "function", flattening the nested function object into the endpoint's
// shape; parameters default to an empty object when absent or not an object.
ojson translate_tools(const json& tools) {
  ojson out = ojson::array();
  if (!tools.is_array()) return out;
  for (const auto& def : tools) {
    if (text_of(def, "type") != "function") continue;
    const json& fn = member(def, "function");
    const json& params = member(fn, "parameters");
    out.push_back({{"type", "function"},
                   {"name", text_of(fn, "name")},
                   {"description", text_of(fn, "description")},
                   {"parameters", params.is_object() ? ojson::parse(params.dump()) : ojson::object()}});
  }
  return out;
}

// One pass over the messages; instructions collects the system prompt and every system-role
// message, joined by newlines.
ojson build_wham_request(const ChatRequest& request, const std::string& model) {
  std::optional<std::string> instructions;
  if (request.system) {
    const json& sys = *request.system;
    if (sys.is_string()) {
      // An empty string system prompt leaves instructions unset rather than set to an empty
      // string.
      if (!sys.get_ref<const std::string&>().empty()) instructions = sys.get<std::string>();
    } else if (sys.is_array()) {
      std::vector<std::string> pieces;
      for (const auto& block : sys) {
        if (block.is_string()) pieces.push_back(block.get<std::string>());
        else if (text_of(block, "type") == "text") pieces.push_back(text_of(block, "text"));
      }
      if (!pieces.empty()) {
        std::string joined;
        // Pieces joined with newlines: ["a", "b"] gives "a\nb".
        for (std::size_t i = 0; i < pieces.size(); ++i) joined += (i ? "\n" : "") + pieces[i];
        instructions = joined;
      }
    }
  }

  ojson input = ojson::array();
  std::vector<std::string> native_searches;
  request.each_message([&](const json& m) {
    std::string role = text_of(m, "role");
    const json& content = member(m, "content");
    if (role == "system") {
      std::string text = text_or_json(content);
      // System-role messages go into the instructions, not the input: with system prompt "A" and a
      // system message "B" the instructions become "A\nB".
      instructions = instructions ? *instructions + "\n" + text : text;
    } else if (role == "user") {
      input.push_back({{"role", "user"}, {"content", translate_content(content)}});
    } else if (role == "assistant") {
      const json& calls = member(m, "tool_calls");
      // An assistant message with tool calls is sent only as its function_call items, and its text
      // content is then dropped.
      if (calls.is_array() && !calls.empty()) {
        for (const auto& call : calls) {
          const json& fn = member(call, "function");
          std::string id = text_of(call, "id");
          std::string name = text_of(fn, "name");
          // web_search calls are left out and their ids remembered, since the endpoint runs its
          // own web_search tool; the matching tool result is dropped further down.
          if (name == "web_search") {
            native_searches.push_back(id);
            continue;
          }
          const json& args = member(fn, "arguments");
          // The endpoint takes arguments as text: a string stays, null becomes "{}", and an object
          // is dumped to JSON text.
          std::string arguments = args.is_string() ? args.get<std::string>() : args.is_null() ? "{}" : args.dump();
          input.push_back({{"type", "function_call"},
                           {"id", id},
                           {"call_id", id},
                           {"name", name},
                           {"arguments", arguments}});
        }
      } else if (!content.is_null() && !(content.is_string() && content.get_ref<const std::string&>().empty()) &&
                 !(content.is_array() && content.empty())) {
        // Assistant text is sent only when it is not null, "" or [].
        input.push_back({{"role", "assistant"}, {"content", translate_content(content)}});
      }
    } else if (role == "tool") {
      std::string call_id = text_of(m, "tool_call_id");
      // Skips the result of a native web search; this only matches when the assistant message that
      // made the call came earlier.
      if (std::find(native_searches.begin(), native_searches.end(), call_id) != native_searches.end()) return;
      input.push_back({{"type", "function_call_output"}, {"call_id", call_id}, {"output", text_or_json(content)}});
    }
  });

  // ordered_json keeps insertion order, so the body's fields appear in the order written here.
  ojson body;
  body["model"] = model;
  body["store"] = false;
  body["stream"] = true;
  if (instructions) body["instructions"] = *instructions;
  body["input"] = std::move(input);
  body["reasoning"] = {{"effort", "medium"}, {"summary", "auto"}};
  // Tools are sent only when the request lists at least one; the service's web_search tool is then
  // appended, with the include that asks for its sources.
  if (const json* list = request.tool_list(); list && list->is_array() && !list->empty()) {
    ojson tools = translate_tools(*list);
    tools.push_back({{"type", "web_search"}});
    body["tools"] = std::move(tools);
    body["include"] = ojson::array({"web_search_call.action.sources"});
  }
  if (request.temperature) body["temperature"] = *request.temperature;
  return body;
}

// ---- stream parsing -------------------------------------------------------------------------

void WhamStreamParser::on_line(std::string_view line, std::vector<StreamChunk>& out) {
  // Once the stream has ended every line is ignored; lines that do not start with "data: " (event
  // names, comments, blanks) are skipped.
  if (ended_ || line.substr(0, 6) != "data: ") return;
  std::string_view payload = line.substr(6);
  if (payload == "[DONE]") {
    // [DONE] without an earlier response.completed means the answer was cut short, so an error
    // chunk is added before ending.
    if (!completed_) out.push_back(StreamChunk::error(kCutOffMessage));
    ended_ = true;
    return;
  }
  json ev = json_text::parse_or_discard(payload);
  // Payloads that fail to parse, and JSON that is not an object, are dropped.
  if (ev.is_discarded() || !ev.is_object()) return;
  on_event(ev, out);
}

void WhamStreamParser::on_event(const json& ev, std::vector<StreamChunk>& out) {
  const std::string type = text_of(ev, "type");
  // Empty deltas produce no chunk.
  if (type == "response.output_text.delta") {
    if (auto d = text_of(ev, "delta"); !d.empty()) out.push_back(StreamChunk::text_delta(std::move(d)));
  } else if (type == "response.reasoning_summary_text.delta") {
    if (auto d = text_of(ev, "delta"); !d.empty()) out.push_back(StreamChunk::reasoning_delta(std::move(d)));
  } else if (type == "response.output_item.added") {
    const json& item = member(ev, "item");
    const std::string item_type = text_of(item, "type");
    const std::string id = text_of(item, "id");
    if (item_type == "function_call") {
      // order_ keeps the first-seen position of each id; a repeated added event resets name and
      // arguments but keeps that position.
      if (!calls_.count(id)) order_.push_back(id);
      calls_[id] = Call{text_of(item, "name"), ""};
    } else if (item_type == "web_search_call") {
      std::string query = text_of(member(item, "action"), "query");
      searches_[id] = query;
      // The start chunk goes out at once; its query may be empty here and is filled in at
      // output_item.done.
      out.push_back(StreamChunk{"web-search-start", {{"id", id}, {"query", query}}, {}});
    }
  } else if (type == "response.function_call_arguments.delta") {
    const std::string id = text_of(ev, "item_id");
    auto it = calls_.find(id);
    // Argument deltas that arrive before their added event are still accumulated, under an empty
    // name.
    if (it == calls_.end()) {
      order_.push_back(id);
      it = calls_.emplace(id, Call{}).first;
    }
    it->second.arguments += text_of(ev, "delta");
  } else if (type == "response.function_call_arguments.done") {
    const std::string id = text_of(ev, "item_id");
    if (auto it = calls_.find(id); it != calls_.end()) {
      // A finished call is emitted once and removed from both containers, so on_completed does not
      // emit it again.
      out.push_back(StreamChunk::tool_call(id, it->second.name, parse_tool_arguments(it->second.arguments)));
      calls_.erase(it);
      std::erase(order_, id);
    }
  } else if (type == "response.output_item.done") {
    const json& item = member(ev, "item");
    if (text_of(item, "type") == "web_search_call") {
      const std::string id = text_of(item, "id");
      const json& action = member(item, "action");
      std::string query = text_of(action, "query");
      // The done event may omit the query; the one recorded at the start is used instead.
      if (query.empty()) {
        if (auto it = searches_.find(id); it != searches_.end()) query = it->second;
      }
      json results = json::array();
      const json& sources = member(action, "sources");
      if (sources.is_array()) {
        for (const auto& src : sources) {
          std::string snippet = text_of(src, "snippet");
          // quote stands in for a missing snippet.
          if (snippet.empty()) snippet = text_of(src, "quote");
          results.push_back({{"url", text_of(src, "url")}, {"title", text_of(src, "title")}, {"snippet", snippet}});
        }
      }
      out.push_back(StreamChunk{"web-search-result", {{"id", id}, {"query", query}, {"results", std::move(results)}}, {}});
      searches_.erase(id);
    }
  } else if (type == "response.completed") {
    on_completed(member(ev, "response"), out);
  } else if (type == "response.failed") {
    const json& error = member(member(ev, "response"), "error");
    std::string message = text_of(error, "message");
    // Without a message the error's JSON text is used, or a fixed text when there is no error
    // object; the stream ends either way.
    if (message.empty()) message = error.is_null() ? "The response failed" : text_or_json(error);
    out.push_back(StreamChunk::error(message));
    ended_ = true;
  } else if (type == "error") {
    const json& error = member(ev, "error");
    std::string message = error.is_object() ? text_of(error, "message") : std::string();
    if (message.empty()) message = text_or_json(error);
    if (message.empty()) message = "The service reported an error";
    // The service may go on after reporting an error: what it sends next still counts.
    out.push_back(StreamChunk::error(message));
  }
}

// Calls whose arguments.done never arrived are emitted here, in the order they were started.
void WhamStreamParser::on_completed(const json& response, std::vector<StreamChunk>& out) {
  for (const auto& id : order_) {
    auto it = calls_.find(id);
    if (it == calls_.end()) continue;
    out.push_back(StreamChunk::tool_call(id, it->second.name, parse_tool_arguments(it->second.arguments)));
  }
  order_.clear();
  calls_.clear();

  // "stop" by default; an incomplete response gives its reason, with an empty reason or
  // max_output_tokens mapped to "length"; any function_call item in the output overrides both with
  // "tool_calls".
  std::string reason = "stop";
  if (text_of(response, "status") == "incomplete") {
    reason = text_of(member(response, "incomplete_details"), "reason");
    if (reason.empty() || reason == "max_output_tokens") reason = "length";
  }
  const json& output = member(response, "output");
  if (output.is_array())
    for (const auto& item : output)
      if (text_of(item, "type") == "function_call") reason = "tool_calls";
  out.push_back(StreamChunk::finish(reason));

  const json& usage = member(response, "usage");
  // Usage is sent only for a non-empty object; missing counts become 0.
  if (usage.is_object() && !usage.empty()) {
    TokenUsage u;
    u.input = count_of(usage, "input_tokens");
    u.output = count_of(usage, "output_tokens");
    u.reasoning = count_of(member(usage, "output_tokens_details"), "reasoning_tokens");
    u.total = count_of(usage, "total_tokens");
    out.push_back(u.to_chunk());
  }
  // completed_ keeps a later [DONE] from adding a cut-off error.
  completed_ = true;
  ended_ = true;
}

// ---- provider state and token refresh -------------------------------------------------------

struct OpenAISubscriptionProvider::State {
  // The provider and each of its streams hold this State, so a token refreshed for one is sent by
  // all.
  std::string access_token;
  std::string account_id;
  std::string refresh_token;
  // Milliseconds compared by openai_oauth::is_token_expired; 0 means unknown, and ensure_valid
  // then never refreshes ahead of time.
  long long expires_at_ms = 0;
  std::shared_ptr<Settings> settings;
  Options options;
  AsyncMutex refresh_lock;
  // Set by a failed refresh and cleared by a successful one.
  bool needs_reauth = false;
};

namespace {

using State = OpenAISubscriptionProvider::State;

// Numbers are truncated (3599.9 gives 3599), a string goes through stoll, and anything else, or a
// string stoll rejects, falls back to 3600 seconds.
long long expires_in_seconds(const json& answer) {
  const json& v = member(answer, "expires_in");
  if (v.is_number()) return static_cast<long long>(v.get<double>());
  if (v.is_string()) {
    try {
      return std::stoll(v.get<std::string>());
    } catch (...) {
    }
  }
  return 3600;
}

// Under the refresh lock. `token_seen` is the access token the caller found stale: when another
// caller has replaced it meanwhile, that token is used and no request is sent.
asio::awaitable<void> do_refresh(std::shared_ptr<State> st, std::string token_seen) {
  // Returns without a request when the token is no longer the stale one, unless it is empty, which
  // still gets refreshed.
  if (st->access_token != token_seen && !st->access_token.empty()) co_return;
  openai_subscription_log()->info("OpenAI subscription token refreshing...");
  std::string failure;
  try {
    json answer = co_await openai_oauth::refresh_access_token(st->options.oauth, st->refresh_token);
    std::string access = text_of(answer, "access_token");
    std::string refresh = text_of(answer, "refresh_token");
    if (access.empty()) throw std::runtime_error("Token refresh failed: no access token received");
    // A token that cannot be one `.env` line is refused before anything changes.
    env_file::check_value("VELMORA_OPENAI_OAUTH_ACCESS_TOKEN", access);
    env_file::check_value("VELMORA_OPENAI_OAUTH_REFRESH_TOKEN", refresh);
    // Absolute expiry in milliseconds: expires_in 3600 adds 3,600,000 to now.
    const long long expires_at = openai_oauth::now_ms() + expires_in_seconds(answer) * 1000;

    st->access_token = access;
    // An answer without a refresh token keeps the old one.
    if (!refresh.empty()) st->refresh_token = refresh;
    st->expires_at_ms = expires_at;
    st->needs_reauth = false;

    const auto& env = st->options.env_file;
    co_await env_file::update_env_file("VELMORA_OPENAI_OAUTH_ACCESS_TOKEN", access, env);
    if (!refresh.empty()) co_await env_file::update_env_file("VELMORA_OPENAI_OAUTH_REFRESH_TOKEN", refresh, env);
    const std::string expires_text = std::to_string(expires_at);
    co_await env_file::update_env_file("VELMORA_OPENAI_OAUTH_EXPIRES_AT", expires_text, env);
    // settings may be null for a provider made without a settings record.
    if (st->settings) {
      st->settings->openai_oauth_access_token = st->access_token;
      st->settings->openai_oauth_refresh_token = st->refresh_token;
      st->settings->openai_oauth_expires_at = st->expires_at_ms;
    }
    openai_subscription_log()->info("OpenAI subscription token refreshed successfully");
    co_return;
  } catch (const boost::system::system_error& e) {
    // A caller that gave up (a time limit, a cancelled stream) says nothing about the grant.
    if (e.code() == boost::asio::error::operation_aborted) throw;
    failure = e.what();
  } catch (const std::exception& e) {
    failure = e.what();
  }
  // The texts of these failures name statuses and causes, never a token.
  openai_subscription_log()->error("Token refresh failed: {}", failure);
  // Every failure other than cancellation marks the grant as needing reauthorization and is
  // rethrown as runtime_error with the same text.
  st->needs_reauth = true;
  throw std::runtime_error(failure);
}

asio::awaitable<void> ensure_valid(std::shared_ptr<State> st) {
  // Without a refresh token or a known expiry there is nothing to refresh ahead of time.
  if (st->refresh_token.empty() || st->expires_at_ms == 0) co_return;
  if (!openai_oauth::is_token_expired(st->expires_at_ms, kRefreshBufferSeconds)) co_return;
  auto guard = co_await st->refresh_lock.lock();
  // Checked again under the lock, so a caller that waited while another refreshed finds the token
  // fresh and returns.
  if (!openai_oauth::is_token_expired(st->expires_at_ms, kRefreshBufferSeconds)) co_return;
  co_await do_refresh(st, st->access_token);
}

// ---- the chat stream ------------------------------------------------------------------------

class WhamChunkStream final : public QueuedChunkStream {
 public:
  WhamChunkStream(std::shared_ptr<State> st, ChatRequest request)
      : QueuedChunkStream("openai_subscription", "OpenAI subscription stream error"),
        st_(std::move(st)),
        request_(std::move(request)) {}

 private:
  asio::awaitable<void> start() override {
    co_await ensure_valid(st_);  // its failure reaches the caller as it is
    std::string model = request_.model;
    // Strips the prefix only when the id starts with it: "openai-subscription/gpt-5.2" becomes
    // "gpt-5.2".
    if (model.rfind(kModelPrefix, 0) == 0) model = model.substr(std::string_view(kModelPrefix).size());
    // Built once and reused when the request is sent again after a refresh.
    body_ = build_wham_request(request_, model).dump();
  }

  struct ResponseHeadWithBody {
    net::ResponseHead head;
    std::string body;
  };

  // Reads the current access token on each call, so the retry after a refresh sends the new one;
  // sent_token_ records it for do_refresh's stale-token check.
  asio::awaitable<ResponseHeadWithBody> open_request() {
    net::OutboundRequest req;
    req.method = "POST";
    req.url = st_->options.base_url + "/responses";
    sent_token_ = st_->access_token;
    req.headers = {{"Authorization", "Bearer " + sent_token_},
                   {"ChatGPT-Account-Id", st_->account_id},
                   {"Content-Type", "application/json"}};
    req.body = body_;
    req.connect_timeout = kConnectTimeout;
    req.idle_timeout = kChatTimeout;
    http_ = std::make_unique<net::ResponseStream>(co_await asio::this_coro::executor, std::move(req));
    ResponseHeadWithBody out;
    out.head = co_await http_->head();
    if (out.head.status != 200) {
      // For a failed status, reading stops once 4096 or more bytes have arrived or the body ends,
      // and the connection is then dropped.
      while (out.body.size() < 4096) {
        auto piece = co_await http_->read();
        if (!piece) break;
        out.body += *piece;
      }
      http_.reset();
    }
    co_return out;
  }

  static std::string answer_text(const ResponseHeadWithBody& r) {
    return std::to_string(r.head.status) + " — " + first_chars(r.body, 200);
  }

  asio::awaitable<void> fill() override {
    if (!opened_) {
      opened_ = true;
      auto first = co_await open_request();
      // Only the first answer can start a refresh; a status other than 200 after it is thrown as a
      // ProviderError.
      if (first.head.status == 401) {
        openai_subscription_log()->warn("WHAM API returned 401, attempting token refresh");
        bool refreshed = false;
        try {
          auto guard = co_await st_->refresh_lock.lock();
          // Forces a refresh regardless of expiry, unless another caller has already replaced
          // sent_token_.
          co_await do_refresh(st_, sent_token_);
          refreshed = true;
        } catch (const boost::system::system_error& e) {
          // Cancellation propagates; any other refresh failure becomes a needs_reauth error chunk
          // that ends the stream.
          if (e.code() == boost::asio::error::operation_aborted) throw;
        } catch (const std::exception&) {
        }
        if (!refreshed) {
          pending_.push_back(StreamChunk::error(kNeedsReauthMessage, "needs_reauth"));
          ended_ = true;
          co_return;
        }
        auto again = co_await open_request();
        if (again.head.status != 200)
          throw ProviderError(again.head.status, header_map(again.head.headers),
                              "WHAM API error after refresh: " + answer_text(again));
      } else if (first.head.status != 200) {
        throw ProviderError(first.head.status, header_map(first.head.headers),
                            "WHAM API error: " + answer_text(first));
      }
    }
    // Reads until at least one chunk is queued or the stream has ended.
    while (pending_.empty() && !ended_) {
      auto piece = co_await http_->read();
      // A cancel during the read discards the piece that arrived.
      if (cancelled_) co_return;
      // At the end of the body finish() returns a final line left without a line end.
      std::vector<std::string> lines = piece ? lines_.feed(*piece) : lines_.finish();
      for (const auto& line : lines) {
        parser_.on_line(line, pending_);
        // Lines after the end are not parsed.
        if (parser_.ended()) break;
      }
      // A body that ends before the parser saw an end gets the cut-off error.
      if (!piece && !parser_.ended()) pending_.push_back(StreamChunk::error(kCutOffMessage));
      if (!piece || parser_.ended()) {
        ended_ = true;
        http_.reset();
      }
    }
  }

  std::shared_ptr<State> st_;
  ChatRequest request_;
  std::string body_;
  std::string sent_token_;
  sse::LineSplitter lines_;
  WhamStreamParser parser_;
  bool opened_ = false;
};

}  // namespace

// ---- the provider ---------------------------------------------------------------------------

OpenAISubscriptionProvider::OpenAISubscriptionProvider(std::string access_token, std::string account_id,
                                                       std::string refresh_token, long long expires_at_ms,
                                                       std::shared_ptr<Settings> settings, Options options)
    : state_(std::make_shared<State>()) {
  state_->access_token = std::move(access_token);
  state_->account_id = std::move(account_id);
  state_->refresh_token = std::move(refresh_token);
  state_->expires_at_ms = expires_at_ms;
  state_->settings = std::move(settings);
  while (!options.base_url.empty() && options.base_url.back() == '/') options.base_url.pop_back();
  while (!options.oauth.issuer.empty() && options.oauth.issuer.back() == '/') options.oauth.issuer.pop_back();
  // base_url and the issuer were trimmed of trailing slashes just above, so appending "/responses"
  // gives no double slash.
  state_->options = std::move(options);
}

// Fixed list from kSubscriptionModels with no request; each id gets the provider prefix.
asio::awaitable<std::vector<ModelInfo>> OpenAISubscriptionProvider::list_models() {
  std::vector<ModelInfo> out;
  for (const auto& m : kSubscriptionModels) {
    ModelInfo info;
    info.id = std::string(kModelPrefix) + m.id;
    info.name = m.name;
    info.provider_id = PROVIDER_ID;
    info.capabilities.function_calling = true;
    info.capabilities.vision = true;
    info.capabilities.reasoning = true;
    info.capabilities.json_output = true;
    info.capabilities.prompt_caching = false;
    info.capabilities.max_context = m.max_context;
    info.capabilities.max_output = m.max_output;
    out.push_back(std::move(info));
  }
  co_return out;
}

std::unique_ptr<ChunkStream> OpenAISubscriptionProvider::stream_chat(ChatRequest request) {
  return std::make_unique<WhamChunkStream>(state_, std::move(request));
}

// Judges only by the presence of token and account id, without contacting the service or checking
// expiry.
asio::awaitable<ProviderStatus> OpenAISubscriptionProvider::health_check() {
  ProviderStatus st;
  if (state_->access_token.empty() || state_->account_id.empty()) {
    st.status = "unconfigured";
    co_return st;
  }
  st.status = "connected";
  st.model_count = static_cast<long long>(std::size(kSubscriptionModels));
  co_return st;
}

asio::awaitable<void> OpenAISubscriptionProvider::ensure_valid_token() { co_await ensure_valid(state_); }

bool OpenAISubscriptionProvider::needs_reauth() const { return state_->needs_reauth; }
std::string OpenAISubscriptionProvider::access_token() const { return state_->access_token; }
std::string OpenAISubscriptionProvider::refresh_token() const { return state_->refresh_token; }
long long OpenAISubscriptionProvider::expires_at_ms() const { return state_->expires_at_ms; }

}  // namespace velmora
