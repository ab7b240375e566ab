#include "engine/generation/processor.hpp"

#include "domain/agent/agent.hpp"
#include "infra/config/settings.hpp"
#include "core/log/log.hpp"
#include "domain/provider/account.hpp"
#include "domain/provider/registry.hpp"
#include "engine/generation/compaction.hpp"
#include "engine/generation/prompt.hpp"
#include "engine/generation/request_fit.hpp"
#include "engine/conversation/store.hpp"
#include "infra/storage/database.hpp"
#include "engine/streaming/generation_job.hpp"
#include "domain/tool/tool_registry.hpp"
#include "core/ulid/ulid.hpp"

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

namespace velmora::session {
namespace {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

auto logger() {
  static auto l = log::get("session.processor");
  return l;
}

bool is_blank(const std::string& s) {
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isspace(c); });
}

// The first `n` Unicode characters of a UTF-8 text.
std::string first_chars(const std::string& s, std::size_t n) {
  std::size_t count = 0, i = 0;
  while (i < s.size() && count < n) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
    i += len;
    ++count;
  }
  return s.substr(0, std::min(i, s.size()));
}

std::string utc_date() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

struct SearchQuota {
  std::string date;
  int count = 0;
  bool credits_mode = false;
  void roll() {
    auto today = utc_date();
    if (today != date) {
      date = today;
      count = 0;
    }
  }
};
SearchQuota& quota() {
  static SearchQuota q;
  return q;
}

// nlohmann's object type is ordered by key, so a dump has sorted keys at every level.
std::string signature_of(const std::string& name, const json& args) { return name + ":" + args.dump(); }

std::string answer_text(const json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "";
  return v.dump();
}

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

json text_field(const json& obj, const char* key) {
  auto it = obj.find(key);
  return it == obj.end() ? json() : *it;
}

}  // namespace

bool web_search_withheld(int daily_limit) {
  auto& q = quota();
  q.roll();
  return !q.credits_mode && q.count >= daily_limit;
}

void count_web_search(bool charged) {
  auto& q = quota();
  q.roll();
  ++q.count;
  if (charged) q.credits_mode = true;
}

std::unique_ptr<ChunkStream> stream_llm(BaseProvider& provider, const std::string& model_id,
                                        json messages, const std::string& system_prompt,
                                        const AgentInfo& agent, const ToolRegistry* tool_registry,
                                        std::optional<json> extra_body,
                                        std::optional<long long> max_tokens,
                                        const std::vector<std::string>& exclude_tools,
                                        std::optional<json> response_format) {
  ChatRequest req;
  req.model = model_id;
  req.messages = std::move(messages);
  req.system = system_prompt;
  if (!response_format && tool_registry) {
    json specs = tool_registry->to_openai_specs(agent, nullptr, exclude_tools);
    if (specs.is_array() && !specs.empty()) req.tools = std::move(specs);
  }
  req.temperature = agent.temperature;
  req.max_tokens = max_tokens;
  req.extra_body = std::move(extra_body);
  req.response_format = std::move(response_format);
  return provider.stream_chat(std::move(req));
}

SessionProcessor::SessionProcessor(SessionPrompt& prompt, json history, std::string assistant_msg_id)
    : p_(prompt), history_(std::move(history)), msg_id_(std::move(assistant_msg_id)) {}

void SessionProcessor::publish(const std::string& event, ojson data) {
  p_.job->publish(event, std::move(data));
}

asio::awaitable<void> SessionProcessor::store_part(json doc) {
  auto sid = p_.session_id();
  auto mid = msg_id_;
  co_await p_.services.db->transaction(
      [&](SQLite::Database& c) { create_part(c, mid, sid, doc); });
}

asio::awaitable<void> SessionProcessor::store_error_tool_part(const std::string& tool,
                                                              const std::string& call_id,
                                                              const json& input,
                                                              const std::string& output) {
  { json part_doc_1 = {{"type", "tool"},
                       {"tool", tool},
                       {"call_id", call_id},
                       {"state", {{"status", "error"}, {"input", input}, {"output", output}}}}; co_await store_part(std::move(part_doc_1)); }
}

