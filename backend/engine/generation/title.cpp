/*
 * Builds conversation titles. generate_title sends the first user message to the model picked by
 * resolve_side_model, using the title agent's system prompt and temperature. It collects the reply
 * as text and passes it through clean_title. auto_title_session runs that and, when a title comes
 * back, writes it to the session in a transaction. Both log any exception and give none instead.
 */
#include "engine/generation/title.hpp"

#include "domain/agent/agent.hpp"
#include "core/log/log.hpp"
#include "engine/generation/side_request.hpp"
#include "engine/conversation/store.hpp"
#include "infra/storage/database.hpp"

#include <SQLiteCpp/SQLiteCpp.h>

namespace velmora::generation {
namespace {

// Trims the given characters from both ends; empty input, or input made only of those characters,
// gives an empty view. The result points into the caller's text.
std::string_view strip_chars(std::string_view text, std::string_view chars) {
  const auto begin = text.find_first_not_of(chars);
  if (begin == std::string_view::npos) return {};
  return text.substr(begin, text.find_last_not_of(chars) - begin + 1);
}

constexpr std::string_view kWhiteSpace = " \t\n\r\v\f";

}  // namespace

// Each pass strips one kind of character only, so the order matters: "'Hi'" loses the double
// quotes, then the single quotes, leaving Hi. But '"Hi"' keeps "Hi", because the double-quote pass
// finds a single quote at each end.
std::string clean_title(std::string_view answer) {
  std::string_view t = strip_chars(answer, kWhiteSpace);
  t = strip_chars(t, "\"");
  t = strip_chars(t, "'");
  t = strip_chars(t, kWhiteSpace);
  // Cut at a character boundary: the 101st character's first byte.
  std::size_t chars = 0;
  for (std::size_t i = 0; i < t.size(); ++i) {
    // Counts bytes that are not UTF-8 continuation bytes (10xxxxxx). When that count reaches
    // kTitleMaxChars at such a byte, i is the start of the 101st character, so the cut keeps
    // exactly 100. Shorter text is returned whole.
    if ((static_cast<unsigned char>(t[i]) & 0xC0) != 0x80 && chars++ == kTitleMaxChars) {
      return std::string(t.substr(0, i));
    }
  }
  return std::string(t);
}

boost::asio::awaitable<std::optional<std::string>> generate_title(
    std::string first_user_message, std::shared_ptr<ProviderRegistry> provider_registry,
    std::shared_ptr<const AgentRegistry> agent_registry, std::optional<std::string> model_id) {
  // Each missing piece gives none without a request to the model.
  if (!provider_registry || !agent_registry) co_return std::nullopt;
  auto agent = agent_registry->get("title");
  if (!agent || !agent->system_prompt || agent->system_prompt->empty()) co_return std::nullopt;
  auto model = resolve_side_model(*provider_registry, model_id);
  if (!model) co_return std::nullopt;
  try {
    ChatRequest request;
    request.model = model->info.id;
    request.messages =
        nlohmann::json::array({{{"role", "user"}, {"content", std::move(first_user_message)}}});
    request.system = *agent->system_prompt;
    request.temperature = agent->temperature;
    request.max_tokens = kTitleMaxTokens;
    // An answer that cleans down to nothing is treated as no title.
    std::string title = clean_title(co_await collect_text(*model->provider, std::move(request)));
    if (!title.empty()) co_return title;
  } catch (const std::exception& e) {
    log::get("session")->warn("Failed to generate title: {}", e.what());
  }
  co_return std::nullopt;
}

boost::asio::awaitable<std::optional<std::string>> auto_title_session(
    std::string session_id, std::string first_user_message, std::shared_ptr<storage::Database> db,
    std::shared_ptr<ProviderRegistry> provider_registry,
    std::shared_ptr<const AgentRegistry> agent_registry, std::optional<std::string> model_id) {
  auto logger = log::get("session");
  try {
    auto title = co_await generate_title(std::move(first_user_message), provider_registry,
                                         agent_registry, std::move(model_id));
    if (!title) co_return std::nullopt;
    // The write happens only when a title came back; a failing write is logged below and gives
    // none.
    co_await db->transaction(
        [&](SQLite::Database& c) { conversation::update_session_title(c, session_id, *title); });
    logger->info("Auto-titled session {}: {}", session_id, *title);
    co_return title;
  } catch (const std::exception& e) {
    logger->warn("Failed to auto-title session {}: {}", session_id, e.what());
  }
  co_return std::nullopt;
}

}  // namespace velmora::generation
