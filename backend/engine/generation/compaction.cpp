/*
 * Decides when a conversation has outgrown the model's context and shrinks it in two phases.
 * should_compact compares a step's reported usage with the context minus two reserves.
 * run_compaction first checks compacted_since_last_content, then prunes old tool outputs in one
 * transaction, then asks the compaction agent for a summary through summarize, and finally stores
 * that summary as a system-flagged user message with a text part and a "compaction" part.
 * is_summary recognises both marks on later runs. Progress events go to the job between phases,
 * and each database step runs in its own transaction.
 */
#include "engine/generation/compaction.hpp"

#include "domain/agent/agent.hpp"
#include "core/log/log.hpp"
#include "engine/conversation/history.hpp"
#include "engine/generation/request_fit.hpp"
#include "engine/generation/side_request.hpp"
#include "engine/conversation/store.hpp"
#include "infra/storage/database.hpp"
#include "engine/streaming/generation_job.hpp"

#include <SQLiteCpp/SQLiteCpp.h>

#include <algorithm>
#include <string_view>

namespace velmora::generation {
namespace {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

// A missing or non-numeric field counts as zero, so usage objects that leave a field out can still
// be summed.
long long count_of(const json& usage, const char* key) {
  auto it = usage.find(key);
  if (it == usage.end() || !it->is_number()) return 0;
  return it->get<long long>();
}

// Rough token estimate of a quarter of the character length, never below 1: 10 characters give 2
// tokens, while 3 characters (or none) give 1.
long long tokens_of(std::string_view text) {
  return std::max<long long>(1, static_cast<long long>(conversation::char_length(text)) / 4);
}

// Exact, case-sensitive match against kProtectedTools.
bool is_protected(const std::string& tool) {
  return std::any_of(std::begin(kProtectedTools), std::end(kProtectedTools),
                     [&](const char* p) { return tool == p; });
}

// The stored form of a compaction summary (also how the model history finds where it starts).
bool is_summary(const conversation::MessageWithParts& m) {
  // A message without a "role" is read as "user", so only the three flags together decide this
  // first form.
  const json& d = m.message.data;
  // The flags written by run_compaction are enough on their own; otherwise any part of type
  // "compaction" marks the message, whatever its flags.
  if (d.value("role", "user") == "user" && d.value("agent", "") == "compaction" &&
      d.value("system", false) == true) {
    return true;
  }
  return std::any_of(m.parts.begin(), m.parts.end(),
                     [](const conversation::PartRow& p) { return p.data.value("type", "") == "compaction"; });
}

// Whether a message gives the model anything: text, a tool call or an attached file.
bool has_content(const conversation::MessageWithParts& m) {
  // Only a text part with an empty string fails; whitespace-only text still counts. Reasoning and
  // step parts never make a message count as content.
  for (const auto& p : m.parts) {
    const std::string type = p.data.value("type", "");
    if (type == "tool" || type == "file") return true;
    if (type == "text") {
      auto text = p.data.find("text");
      if (text != p.data.end() && text->is_string() &&
          !text->get_ref<const std::string&>().empty()) {
        return true;
      }
    }
  }
  return false;
}

// Events are dropped when no job is given, so compaction can run without subscribers.
void publish(const std::shared_ptr<GenerationJob>& job, const char* event, ojson data) {
  if (job) job->publish(event, std::move(data));
}

ojson phase(const std::string& session_id, const char* name, const char* status) {
  return ojson{{"session_id", session_id}, {"phase", name}, {"status", status}};
}

// Trims ASCII whitespace at both ends; all-whitespace input gives an empty string, which summarize
// treats as no summary.
std::string strip(std::string_view text) {
  constexpr std::string_view ws = " \t\n\r\v\f";
  const auto begin = text.find_first_not_of(ws);
  if (begin == std::string_view::npos) return {};
  return std::string(text.substr(begin, text.find_last_not_of(ws) - begin + 1));
}

// Yields nullopt when the compaction agent or its prompt is missing, when no side model resolves,
// when the history is empty or not an array, when the model answers only whitespace, or when
// anything throws. Exceptions are logged here and never reach run_compaction.
boost::asio::awaitable<std::optional<std::string>> summarize(
    const std::string& session_id, const std::shared_ptr<GenerationJob>& job,
    const std::shared_ptr<storage::Database>& db, const ProviderRegistry& providers,
    const AgentRegistry& agents, const std::optional<std::string>& model_id) {
  auto agent = agents.get("compaction");
  if (!agent || !agent->system_prompt || agent->system_prompt->empty()) co_return std::nullopt;
  auto model = resolve_side_model(providers, model_id);
  if (!model) co_return std::nullopt;

  try {
    // The history is read and its transaction finished before the model is called, so no
    // transaction stays open while the summary streams.
    json history = co_await db->transaction(
        [&](SQLite::Database& c) { return conversation::get_message_history_for_llm(c, session_id); });
    if (!history.is_array() || history.empty()) co_return std::nullopt;
    // The summary request is appended as a final user turn after the whole model history.
    history.push_back({{"role", "user"}, {"content", kSummaryRequest}});

    ChatRequest request;
    request.model = model->info.id;
    request.messages = std::move(history);
    request.system = *agent->system_prompt;
    request.max_tokens = kSummaryMaxTokens;
    std::size_t reported = 0;
    const std::string text =
        co_await collect_text(*model->provider, std::move(request), [&](std::size_t chars) {
          // Progress is published only after kProgressStepChars more characters since the last
          // report: with 200, callbacks at 150, 230, 420 and 450 publish at 230 and 450.
          if (chars - reported >= kProgressStepChars) {
            reported = chars;
            publish(job, "compaction-progress",
                    ojson{{"session_id", session_id}, {"phase", "summarize"}, {"chars", chars}});
          }
        });
    std::string summary = strip(text);
    if (summary.empty()) co_return std::nullopt;
    co_return summary;
  } catch (const std::exception& e) {
    log::get("session")->warn("Failed to generate compaction summary: {}", e.what());
  }
  co_return std::nullopt;
}

}  // namespace

// Example: max_context 128000 and max_output 16384 give an output reserve of 16384 and a reserve
// of min(20000, 16384) = 16384, so usable = 128000 − 32768 = 95232, and a used count of 95232 or
// more compacts. When usable is zero or negative, compaction is never requested.
bool should_compact(const json& usage, long long model_max_context,
                    std::optional<long long> model_max_output, std::optional<long long> reserved) {
  // A "total" of 0 is treated as absent, and the parts are summed instead.
  long long used = count_of(usage, "total");
  if (used == 0) {
    used = count_of(usage, "input") + count_of(usage, "output") + count_of(usage, "reasoning") +
           count_of(usage, "cache_read");
  }
  const long long output_reserve =
      model_max_output && *model_max_output > 0 ? *model_max_output : kOutputCeiling;
  // An explicit `reserved` replaces only the second reserve; the output reserve is always
  // subtracted.
  const long long reserve = reserved ? *reserved : std::min<long long>(20000, output_reserve);
  const long long usable = model_max_context - output_reserve - reserve;
  return usable > 0 && used >= usable;
}

// Messages are visited oldest first. Eligible outputs met while the budget is still positive are
// kept and charged to it, and every later one is truncated. Example with budget 40000 and outputs
// of 30000, 15000 and 5000 tokens: the first two are kept (the budget falls to 10000, then −5000),
// and the third is pruned.
int prune_tool_outputs(SQLite::Database& db, const std::string& session_id) {
  const auto messages = conversation::get_messages(db, session_id).messages;
  const std::size_t protected_count = static_cast<std::size_t>(kSkipRecentTurns) * 2;
  // With four or fewer messages, nothing lies outside the protected window.
  if (messages.size() <= protected_count) return 0;
  long long budget = kProtectedTokenBudget;
  int pruned = 0;
  // Written as i + protected_count < size so the bound cannot underflow; the newest
  // protected_count messages are never visited.
  for (std::size_t i = 0; i + protected_count < messages.size(); ++i) {
    for (const auto& part : messages[i].parts) {
      const json& doc = part.data;
      if (doc.value("type", "") != "tool") continue;
      auto tool = doc.find("tool");
      // A missing or non-string tool name is not protected.
      if (tool != doc.end() && tool->is_string() && is_protected(*tool)) continue;
      auto state = doc.find("state");
      if (state == doc.end() || !state->is_object()) continue;
      auto output = state->find("output");
      if (output == state->end() || !output->is_string() ||
          output->get_ref<const std::string&>().empty()) {
        continue;
      }
      // Parts pruned on an earlier run are neither charged to the budget nor counted again.
      if (state->contains("time_compacted")) continue;
      if (budget > 0) {
        budget -= tokens_of(output->get_ref<const std::string&>());
        continue;
      }
      // A copy keeps every other field of the part; only the output and the "time_compacted" mark
      // change.
      json updated = doc;
      updated["state"]["output"] = "[truncated]";
      updated["state"]["time_compacted"] = "auto";
      conversation::update_part_data(db, part.id, updated);
      ++pruned;
    }
  }
  return pruned;
}

// Walks from newest to oldest. A summary met before any message with content means nothing new;
// messages without content are passed over. A session with no summary gives false. A summary
// message is tested as a summary first, so its own text part never counts as content.
bool compacted_since_last_content(SQLite::Database& db, const std::string& session_id) {
  const auto messages = conversation::get_messages(db, session_id).messages;
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (is_summary(*it)) return true;
    if (has_content(*it)) return false;
  }
  return false;
}

