/*
 * Runs one step of a turn: a single model request streamed with retries, then the tool calls the
 * model made, in order. run_step puts a Step on the current executor and awaits Step::run. run
 * calls request_answer, waits for the step's pending commit, then takes one end: error event,
 * failure, empty answer, or a normal finish. A normal finish settles the live text parts, runs the
 * tools, prices the usage and stores the step-finish part or defers it. The Step's members are
 * shared by stream_once, the take_* handlers and the end methods. outcome moves them out, so each
 * path of run calls it once, at its end.
 */
#include "engine/generation/step.hpp"

#include "core/log/log.hpp"
#include "domain/agent/agent.hpp"
#include "domain/provider/account.hpp"
#include "domain/provider/pricing.hpp"
#include "domain/provider/registry.hpp"
#include "domain/tool/support/text_util.hpp"
#include "domain/tool/tool_registry.hpp"
#include "engine/conversation/store.hpp"
#include "engine/generation/compaction.hpp"
#include "engine/generation/live_text.hpp"
#include "engine/generation/request_fit.hpp"
#include "engine/generation/search_quota.hpp"
#include "engine/generation/tool_call.hpp"
#include "engine/streaming/generation_job.hpp"
#include "infra/config/settings.hpp"
#include "infra/storage/database.hpp"
#include "infra/storage/statement_cache.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <cctype>

namespace velmora::generation {
namespace {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

// The logger is looked up on the first call and kept in a function-local static; later calls
// return a copy of it.
auto step_log() {
  static auto l = log::get("session.processor");
  return l;
}

// The step's live parts settled: each keeps its final text, or goes when the step would not
// store it; without live parts the kept ones are made.
void settle_parts(SQLite::Database& c, const std::string& mid, const std::string& sid,
                  const LiveText::PartIds& ids, const std::string& text, const std::string& reasoning,
                  bool keep_text, bool keep_reasoning) {
  ojson t = {{"type", "text"}, {"text", text}};
  ojson r = {{"type", "reasoning"}, {"text", reasoning}};
  // An empty text id means LiveText never created parts, so kept parts are created fresh. Only
  // ids.text is checked: when it is set, ids.reasoning is also overwritten or deleted.
  if (ids.text.empty()) {
    if (keep_text) conversation::create_part(c, mid, sid, t);
    if (keep_reasoning) conversation::create_part(c, mid, sid, r);
    return;
  }
  if (keep_text) conversation::write_part_data(c, ids.text, t);
  else conversation::delete_part(c, ids.text);
  if (keep_reasoning) conversation::write_part_data(c, ids.reasoning, r);
  else conversation::delete_part(c, ids.reasoning);
}

// An empty string counts as blank too, since all_of over an empty range is true. The cast to
// unsigned char keeps isspace defined for bytes above 0x7F.
bool is_blank(const std::string& s) {
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isspace(c); });
}

// Returns the value whatever its JSON type, or null when the key is absent, so a numeric query
// stays a number.
ojson text_field(const ojson& obj, const char* key) {
  auto it = obj.find(key);
  return it == obj.end() ? ojson() : *it;
}

