// The conversation as a chat-completions message list: the start of every model request.
#pragma once
#include <nlohmann/json.hpp>

#include <string>

namespace SQLite {
class Database;
}

namespace velmora::session {

// The model history of a session, from its newest compaction summary on (the whole
// conversation when it has none). Attached files are read from disk each time; the other
// messages are built once and kept while their rows are unchanged (called inside a
// transaction, as every store operation is).
nlohmann::json get_message_history_for_llm(SQLite::Database& db, const std::string& session_id);

}  // namespace velmora::session
