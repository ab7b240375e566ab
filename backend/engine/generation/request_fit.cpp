/*
 * Fits a model request to the model's limits and decides whether and when a failed request is
 * retried. fit_request_messages groups each assistant message with the tool results that follow it
 * and keeps the newest groups within a character budget. sanitize_llm_messages_for_request wraps
 * it for plain JSON lists. safe_max_tokens turns a chars/4 input estimate and the model's limits
 * into a max_tokens value. The retry rules read a ProviderError's kind and status first and fall
 * back to the text rules, retry_delay prefers the server's headers over jittered backoff, and
 * sleep_with_abort waits on a timer that an abort signal can end early.
 */
#include "engine/generation/request_fit.hpp"

#include "core/log/log.hpp"
#include "domain/provider/provider.hpp"
#include "engine/streaming/generation_job.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <random>

namespace velmora::generation {
namespace {

using json = nlohmann::json;

std::string to_lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

// A lower-case failure text that says the request is too large for the model.
bool overflows(std::string_view lower) {
  // Plain substring matching, so the caller must pass text already in lower case.
  for (auto overflow : kOverflowTexts) {
    if (contains(lower, overflow)) return true;
  }
  return false;
}

// A finite, non-negative number, or none (HTTP dates and garbage give none).
std::optional<double> parse_seconds(const std::string& text) {
  // strtod skips leading whitespace and reads nothing from an HTTP date, so `end == begin` rejects
  // it. "1.5" gives 1.5, "2 " gives 2, "10s" gives none, and "inf" or "nan" fail the isfinite
  // check.
  const char* begin = text.c_str();
  char* end = nullptr;
  double value = std::strtod(begin, &end);
  if (end == begin) return std::nullopt;
  while (*end == ' ' || *end == '\t') ++end;
  if (*end != '\0' || !std::isfinite(value) || value < 0) return std::nullopt;
  return value;
}

// `name` must already be lower case. When keys differ only in case, the first one in the map's
// sorted order wins.
std::optional<std::string> header(const FailureHeaders& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (to_lower(key) == name) return value;
  }
  return std::nullopt;
}

double uniform_unit() {
  // Each thread seeds its own engine once, so callers on different threads share no generator
  // state.
  thread_local std::mt19937_64 engine{std::random_device{}()};
  return std::uniform_real_distribution<double>(0.0, 1.0)(engine);
}

// Floor division with a floor of 1: 10 characters give 2 tokens, and 3 characters give 1.
long long tokens_of_chars(long long chars) { return std::max<long long>(1, chars / 4); }

// Unknown context: 8192 is assumed, and the reserve is 2048. With an estimate of 3000, remaining
// is 3144, and the result is min(8192, 3144) = 3144. With an estimate of 6000, remaining is 144,
// so the floor of 256 is returned. With a 128000 context and an estimate of 20000, the reserve is
// 10240 and remaining is 97760, so a model output limit of 16384 is clamped to 8192 and returned.
long long safe_max_tokens(long long estimate, std::optional<long long> model_max_context,
                          std::optional<long long> model_max_output) {
  const long long context = model_max_context.value_or(kOutputCeiling);
  const long long reserve =
      std::max<long long>(2048, static_cast<long long>(std::floor(context * 0.08)));
  const long long remaining = context - estimate - reserve;
  long long cap = model_max_output && *model_max_output > 0 ? *model_max_output : kOutputCeiling;
  cap = std::clamp(cap, kOutputFloor, kOutputCeiling);
  if (remaining <= kOutputFloor) return kOutputFloor;
  return std::max(kOutputFloor, std::min(cap, remaining));
}

// A message whose list content became its "text" items joined with "\n", or "(image)".
json without_images(json message) {
  auto content = message.find("content");
  if (content != message.end() && content->is_array()) {
    std::string text;
    bool any_text = false;
    for (const auto& item : *content) {
      // Only object items of type "text" count. A text item whose "text" is missing or not a
      // string still counts, and it still gets a separator, but it adds no characters.
      if (!item.is_object() || item.value("type", "") != "text") continue;
      auto piece = item.find("text");
      if (any_text) text += "\n";
      if (piece != item.end() && piece->is_string()) text += piece->get<std::string>();
      any_text = true;
    }
    *content = any_text ? text : std::string("(image)");
  }
  return message;
}

}  // namespace

// A 32000-token context gives 112000 characters. A 200000-token context gives 700000, which is
// capped at 500000.
std::size_t request_char_budget(std::optional<long long> model_max_context) {
  if (!model_max_context || *model_max_context <= 0) return kDefaultRequestBudget;
  const auto scaled = static_cast<std::size_t>(std::floor(*model_max_context * 3.5));
  return std::min(scaled, kRequestBudgetCeiling);
}

