// The conversation as a chat-completions message list: the start of every model request.
#pragma once
#include <nlohmann/json.hpp>

#include <cstddef>
#include <string>

namespace SQLite {
class Database;
}

namespace velmora::session {

inline constexpr std::size_t kMaxAssistantChars = 40000;
inline constexpr std::size_t kMaxToolOutputChars = 20000;

// A text of more than `limit` characters becomes its first 3/4 of `limit`, a marker naming
// `kind` and the original length, and its last quarter.
std::string trim_text(const std::string& text, std::size_t limit, const std::string& kind);

// JSON text with ", " and ": " separators, members in their order, non-ASCII as \uXXXX.
std::string json_text(const nlohmann::ordered_json& value);

// The model history of a session, from its newest compaction summary on (the whole
// conversation when it has none). Attached files are read from disk each time.
nlohmann::json get_message_history_for_llm(SQLite::Database& db, const std::string& session_id);

}  // namespace velmora::session
