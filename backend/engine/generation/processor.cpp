/*
 * Runs one model step of a session and returns what the caller's loop should do next: "stop",
 * "continue" or "compact". The step streams the request, turns chunks into published events and
 * stored parts, retries failed or empty attempts, runs tool calls, prices the step and checks for
 * compaction. Text and reasoning build up in a LiveText that stores them as they grow. At the end
 * the parts are settled either here or, when no tool calls follow, through p_.step_end_writes and
 * p_.step_end_event for SessionPrompt to commit. Nothing about a chunk is published until
 * p_.step_commit succeeds, and its failure is rethrown.
 */
#include "engine/generation/processor.hpp"

#include "domain/agent/agent.hpp"
#include "infra/config/settings.hpp"
#include "core/log/log.hpp"
#include "domain/provider/account.hpp"
#include "domain/provider/pricing.hpp"
#include "domain/provider/registry.hpp"
#include "engine/generation/compaction.hpp"
#include "engine/generation/live_text.hpp"
#include "engine/generation/prompt.hpp"
#include "engine/generation/request_fit.hpp"
#include "engine/conversation/store.hpp"
#include "infra/storage/database.hpp"
#include "engine/streaming/generation_job.hpp"
#include "domain/tool/tool_registry.hpp"
#include "core/ulid/ulid.hpp"
#include "domain/tool/support/text_util.hpp"
#include "engine/generation/search_quota.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cctype>
#include <ctime>

namespace velmora::generation {
namespace {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

// Function-local static: the logger is looked up once.
auto logger() {
  static auto l = log::get("session.processor");
  return l;
}

// The step's live parts settled: each keeps its final text, or goes when the step would not
// store it; without live parts the kept ones are made.
void settle_parts(SQLite::Database& c, const std::string& mid, const std::string& sid,
                  const LiveText::PartIds& ids, const std::string& text, const std::string& reasoning,
                  bool keep_text, bool keep_reasoning) {
  // These documents have no "streaming" mark, so overwriting a live part removes the mark that
  // start-up uses to find interrupted replies. LiveText sets both ids together, so checking
  // ids.text alone tells whether live parts exist.
  ojson t = {{"type", "text"}, {"text", text}};
  ojson r = {{"type", "reasoning"}, {"text", reasoning}};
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

// An empty string counts as blank. The cast to unsigned char keeps std::isspace defined for bytes
// above 127.
bool is_blank(const std::string& s) {
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isspace(c); });
}

// A missing key gives null instead of throwing.
ojson text_field(const ojson& obj, const char* key) {
  auto it = obj.find(key);
  return it == obj.end() ? ojson() : *it;
}

}  // namespace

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
  // Tools are offered only when no response_format is requested and a registry exists, and only if
  // the filtered spec list is not empty.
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

SessionProcessor::SessionProcessor(SessionPrompt& prompt, conversation::SharedRequest history, std::string assistant_msg_id)
    : p_(prompt), history_(std::move(history)), msg_id_(std::move(assistant_msg_id)) {}

// p_.job is used without a null check, so every step needs a job.
void SessionProcessor::publish(const std::string& event, ojson data) {
  p_.job->publish(event, std::move(data));
}

// Each call opens its own transaction. The ids are copied into locals that the lambda captures by
// reference.
asio::awaitable<void> SessionProcessor::store_part(ojson doc) {
  auto sid = p_.session_id();
  auto mid = msg_id_;
  co_await p_.services.db->transaction(
      [&](SQLite::Database& c) { conversation::create_part(c, mid, sid, doc); });
}

// At most this many text deltas are published together.
constexpr std::size_t kDeltaRun = 256;
// Ensures that a full run of deltas still fits in a queue above its high-water mark.
static_assert(kDeltaRun < EventQueue::kCapacity - EventQueue::kHighWater);

