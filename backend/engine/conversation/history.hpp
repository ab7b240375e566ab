// The conversation as a chat-completions message list: the start of every model request.
#pragma once
#include "engine/conversation/request_messages.hpp"

#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <vector>

namespace SQLite {
class Database;
}

namespace velmora::conversation {

// The model history of a session, from its newest compaction summary on (the whole
// conversation when it has none). Attached files are read from disk each time; the other
// messages are built once and kept while their rows are unchanged (called inside a
// transaction, as every store operation is).
nlohmann::json get_message_history_for_llm(SQLite::Database& db, const std::string& session_id);
// The same messages as a request sends them (see request_message), shared with the kept history
// instead of copied.
SharedRequest get_request_history_for_llm(SQLite::Database& db, const std::string& session_id);

// The states of the session's artifact tool calls (tool parts naming "artifact" whose state is an
// object) in the conversation's order, from every message, before a compaction summary too.
// Kept with the model history (same conditions).
std::vector<nlohmann::json> get_artifact_states(SQLite::Database& db,
                                                const std::string& session_id);

}  // namespace velmora::conversation
