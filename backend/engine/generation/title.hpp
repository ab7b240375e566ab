// Titles name a new conversation after its first generation, from its first prompt, through
// the hidden title agent.
#pragma once
#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace velmora {
class ProviderRegistry;
class AgentRegistry;
namespace storage {
class Database;
}
}  // namespace velmora

namespace velmora::generation {

inline constexpr long long kTitleMaxTokens = 64;
inline constexpr std::size_t kTitleMaxChars = 100;

// The model's answer as a title: white space, then double quotes, then single quotes, then
// white space again removed from both ends, cut to 100 characters; empty when nothing is left.
std::string clean_title(std::string_view answer);

// A title for the conversation, or none (no title agent or prompt, no model, an empty answer,
// or a failure, which is logged).
boost::asio::awaitable<std::optional<std::string>> generate_title(
    std::string first_user_message, std::shared_ptr<ProviderRegistry> provider_registry,
    std::shared_ptr<const AgentRegistry> agent_registry,
    std::optional<std::string> model_id = std::nullopt);

// The title step of a generation's wrap-up: generates the title and stores it in a transaction
// of its own. Returns the stored title; none on any failure (logged) or without a title.
boost::asio::awaitable<std::optional<std::string>> auto_title_session(
    std::string session_id, std::string first_user_message, std::shared_ptr<storage::Database> db,
    std::shared_ptr<ProviderRegistry> provider_registry,
    std::shared_ptr<const AgentRegistry> agent_registry,
    std::optional<std::string> model_id = std::nullopt);

}  // namespace velmora::generation