// Yields "" both when the key is missing and when its value is not a string, e.g. {"message": 5}.
std::string string_field(const ojson& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// At most this many text deltas are published together.
constexpr std::size_t kDeltaRun = 256;
// A full run of kDeltaRun deltas must fit in the room a queue keeps above its high-water mark;
// raising kDeltaRun past that gap stops the build.
static_assert(kDeltaRun < EventQueue::kCapacity - EventQueue::kHighWater);

// How one model request ended.
struct Attempt {
  bool error_event = false;      // the stream sent an "error" chunk
  std::exception_ptr raised;     // the request failed before its first chunk
  // Set together with raised in the same catch, so code that sees raised may dereference it.
  std::optional<ProviderError> raised_failure;  // that failure, by its kind
  // The failure's message, used for the log line, the "retry" event and failure_.
  std::string raised_text;
  std::exception_ptr commit_failed;  // the step's commit failed meanwhile
};

// How the model request ended after its retries.
enum class Answer { received, failed, error_event };

// A native web search the provider ran itself, as its tool part and events show it.
struct SearchResult {
  std::string id, query, output, title;
  json meta;
};

// Each result becomes "N. title", its URL indented on the next line, an optional indented snippet,
// then a blank line. The last newline is popped: one result without a snippet, "T" at "U", gives
// "1. T\n   U\n". A missing or non-array "results" counts as none and gives "No results found.".
SearchResult read_search_result(const ojson& d) {
  SearchResult r;
  r.id = d.value("id", "");
  r.query = string_field(d, "query");
  ojson results = d.contains("results") && d["results"].is_array() ? d["results"] : ojson::array();
  json listed = json::array();
  std::size_t i = 0;
  for (const auto& item : results) {
    ++i;
    std::string title = item.value("title", ""), url = item.value("url", ""), snippet = item.value("snippet", "");
    r.output += std::to_string(i) + ". " + title + "\n   " + url + "\n";
    if (!snippet.empty()) r.output += "   " + snippet + "\n";
    r.output += "\n";
    listed.push_back({{"url", url}, {"title", title}, {"snippet", snippet}});
  }
  if (results.empty()) r.output = "No results found.";
  else if (!r.output.empty() && r.output.back() == '\n') r.output.pop_back();
  // The query is cut by text::prefix to 50; three results for "rust async" give "Search: rust
  // async (3 results)". The "_native" flag in the metadata marks a search the provider ran itself.
  r.title = "Search: " + text::prefix(r.query, 50) + " (" + std::to_string(results.size()) + " results)";
  r.meta = {{"query", r.query}, {"count", results.size()}, {"results", listed}, {"_native", true}};
  return r;
}

// Holds one step's state from the first chunk to the outcome. A Step is made and run once per step
// by run_step.
class Step {
 public:
  // Default-constructed Settings stand in when the services carry none. The tool memory is moved
  // out of the input, so in.memory is empty from here on.
  Step(StepInput& in, asio::any_io_executor ex)
      : in_(in),
        settings_(in.services.settings ? in.services.settings : std::make_shared<Settings>()),
        abort_(in.job->abort_event),
        session_id_(in.job->session_id()),
        delta_frames_(session_id_, in.message_id),
        ex_(ex),
        live_(std::make_shared<LiveText>(ex, in.services.db, session_id_, in.message_id)),
        memory_(std::move(in.memory)) {}

  // One step, top to bottom.
  asio::awaitable<StepOutcome> run() {
    const Answer answer = co_await request_answer();
    // Waited even when request_answer stopped early, e.g. on an abort before any attempt, so no
    // end writes or publishes before the step's message is committed.
    co_await in_.commit.wait();
    if (answer == Answer::error_event) {
      co_await end_on_error_event();
      co_return outcome(AfterStep::stop);
    }
    if (answer == Answer::failed) {
      co_await end_on_failure();
      co_return outcome(AfterStep::stop);
    }
    // produced_nothing is false once the abort is set, so an aborted step with no output goes on
    // to the normal finish, not to end_empty. An empty answer returns next, letting the turn loop
    // again.
    if (produced_nothing()) {
      co_await end_empty();
      co_return outcome(AfterStep::next);
    }

    drop_native_search_calls();
    // Whitespace-only text is not kept, but any non-empty reasoning is, even whitespace.
    const bool keep_text = !is_blank(live_->text), keep_reasoning = !live_->reasoning.empty();
    // Without tool calls nothing comes between the settled text and the step-finish part: both
    // are left to the turn (StepEnd), to be stored in one commit before the step-finish event,
    // as the settled text was stored before it.
    std::optional<LiveText::PartIds> unsettled;
    // With tool calls, the live parts get their final text now, before any tool runs and adds
    // parts after them.
    if (tool_calls_.empty()) unsettled = co_await live_->close();
    else co_await settle_live(keep_text, keep_reasoning);
    // Cut off by the abort before the model said how it finished.
    if (abort_->is_set() && !saw_finish_) finish_reason_ = "aborted";

    // An abort stops the remaining calls. A call returning false ends the step with stop, skipping
    // pricing and the step-finish part.
    for (const auto& call : tool_calls_) {
      if (abort_->is_set()) break;
      if (!co_await run_tool_call(in_, memory_, switched_, call)) co_return outcome(AfterStep::stop);
    }

    price();
    co_await store_finish(unsettled, keep_text, keep_reasoning);
    // Compaction is checked before the stop or next choice, so it wins even when the model made no
    // tool calls.
    if (compaction_due()) co_return outcome(AfterStep::compact);
    co_return outcome(tool_calls_.empty() ? AfterStep::stop : AfterStep::next);
  }

 private:
  // After a tool call switched the agent, pricing and the compaction check use the switched
  // model's info.
  const Acting& acting() const { return switched_ ? *switched_ : in_.acting; }
  void publish(const std::string& event, ojson data) { in_.job->publish(event, std::move(data)); }

  // --- The model request with its retries.

  asio::awaitable<Answer> request_answer() {
    // At most kMaxRetries + 1 attempts. An empty answer is retried only after attempts 0 and 1. If
    // the third attempt is empty too, the loop breaks and run takes the empty end.
    for (int attempt = 0; attempt <= kMaxRetries; ++attempt) {
      if (abort_->is_set()) break;
      Attempt a = co_await stream_once();
      // A commit failure is the turn's and is rethrown, never retried.
      if (a.commit_failed) std::rethrow_exception(a.commit_failed);
      co_await in_.commit.wait();
      if (a.error_event) co_return Answer::error_event;
      if (!a.raised) {
        // A good attempt clears the failure text of earlier ones, so the result is received.
        failure_.reset();
        if (produced_nothing() && attempt < 2) {
          step_log()->warn("Empty LLM response (attempt {}/{}), retrying", attempt + 1, kMaxRetries + 1);
          clear_answer();
          continue;
        }
        break;
      }
      // A failure raised while streaming.
      if (attempt == 0) {
        const bool refreshed = co_await refreshed_after_auth_failure(*a.raised_failure);
        if (refreshed) {
          clear_answer();
          continue;
        }
      }
      // Set before the retry decision, so when no retry follows, Answer::failed carries this text.
      failure_ = a.raised_text;
      const bool retry = co_await waited_to_retry(attempt, a);
      if (!retry) break;
    }
    co_return failure_ ? Answer::failed : Answer::received;
  }

  // True when the failure was the hosted proxy refusing its token and a new one was had.
  asio::awaitable<bool> refreshed_after_auth_failure(const ProviderError& failure) {
    // Only auth errors with a stored refresh token qualify. An exception from the refresh is
    // logged and counts as not refreshed.
    if (!is_auth_error(failure) || settings_->proxy_refresh_token.empty()) co_return false;
    bool refreshed = false;
    try {
      refreshed = co_await refresh_proxy_token(settings_, in_.services.provider_registry);
    } catch (const std::exception& e) {
      step_log()->warn("Proxy token refresh failed: {}", e.what());
    }
    if (refreshed) step_log()->info("Proxy token refreshed after 401, retrying stream");
    co_return refreshed;
  }

  // True when the failure is worth another attempt and the wait for it ran out (not stopped).
  asio::awaitable<bool> waited_to_retry(int attempt, const Attempt& a) {
    // No retry reason means the failure is not retryable. Past kMaxRetries the attempt was the
    // last one.
    auto reason = retry_reason(*a.raised_failure);
    if (!reason || attempt >= kMaxRetries) co_return false;
    // The wait is taken from retry_delay with the attempt number and the failed response's
    // headers.
    double delay = retry_delay(attempt, a.raised_failure->headers);
    step_log()->warn("LLM stream error (attempt {}/{}, {}), retrying in {:.1f}s: {}", attempt + 1,
                   kMaxRetries, *reason, delay, a.raised_text);
    publish("retry", {{"attempt", attempt + 1},
                      {"max_retries", kMaxRetries},
                      {"delay", delay},
                      {"reason", *reason},
                      {"message", a.raised_text}});
    // The failed attempt's partial text, reasoning and tool calls are dropped before the next
    // request.
    clear_answer();
    // A set abort cuts the sleep short and ends the retries.
    const bool stopped = co_await sleep_with_abort(delay, abort_);
    co_return !stopped;
  }

  std::shared_ptr<ChunkStream> open_stream() {
    const Acting& who = acting();
    std::optional<json> extra_body;
    // Only an explicit false adds the body that turns reasoning off; unset or true leaves the
    // request as it is.
    if (in_.reasoning && !*in_.reasoning) extra_body = json{{"reasoning", {{"enabled", false}}}};
    std::optional<long long> max_ctx, max_out;
    if (who.model_info) {
      max_ctx = who.model_info->capabilities.max_context;
      max_out = who.model_info->capabilities.max_output;
    }
    const auto& history = in_.history;
    // The context and output limits stay unset when the model info is unknown.
    long long max_tokens = compute_safe_max_tokens(*history, max_ctx, max_out);
    step_log()->info("Starting LLM stream for model={}, messages={}, max_tokens={}", who.model_id,
                   history->size(), max_tokens);
    std::vector<std::string> exclude;
    // web_search is left out when the search quota is withheld under the daily limit, or for the
    // provider "openai-subscription".
    if (in_.services.search_quota->withheld(settings_->daily_search_limit) || who.provider->id() == "openai-subscription")
      exclude.push_back("web_search");
    // Images are stripped only when the model info says the model has no vision; an unknown model
    // gets them.
    SharedMessageListPtr messages = who.model_info && !who.model_info->capabilities.vision
                                        ? strip_image_content(history)
                                        : conversation::shared_messages(history);
    std::optional<json> fmt;
    // A null format sends no response_format, and the tools are sent.
    if (!in_.format.is_null()) fmt = in_.format;
    return stream_llm(*who.provider, who.model_id, std::move(messages), in_.system_prompt, *who.agent,
                      in_.services.tool_registry.get(), extra_body, max_tokens, exclude, fmt);
  }

  // One request: its chunks as they come, until the answer ends, fails or is stopped.
  asio::awaitable<Attempt> stream_once() {
    Attempt a;
    try {
      std::shared_ptr<ChunkStream> stream = open_stream();
      std::weak_ptr<ChunkStream> weak = stream;
      auto ex = ex_;
      // The abort handler posts the cancel onto the executor. It holds a weak pointer, so firing
      // after the stream is gone does nothing.
      auto handle = abort_->on_set([ex, weak] {
        asio::post(ex, [weak] {
          if (auto s = weak.lock()) s->cancel();
        });
      });
      // The destructor removes the handler on every exit from the try, an exception included.
      struct Unhook {
        AbortSignal& a;
        std::size_t h;
        ~Unhook() { a.remove(h); }
      } unhook{*abort_, handle};

      const auto& job = in_.job;
      while (!abort_->is_set()) {
        // A fast model must not outrun the subscribers' writers: they get their turn first.
        if (job->crowded()) co_await job->make_room();
        // Most chunks of a fast stream are already parsed: taken without a suspension each.
        auto chunk = stream->ready();
        if (!chunk) chunk = co_await stream->next();
        // Nothing of the answer is made known before the step's message is stored; a failure
        // of that commit is the generation's, not the stream's.
        if (in_.commit.pending()) {
          a.commit_failed = co_await in_.commit.outcome();
          if (a.commit_failed) break;
        }
        // A null chunk means the stream ended.
        if (!chunk || abort_->is_set()) break;
        const auto& d = chunk->data;
        const auto& type = chunk->type;
        if (type == "text-delta") {
          take_text_deltas(*stream, chunk->text);
        } else if (type == "reasoning-delta") {
          take_reasoning(chunk->text);
        } else if (type == "tool-call") {
          tool_calls_.push_back(d);
        } else if (type == "web-search-start") {
          co_await start_native_search(d);
        } else if (type == "web-search-result") {
          co_await finish_native_search(d);
        } else if (type == "usage") {
          // Each usage chunk replaces the last; the final one is reported.
          usage_ = d;
        } else if (type == "finish") {
          take_finish(d);
        } else if (type == "error") {
          // An error chunk ends the attempt, and request_answer ends the step on it with no retry.
          a.error_event = true;
          const std::string message = string_field(d, "message");
          error_message_ = message.empty() ? "LLM error" : message;
          break;
        }
      }
    } catch (const std::exception& e) {
      // Any std::exception from opening or reading the stream, or from storing a search part,
      // lands here; provider_error_of sorts it by kind for the retry decision.
      a.raised = std::current_exception();
      a.raised_failure = provider_error_of(e);
      a.raised_text = a.raised_failure->what();
    }
    co_return a;
  }

  // --- The chunks of an answer.

  void take_text_deltas(ChunkStream& stream, const std::string& first) {
    // The deltas parsed behind it go out with it as one run, without a suspension between
    // them (so the abort flag cannot change); a run stays far below a queue's capacity.
    deltas_.clear();
    deltas_.push_back(first);
    // Up to kDeltaRun - 1 more deltas, so a run holds at most kDeltaRun.
    stream.take_texts(deltas_, kDeltaRun - 1);
    live_->text += deltas_.joined();
    in_.job->publish_text_deltas(delta_frames_, deltas_);
    // LiveText is told after the text grew, so its writes to the database see the whole run.
    live_->changed();
  }

  void take_reasoning(const std::string& text) {
    live_->reasoning += text;
    publish("reasoning-delta", {{"text", text}});
    live_->changed();
  }

  void take_finish(const ojson& d) {
    // A missing, non-string or empty reason becomes "stop", and "tool_calls" is renamed
    // "tool_use".
    std::string reason = d.contains("reason") && d["reason"].is_string() ? d["reason"].get<std::string>() : "stop";
    if (reason.empty()) reason = "stop";
    if (reason == "tool_calls") reason = "tool_use";
    finish_reason_ = reason;
    // Lets run tell a step cut off by an abort from one the model finished.
    saw_finish_ = true;
  }

  asio::awaitable<void> start_native_search(const ojson& d) {
    std::string id = d.value("id", "");
    // The id lets drop_native_search_calls skip the matching tool call and lets the result find
    // this part.
    native_searches_.push_back(id);
    ojson input = {{"query", text_field(d, "query")}};
    ojson doc = {{"type", "tool"},
                 {"tool", "web_search"},
                 {"call_id", id},
                 {"state", {{"status", "running"}, {"input", input}}}};
    // The running part is stored before the tool-call event goes out.
    co_await store_part(std::move(doc));
    publish("tool-call", {{"tool", "web_search"},
                          {"call_id", id},
                          {"arguments", input},
                          {"session_id", session_id_}});
  }

  asio::awaitable<void> finish_native_search(const ojson& d) {
    const SearchResult r = read_search_result(d);
    // Only a search whose start was seen gets its stored part updated. The tool-result event is
    // published either way.
    if (std::find(native_searches_.begin(), native_searches_.end(), r.id) != native_searches_.end()) {
      ojson doc = {{"type", "tool"},
                   {"tool", "web_search"},
                   {"call_id", r.id},
                   {"state",
                    {{"status", "completed"},
                     {"input", {{"query", r.query}}},
                     {"output", r.output},
                     {"title", r.title},
                     {"metadata", r.meta}}}};
      const std::string& mid = in_.message_id;
      co_await in_.services.db->transaction([&](SQLite::Database& c) {
        // The newest part of this message with the same call_id is updated, by rowid.
        SQLite::Statement q(c,
                            "SELECT id FROM part WHERE message_id = ? AND "
                            "json_extract(data, '$.call_id') = ? ORDER BY rowid DESC LIMIT 1");
        q.bind(1, mid);
        q.bind(2, r.id);
        if (q.executeStep()) conversation::update_part_data(c, q.getColumn(0).getString(), doc);
      });
    }
    publish("tool-result", {{"call_id", r.id},
                            {"tool", "web_search"},
                            {"output", text::prefix(r.output, 500)},
                            {"title", r.title},
                            {"metadata", r.meta}});
  }

  // --- The ends of a step.

  bool produced_nothing() const {
    return is_blank(live_->text) && tool_calls_.empty() && live_->reasoning.empty() && !abort_->is_set();
  }

  // Usage, finish reason and native search ids are left as they are.
  void clear_answer() {
    live_->text.clear();
    live_->reasoning.clear();
    tool_calls_.clear();
  }

  // Each live part keeps its final text, or goes when the step would not store it.
  asio::awaitable<void> settle_live(bool keep_text, bool keep_reasoning) {
    // Nothing to write when no live parts exist and nothing is kept.
    LiveText::PartIds ids = co_await live_->close();
    if (ids.text.empty() && !keep_text && !keep_reasoning) co_return;
    const std::string& mid = in_.message_id;
    const std::string& sid = session_id_;
    const std::string& text = live_->text;
    const std::string& reasoning = live_->reasoning;
    // The lambda's references stay valid because the transaction is awaited within this frame.
    co_await in_.services.db->transaction([&](SQLite::Database& c) {
      settle_parts(c, mid, sid, ids, text, reasoning, keep_text, keep_reasoning);
    });
  }

  asio::awaitable<void> delete_empty_messages() {
    co_await delete_empty_assistant_messages(*in_.services.db, in_.created_messages, session_id_);
  }

  asio::awaitable<void> end_on_error_event() {
    // Here text is kept when non-empty, even if only whitespace; reasoning is always deleted.
    co_await settle_live(!live_->text.empty(), false);
    publish("agent-error", {{"error_message", error_message_}});
    co_await delete_empty_messages();
  }

  asio::awaitable<void> end_on_failure() {
    co_await settle_live(!live_->text.empty(), false);
    co_await delete_empty_messages();
    // Unlike end_on_error_event, the cleanup runs before the event is published.
    publish("agent-error", {{"error_message", "LLM stream error: " + *failure_}});
  }

  asio::awaitable<void> end_empty() {
    co_await settle_live(false, false);
    step_log()->warn("LLM produced no output after retries for session {}, continuing loop", session_id_);
    // The event reports no tokens, a cost of 0 and the turn's total so far.
    publish("step-finish",
            {{"tokens", nullptr}, {"cost", 0.0}, {"total_cost", in_.cost_before}, {"reason", "empty"}});
    co_await delete_empty_messages();
  }

  // Searches the provider ran itself are stored as they came, not run again as tool calls.
  void drop_native_search_calls() {
    // Calls without a string id are always kept.
    std::erase_if(tool_calls_, [&](const ojson& call) {
      auto id = call.contains("id") && call["id"].is_string() ? call["id"].get<std::string>() : "";
      return !id.empty() &&
             std::find(native_searches_.begin(), native_searches_.end(), id) != native_searches_.end();
    });
  }

  // The step's cost from its usage report and the acting model's prices.
  void price() {
    const Acting& who = acting();
    // With no usage report or no model info the cost stays 0.
    if (!usage_ || !who.model_info) return;
    const auto& price = who.model_info->pricing;
    auto count = [&](const char* k) -> long long {
      auto it = usage_->find(k);
      // A missing or non-numeric count counts as 0.
      return it != usage_->end() && it->is_number() ? it->get<long long>() : 0;
    };
    long long in = count("input"), out = count("output"), rs = count("reasoning");
    // A markup applies only when both the proxy URL and the proxy token are set.
    double markup =
        !settings_->proxy_url.empty() && !settings_->proxy_token.empty() ? settings_->markup_percent : 0.0;
    if (auto cost = request_cost(price, {in, out, rs}, markup)) {
      cost_ = *cost;
    } else {
      step_log()->warn("Pricing unavailable for model {}, cost will be $0.00 (tokens: {} input, {} output)",
                     who.model_id, in, out);
    }
  }

  // The step-finish part and event; without tool calls they are left to the turn with the
  // settled text (end_).
  asio::awaitable<void> store_finish(const std::optional<LiveText::PartIds>& unsettled, bool keep_text,
                                     bool keep_reasoning) {
    // An empty object stands for tokens when the model sent no usage report.
    ojson tokens = usage_ ? *usage_ : ojson::object();
    ojson finish_part = {{"type", "step-finish"}, {"reason", finish_reason_}, {"tokens", tokens}, {"cost", cost_}};
    ojson finish_event = {{"tokens", tokens},
                          {"cost", cost_},
                          {"total_cost", in_.cost_before + cost_},
                          {"reason", finish_reason_}};
    if (unsettled) {
      // live_ is captured as a shared pointer, so the writes use the text as it is when the turn
      // runs them.
      end_.writes = [live = live_, ids = *unsettled, keep_text, keep_reasoning, mid = in_.message_id,
                     sid = session_id_, finish_part](SQLite::Database& c) {
        settle_parts(c, mid, sid, ids, live->text, live->reasoning, keep_text, keep_reasoning);
        conversation::create_part(c, mid, sid, finish_part);
      };
      end_.event = std::move(finish_event);
      co_return;
    }
    // Here the event goes out before the part is stored.
    publish("step-finish", std::move(finish_event));
    co_await store_part(std::move(finish_part));
  }

  bool compaction_due() const {
    const Acting& who = acting();
    return usage_ && who.model_info &&
           should_compact(*usage_, who.model_info->capabilities.max_context,
                          who.model_info->capabilities.max_output);
  }

  // The references captured by the lambda stay valid because the transaction is awaited here.
  asio::awaitable<void> store_part(ojson doc) {
    const std::string& sid = session_id_;
    const std::string& mid = in_.message_id;
    co_await in_.services.db->transaction(
        [&](SQLite::Database& c) { conversation::create_part(c, mid, sid, doc); });
  }

  // Usage, end, memory and switch state are moved out, so a second call would return them empty.
  StepOutcome outcome(AfterStep after) {
    StepOutcome out;
    out.after = after;
    out.finish_reason = finish_reason_;
    out.usage = std::move(usage_);
    out.cost = cost_;
    out.end = std::move(end_);
    out.memory = std::move(memory_);
    out.switched = std::move(switched_);
    return out;
  }

  StepInput& in_;
  const std::shared_ptr<Settings> settings_;
  const std::shared_ptr<AbortSignal> abort_;
  const std::string session_id_;
  const TextDeltaFrames delta_frames_;
  const asio::any_io_executor ex_;
  // The step's text and reasoning reach the database while they stream (see LiveText); the
  // step settles those parts when it ends.
  const std::shared_ptr<LiveText> live_;
  TextBatch deltas_;  // a run of text deltas, its buffer kept from one run to the next

  std::vector<ojson> tool_calls_;
  std::vector<std::string> native_searches_;
  std::optional<std::string> failure_;
  std::string error_message_;
  bool saw_finish_ = false;

  // What the outcome reports.
  std::string finish_reason_ = "stop";
  std::optional<ojson> usage_;
  double cost_ = 0.0;
  StepEnd end_;
  ToolMemory memory_;
  std::optional<Acting> switched_;
};

}  // namespace