asio::awaitable<std::string> SessionProcessor::process() {
  auto settings = p_.services.settings;
  // Defaults apply when no settings were injected.
  if (!settings) settings = std::make_shared<Settings>();
  const auto& abort = p_.job->abort_event;
  const std::string session_id = p_.session_id();

  // The step-start part goes with the assistant message in one commit (SessionPrompt::loop),
  // which may still be syncing: p_.step_commit is awaited before anything of the answer is known.

  const TextDeltaFrames delta_frames(session_id, msg_id_);
  auto ex = co_await asio::this_coro::executor;
  // The step's text and reasoning reach the database while they stream (see LiveText); the
  // step settles those parts when it ends.
  auto live = std::make_shared<LiveText>(ex, p_.services.db, session_id, msg_id_);
  // References into the LiveText, so appending here changes what its write loop stores.
  std::string& text = live->text;
  std::string& reasoning = live->reasoning;
  std::vector<ojson> tool_calls;
  std::vector<std::string> native_searches;
  std::optional<std::string> failure;
  bool error_chunk = false;
  std::string error_message;
  bool saw_finish = false;

  // Per-attempt state is reset before a retry; native_searches is kept across attempts.
  auto clear_step = [&] {
    text.clear();
    reasoning.clear();
    tool_calls.clear();
  };
  // An aborted step never counts as empty, so an abort is not retried as an empty answer.
  auto produced_nothing = [&] {
    return is_blank(text) && tool_calls.empty() && reasoning.empty() && !abort->is_set();
  };

  // Each live part keeps its final text, or goes when the step would not store it.
  auto settle_writes = [&](SQLite::Database& c, const LiveText::PartIds& ids, bool keep_text,
                           bool keep_reasoning) {
    settle_parts(c, msg_id_, session_id, ids, text, reasoning, keep_text, keep_reasoning);
  };
  // The live writer is closed first so that no write runs alongside the settling. The transaction
  // is skipped when nothing was written and nothing is to be kept.
  auto settle_live = [&](bool keep_text, bool keep_reasoning) -> asio::awaitable<void> {
    LiveText::PartIds ids = co_await live->close();
    if (ids.text.empty() && !keep_text && !keep_reasoning) co_return;
    co_await p_.services.db->transaction(
        [&](SQLite::Database& c) { settle_writes(c, ids, keep_text, keep_reasoning); });
  };

  // Attempts run from 0 to kMaxRetries inclusive, so there are kMaxRetries + 1 tries in all.
  for (int attempt = 0; attempt <= kMaxRetries; ++attempt) {
    if (abort->is_set()) break;
    std::optional<json> extra_body;
    // Only an explicit false turns reasoning off; an unset value leaves the provider's default.
    if (p_.request.reasoning && !*p_.request.reasoning)
      extra_body = json{{"reasoning", {{"enabled", false}}}};
    std::optional<long long> max_ctx, max_out;
    if (p_.model_info) {
      max_ctx = p_.model_info->capabilities.max_context;
      max_out = p_.model_info->capabilities.max_output;
    }
    // The output limit is recomputed from the current history on each attempt.
    long long max_tokens = compute_safe_max_tokens(*history_, max_ctx, max_out);
    logger()->info("Starting LLM stream for model={}, messages={}, max_tokens={}", p_.model_id,
                   history_->size(), max_tokens);
    std::vector<std::string> exclude;
    // web_search is withheld when the daily search quota is spent or the provider is
    // "openai-subscription".
    if (p_.services.search_quota->withheld(settings->daily_search_limit) || p_.provider->id() == "openai-subscription")
      exclude.push_back("web_search");
    // Image content is stripped only when model info exists and reports no vision.
    SharedMessageListPtr messages = p_.model_info && !p_.model_info->capabilities.vision
                                        ? strip_image_content(history_)
                                        : conversation::shared_messages(history_);
    std::optional<json> fmt;
    if (!p_.request.format.is_null()) fmt = p_.request.format;

    std::exception_ptr raised, commit_failed;
    std::string raised_text;
    FailureHeaders raised_headers;
    try {
      std::shared_ptr<ChunkStream> stream =
          stream_llm(*p_.provider, p_.model_id, std::move(messages), p_.system_prompt, *p_.agent,
                     p_.services.tool_registry.get(), extra_body, max_tokens, exclude, fmt);
      std::weak_ptr<ChunkStream> weak = stream;
      // The abort callback posts the cancel onto the step's executor and holds only a weak
      // pointer, so it does nothing to a stream that is already gone.
      auto handle = abort->on_set([ex, weak] {
        asio::post(ex, [weak] {
          if (auto s = weak.lock()) s->cancel();
        });
      });
      // Removes the abort hook on every way out of the try block, including exceptions.
      struct Unhook {
        AbortSignal& a;
        std::size_t h;
        ~Unhook() { a.remove(h); }
      } unhook{*abort, handle};

      TextBatch run;
      while (!abort->is_set()) {
        // A fast model must not outrun the subscribers' writers: they get their turn first.
        if (p_.job->crowded()) co_await p_.job->make_room();
        // Most chunks of a fast stream are already parsed: taken without a suspension each.
        auto chunk = stream->ready();
        if (!chunk) chunk = co_await stream->next();
        // Nothing of the answer is made known before the step's message is stored; a failure
        // of that commit is the generation's, not the stream's.
        if (p_.step_commit.pending()) {
          // A failed commit stops reading; it is rethrown after the try block, ahead of any retry
          // logic.
          commit_failed = co_await p_.step_commit.outcome();
          if (commit_failed) break;
        }
        // A null chunk marks the end of the stream.
        if (!chunk || abort->is_set()) break;
        const auto& d = chunk->data;
        const auto& type = chunk->type;
        if (type == "text-delta") {
          // The deltas parsed behind it go out with it as one run, without a suspension between
          // them (so the abort flag cannot change); a run stays far below a queue's capacity.
          run.clear();
          run.push_back(chunk->text);
          // Takes up to kDeltaRun − 1 more deltas, so a run holds at most kDeltaRun.
          stream->take_texts(run, kDeltaRun - 1);
          text += run.joined();
          p_.job->publish_text_deltas(delta_frames, run);
          live->changed();
        } else if (type == "reasoning-delta") {
          const std::string& t = chunk->text;
          reasoning += t;
          publish("reasoning-delta", {{"text", t}});
          live->changed();
        } else if (type == "tool-call") {
          tool_calls.push_back(d);
        } else if (type == "web-search-start") {
          std::string id = d.value("id", "");
          native_searches.push_back(id);
          // The running part is stored before the tool-call event is published, so subscribers
          // never see a call without its part.
          ojson input = {{"query", text_field(d, "query")}};
          { ojson part_doc_3 = {{"type", "tool"},
                               {"tool", "web_search"},
                               {"call_id", id},
                               {"state", {{"status", "running"}, {"input", input}}}}; co_await store_part(std::move(part_doc_3)); }
          publish("tool-call", {{"tool", "web_search"},
                                {"call_id", id},
                                {"arguments", input},
                                {"session_id", session_id}});
        } else if (type == "web-search-result") {
          std::string id = d.value("id", "");
          std::string query = d.contains("query") && d["query"].is_string() ? d["query"].get<std::string>() : "";
          // A missing or non-array "results" is treated as no results.
          ojson results = d.contains("results") && d["results"].is_array() ? d["results"] : ojson::array();
          std::string out;
          json listed = json::array();
          std::size_t i = 0;
          for (const auto& r : results) {
            ++i;
            std::string title = r.value("title", ""), url = r.value("url", ""), snippet = r.value("snippet", "");
            // Each result becomes "1. Title\n   url\n   snippet\n\n"; the snippet line is left out
            // when empty, and the last newline is trimmed below.
            out += std::to_string(i) + ". " + title + "\n   " + url + "\n";
            if (!snippet.empty()) out += "   " + snippet + "\n";
            out += "\n";
            listed.push_back({{"url", url}, {"title", title}, {"snippet", snippet}});
          }
          if (results.empty()) out = "No results found.";
          else if (!out.empty() && out.back() == '\n') out.pop_back();
          std::string title = "Search: " + text::prefix(query, 50) + " (" + std::to_string(results.size()) + " results)";
          json meta = {{"query", query}, {"count", results.size()}, {"results", listed}, {"_native", true}};
          // Only a search whose start was seen in this step updates a stored part, namely the
          // newest part of this message with that call_id. The tool-result event is published
          // either way.
          if (std::find(native_searches.begin(), native_searches.end(), id) != native_searches.end()) {
            std::string sid = session_id;
            ojson doc = {{"type", "tool"},
                        {"tool", "web_search"},
                        {"call_id", id},
                        {"state",
                         {{"status", "completed"},
                          {"input", {{"query", query}}},
                          {"output", out},
                          {"title", title},
                          {"metadata", meta}}}};
            std::string mid = msg_id_;
            co_await p_.services.db->transaction([&](SQLite::Database& c) {
              SQLite::Statement q(c,
                                  "SELECT id FROM part WHERE message_id = ? AND "
                                  "json_extract(data, '$.call_id') = ? ORDER BY rowid DESC LIMIT 1");
              q.bind(1, mid);
              q.bind(2, id);
              if (q.executeStep()) conversation::update_part_data(c, q.getColumn(0).getString(), doc);
            });
          }
          publish("tool-result", {{"call_id", id},
                                  {"tool", "web_search"},
                                  {"output", text::prefix(out, 500)},
                                  {"title", title},
                                  {"metadata", meta}});
        } else if (type == "usage") {
          // A later usage chunk replaces an earlier one.
          usage_data = d;
          has_usage = true;
        } else if (type == "finish") {
          // A missing or empty reason becomes "stop", and "tool_calls" is renamed "tool_use".
          std::string reason = d.contains("reason") && d["reason"].is_string() ? d["reason"].get<std::string>() : "stop";
          if (reason.empty()) reason = "stop";
          if (reason == "tool_calls") reason = "tool_use";
          finish_reason = reason;
          saw_finish = true;
        } else if (type == "error") {
          error_chunk = true;
          error_message = d.contains("message") && d["message"].is_string() && !d["message"].get<std::string>().empty()
                              ? d["message"].get<std::string>()
                              : "LLM error";
          // An error chunk ends reading at once and is never retried.
          break;
        }
      }
    } catch (const ProviderError& e) {
      raised = std::current_exception();
      raised_text = e.what();
      // The provider's headers are kept for retry_delay.
      for (const auto& [k, v] : e.headers) raised_headers[k] = v;
    } catch (const std::exception& e) {
      raised = std::current_exception();
      raised_text = e.what();
    }
    // A failed step commit fails the whole generation rather than this attempt.
    if (commit_failed) std::rethrow_exception(commit_failed);
    co_await p_.step_commit.wait();

    // The partial text is kept, the reasoning is dropped, and empty assistant messages are
    // removed.
    if (error_chunk) {
      co_await settle_live(!text.empty(), false);
      publish("agent-error", {{"error_message", error_message}});
      co_await p_.delete_empty_assistant_messages();
      co_return "stop";
    }

    if (!raised) {
      failure.reset();
      // An empty answer is retried only after attempts 0 and 1, however large kMaxRetries is.
      if (produced_nothing() && attempt < 2) {
        logger()->warn("Empty LLM response (attempt {}/{}), retrying", attempt + 1, kMaxRetries + 1);
        clear_step();
        continue;
      }
      // Success clears any earlier attempt's failure, so it is not reported.
      break;
    }

    // A failure raised while streaming.
    if (attempt == 0 && is_auth_error(raised_text) && !settings->proxy_refresh_token.empty()) {
      bool refreshed = false;
      try {
        refreshed = co_await refresh_proxy_token(settings, p_.services.provider_registry);
      } catch (const std::exception& e) {
        logger()->warn("Proxy token refresh failed: {}", e.what());
      }
      if (refreshed) {
        logger()->info("Proxy token refreshed after 401, retrying stream");
        clear_step();
        continue;
      }
    }
    // Recorded before the retry decision, so the failure is reported if retries run out or the
    // sleep returns true.
    failure = raised_text;
    auto reason = is_retryable(raised_text);
    if (reason && attempt < kMaxRetries) {
      double delay = retry_delay(attempt, raised_headers);
      logger()->warn("LLM stream error (attempt {}/{}, {}), retrying in {:.1f}s: {}", attempt + 1,
                     kMaxRetries, *reason, delay, raised_text);
      publish("retry", {{"attempt", attempt + 1},
                        {"max_retries", kMaxRetries},
                        {"delay", delay},
                        {"reason", *reason},
                        {"message", raised_text}});
      clear_step();
      // When sleep_with_abort reports true, the loop stops with the failure still set.
      if (co_await sleep_with_abort(delay, abort)) break;
      continue;
    }
    break;
  }

  // Covers the exits that skip the wait inside the loop, such as an abort seen at the top of an
  // attempt.
  co_await p_.step_commit.wait();
  if (failure) {
    co_await settle_live(!text.empty(), false);
    co_await p_.delete_empty_assistant_messages();
    publish("agent-error", {{"error_message", "LLM stream error: " + *failure}});
    co_return "stop";
  }

  // An empty step returns "continue", so the loop asks the model again.
  if (produced_nothing()) {
    co_await settle_live(false, false);
    logger()->warn("LLM produced no output after retries for session {}, continuing loop", session_id);
    publish("step-finish",
            {{"tokens", nullptr}, {"cost", 0.0}, {"total_cost", p_.total_cost}, {"reason", "empty"}});
    co_await p_.delete_empty_assistant_messages();
    co_return "continue";
  }

  // Calls answered by the provider's own search were already turned into parts above, so they are
  // not run as tools.
  std::erase_if(tool_calls, [&](const ojson& call) {
    auto id = call.contains("id") && call["id"].is_string() ? call["id"].get<std::string>() : "";
    return !id.empty() &&
           std::find(native_searches.begin(), native_searches.end(), id) != native_searches.end();
  });
  // Text is kept only when it is not blank, while reasoning is kept even when it is only
  // whitespace.
  const bool keep_text = !is_blank(text), keep_reasoning = !reasoning.empty();
  // Without tool calls nothing comes between the settled text and the step-finish part: both
  // are left to the loop (SessionPrompt::step_end_writes), to be stored in one commit before
  // the step-finish event, as the settled text was stored before it.
  std::optional<LiveText::PartIds> unsettled;
  if (tool_calls.empty()) unsettled = co_await live->close();
  else co_await settle_live(keep_text, keep_reasoning);
  // Cut off by the abort before the model said how it finished.
  if (abort->is_set() && !saw_finish) finish_reason = "aborted";

  // Calls run in order. An abort skips the rest, and a false result ends the step with "stop"
  // before pricing and the step-finish part.
  for (const auto& call : tool_calls) {
    if (abort->is_set()) break;
    if (!co_await run_tool_call(call)) co_return "stop";
  }

  if (has_usage && p_.model_info) {
    const auto& price = p_.model_info->pricing;
    auto count = [&](const char* k) -> long long {
      auto it = usage_data.find(k);
      return it != usage_data.end() && it->is_number() ? it->get<long long>() : 0;
    };
    long long in = count("input"), out = count("output"), rs = count("reasoning");
    // Markup applies only when both the proxy URL and the proxy token are set.
    double markup =
        !settings->proxy_url.empty() && !settings->proxy_token.empty() ? settings->markup_percent : 0.0;
    // Without a price, step_cost keeps its earlier value and a warning is logged.
    if (auto cost = request_cost(price, {in, out, rs}, markup)) {
      step_cost = *cost;
    } else {
      logger()->warn("Pricing unavailable for model {}, cost will be $0.00 (tokens: {} input, {} output)",
                     p_.model_id, in, out);
    }
  }

  ojson tokens = has_usage ? usage_data : ojson::object();
  ojson finish_part = {{"type", "step-finish"}, {"reason", finish_reason}, {"tokens", tokens}, {"cost", step_cost}};
  // total_cost is reported as the running total plus this step; p_.total_cost itself is not
  // changed here.
  ojson finish_event = {{"tokens", tokens},
                        {"cost", step_cost},
                        {"total_cost", p_.total_cost + step_cost},
                        {"reason", finish_reason}};
  if (unsettled) {
    // Captures the LiveText and a copy of the finish part, so the loop can still commit them after
    // this coroutine returns.
    p_.step_end_writes = [live, ids = *unsettled, keep_text, keep_reasoning, mid = msg_id_,
                          sid = session_id, finish_part](SQLite::Database& c) {
      settle_parts(c, mid, sid, ids, live->text, live->reasoning, keep_text, keep_reasoning);
      conversation::create_part(c, mid, sid, finish_part);
    };
    p_.step_end_event = std::move(finish_event);
  } else {
    publish("step-finish", std::move(finish_event));
    co_await store_part(std::move(finish_part));
  }

  // "compact" is returned even after tool calls ran, so the loop compacts before the next step.
  if (has_usage && p_.model_info &&
      should_compact(usage_data, p_.model_info->capabilities.max_context, p_.model_info->capabilities.max_output))
    co_return "compact";
  co_return tool_calls.empty() ? "stop" : "continue";
}

}  // namespace velmora::generation