conversation::SharedRequest fit_request_messages(conversation::SharedRequest request, std::string_view session_id,
                                   std::optional<long long> model_max_context) {
  // A null request gives an empty list rather than a null pointer.
  if (!request) return std::make_shared<const conversation::RequestMessages>();
  const conversation::RequestMessages& messages = *request;
  const std::size_t budget = request_char_budget(model_max_context);
  const std::size_t total = messages.text_chars();
  // The usual case: the whole list goes as it is, shared with its owner.
  if (total <= budget && (messages.empty() || !messages.front().tool)) return request;

  // Stays all true when the copy is needed only to drop leading tool messages.
  std::vector<bool> keep(messages.size(), true);
  if (total > budget) {
    // Groups: an assistant message with the tool results that follow it, or one message alone.
    // Dropping half of a group would leave tool results without their call or the reverse.
    struct Group {
      std::size_t begin, end, chars;
    };
    std::vector<Group> groups;
    for (std::size_t i = 0; i < messages.size(); ++i) {
      // A tool message joins the last group only when that group began with an assistant message.
      // Any other message, including a tool message after a user message, starts its own group.
      const bool joins = messages[i].tool && !groups.empty() &&
                         messages[groups.back().begin].assistant && groups.back().end == i;
      if (joins) {
        groups.back().end = i + 1;
        groups.back().chars += messages[i].text_chars;
      } else {
        groups.push_back({i, i + 1, messages[i].text_chars});
      }
    }
    std::size_t used = 0;
    bool kept_any = false;
    // Walks from newest to oldest. The first group is kept even if it alone exceeds the budget. A
    // group that does not fit is dropped, but the walk goes on. With a budget of 100 and group
    // sizes 30, 80, 50 (oldest first), 50 is kept, 80 is dropped (130 > 100), and 30 is kept (80
    // in total).
    for (auto g = groups.rbegin(); g != groups.rend(); ++g) {
      if (kept_any && used + g->chars > budget) {
        for (std::size_t i = g->begin; i < g->end; ++i) keep[i] = false;
      } else {
        used += g->chars;
        kept_any = true;
      }
    }
  }

  auto fitted = std::make_shared<conversation::RequestMessages>();
  conversation::RequestMessages& result = *fitted;
  std::size_t after = 0;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    if (!keep[i]) continue;
    // A request that starts with a tool result has lost its call: the service refuses it.
    if (result.empty() && messages[i].tool) continue;
    after += messages[i].text_chars;
    result.push_back(messages[i]);
  }
  // The warning is logged only for budget trimming, not when the only change was dropping leading
  // tool messages.
  if (total > budget) {
    log::get("session")->warn(
        "Context hard-clamped for session {}: chars={} -> {}, messages={} -> {} (budget={})",
        session_id, total, after, messages.size(), result.size(), budget);
  }
  return fitted;
}

json sanitize_llm_messages_for_request(json messages, std::string_view session_id,
                                       std::optional<long long> model_max_context) {
  auto in = std::make_shared<conversation::RequestMessages>();
  // Each message is moved out of the by-value list, so no JSON copy is made here. A non-array
  // input yields an empty result.
  if (messages.is_array())
    for (auto& m : messages) in->push_back(conversation::request_message(share_message(std::move(m))));
  const conversation::SharedRequest fitted = fit_request_messages(std::move(in), session_id, model_max_context);
  json result = json::array();
  for (const auto& m : *fitted) result.push_back(m.message->message());
  return result;
}

long long estimate_llm_message_tokens(const json& messages) {
  long long chars = 0;
  if (messages.is_array())
    for (const auto& message : messages) chars += conversation::estimated_chars(message);
  return tokens_of_chars(chars);
}

long long estimate_llm_message_tokens(const conversation::RequestMessages& messages) {
  return tokens_of_chars(messages.counted_chars());
}

long long compute_safe_max_tokens(const json& messages, std::optional<long long> model_max_context,
                                  std::optional<long long> model_max_output) {
  return safe_max_tokens(estimate_llm_message_tokens(messages), model_max_context,
                         model_max_output);
}

long long compute_safe_max_tokens(const conversation::RequestMessages& messages,
                                  std::optional<long long> model_max_context,
                                  std::optional<long long> model_max_output) {
  return safe_max_tokens(estimate_llm_message_tokens(messages), model_max_context,
                         model_max_output);
}

// A non-array input yields an empty array. Messages without list content are copied unchanged.
json strip_image_content(const json& messages) {
  json result = json::array();
  if (!messages.is_array()) return result;
  for (const auto& message : messages) result.push_back(without_images(message));
  return result;
}

SharedMessageListPtr strip_image_content(const conversation::SharedRequest& messages) {
  // When no message has list content, the existing list is returned as it is. Otherwise only
  // list-content messages are rebuilt, and the others share their original message.
  if (!messages || !messages->list_contents()) return conversation::shared_messages(messages);
  auto result = std::make_shared<SharedMessageList>();
  for (const auto& m : *messages)
    result->push_back(m.list_content ? share_message(without_images(m.message->message()))
                                     : m.message);
  return result;
}

bool is_auth_error(std::string_view error_text) {
  const std::string lower = to_lower(error_text);
  return contains(lower, "401") || contains(lower, "unauthorized") ||
         contains(lower, "authentication");
}