// The order matters: the skip check, then pruning, then the summary, so the summary is made from
// the pruned history. Null registries skip the summary, but "compacted" is still published.
// Pruning is committed before the model is called, so it stays even when the summary fails.
boost::asio::awaitable<void> run_compaction(std::string session_id,
                                            std::shared_ptr<GenerationJob> job,
                                            std::shared_ptr<storage::Database> db,
                                            std::shared_ptr<ProviderRegistry> provider_registry,
                                            std::shared_ptr<const AgentRegistry> agent_registry,
                                            std::optional<std::string> model_id) {
  auto logger = log::get("session");
  // A summary of nothing but the previous summary would not make the next request smaller.
  const bool nothing_new = co_await db->transaction(
      [&](SQLite::Database& c) { return compacted_since_last_content(c, session_id); });
  if (nothing_new) {
    logger->info("Compaction skipped for session {}: nothing new since the last summary",
                 session_id);
    co_return;
  }

  logger->info("Running compaction on session {}", session_id);
  publish(job, "compaction-start",
          ojson{{"session_id", session_id}, {"phases", ojson::array({"prune", "summarize"})}});

  publish(job, "compaction-phase", phase(session_id, "prune", "started"));
  const int pruned = co_await db->transaction(
      [&](SQLite::Database& c) { return prune_tool_outputs(c, session_id); });
  if (pruned > 0) logger->info("Pruned {} tool outputs of session {}", pruned, session_id);
  publish(job, "compaction-phase", phase(session_id, "prune", "completed"));

  publish(job, "compaction-phase", phase(session_id, "summarize", "started"));
  std::optional<std::string> summary;
  if (provider_registry && agent_registry) {
    summary =
        co_await summarize(session_id, job, db, *provider_registry, *agent_registry, model_id);
  }
  publish(job, "compaction-phase", phase(session_id, "summarize", "completed"));

  if (summary) {
    // The wrapper text is what the model sees; the "synthetic" flag and the message flags below
    // are what is_summary and the history reader rely on.
    const std::string text =
        "[Context Summary]\n\n" + *summary + "\n\nContinue if you have next steps.";
    // The message and both of its parts are created in one transaction, so a summary cannot be
    // stored without its "compaction" part.
    co_await db->transaction([&](SQLite::Database& c) {
      auto message = conversation::create_message(c, session_id,
                                    {{"role", "user"}, {"agent", "compaction"}, {"system", true}});
      conversation::create_part(c, message.id, session_id,
                  {{"type", "text"}, {"text", text}, {"synthetic", true}});
      conversation::create_part(c, message.id, session_id, {{"type", "compaction"}, {"auto", true}});
    });
  }

  publish(job, "compacted", ojson{{"session_id", session_id}});
  logger->info("Compaction complete for session {}", session_id);
}

}  // namespace velmora::generation