asio::awaitable<bool> SessionProcessor::ask_user(const std::string& tool_call_id,
                                                 const std::string& permission,
                                                 const std::string& message) {
  std::string call_id = generate_ulid();
  p_.job->publish("permission-request", ojson{{"call_id", call_id},
                                              {"tool_call_id", tool_call_id},
                                              {"permission", permission},
                                              {"message", message}});
  try {
    json answer = co_await p_.job->wait_for_response(call_id, kPermissionWait);
    auto t = lower(answer_text(answer));
    co_return t == "allow" || t == "yes" || t == "true" || t == "1";
  } catch (const ResponseTimeout&) {
    logger()->warn("Permission request timed out for {}", permission);
    co_return false;
  }
}

asio::awaitable<std::string> SessionProcessor::process() {
  auto settings = p_.services.settings;
  if (!settings) settings = std::make_shared<Settings>();
  const auto& abort = p_.job->abort_event;
  const std::string session_id = p_.session_id();

  { json part_doc_2 = {{"type", "step-start"}, {"step", p_.step}}; co_await store_part(std::move(part_doc_2)); }

  std::string text, reasoning;
  std::vector<json> tool_calls;
  std::vector<std::string> native_searches;
  std::optional<std::string> failure;
  bool error_chunk = false;
  std::string error_message;

  auto clear_step = [&] {
    text.clear();
    reasoning.clear();
    tool_calls.clear();
  };
  auto produced_nothing = [&] {
    return is_blank(text) && tool_calls.empty() && reasoning.empty() && !abort->is_set();
  };

  auto ex = co_await asio::this_coro::executor;
  for (int attempt = 0; attempt <= MAX_RETRIES; ++attempt) {
    if (abort->is_set()) break;
    std::optional<json> extra_body;
    if (p_.request.reasoning && !*p_.request.reasoning)
      extra_body = json{{"reasoning", {{"enabled", false}}}};
    std::optional<long long> max_ctx, max_out;
    if (p_.model_info) {
      max_ctx = p_.model_info->capabilities.max_context;
      max_out = p_.model_info->capabilities.max_output;
    }
    long long max_tokens = compute_safe_max_tokens(history_, max_ctx, max_out);
    logger()->info("Starting LLM stream for model={}, messages={}, max_tokens={}", p_.model_id,
                   history_.size(), max_tokens);
    std::vector<std::string> exclude;
    if (web_search_withheld(settings->daily_search_limit) || p_.provider->id() == "openai-subscription")
      exclude.push_back("web_search");
    json messages = history_;
    if (p_.model_info && !p_.model_info->capabilities.vision) messages = strip_image_content(messages);
    std::optional<json> fmt;
    if (!p_.request.format.is_null()) fmt = p_.request.format;

    std::exception_ptr raised;
    std::string raised_text;
    FailureHeaders raised_headers;
    try {
      std::shared_ptr<ChunkStream> stream =
          stream_llm(*p_.provider, p_.model_id, std::move(messages), p_.system_prompt, *p_.agent,
                     p_.services.tool_registry.get(), extra_body, max_tokens, exclude, fmt);
      std::weak_ptr<ChunkStream> weak = stream;
      auto handle = abort->on_set([ex, weak] {
        asio::post(ex, [weak] {
          if (auto s = weak.lock()) s->cancel();
        });
      });
      struct Unhook {
        AbortSignal& a;
        std::size_t h;
        ~Unhook() { a.remove(h); }
      } unhook{*abort, handle};

      while (!abort->is_set()) {
        auto chunk = co_await stream->next();
        if (!chunk || abort->is_set()) break;
        const auto& d = chunk->data;
        const auto& type = chunk->type;
        if (type == "text-delta") {
          auto t = d.value("text", "");
          text += t;
          publish("text-delta", {{"session_id", session_id}, {"message_id", msg_id_}, {"text", t}});
        } else if (type == "reasoning-delta") {
          auto t = d.value("text", "");
          reasoning += t;
          publish("reasoning-delta", {{"text", t}});
        } else if (type == "tool-call") {
          tool_calls.push_back(d);
        } else if (type == "web-search-start") {
          std::string id = d.value("id", "");
          native_searches.push_back(id);
          json input = {{"query", text_field(d, "query")}};
          { json part_doc_3 = {{"type", "tool"},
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
          json results = d.contains("results") && d["results"].is_array() ? d["results"] : json::array();
          std::string out;
          json listed = json::array();
          std::size_t i = 0;
          for (const auto& r : results) {
            ++i;
            std::string title = r.value("title", ""), url = r.value("url", ""), snippet = r.value("snippet", "");
            out += std::to_string(i) + ". " + title + "\n   " + url + "\n";
            if (!snippet.empty()) out += "   " + snippet + "\n";
            out += "\n";
            listed.push_back({{"url", url}, {"title", title}, {"snippet", snippet}});
          }
          if (results.empty()) out = "No results found.";
          else if (!out.empty() && out.back() == '\n') out.pop_back();
          std::string title = "Search: " + first_chars(query, 50) + " (" + std::to_string(results.size()) + " results)";
          json meta = {{"query", query}, {"count", results.size()}, {"results", listed}, {"_native", true}};
          if (std::find(native_searches.begin(), native_searches.end(), id) != native_searches.end()) {
            std::string sid = session_id;
            json doc = {{"type", "tool"},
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
              if (q.executeStep()) update_part_data(c, q.getColumn(0).getString(), doc);
            });
          }
          publish("tool-result", {{"call_id", id},
                                  {"tool", "web_search"},
                                  {"output", first_chars(out, 500)},
                                  {"title", title},
                                  {"metadata", meta}});
        } else if (type == "usage") {
          usage_data = d;
          has_usage = true;
        } else if (type == "finish") {
          std::string reason = d.contains("reason") && d["reason"].is_string() ? d["reason"].get<std::string>() : "stop";
          if (reason.empty()) reason = "stop";
          if (reason == "tool_calls") reason = "tool_use";
          finish_reason = reason;
        } else if (type == "error") {
          error_chunk = true;
          error_message = d.contains("message") && d["message"].is_string() && !d["message"].get<std::string>().empty()
                              ? d["message"].get<std::string>()
                              : "LLM error";
          break;
        }
      }
    } catch (const ProviderError& e) {
      raised = std::current_exception();
      raised_text = e.what();
      for (const auto& [k, v] : e.headers) raised_headers[k] = v;
    } catch (const std::exception& e) {
      raised = std::current_exception();
      raised_text = e.what();
    }

    if (error_chunk) {
      if (!text.empty()) { json part_doc_4 = {{"type", "text"}, {"text", text}}; co_await store_part(std::move(part_doc_4)); }
      publish("agent-error", {{"error_message", error_message}});
      co_await p_.delete_empty_assistant_messages();
      co_return "stop";
    }

    if (!raised) {
      failure.reset();
      if (produced_nothing() && attempt < 2) {
        logger()->warn("Empty LLM response (attempt {}/{}), retrying", attempt + 1, MAX_RETRIES + 1);
        clear_step();
        continue;
      }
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
    failure = raised_text;
    auto reason = is_retryable(raised_text);
    if (reason && attempt < MAX_RETRIES) {
      double delay = retry_delay(attempt, raised_headers);
      logger()->warn("LLM stream error (attempt {}/{}, {}), retrying in {:.1f}s: {}", attempt + 1,
                     MAX_RETRIES, *reason, delay, raised_text);
      publish("retry", {{"attempt", attempt + 1},
                        {"max_retries", MAX_RETRIES},
                        {"delay", delay},
                        {"reason", *reason},
                        {"message", raised_text}});
      clear_step();
      if (co_await sleep_with_abort(delay, abort)) break;
      continue;
    }
    break;
  }

  if (failure) {
    if (!text.empty()) { json part_doc_5 = {{"type", "text"}, {"text", text}}; co_await store_part(std::move(part_doc_5)); }
    co_await p_.delete_empty_assistant_messages();
    publish("agent-error", {{"error_message", "LLM stream error: " + *failure}});
    co_return "stop";
  }

  if (produced_nothing()) {
    logger()->warn("LLM produced no output after retries for session {}, continuing loop", session_id);
    publish("step-finish",
            {{"tokens", nullptr}, {"cost", 0.0}, {"total_cost", p_.total_cost}, {"reason", "empty"}});
    co_await p_.delete_empty_assistant_messages();
    co_return "continue";
  }

  {
    std::string sid = session_id, mid = msg_id_;
    bool store_text = !is_blank(text), store_reasoning = !reasoning.empty();
    if (store_text || store_reasoning)
      co_await p_.services.db->transaction([&](SQLite::Database& c) {
        if (store_text) create_part(c, mid, sid, {{"type", "text"}, {"text", text}});
        if (store_reasoning) create_part(c, mid, sid, {{"type", "reasoning"}, {"text", reasoning}});
      });
  }

  std::erase_if(tool_calls, [&](const json& call) {
    auto id = call.contains("id") && call["id"].is_string() ? call["id"].get<std::string>() : "";
    return !id.empty() &&
           std::find(native_searches.begin(), native_searches.end(), id) != native_searches.end();
  });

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
    if (price.prompt > 0 || price.completion > 0) {
      step_cost = in * price.prompt / 1000000.0 + (out + rs) * price.completion / 1000000.0;
      double markup =
          !settings->proxy_url.empty() && !settings->proxy_token.empty() ? settings->markup_percent : 0.0;
      if (markup > 0) step_cost *= 1 + markup / 100.0;
    } else {
      logger()->warn("Pricing unavailable for model {}, cost will be $0.00 (tokens: {} input, {} output)",
                     p_.model_id, in, out);
    }
  }

  json tokens = has_usage ? usage_data : json::object();
  publish("step-finish", {{"tokens", tokens},
                          {"cost", step_cost},
                          {"total_cost", p_.total_cost + step_cost},
                          {"reason", finish_reason}});
  { json part_doc_6 = {{"type", "step-finish"}, {"reason", finish_reason}, {"tokens", tokens}, {"cost", step_cost}}; co_await store_part(std::move(part_doc_6)); }

  if (has_usage && p_.model_info &&
      should_compact(usage_data, p_.model_info->capabilities.max_context, p_.model_info->capabilities.max_output))
    co_return "compact";
  co_return tool_calls.empty() ? "stop" : "continue";
}

asio::awaitable<bool> SessionProcessor::run_tool_call(const json& call) {
  const std::string session_id = p_.session_id();
  std::string name = call.contains("name") && call["name"].is_string() ? call["name"].get<std::string>() : "";
  json args = call.contains("arguments") && !call["arguments"].is_null() ? call["arguments"] : json::object();
  std::string call_id = call.contains("id") && call["id"].is_string() && !call["id"].get<std::string>().empty()
                            ? call["id"].get<std::string>()
                            : generate_ulid();

  // Payload repair: some models wrap the call in its own function record.
  auto unwrap_function = [&](const json& holder) {
    const json& fn = holder["function"];
    if (name.empty() && fn.contains("name") && fn["name"].is_string()) name = fn["name"].get<std::string>();
    if (fn.contains("parameters") && fn["parameters"].is_object()) args = fn["parameters"];
  };
  if (args.is_array() && !args.empty() && args[0].is_object() && args[0].contains("function") &&
      args[0]["function"].is_object())
    unwrap_function(json(args[0]));
  if (args.is_object() && args.contains("function") && args["function"].is_object()) unwrap_function(json(args));
  if (args.is_object() && args.contains("parameters") && args["parameters"].is_object()) args = json(args["parameters"]);
  if (!args.is_object()) args = json{{"_raw", args}};

  // Doom-loop guard.
  p_.doom_history.push_back(signature_of(name, args));
  const auto& h = p_.doom_history;
  if (h.size() >= static_cast<std::size_t>(DOOM_LOOP_THRESHOLD) &&
      std::all_of(h.end() - DOOM_LOOP_THRESHOLD, h.end(), [&](const std::string& s) { return s == h.back(); })) {
    if (p_.job->interactive) {
      bool go_on = co_await ask_user(call_id, "doom_loop",
                                     "Tool '" + name + "' called 3 times with identical arguments. Continue?");
      if (!go_on) {
        co_await store_error_tool_part(name, call_id, args, "Doom loop blocked by user");
        co_return false;
      }
      p_.doom_history.clear();
    } else {
      publish("agent-error", {{"error_type", "doom_loop"},
                              {"error_message", "Detected doom loop: " + name + " called 3 times with identical arguments"},
                              {"tool", name}});
      co_await store_error_tool_part(name, call_id, args, "Doom loop detected");
      co_return false;
    }
  }

  // Lookup: exact, lower case, then the invalid tool.
  const auto& registry = p_.services.tool_registry;
  ToolPtr tool = registry ? registry->get(name) : nullptr;
  if (!tool && registry) tool = registry->get(lower(name));
  if (!tool && registry) {
    tool = registry->get("invalid");
    if (tool) args = json{{"name", name}};
  }
  if (!tool) {
    publish("tool-error", {{"call_id", call_id}, {"error", "Tool not found: " + name}});
    co_return true;
  }
  const std::string id = tool->id();

  // Permission.
  std::string resource = "*";
  if ((id == "read" || id == "write" || id == "edit") && args.contains("file_path"))
    resource = args["file_path"].is_string() ? args["file_path"].get<std::string>() : args["file_path"].dump();
  std::string action = evaluate(id, resource, p_.merged_permissions);
  // apply_patch changes files as edit does: it never gets a weaker answer than edit would
  // (otherwise an agent that denies or asks for edit could patch files freely).
  if (id == "apply_patch" && action != "deny") {
    auto as_edit = evaluate("edit", resource, p_.merged_permissions);
    if (as_edit == "deny" || as_edit == "ask") action = as_edit;
  }
  if (action == "deny") {
    publish("tool-error", {{"call_id", call_id}, {"error", "Permission denied for tool: " + id}});
    co_await store_error_tool_part(id, call_id, args, "Permission denied");
    co_return true;
  }
  if (action == "ask") {
    if (p_.job->interactive) {
      bool granted = co_await ask_user(
          call_id, id, "Allow tool '" + id + "' with arguments: " + first_chars(args.dump(), 200) + "?");
      if (!granted) {
        publish("tool-error", {{"call_id", call_id}, {"error", "User denied permission for: " + id}});
        co_await store_error_tool_part(id, call_id, args, "Permission denied by user");
        co_return true;
      }
    } else {
      logger()->warn("Granted '{}' without a user to ask, arguments: {}", id, first_chars(args.dump(), 200));
    }
  }

  // The running part.
  std::string part_id = generate_ulid();
  {
    std::string sid = session_id, mid = msg_id_;
    json doc = {{"type", "tool"}, {"tool", id}, {"call_id", call_id}, {"state", {{"status", "running"}, {"input", args}}}};
    co_await p_.services.db->transaction([&](SQLite::Database& c) { create_part(c, mid, sid, doc, part_id); });
  }
  publish("tool-call", {{"tool", id}, {"call_id", call_id}, {"arguments", args}, {"session_id", session_id}});

  auto ctx = std::make_shared<ToolContext>();
  ctx->session_id = session_id;
  ctx->message_id = msg_id_;
  ctx->agent = p_.agent;
  ctx->call_id = call_id;
  ctx->abort_event = p_.job->abort_event;
  ctx->workspace = p_.workspace;
  ctx->index_manager = p_.services.index_manager;
  ctx->messages = history_;
  std::weak_ptr<GenerationJob> weak_job = p_.job;
  ctx->publish_fn = [weak_job](const std::string& event, ojson data) {
    if (auto j = weak_job.lock()) j->publish(event, std::move(data));
  };
  ctx->todos = p_.services.todos;
  ctx->model_id = p_.model_id;
  ctx->user_channel = p_.job;
  ctx->depth = p_.job->_depth;

  auto update_part = [&](json state) -> asio::awaitable<void> {
    json doc = {{"type", "tool"}, {"tool", id}, {"call_id", call_id}, {"state", std::move(state)}};
    co_await p_.services.db->transaction([&](SQLite::Database& c) { update_part_data(c, part_id, doc); });
  };

  // The call runs detached so that the limit holds even for a tool that does not notice
  // cancellation; its context stays alive with it.
  struct Run {
    explicit Run(asio::any_io_executor ex) : timer(ex) {}
    asio::steady_timer timer;
    bool done = false;
    std::optional<ToolResult> result;
    std::exception_ptr error;
  };
  auto ex = co_await asio::this_coro::executor;
  auto run = std::make_shared<Run>(ex);
  asio::co_spawn(
      ex,
      [tool, args, ctx, run]() -> asio::awaitable<void> {
        try {
          run->result = co_await (*tool)(args, *ctx);
        } catch (...) {
          run->error = std::current_exception();
        }
        run->done = true;
        run->timer.cancel();
      },
      asio::detached);
  run->timer.expires_after(kToolTimeLimit);
  if (!run->done) {
    boost::system::error_code ec;
    co_await run->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }

  if (!run->done) {
    std::string msg = "Tool timed out after 300s: " + id;
    logger()->warn("{}", msg);
    publish("tool-error", {{"call_id", call_id}, {"error", msg}});
    { json state_doc_1 = {{"status", "error"}, {"input", args}, {"output", msg}}; co_await update_part(std::move(state_doc_1)); }
    co_return true;
  }
  if (run->error) {
    std::string msg;
    try {
      std::rethrow_exception(run->error);
    } catch (const RejectedError& e) {
      msg = "Permission denied: " + e.permission();
    } catch (const std::exception& e) {
      logger()->error("Tool {} failed: {}", id, e.what());
      msg = e.what();
    } catch (...) {
      msg = "Unknown failure";
    }
    publish("tool-error", {{"call_id", call_id}, {"error", msg}});
    { json state_doc_2 = {{"status", "error"}, {"input", args}, {"output", msg}}; co_await update_part(std::move(state_doc_2)); }
    co_return true;
  }

  ToolResult& result = *run->result;
  json title = result.title ? json(*result.title) : json();
  if (result.error)
    publish("tool-error", {{"call_id", call_id}, {"error", *result.error}, {"tool", id}});
  else
    publish("tool-result", {{"call_id", call_id},
                            {"tool", id},
                            {"output", first_chars(result.output, 500)},
                            {"title", title},
                            {"metadata", result.metadata}});
  if (id == "web_search" && !result.error)
    count_web_search(result.metadata.is_object() && result.metadata.value("charged", false) == true);
  if (id == "todo" && result.metadata.is_object() && result.metadata.contains("todos") &&
      result.metadata["todos"].is_array()) {
    p_.current_todos.clear();
    for (const auto& t : result.metadata["todos"]) p_.current_todos.push_back(t);
  }
  std::string stored = !result.output.empty() ? result.output : result.error.value_or("");
  if (id == "bash" || id == "edit" || id == "write" || id == "code_execute") {
    bool open = std::any_of(p_.current_todos.begin(), p_.current_todos.end(), [](const json& t) {
      auto s = t.is_object() ? t.value("status", "") : "";
      return s == "pending" || s == "in_progress";
    });
    if (open)
      stored += "\n\n<reminder>You have an active todo list. Call the todo tool NOW to mark this task "
                "completed and start the next one.</reminder>";
  }
  { json state_doc_3 = {{"status", result.error ? "error" : "completed"},
                        {"input", args},
                        {"output", stored},
                        {"title", title},
                        {"metadata", result.metadata}}; co_await update_part(std::move(state_doc_3)); }
  if (!result.attachments.empty()) {
    std::string sid = session_id, mid = msg_id_;
    auto attachments = result.attachments;
    co_await p_.services.db->transaction([&](SQLite::Database& c) {
      for (const auto& a : attachments) {
        json doc = {{"type", "file"}};
        if (a.is_object()) doc.update(a);
        doc["type"] = "file";
        create_part(c, mid, sid, doc);
      }
    });
  }

  if (result.metadata.is_object() && result.metadata.contains("switch_agent") &&
      result.metadata["switch_agent"].is_string() && p_.services.agent_registry) {
    auto name_to = result.metadata["switch_agent"].get<std::string>();
    if (auto next = p_.services.agent_registry->get(name_to)) {
      p_.agent = next;
      if (next->model && p_.services.provider_registry) {
        if (auto r = p_.services.provider_registry->resolve_model(next->model->model_id)) {
          p_.provider = r->provider;
          p_.model_info = r->model;
          p_.model_id = next->model->model_id;
        }
      }
      p_.rebuild_permissions_and_prompt();
      logger()->info("Agent switched to: {}", name_to);
    }
  }
  co_return true;
}

}  // namespace velmora::session
