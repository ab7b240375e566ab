// Fitting a model request to the model and deciding whether and when a failed request is tried
// again. Everything here is a plain computation on values the caller owns, except the one
// warning of the request budget and the abort-aware wait.
#pragma once
#include "engine/conversation/request_messages.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {
class AbortSignal;     // core/async/abort_signal.hpp
struct ProviderError;  // domain/provider/provider.hpp
}

namespace velmora::generation {

inline constexpr std::size_t kDefaultRequestBudget = 160000;  // context size unknown
inline constexpr std::size_t kRequestBudgetCeiling = 500000;
inline constexpr long long kOutputCeiling = 8192;  // tokens; also the assumed context size
inline constexpr long long kOutputFloor = 256;
inline constexpr int kMaxRetries = 3;      // retries after the first attempt: at most 4 attempts
inline constexpr double kBaseDelay = 2.0;  // seconds
inline constexpr double kBackoffFactor = 2.0;
inline constexpr double kMaxDelay = 30.0;

// Texts of failures that no retry can cure: the request is too large for the model.
inline constexpr std::string_view kOverflowTexts[] = {
    "context_length_exceeded", "maximum context length", "max_tokens",
    "too many tokens",         "context window",         "input too long"};

// The request budget in characters: min(floor(max_context * 3.5), 500000) for a known, non-zero
// context size, else 160000.
std::size_t request_char_budget(std::optional<long long> model_max_context);

// Copies `messages` (chat-completions format), trims tool and assistant texts, and when the
// texts exceed the request budget drops history from the oldest end: each assistant message is
// dropped or kept together with the tool results that answer it, the newest group is always
// kept, a smaller older group still fits after a larger newer one was dropped, and the result
// never starts with a tool message. `session_id` only names the conversation in the warning.
// (Taken by value: a history handed over with std::move is worked on in place.)
nlohmann::json sanitize_llm_messages_for_request(
    nlohmann::json messages, std::string_view session_id,
    std::optional<long long> model_max_context = std::nullopt);

// The rest of sanitize_llm_messages_for_request (the budget) on messages made by
// conversation::request_message: the same list when it fits as it is, else a fitted copy.
conversation::SharedRequest fit_request_messages(conversation::SharedRequest messages, std::string_view session_id,
                                   std::optional<long long> model_max_context = std::nullopt);

// Input estimate in tokens: max(1, characters / 4), counting text contents, the "text" items
// of list contents and 512 characters per image.
long long estimate_llm_message_tokens(const nlohmann::json& messages);
long long estimate_llm_message_tokens(const conversation::RequestMessages& messages);

// `max_tokens` of a request. `model_max_context` is none without model information (8192 is
// assumed then); `model_max_output` none or 0 when the model's output limit is unknown.
long long compute_safe_max_tokens(const nlohmann::json& messages,
                                  std::optional<long long> model_max_context,
                                  std::optional<long long> model_max_output);
long long compute_safe_max_tokens(const conversation::RequestMessages& messages,
                                  std::optional<long long> model_max_context,
                                  std::optional<long long> model_max_output);

// List contents become their "text" items joined with "\n", or "(image)" without any.
nlohmann::json strip_image_content(const nlohmann::json& messages);
// The same on request messages: only a message with list content is copied (the list is
// shared as it is when none has).
SharedMessageListPtr strip_image_content(const conversation::SharedRequest& messages);

// The retry and refresh rules decide on what a raised failure was: the status of an error
// answer, the kind of a failed transfer. Only what carries neither (a service's own error
// message in the stream, a failure of no known kind) is read by the text rules below.
//   - authentication failure: status 401;
//   - retry reason: a context-overflow text in the answer first of all (never retried), then
//     429 "Rate limited"; a 5xx answer that says "overloaded" "Provider overloaded"; 500, 502,
//     503, 504 "Server error ({status})"; a transfer broken off or timed out "Network error".
bool is_auth_error(const ProviderError& failure);
std::optional<std::string> retry_reason(const ProviderError& failure);

// The text rules: the text contains "401", "unauthorized" or "authentication" (any case).
bool is_auth_error(std::string_view error_text);

// A reason text ("Rate limited", "Provider overloaded", "Server error (503)", "Network error")
// for a failure worth trying again, none for a final one (context overflow first of all).
std::optional<std::string> retry_reason(std::string_view error_text);

// Response headers of a failed request, keyed by name (matched without regard to case).
using FailureHeaders = std::map<std::string, std::string>;

// Seconds to wait before retry `attempt` (0 for the first retry): "retry-after-ms" / 1000, else a
// numeric "retry-after", used as they are; otherwise min(2 * 2^attempt, 30) with +-20 % jitter,
// at least 0.1.
double retry_delay(int attempt, const FailureHeaders& headers = {});

// Waits `delay_seconds` or until `abort_signal` is set, whichever comes first; true when the
// signal cut the wait short. Without a signal it simply waits. Suspends only the caller.
boost::asio::awaitable<bool> sleep_with_abort(double delay_seconds,
                                              std::shared_ptr<AbortSignal> abort_signal = nullptr);

}  // namespace velmora::generation