Ruleset rules_for(const AgentInfo& agent, const Ruleset& presets, const Ruleset& session_rules) {
  // The rule sets are handed to merge_rulesets in this order: defaults, the agent's, the presets,
  // then the conversation's.
  return merge_rulesets(GLOBAL_DEFAULTS, agent.permissions, presets, session_rules);
}

std::unique_ptr<ChunkStream> stream_llm(BaseProvider& provider, const std::string& model_id,
                                        SharedMessageListPtr messages, const std::string& system_prompt,
                                        const AgentInfo& agent, const ToolRegistry* tool_registry,
                                        std::optional<json> extra_body,
                                        std::optional<long long> max_tokens,
                                        const std::vector<std::string>& exclude_tools,
                                        std::optional<json> response_format) {
  ChatRequest req;
  req.model = model_id;
  req.shared_messages = std::move(messages);
  req.system = system_prompt;
  // A response format sends no tools, and an empty spec list sends no tools field.
  if (!response_format && tool_registry) {
    auto specs = tool_registry->openai_spec_list(agent, nullptr, exclude_tools);
    if (!specs->specs.empty()) req.shared_tools = std::move(specs);
  }
  req.temperature = agent.temperature;
  req.max_tokens = max_tokens;
  req.extra_body = std::move(extra_body);
  req.response_format = std::move(response_format);
  return provider.stream_chat(std::move(req));
}

