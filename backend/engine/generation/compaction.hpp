// Compaction keeps a long conversation within the model's context: old tool outputs are
// pruned and the compaction agent writes a summary, stored as a user message from which the
// model history starts afresh.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <string>

namespace SQLite {
class Database;
}

namespace velmora {
class GenerationJob;
class ProviderRegistry;
class AgentRegistry;
namespace storage {
class Database;
}
}  // namespace velmora

namespace velmora::generation {

inline constexpr long long kProtectedTokenBudget = 40000;
inline constexpr int kSkipRecentTurns = 2;  // the newest 2 * 2 messages are never pruned
inline constexpr const char* kProtectedTools[] = {"skill"};

inline constexpr const char* kSummaryRequest =
    "Summarize the conversation above. Follow the format in your system prompt.";
inline constexpr long long kSummaryMaxTokens = 4096;
inline constexpr std::size_t kProgressStepChars = 200;

// True when a step's usage reaches the usable part of the context: max_context minus the output
// reserve (max_output, else 8192) minus `reserved` (else min(20000, that reserve)). Used tokens
// are `total`, else input + output + reasoning + cache_read.
bool should_compact(const nlohmann::json& usage, long long model_max_context,
                    std::optional<long long> model_max_output = std::nullopt,
                    std::optional<long long> reserved = std::nullopt);

// Replaces the outputs of tool parts outside the newest four messages by "[truncated]" once the
// older ones have used up kProtectedTokenBudget; "skill" outputs are never pruned. Runs inside
// the caller's transaction; returns how many parts were pruned.
int prune_tool_outputs(SQLite::Database& db, const std::string& session_id);

// True when nothing has been added to the conversation since its newest summary, so another
// compaction could not shrink the history.
bool compacted_since_last_content(SQLite::Database& db, const std::string& session_id);

// Prunes, summarises through the compaction agent, stores the summary and publishes
// "compaction-start", the "compaction-phase"s, "compaction-progress" and "compacted" on the job
// (when one is given). A failed summary leaves the conversation pruned without a summary.
// Database failures of the pruning and storing are raised.
boost::asio::awaitable<void> run_compaction(std::string session_id,
                                            std::shared_ptr<GenerationJob> job,
                                            std::shared_ptr<storage::Database> db,
                                            std::shared_ptr<ProviderRegistry> provider_registry,
                                            std::shared_ptr<const AgentRegistry> agent_registry,
                                            std::optional<std::string> model_id = std::nullopt);

}  // namespace velmora::generation