// Overflow is checked first, so "max_tokens exceeded (429)" stays final. "overloaded" comes before
// the status codes, so "503 overloaded" gives "Provider overloaded". "rate" and "limit" may appear
// anywhere in the text.
std::optional<std::string> retry_reason(std::string_view error_text) {
  const std::string lower = to_lower(error_text);
  if (overflows(lower)) return std::nullopt;
  if ((contains(lower, "rate") && contains(lower, "limit")) || contains(lower, "429")) {
    return "Rate limited";
  }
  if (contains(lower, "too_many_requests")) return "Rate limited";
  if (contains(lower, "overloaded")) return "Provider overloaded";
  for (const char* code : {"500", "502", "503", "504"}) {
    if (contains(lower, code)) return "Server error (" + std::string(code) + ")";
  }
  for (const char* word : {"timeout", "connection", "network", "econnreset", "econnrefused"}) {
    if (contains(lower, word)) return "Network error";
  }
  return std::nullopt;
}

// Only a status answer's numeric code decides; a transport failure is never an authentication
// failure. A service message or another failure falls back to the text rules.
bool is_auth_error(const ProviderError& failure) {
  switch (failure.kind) {
    case ProviderError::Kind::status:
      return failure.status == 401;
    case ProviderError::Kind::transport:
      return false;
    case ProviderError::Kind::service_message:
    case ProviderError::Kind::other:
      break;
  }
  return is_auth_error(std::string_view(failure.what()));
}

// For status answers, codes outside the listed ones give none: 400 or 501 without "overloaded" are
// final.
std::optional<std::string> retry_reason(const ProviderError& failure) {
  switch (failure.kind) {
    case ProviderError::Kind::status: {
      // The answer's body is the service's own word on the request: one that is too large for
      // the model stays final whatever the status.
      const std::string lower = to_lower(failure.what());
      if (overflows(lower)) return std::nullopt;
      const int status = failure.status;
      if (status == 429) return "Rate limited";
      if (status >= 500 && status < 600 && contains(lower, "overloaded")) return "Provider overloaded";
      if (status == 500 || status == 502 || status == 503 || status == 504)
        return "Server error (" + std::to_string(status) + ")";
      return std::nullopt;
    }
    case ProviderError::Kind::transport:
      switch (failure.transport) {
        // A cancelled or oversized transfer is final. Every other transport kind is retried as
        // "Network error".
        case net::TransportErrorKind::cancelled:
        case net::TransportErrorKind::too_large:
          return std::nullopt;
        default:
          return "Network error";
      }
    case ProviderError::Kind::service_message:
    case ProviderError::Kind::other:
      break;
  }
  return retry_reason(std::string_view(failure.what()));
}

// Header values are used uncapped: "retry-after-ms: 1500" gives 1.5 s. Without usable headers,
// attempt 0 gives 2 s ±0.4. At attempt 4, 32 is capped to 30, and the jitter is applied after the
// cap, so the result lies between 24 and 36.
double retry_delay(int attempt, const FailureHeaders& headers) {
  if (auto ms = header(headers, "retry-after-ms")) {
    if (auto value = parse_seconds(*ms)) return *value / 1000.0;
  }
  if (auto seconds = header(headers, "retry-after")) {
    if (auto value = parse_seconds(*seconds)) return *value;
  }
  const double base = std::min(kBaseDelay * std::pow(kBackoffFactor, attempt), kMaxDelay);
  const double jitter = base * 0.2 * (2.0 * uniform_unit() - 1.0);
  return std::max(0.1, base + jitter);
}

boost::asio::awaitable<bool> sleep_with_abort(double delay_seconds,
                                              std::shared_ptr<AbortSignal> abort_signal) {
  namespace asio = boost::asio;
  auto executor = co_await asio::this_coro::executor;
  auto timer = std::make_shared<asio::steady_timer>(executor);
  // NaN or infinity becomes 0, negatives become 0, and the 1e9 s cap keeps the duration cast
  // within the timer's range.
  const double seconds = std::isfinite(delay_seconds) ? std::max(0.0, delay_seconds) : 0.0;
  timer->expires_after(std::chrono::duration_cast<asio::steady_timer::duration>(
      std::chrono::duration<double>(std::min(seconds, 1e9))));
  std::size_t handle = 0;
  if (abort_signal) {
    // An already set signal returns true without waiting or registering a callback.
    if (abort_signal->is_set()) co_return true;
    // The signal may be set from another thread: the timer is only touched on its executor.
    // Moving the expiry into the past (rather than cancelling) also ends a wait not begun yet.
    handle = abort_signal->on_set([executor, weak = std::weak_ptr(timer)] {
      asio::post(executor, [weak] {
        if (auto t = weak.lock()) t->expires_at(asio::steady_timer::time_point::min());
      });
    });
  }
  boost::system::error_code ec;
  // Moving the expiry aborts the pending wait with an error, and redirect_error turns that into a
  // normal return.
  co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  if (abort_signal) {
    // Removes the callback before the timer goes out of scope, and re-reads the signal so that an
    // abort during the wait reports true.
    abort_signal->remove(handle);
    co_return abort_signal->is_set();
  }
  co_return false;
}

}  // namespace velmora::generation