void sweep_empty_assistant_messages(SQLite::Database& c, const std::vector<std::string>& ids) {
  // The statement is kept per connection and reset before each bind, so a batch of ids reuses one
  // prepared statement.
  auto kept = storage::kept_statement(c,
                                      "DELETE FROM message WHERE id = ? AND NOT EXISTS "
                                      "(SELECT 1 FROM part WHERE part.message_id = message.id)");
  SQLite::Statement& q = *kept;
  for (const auto& id : ids) {
    q.reset();
    q.bind(1, id);
    q.exec();
  }
}

asio::awaitable<void> delete_empty_assistant_messages(storage::Database& db,
                                                      const std::vector<std::string>& created,
                                                      const std::string& session_id) {
  static auto cleanup_log = log::get("session.prompt");
  // The sweep reads this copy, not the caller's vector, across the awaits.
  auto ids = created;
  if (ids.empty()) co_return;
  auto sweep = [&](SQLite::Database& c) { sweep_empty_assistant_messages(c, ids); };
  // A failed first round logs a warning and tries again. A failed second round logs an error and
  // returns without throwing.
  for (int round = 0; round < 2; ++round) {
    try {
      co_await db.transaction(sweep);
      co_return;
    } catch (const std::exception& e) {
      if (round == 0)
        cleanup_log->warn("Retrying empty assistant cleanup for session {}", session_id);
      else
        cleanup_log->error("Failed to clean empty assistant messages for session {} after retry: {}",
                        session_id, e.what());
    }
  }
}

asio::awaitable<StepOutcome> run_step(StepInput& input) {
  auto ex = co_await asio::this_coro::executor;
  // The Step lives in this coroutine frame until run completes, so the live text and its
  // references outlast every await.
  Step step(input, ex);
  co_return co_await step.run();
}

}  // namespace velmora::generation
