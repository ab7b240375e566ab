/*
 * Runs a keyword search against the session workspace's full-text index and formats the ranked
 * hits as a numbered text listing. `execute` checks that an index manager and a non-empty
 * workspace are present, reads the optional arguments, and awaits `IndexManager::search`. It then
 * turns the answer's `results` array into numbered lines, each with a score and an optional
 * highlight line. The metadata carries the count, the index's own `total` when it gives one, the
 * query, and the source tag "fts".
 */
#include "domain/tool/builtin/search.hpp"

#include "core/log/log.hpp"
#include "domain/fts/index_manager.hpp"
#include "common/text.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <limits>
#include <optional>

namespace velmora {
namespace {
using json = nlohmann::json;

// The logger is looked up on first use and kept in a function-local static, so later calls reuse
// the same handle.
auto search_log() {
  static auto l = log::get("tool.search");
  return l;
}

// Returns the member only when it is present and a JSON string; a number or null under `key`
// counts as absent, so the caller's default applies.
std::optional<std::string> search_text_arg(const json& args, const char* key) {
  auto it = args.find(key);
  if (it == args.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Formats with three decimals, e.g. 0.87654 becomes "0.877".
std::string score_text(double score) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.3f", score);
  return buf;
}

// Strips only trailing whitespace, e.g. "1. a\n\n" becomes "1. a", which drops the blank separator
// after the last result.
std::string rtrim(std::string s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
  return s;
}

}  // namespace

std::string SearchTool::description() const {
  return "Search all files of the workspace in full text by keyword. Returns ranked results with "
         "file paths and context snippets around the matches. Use it for broad discovery (where is "
         "something mentioned or implemented); use grep for exact patterns or regular expressions.";
}

json SearchTool::parameters_schema() const {
  return {{"type", "object"},
          {"properties",
           {{"query", {{"type", "string"}, {"description", "Keywords or a question in plain language"}}},
            {"path", {{"type", "string"}, {"description", "Restrict the search to this sub-folder"}}},
            {"file_types",
             {{"type", "string"}, {"description", "Comma-separated extensions to include, such as py,ts,md"}}},
            {"max_results",
             {{"type", "integer"}, {"default", 20}, {"description", "Largest number of results (default 20)"}}}}},
          {"required", {"query"}}};
}

asio::awaitable<ToolResult> SearchTool::execute(json args, const ToolContext& ctx) {
  // The index check comes before the workspace check, so a session with neither gets the message
  // about enabling indexing.
  if (!ctx.index_manager)
    co_return ToolResult::fail(
        "Search tool requires FTS indexing to be enabled. Set VELMORA_FTS_ENABLED=true and select a workspace.");
  if (!ctx.workspace || ctx.workspace->empty()) co_return ToolResult::fail("No workspace set for this session.");

  std::string query = search_text_arg(args, "query").value_or("");
  auto path = search_text_arg(args, "path");
  auto file_types = search_text_arg(args, "file_types");
  int limit = 20;
  // Only an integer is accepted, and it is clamped to [1, INT_MAX], so 0 or -3 become 1 and a
  // float leaves the default of 20.
  if (auto it = args.find("max_results"); it != args.end() && it->is_number_integer())
    limit = static_cast<int>(std::clamp<long long>(it->get<long long>(), 1, std::numeric_limits<int>::max()));

  json answer;
  try {
    answer = co_await ctx.index_manager->search(*ctx.workspace, query, path, file_types, limit);
  } catch (const boost::system::system_error& e) {
    // A cancelled operation is rethrown so the coroutine's abort reaches the caller instead of
    // being reported as a failed search.
    if (e.code() == boost::asio::error::operation_aborted) throw;
    search_log()->error("FTS search failed: {}", e.what());
    co_return ToolResult::fail(std::string("Search failed: ") + e.what());
  } catch (const std::exception& e) {
    search_log()->error("FTS search failed: {}", e.what());
    co_return ToolResult::fail(std::string("Search failed: ") + e.what());
  }

  // A malformed answer, such as a non-object or a missing or non-array `results`, is treated as no
  // results rather than an error.
  const json results = answer.is_object() && answer.contains("results") && answer["results"].is_array()
                           ? answer["results"]
                           : json::array();
  if (results.empty())
    co_return ToolResult::ok("(no results)", "No results for \"" + query + "\"", {{"count", 0}});

  std::string out;
  std::size_t n = 0;
  for (const auto& r : results) {
    ++n;
    // Numbering starts at 1, and a hit without `filename` still gets its number with an empty
    // name.
    out += std::to_string(n) + ". " + r.value("filename", "");
    if (auto s = r.find("relevance_score"); s != r.end() && s->is_number())
      out += "  [score: " + score_text(s->get<double>()) + "]";
    out += "\n";
    std::string highlight = r.contains("highlight") && r["highlight"].is_string() ? r["highlight"].get<std::string>() : "";
    // The highlight is emitted only if it has non-whitespace content, but it is printed untrimmed.
    if (!text::trim(highlight).empty()) out += "   " + highlight + "\n";
    out += "\n";
  }
  std::size_t count = results.size();
  // Falls back to the number of results shown when the index reports no numeric total.
  json total = answer.contains("total") && answer["total"].is_number() ? answer["total"] : json(count);
  co_return ToolResult::ok(rtrim(std::move(out)), std::to_string(count) + " results for \"" + query + "\"",
                           {{"count", count}, {"total", total}, {"query", query}, {"source", "fts"}});
}

}  // namespace velmora
